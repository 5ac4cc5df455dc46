#pragma once
// Another process that holds a database file's write lock, as another instance saving a scan
// would: the test tool hold-write-lock (Tests/LockHolder), whose path reaches every test as
// BG_HOLD_WRITE_LOCK.
//
//   OtherProcessLock other(databaseFile);  // the process, holding nothing yet
//   other.lock();                          // returns once it holds the write lock
//   other.unlock();                        // gives it back
//   other.tryLock();                       // takes it only if no one holds it: whether it did
//   other.read();                          // the snapshots counted on a connection opened and
//                                          // closed for it, as the sqlite3 shell would
//
//   OtherProcessLock other(file, OtherProcessLock::makesTheFile);  // the file made when missing
//   other.holdAlone();                     // holds the whole of a file it made (none reads it), a table
//                                          // of its own written in it, uncommitted
//   other.commit();                        // commits that and gives the file back
//
// The process ends with the object, which kills it: its lock goes with it, and it wrote nothing
// unless told to commit. It holds a lock two minutes at most, so that a test that waits for it
// fails instead of hanging.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

extern char** environ;

namespace bytegarden::testing {

class OtherProcessLock {
public:
    enum Opening { opensTheFile, makesTheFile };
    explicit OtherProcessLock(const std::filesystem::path& database, Opening opening = opensTheFile) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for hold-write-lock");
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            throw std::runtime_error("no pipe for hold-write-lock");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        const std::string tool = BG_HOLD_WRITE_LOCK;
        const std::string file = database.string();
        char create[] = "create";
        char* arguments[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(file.c_str()),
                             opening == makesTheFile ? create : nullptr, nullptr};
        const int failed = ::posix_spawn(&pid_, tool.c_str(), &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        commands_ = input[1];
        answers_ = output[0];
        if (failed != 0) {
            pid_ = -1;
            close();
            throw std::runtime_error("hold-write-lock could not be started: " + tool);
        }
    }
    ~OtherProcessLock() { close(); }
    OtherProcessLock(const OtherProcessLock&) = delete;
    OtherProcessLock& operator=(const OtherProcessLock&) = delete;

    // Returns once the other process holds the write lock; throws when it cannot take it.
    void lock() { ask("lock", "held"); }
    void unlock() { ask("unlock", "free"); }
    void holdAlone() { ask("alone", "held"); }
    void commit() { ask("commit", "free"); }
    // Whether it took the write lock at once; false when another holds it. Throws on any other answer.
    bool tryLock() {
        send("try");
        const std::string answer = readLine(std::chrono::seconds(30));
        if (answer != "held" && answer != "busy") throw std::runtime_error("hold-write-lock answered \"" + answer + "\" to try");
        return answer == "held";
    }
    // The count, or "error: " and SQLite's message.
    std::string read() {
        send("read");
        return readLine(std::chrono::seconds(150));
    }

private:
    void send(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("hold-write-lock is gone");
    }
    void ask(const std::string& command, const std::string& expected) {
        send(command);
        const std::string answer = readLine(std::chrono::seconds(30));
        if (answer != expected) throw std::runtime_error("hold-write-lock answered \"" + answer + "\" to " + command);
    }

    std::string readLine(std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd answers{answers_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&answers, 1, static_cast<int>(left.count())) <= 0) return "(no answer)";
            char buffer[256];
            const auto got = ::read(answers_, buffer, sizeof buffer);
            if (got <= 0) return "(ended)";
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void close() {
        if (commands_ >= 0) ::close(commands_);
        if (answers_ >= 0) ::close(answers_);
        commands_ = answers_ = -1;
        if (pid_ > 0) {
            // It may still wait for a lock: ended at once, it leaves nothing half written.
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
    std::string pending_;
};

} // namespace bytegarden::testing
