#pragma once
// Programs a test starts beside itself: a server of its own (a session bus) that lives as long as
// the object, started by fork and exec alone, since the child of a threaded process may do no more.
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace bytegarden::testing {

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
    // line written there, or empty when the server did not start. Its environment is PATH and `more`.
    std::string start(std::vector<std::string> command, const std::string& program,
                      const std::vector<std::string>& more = {}) {
        int ready[2];
        if (::access(program.c_str(), X_OK) != 0 || ::pipe(ready) != 0) return {};
        for (auto& word : command)
            if (auto at = word.find("FD"); at != std::string::npos) word.replace(at, 2, std::to_string(ready[1]));
        command.insert(command.begin(), program);
        std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
        environment.insert(environment.end(), more.begin(), more.end());
        pid_ = spawn(command, environment);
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

// A session bus (dbus-daemon).
class SessionBus : public ServerProcess {
public:
    static constexpr const char* daemon = "/usr/bin/dbus-daemon";
    // `environment` ("NAME=value" each) is the bus's own: XDG_DATA_HOME names where it finds services.
    explicit SessionBus(const std::vector<std::string>& environment = {}) {
        address_ = start({"--session", "--nofork", "--print-address=FD"}, daemon, environment);
    }
    // Its address, or empty when no bus runs.
    const std::string& address() const { return address_; }

private:
    std::string address_;
};

} // namespace bytegarden::testing
