#pragma once
// A session whose desktop entries and lists of default applications all lie below one temporary
// folder, so that the programs that open folders are those a test installs there. Each installed
// program writes the arguments it was started with, one a line, to a file of its own.
#include "Support/ScanRunTestSupport.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace bytegarden::testing {

class FolderOpeners {
public:
    FolderOpeners() {
        const std::string root = folder_.string();
        for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", root + "/config"},
                                          std::pair{"XDG_CONFIG_DIRS", root + "/etc/xdg"},
                                          std::pair{"XDG_DATA_HOME", root + "/local/share"},
                                          std::pair{"XDG_DATA_DIRS", root + "/share"}})
            variables_.push_back(std::make_unique<ScopedEnvironment>(name, value));
        variables_.push_back(std::make_unique<ScopedEnvironment>("XDG_CURRENT_DESKTOP", std::nullopt));
        folder_.makeFolder("share/applications");
    }

    // The data folder that holds the applications.
    std::filesystem::path share() const { return folder_.path() / "share"; }

    // Installs the application `id` (as "name.desktop") whose command takes the folder as `fieldCode`
    // gives it, listed for folders after those installed before it. `extra` is written into the script.
    void install(const std::string& id, const std::string& fieldCode = "%U", const std::string& extra = "") {
        const auto program = folder_.writeFile("bin/" + id + ".sh", "#!/bin/sh\n" + extra + "printf '%s\\n' \"$@\" > " +
                                                                        ran(id).string() + ".part\nmv " + ran(id).string() +
                                                                        ".part " + ran(id).string() + "\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        installCommand(id, "\"" + program.string() + "\" " + fieldCode);
    }

    // Installs the application `id` whose entry's Exec value is `exec`, and `more` lines of the
    // entry, listed as install() lists.
    void installCommand(const std::string& id, const std::string& exec, const std::string& more = "") {
        folder_.writeFile("share/applications/" + id, "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec +
                                                          "\nMimeType=inode/directory;\n" + more);
        listed_ += id + ";";
        folder_.writeFile("share/applications/mimeinfo.cache", "[MIME Cache]\ninode/directory=" + listed_ + "\n");
    }

    // A folder of the session's own, for what a test's programs leave behind.
    std::filesystem::path work() const { return folder_.path(); }

    // Where the program of `id` writes its arguments once it has run.
    std::filesystem::path ran(const std::string& id) const { return folder_.path() / (id + ".ran"); }
    // The arguments the program of `id` was started with; empty while it has not run.
    std::vector<std::string> arguments(const std::string& id) const {
        std::vector<std::string> lines;
        std::ifstream file(ran(id));
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

private:
    TempFolder folder_;
    std::vector<std::unique_ptr<ScopedEnvironment>> variables_;
    std::string listed_;
};

inline constexpr const char* ownDesktopID = "org.bytegarden.Bytegarden.desktop";

} // namespace bytegarden::testing
