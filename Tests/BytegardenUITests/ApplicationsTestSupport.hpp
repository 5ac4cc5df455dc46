#pragma once
// Application bundles built in a test: an ".app" folder with Contents/Info.plist (XML or binary),
// and a program running from inside one (a copy of /bin/sleep), always killed when done.
#include <plist/plist.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bytegarden::testing {

enum class PlistFormat { xml, binary };

// Writes bundle/Contents/Info.plist with the identifier (none: a dictionary without it).
inline void writeInfoPlist(const std::filesystem::path& bundle, const std::optional<std::string>& identifier,
                           PlistFormat format) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "CFBundleName", plist_new_string(bundle.stem().c_str()));
    if (identifier) plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string(identifier->c_str()));
    char* data = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::xml) plist_to_xml(root, &data, &length);
    else plist_to_bin(root, &data, &length);
    std::string bytes(data, length);
    if (format == PlistFormat::xml) plist_to_xml_free(data);
    else plist_to_bin_free(data);
    plist_free(root);
    std::filesystem::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary) << bytes;
}

// A copy of /bin/sleep at bundle/Contents/MacOS/<name>, running for up to ten minutes.
class RunningProgram {
public:
    RunningProgram(const std::filesystem::path& bundle, const std::string& name)
        : RunningProgram(At{bundle / "Contents" / "MacOS" / name, {}}) {}

    // A copy of /bin/sleep at `executable` (an AppImage file, a program in an /opt folder), started
    // with exactly `environment` ("NAME=value" entries).
    struct At {
        std::filesystem::path executable;
        std::vector<std::string> environment;
    };
    explicit RunningProgram(const At& at) {
        executable_ = at.executable;
        std::filesystem::create_directories(executable_.parent_path());
        std::filesystem::copy_file("/bin/sleep", executable_, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(executable_, std::filesystem::perms::owner_all);
        std::vector<char*> environment;
        for (const auto& entry : at.environment) {
            environment.push_back(const_cast<char*>(entry.c_str()));
            environment_ += entry;
            environment_ += '\0';
        }
        environment.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            char* arguments[] = {const_cast<char*>(executable_.c_str()), const_cast<char*>("600"), nullptr};
            ::execve(executable_.c_str(), arguments, environment.data());
            ::_exit(127);
        }
    }
    ~RunningProgram() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& executable() const { return executable_; }

    // True once the process runs the copied executable with its environment in place. The kernel
    // names the new executable before it lays out the new stack: until then the environment reads empty.
    bool hasStarted() const {
        const std::string proc = "/proc/" + std::to_string(pid_);
        std::error_code error;
        auto target = std::filesystem::read_symlink(proc + "/exe", error);
        if (error || target != executable_) return false;
        std::ifstream file(proc + "/environ", std::ios::binary);
        const std::string environment{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        return environment == environment_;
    }

    // The signal that ended the process, once it has ended (reaps it); none while it runs.
    std::optional<int> endingSignal() {
        if (!reaped_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
            reaped_ = true;
            signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        return signal_;
    }

private:
    std::filesystem::path executable_;
    std::string environment_;  // as /proc shows it: each entry ends with a NUL
    pid_t pid_ = -1;
    bool reaped_ = false;
    int signal_ = 0;
};

} // namespace bytegarden::testing
