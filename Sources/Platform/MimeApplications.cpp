#include "Platform/MimeApplications.hpp"

#include "Platform/DesktopEntry.hpp"
#include "Platform/DesktopLaunch.hpp"
#include "Platform/Files.hpp"
#include "Platform/ForeignFiles.hpp"
#include "Platform/UserFolders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace bytegarden::MimeApplications {

namespace {

// A mimeinfo.cache of every application on a large system stays well below this.
constexpr std::size_t largestList = 4 * 1024 * 1024;
// An id with more hyphens than this is looked for only as written, not in subfolders.
constexpr std::size_t mostSubfolderGuesses = 6;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const auto end = text.find(separator);
        if (auto part = trimmed(text.substr(0, end)); !part.empty()) parts.emplace_back(part);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return parts;
}

std::string inFolder(std::string folder, std::string_view name) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/" + std::string(name);
}

// The ids a list names for `type`, group by group: [Default Applications], [Added Associations],
// [Removed Associations] and a cache's [MIME Cache]. A file that is no key file names what its
// readable lines name, as the desktop's own readers take it.
struct Named {
    std::vector<std::string> defaults, added, removed, cached;
};

Named namedIn(std::string_view text, const std::string& type) {
    Named named;
    std::vector<std::string>* group = nullptr;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            group = line == "[Default Applications]"   ? &named.defaults
                    : line == "[Added Associations]"   ? &named.added
                    : line == "[Removed Associations]" ? &named.removed
                    : line == "[MIME Cache]"           ? &named.cached
                                                       : nullptr;
            continue;
        }
        const auto equals = line.find('=');
        if (!group || equals == std::string_view::npos || trimmed(line.substr(0, equals)) != type) continue;
        for (auto& id : split(line.substr(equals + 1), ';')) group->push_back(std::move(id));
    }
    return named;
}

std::optional<std::string> readList(const std::string& file) {
    // Often a link kept by a dotfile manager: followed.
    return ForeignFiles::read(file, largestList, ForeignFiles::Links::follow);
}

std::vector<std::string> applicationFolders(const Places& places) {
    std::vector<std::string> folders{inFolder(places.dataHome, "applications")};
    for (const auto& dir : places.dataDirs) folders.push_back(inFolder(dir, "applications"));
    return folders;
}

// A desktop file id names a file in an applications folder or, its hyphens standing for slashes,
// in a folder below it ("kde-okular.desktop" is kde/okular.desktop).
void pathsOf(std::string_view id, std::string prefix, std::size_t guesses, std::vector<std::string>& out) {
    const auto hyphen = id.find('-');
    if (hyphen == std::string_view::npos || guesses == 0) {
        out.push_back(prefix + std::string(id));
        return;
    }
    const std::string head(id.substr(0, hyphen));
    pathsOf(id.substr(hyphen + 1), prefix + head + "-", guesses - 1, out);
    if (!head.empty()) pathsOf(id.substr(hyphen + 1), prefix + head + "/", guesses - 1, out);
}

bool validID(const std::string& id) {
    return id.size() > 8 && id.ends_with(".desktop") && id.find('/') == std::string::npos && id.front() != '.';
}

bool isExecutableFile(const std::string& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

// The opener of the installed application `id`; none when it is not installed.
std::optional<Opener> openerOf(const std::string& id, const Places& places) {
    if (!validID(id)) return std::nullopt;
    for (const auto& folder : applicationFolders(places)) {
        std::vector<std::string> candidates;
        const std::size_t hyphens = std::size_t(std::count(id.begin(), id.end(), '-'));
        pathsOf(id, "", hyphens > mostSubfolderGuesses ? 0 : hyphens, candidates);
        for (const auto& relative : candidates) {
            const std::string file = inFolder(folder, relative);
            struct stat info {};
            if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            // The first entry found for an id is the one: a hidden or broken one hides those later.
            // Whether it is installed is GLib's to say, as it is when the entry is started.
            if (!DesktopLaunch::installed(file)) return std::nullopt;
            return Opener{id, file};
        }
    }
    return std::nullopt;
}

// The file the program of the entry in `file` runs, seen through env; none when not known.
std::optional<std::string> programFile(const std::string& file, const Places& places) {
    auto text = ForeignFiles::read(file, DesktopEntry::largestFile, ForeignFiles::Links::follow);
    auto entry = text ? DesktopEntry::parse(*text, DesktopEntry::messagesLocale()) : std::nullopt;
    auto program = entry && entry->exec ? DesktopEntry::program(*entry->exec) : std::nullopt;
    auto found = program ? findProgram(*program, places.path) : std::nullopt;
    return found ? Files::canonicalPath(*found) : std::nullopt;
}

} // namespace

Places Places::of(const std::map<std::string, std::string>& environment) {
    auto value = [&](const char* name) -> std::string {
        const auto found = environment.find(name);
        return found == environment.end() ? std::string() : found->second;
    };
    const UserFolders folders = UserFolders::of(environment);
    Places places;
    places.configHome = folders.configHome();
    for (auto& dir : split(value("XDG_CONFIG_DIRS"), ':'))
        if (dir.starts_with('/')) places.configDirs.push_back(std::move(dir));
    if (places.configDirs.empty()) places.configDirs = {"/etc/xdg"};
    places.dataHome = folders.dataHome();
    places.dataDirs = folders.dataDirs();
    for (auto desktop : split(value("XDG_CURRENT_DESKTOP"), ':')) {
        std::transform(desktop.begin(), desktop.end(), desktop.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        places.desktops.push_back(std::move(desktop));
    }
    const auto path = environment.find("PATH");
    places.path = path == environment.end() ? "/usr/local/bin:/usr/bin:/bin" : path->second;
    return places;
}

std::vector<std::string> listed(const std::string& type, const Places& places) {
    struct Folder {
        std::string path;
        bool holdsApplications;
    };
    std::vector<Folder> folders{{places.configHome, false}};
    for (const auto& dir : places.configDirs) folders.push_back({dir, false});
    for (auto& dir : applicationFolders(places)) folders.push_back({std::move(dir), true});

    std::vector<std::string> defaults, associations;
    std::set<std::string> removed;
    auto keep = [&](const std::vector<std::string>& ids, std::vector<std::string>& into) {
        for (const auto& id : ids)
            if (!removed.contains(id)) into.push_back(id);
    };
    for (const auto& folder : folders) {
        std::vector<std::string> lists;
        for (const auto& desktop : places.desktops) lists.push_back(desktop + "-mimeapps.list");
        lists.push_back("mimeapps.list");
        for (const auto& list : lists) {
            auto text = readList(inFolder(folder.path, list));
            if (!text) continue;
            Named named = namedIn(*text, type);
            keep(named.defaults, defaults);
            keep(named.added, associations);
            removed.insert(named.removed.begin(), named.removed.end());
        }
        // The associations of the folder's own desktop entries, after its lists' removals.
        if (folder.holdsApplications)
            if (auto text = readList(inFolder(folder.path, "mimeinfo.cache"))) keep(namedIn(*text, type).cached, associations);
    }

    std::vector<std::string> ordered;
    for (const auto* ids : {&defaults, &associations})
        for (const auto& id : *ids)
            if (std::find(ordered.begin(), ordered.end(), id) == ordered.end()) ordered.push_back(id);
    return ordered;
}

std::vector<Opener> openers(const std::string& type, const Places& places, std::string_view skipped,
                            const std::string& skippedProgram) {
    const auto skippedFile = Files::canonicalPath(skippedProgram);
    std::vector<Opener> found;
    for (const auto& id : listed(type, places)) {
        if (id == skipped) continue;
        auto opener = openerOf(id, places);
        if (!opener) continue;
        // A copy of the skipped application's entry under another name runs the same program.
        if (skippedFile && programFile(opener->file, places) == skippedFile) continue;
        found.push_back(std::move(*opener));
    }
    return found;
}

std::optional<std::string> findProgram(const std::string& program, std::string_view path) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (!program.starts_with('/') || !isExecutableFile(program)) return std::nullopt;
        return program;
    }
    for (const auto& dir : split(path, ':')) {
        // A relative folder in PATH depends on where the desktop started us: not searched.
        if (!dir.starts_with('/')) continue;
        if (std::string candidate = inFolder(dir, program); isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

} // namespace bytegarden::MimeApplications
