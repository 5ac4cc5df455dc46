#pragma once
// A folder mirrored through a slow file system, for tests and benchmarks of what happens when a
// mount stops answering (a network share, a sleeping disk).
//
//   if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
//   SlowMount mount(source);            // `source` mirrored at mount.path(), answering at once
//   mount.delay(1000ms);                // from now on every operation waits a second first
//   mount.hang("share/sub");            // operations on share/sub and below wait until told
//   mount.waitUntilWaiting();           // until at least one operation is held
//   mount.answer();                     // every operation goes on, and answers at once again
//   SlowMount fixed(source, SlowMount::FolderTimes::fixed); // folders report times that never move
//   SlowMount again(source, SlowMount::FolderTimes::fixed, SlowMount::InodeNumbers::handedBack);
//                                       // an entry made where one was gets that one's inode number
//
// The file system is the program slow-fuse (Tests/SlowFuse), built when libfuse3 is present; its
// path reaches every test and benchmark as BG_SLOW_FUSE. The kernel caches nothing of the mount,
// so every call of the code under test meets the rule. A held operation goes on by itself after
// two minutes at the latest. A new rule is in force when delay(), hang() or answer() returns: the
// very next operation meets it. The destructor lets every held operation go, unmounts (lazily when
// the mount is still busy) and ends the file system, so no process stays stuck in it.
//
// The mount belongs to the thread that made it: the file system ends with it.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bytegarden::testing {

class SlowMount {
public:
    // Why no slow mount can be made on this machine, or empty when one can.
    static std::string unavailableReason() {
#ifndef BG_SLOW_FUSE
        return "slow-fuse was not built: libfuse3 (packages fuse3, libfuse3-dev) was not found";
#else
        if (::access(BG_SLOW_FUSE, X_OK) != 0) return std::string("slow-fuse is missing at ") + BG_SLOW_FUSE;
        if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse on this machine";
        if (fusermount().empty()) return "fusermount3 is not installed (package fuse3)";
        return {};
#endif
    }

    // The times folders report: their own, or one fixed time whatever changes inside them.
    enum class FolderTimes { own, fixed };
    // The inode numbers entries report: their source's own, or numbers an entry keeps through
    // renames and that an entry made where another one was (under the same path) takes over from
    // it, as a file system that hands a freed number straight back does. With handedBack, every
    // change below the source has to be made through the mount.
    enum class InodeNumbers { own, handedBack };

    // Mirrors `source` at a new temporary folder. Throws std::runtime_error when it cannot.
    explicit SlowMount(const std::filesystem::path& source, FolderTimes folderTimes = FolderTimes::own,
                       InodeNumbers numbers = InodeNumbers::own) {
        if (auto why = unavailableReason(); !why.empty()) throw std::runtime_error(why);
        char pattern[] = "/tmp/slow-mount-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("no temporary folder for a slow mount");
        work_ = pattern;
        path_ = work_ / "mount";
        std::filesystem::create_directory(path_);
        writeControl("");
        start(source, folderTimes, numbers);
    }

    ~SlowMount() { unmount(); }

    SlowMount(const SlowMount&) = delete;
    SlowMount& operator=(const SlowMount&) = delete;

    // The mount point: `source` as the slow file system shows it.
    const std::filesystem::path& path() const noexcept { return path_; }

    // Every operation (on `below` and what lies below it, relative to the mount, when given)
    // waits `each` before it is done.
    void delay(std::chrono::milliseconds each, const std::string& below = {}) {
        require(writeControl("delay " + std::to_string(each.count()) + (below.empty() ? "" : " " + below)));
    }
    // Every operation (on `below` and below it, when given) waits until the rule changes.
    void hang(const std::string& below = {}) { require(writeControl("hang" + (below.empty() ? "" : " " + below))); }
    // Held operations go on, and every operation answers at once again. Safe from any thread and
    // in a destructor: it never throws.
    void answer() noexcept {
        try {
            writeControl("");
        } catch (...) {
        }
    }

    // Operations held now, and operations asked for since the mount was made.
    long waiting() const { return statusValue("waiting"); }
    long long served() const { return statusValue("served"); }
    // Whether at least `count` operations are held within `timeout`.
    bool waitUntilWaiting(long count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return waitFor([&] { return waiting() >= count; }, timeout);
    }

    // Lets every held operation go, unmounts and ends the file system; later calls do nothing.
    void unmount() {
        if (pid_ <= 0) return;
        answer();
        // The rule is in force; held operations wake to it at once.
        waitFor([&] { return waiting() == 0; }, std::chrono::seconds(2));
        if (!run({fusermount(), "-u", path_.string()})) run({fusermount(), "-u", "-z", path_.string()});
        ::kill(pid_, SIGTERM);
        if (!waitFor([&] { return reap(); }, std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        // A mount still in use stays until its last user lets go; only our own files are removed.
        std::error_code ignored;
        std::filesystem::remove(work_ / "control", ignored);
        std::filesystem::remove(work_ / "status", ignored);
        std::filesystem::remove(path_, ignored);
        std::filesystem::remove(work_, ignored);
    }

private:
    static constexpr unsigned long fuseMagic = 0x65735546;

    static std::string fusermount() {
        for (const char* candidate : {"/usr/bin/fusermount3", "/bin/fusermount3", "/usr/local/bin/fusermount3"})
            if (::access(candidate, X_OK) == 0) return candidate;
        return {};
    }

    template <class Condition>
    static bool waitFor(Condition condition, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Runs a program and tells whether it succeeded.
    static bool run(const std::vector<std::string>& command) {
        // Made before the fork: a child of a threaded process may only make async-signal-safe calls.
        std::vector<char*> argv;
        for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        pid_t child = ::fork();
        if (child < 0) return false;
        if (child == 0) {
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) {
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    void start(const std::filesystem::path& source, FolderTimes folderTimes, InodeNumbers numbers) {
#ifdef BG_SLOW_FUSE
        const std::string program = BG_SLOW_FUSE;
        const std::string sourceText = source.string(), mountText = path_.string();
        const std::string control = (work_ / "control").string(), status = (work_ / "status").string();
        // Made before the fork: a child of a threaded process may only make async-signal-safe calls.
        std::vector<const char*> argv{program.c_str(), sourceText.c_str(), mountText.c_str(), control.c_str(),
                                      status.c_str()};
        if (folderTimes == FolderTimes::fixed) argv.push_back("fixed-folder-times");
        if (numbers == InodeNumbers::handedBack) argv.push_back("hand-back-numbers");
        argv.push_back(nullptr);
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("cannot start slow-fuse");
        if (pid_ == 0) {
            // Ends with the thread that made the mount, should the test end without unmounting.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execv(argv[0], const_cast<char**>(argv.data()));
            ::_exit(127);
        }
        const bool mounted = waitFor(
            [&] {
                struct statfs info {};
                return std::filesystem::exists(work_ / "status") && ::statfs(path_.c_str(), &info) == 0 &&
                       static_cast<unsigned long>(info.f_type) == fuseMagic;
            },
            std::chrono::seconds(10));
        if (!mounted) {
            unmount();
            throw std::runtime_error("slow-fuse did not mount " + mountText);
        }
#else
        (void)source;
        (void)folderTimes;
        (void)numbers;
#endif
    }

    // Whether the file system has ended (and was reaped).
    bool reap() {
        int status = 0;
        pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        return ended == pid_ || (ended < 0 && errno == ECHILD);
    }

    // Writes the rule and tells whether the file system took it: the file system polls its control
    // file, so a caller that goes on at once could still be answered under the old rule.
    bool writeControl(const std::string& rule) {
        std::lock_guard lock(control_);
        const long long number = ++ruleNumber_;
        // Replaced whole, so the file system never reads half a rule.
        const auto temporary = work_ / "control.new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << rule << "\n" << number << "\n";
        }
        std::filesystem::rename(temporary, work_ / "control");
        if (pid_ <= 0) return true;
        return waitFor([&] { return statusValue("rule") >= number || ended(); }, std::chrono::seconds(10)) &&
               !ended();
    }

    void require(bool taken) const {
        if (!taken) throw std::runtime_error("slow-fuse did not take the rule for " + path_.string());
    }

    // Whether the file system has ended, leaving it to be reaped.
    bool ended() const {
        siginfo_t info {};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
    }

    long long statusValue(const std::string& key) const {
        std::ifstream in(work_ / "status");
        std::string word;
        long long value = 0;
        while (in >> word) {
            if (word == key && in >> value) return value;
        }
        return 0;
    }

    std::filesystem::path work_;
    std::filesystem::path path_;
    pid_t pid_ = -1;
    std::mutex control_; // the watchdog's answer() may come from another thread
    long long ruleNumber_ = 0;
};

// Lets a mount answer after `after`, should the code under test still wait for it then, and tells
// whether it had to: a test of code that must not wait fails (instead of hanging) when it does.
class MountWatchdog {
public:
    MountWatchdog(SlowMount& mount, std::chrono::milliseconds after)
        : thread_([this, &mount, after] {
              std::unique_lock lock(mutex_);
              if (stopped_.wait_for(lock, after, [&] { return stop_; })) return;
              fired_ = true;
              mount.answer();
          }) {}
    ~MountWatchdog() { stop(); }
    MountWatchdog(const MountWatchdog&) = delete;
    MountWatchdog& operator=(const MountWatchdog&) = delete;

    // Whether the time ran out and the mount was made to answer.
    bool fired() const { return fired_.load(); }
    // Ends the watch without answering.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

} // namespace bytegarden::testing
