#pragma once
// The application started as users start it, a process of its own: the environment it gets, an X
// server and a session bus of the test's own, and what can be seen of the process from outside.
#include "Storage/SQLiteConnection.hpp"
#include "Support/OtherConnection.hpp"

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace bytegarden::testing {

#ifdef BG_APP_EXECUTABLE
inline constexpr const char* application = BG_APP_EXECUTABLE;
#else
inline constexpr const char* application = nullptr;
#endif

// Starts `command` (the program first) with exactly `environment`, its standard error written to
// `errors` and its standard output to `output` when given; -1 when it cannot. `beforeStart` runs
// in the child first (making only system calls); the child ends with status 126 when it returns false.
inline pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                   int errors = -1, int output = -1, const std::function<bool()>& beforeStart = {}) {
    // Made before the fork: the child of a threaded process may only make async-signal-safe calls.
    std::vector<char*> argv, envp;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (errors >= 0) ::dup2(errors, STDERR_FILENO);
        if (output >= 0) ::dup2(output, STDOUT_FILENO);
        if (beforeStart && !beforeStart()) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return child;
}

// The environment of a user session whose folders all lie in `home`, with no session bus unless
// one is given; more entries follow.
inline std::vector<std::string> sessionEnvironment(const std::filesystem::path& home, const std::string& busAddress = {}) {
    return {
        "LANG=C.UTF-8",
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_RUNTIME_DIR=" + home.string(),
        "DBUS_SESSION_BUS_ADDRESS=" + (busAddress.empty() ? "unix:path=" + (home / "no-bus").string() : busAddress),
        // It may end while a thread still waits in a mount: no leak check is to stop it then.
        "ASAN_OPTIONS=detect_leaks=0",
    };
}

// Sets `name` to `value` in `environment`, in place of what it held (the first entry counts).
inline void setVariable(std::vector<std::string>& environment, const std::string& name, const std::string& value) {
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name + "="); });
    environment.push_back(name + "=" + value);
}

// A server of its own for one test, started with a descriptor to write where it is, once it is.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

protected:
    // Runs `command` with "FD" in it replaced by the writing end of a pipe, and returns the first
    // line written there, or empty when the server did not start.
    std::string start(std::vector<std::string> command, const std::string& program) {
        int ready[2];
        if (::access(program.c_str(), X_OK) != 0 || ::pipe(ready) != 0) return {};
        for (auto& word : command)
            if (auto at = word.find("FD"); at != std::string::npos) word.replace(at, 2, std::to_string(ready[1]));
        command.insert(command.begin(), program);
        pid_ = spawn(command, {"PATH=/usr/bin:/bin"});
        ::close(ready[1]);
        std::string line;
        char c;
        while (::read(ready[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(ready[0]);
        return line;
    }

private:
    pid_t pid_ = -1;
};

// An X server (Xvfb), so that the application runs on X as on a desktop.
class VirtualDisplay : public ServerProcess {
public:
    static constexpr const char* server = "/usr/bin/Xvfb";
    VirtualDisplay() {
        const std::string number =
            start({"-displayfd", "FD", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, server);
        if (!number.empty()) display_ = ":" + number;
    }
    // ":N", or empty when no server runs.
    const std::string& display() const { return display_; }

private:
    std::string display_;
};

// A session bus (dbus-daemon).
class SessionBus : public ServerProcess {
public:
    static constexpr const char* daemon = "/usr/bin/dbus-daemon";
    SessionBus() { address_ = start({"--session", "--nofork", "--print-address=FD"}, daemon); }
    // Its address, or empty when no bus runs.
    const std::string& address() const { return address_; }

private:
    std::string address_;
};

// The state letter of a process's main thread ('Z' once it has ended and waits for its other
// threads), or 0 once it is gone.
inline char mainThreadState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Whether the process's main thread has ended (a thread held in a mount may keep the rest).
inline bool hasEnded(pid_t pid) {
    const char state = mainThreadState(pid);
    return state == 'Z' || state == 0;
}

// What the started application stored, as one query's integer; 0 while its database cannot be read.
inline std::int64_t storedCount(const std::filesystem::path& database, const std::string& query) {
    try {
        OtherConnection connection(database.string(), SQLiteConnection::Mode::readOnly);
        return connection.fetchInteger(query).value_or(0);
    } catch (...) {
        return 0;
    }
}

} // namespace bytegarden::testing
