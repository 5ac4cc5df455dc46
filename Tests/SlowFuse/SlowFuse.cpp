// slow-fuse: a pass-through file system for tests, whose operations can be made to wait.
//
//   slow-fuse SOURCE MOUNTPOINT CONTROL STATUS [fixed-folder-times] [hand-back-numbers]
//
// Mirrors the folder SOURCE at MOUNTPOINT (every operation is done on SOURCE's own files) and
// stays in the foreground until it is unmounted or gets SIGTERM/SIGINT. Before each operation
// it reads its rule, which CONTROL's first line holds (re-read every few milliseconds):
//
//   (empty)          every operation answers at once
//   delay MS [PATH]  every operation waits MS milliseconds first
//   hang [PATH]      every operation waits until the rule changes (two minutes at most, so that
//                    a test that never releases it cannot leave a process stuck for good)
//
// With PATH (relative to the mount, e.g. "share/sub"), only operations on PATH and below it wait.
// A waiting operation goes on as soon as a new rule no longer holds it. CONTROL's second line may
// number the rule; once the rule is in force STATUS says "rule K" with that number, so a writer
// can wait until every later operation meets it. STATUS is rewritten whenever that changes, as
// "ready\nwaiting N\nserved M\nrule K\n": N operations wait now, M have been asked for since
// the start. The kernel caches nothing (attributes, names, pages), so every call of a program
// reaches the rule.
//
// With fixed-folder-times every folder reports one and the same modification and change time,
// whatever happens inside it, as some network and user-space file systems do.
//
// With hand-back-numbers an entry made where another one was (under the same path) reports the
// inode number that one had, whether or not it still lives elsewhere, as a file system that hands
// a freed number straight back does; an entry keeps its number through renames. Every change has
// to be made through the mount for that: the numbers follow the source's entries as the mount sees
// them removed and renamed.
#define FUSE_USE_VERSION 312
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto longestHang = std::chrono::minutes(2);
constexpr auto controlPoll = std::chrono::milliseconds(5);

struct Rule {
    enum class Kind { none, delay, hang } kind = Kind::none;
    std::chrono::milliseconds delay{0};
    std::string below; // "/share/sub", or "" for every path

    bool operator==(const Rule&) const = default;

    bool holds(const char* path) const {
        if (kind == Kind::none) return false;
        if (below.empty()) return true;
        std::size_t n = below.size();
        return std::strncmp(path, below.c_str(), n) == 0 && (path[n] == '\0' || path[n] == '/');
    }
};

Rule parseRule(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    Rule rule;
    if (!(in >> word)) return rule;
    if (word == "delay") {
        long long ms = 0;
        if (!(in >> ms) || ms < 0) return rule;
        rule.kind = Rule::Kind::delay;
        rule.delay = std::chrono::milliseconds(ms);
    } else if (word == "hang") {
        rule.kind = Rule::Kind::hang;
    } else {
        return rule;
    }
    std::string below;
    if (in >> below) {
        while (!below.empty() && below.back() == '/') below.pop_back();
        std::size_t start = below.find_first_not_of('/');
        below = start == std::string::npos ? std::string() : "/" + below.substr(start);
    }
    rule.below = below;
    return rule;
}

struct State {
    std::string source;
    bool fixedFolderTimes = false;
    std::string control;
    std::string status;

    std::mutex mutex;
    std::condition_variable changed;
    Rule rule;
    std::uint64_t generation = 0;
    long long ruleNumber = 0; // as CONTROL numbers the rule in force
    long waiting = 0;
    long long served = 0;

    // Rewritten whole, so a reader never sees half of it.
    void writeStatusLocked() {
        std::string temporary = status + ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << "ready\nwaiting " << waiting << "\nserved " << served << "\nrule " << ruleNumber << "\n";
        }
        std::rename(temporary.c_str(), status.c_str());
    }
};

State state;
std::atomic<bool> stopping{false};
// Set by a signal handler, read by the control thread: lock-free, so safe in both.
std::atomic<bool> stopAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free);
pthread_t mainThread;
fuse_session* session = nullptr;

void askToStop(int) { stopAsked = true; }
void wake(int) {}

// Waiting operations are let go before the loop ends, so that no worker is cancelled inside one.
void stop() {
    {
        std::unique_lock lock(state.mutex);
        stopping = true;
        state.changed.notify_all();
        state.changed.wait_for(lock, std::chrono::seconds(5), [] { return state.waiting == 0; });
    }
    fuse_session_exit(session);
    // The loop sleeps on a semaphore; a signal without restart wakes it to see the exit.
    pthread_kill(mainThread, SIGUSR1);
}

// Holds the calling operation while the rule says so.
void pause(const char* path) {
    std::unique_lock lock(state.mutex);
    ++state.served;
    if (!state.rule.holds(path)) {
        state.writeStatusLocked();
        return;
    }
    ++state.waiting;
    state.writeStatusLocked();
    const auto began = Clock::now();
    for (;;) {
        const Rule rule = state.rule;
        if (!rule.holds(path) || stopping.load()) break;
        const std::uint64_t generation = state.generation;
        auto changedSince = [&] { return state.generation != generation || stopping.load(); };
        if (rule.kind == Rule::Kind::hang) {
            if (!state.changed.wait_until(lock, began + longestHang, changedSince)) break;
        } else {
            if (!state.changed.wait_until(lock, began + rule.delay, changedSince)) break;
        }
    }
    --state.waiting;
    state.writeStatusLocked();
    if (state.waiting == 0) state.changed.notify_all();
}

// Reads the control file until the file system stops; wakes waiting operations on a change.
void watchControl() {
    while (!stopping.load()) {
        std::ifstream in(state.control);
        std::string line;
        std::getline(in, line);
        Rule rule = parseRule(line);
        long long number = 0;
        if (std::getline(in, line)) number = std::atoll(line.c_str());
        {
            std::lock_guard lock(state.mutex);
            if (!(rule == state.rule)) {
                state.rule = rule;
                ++state.generation;
            }
            // Said only once the rule is in force: every operation from now on meets it.
            if (number != state.ruleNumber) {
                state.ruleNumber = number;
                state.writeStatusLocked();
            }
        }
        state.changed.notify_all();
        // Asked to stop, or the test that started us is gone and nobody will unmount.
        if (stopAsked || ::getppid() == 1) {
            stop();
            return;
        }
        std::this_thread::sleep_for(controlPoll);
    }
}

std::string real(const char* path) { return state.source + path; }

// The numbers reported with hand-back-numbers: each of the source's entries keeps the one it was
// given first, and an entry not seen before gets the number its path last had, or a new one.
struct Numbers {
    bool handedBack = false;
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::uint64_t> ofEntry;
    std::unordered_map<std::string, std::uint64_t> atPath;
    std::uint64_t next = 1000;

    std::uint64_t of(const std::string& path, dev_t device, ino_t inode) {
        std::lock_guard lock(mutex);
        auto [entry, made] = ofEntry.try_emplace({device, inode}, 0);
        if (made) {
            auto at = atPath.find(path);
            entry->second = at != atPath.end() ? at->second : next++;
        }
        atPath[path] = entry->second;
        return entry->second;
    }

    // The source's entry at `path` as it is before a change that may remove it, to be forgotten
    // once it is gone: the source may give its number to the next entry made anywhere.
    std::optional<std::pair<dev_t, ino_t>> before(const char* path) const {
        struct stat info {};
        if (!handedBack || ::lstat(real(path).c_str(), &info) != 0) return std::nullopt;
        return std::make_pair(info.st_dev, info.st_ino);
    }
    void forget(const std::optional<std::pair<dev_t, ino_t>>& entry) {
        if (!entry) return;
        std::lock_guard lock(mutex);
        ofEntry.erase(*entry);
    }
};

Numbers numbers;

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

int result(int value) { return value < 0 ? -errno : value; }

// New entries belong to whoever made them, not to the file system's own process.
void giveToCaller(const std::string& path) {
    if (::geteuid() != 0) return;
    fuse_context* context = fuse_get_context();
    [[maybe_unused]] int ignored = ::lchown(path.c_str(), context->uid, context->gid);
}

// The operations, each held by the rule first.
namespace op {

void* init(fuse_conn_info*, fuse_config* config) {
    config->use_ino = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->kernel_cache = 0;
    config->direct_io = 1;
    config->nullpath_ok = 0;
    return nullptr;
}

int getattr(const char* path, struct stat* info, fuse_file_info* file) {
    pause(path);
    const int got = file ? result(::fstat(static_cast<int>(file->fh), info)) : result(::lstat(real(path).c_str(), info));
    if (got == 0 && numbers.handedBack) info->st_ino = numbers.of(path, info->st_dev, info->st_ino);
    if (got == 0 && state.fixedFolderTimes && S_ISDIR(info->st_mode)) {
        constexpr timespec fixed{1'600'000'000, 123'456'789};
        info->st_mtim = fixed;
        info->st_ctim = fixed;
    }
    return got;
}

int readlink(const char* path, char* buffer, size_t size) {
    pause(path);
    ssize_t n = ::readlink(real(path).c_str(), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

int mknod(const char* path, mode_t mode, dev_t device) {
    pause(path);
    std::string target = real(path);
    int made = S_ISFIFO(mode) ? ::mkfifo(target.c_str(), mode) : ::mknod(target.c_str(), mode, device);
    if (made != 0) return -errno;
    giveToCaller(target);
    return 0;
}

int mkdir(const char* path, mode_t mode) {
    pause(path);
    std::string target = real(path);
    if (::mkdir(target.c_str(), mode) != 0) return -errno;
    giveToCaller(target);
    return 0;
}

int unlink(const char* path) {
    pause(path);
    const auto gone = numbers.before(path);
    if (::unlink(real(path).c_str()) != 0) return -errno;
    numbers.forget(gone);
    return 0;
}

int rmdir(const char* path) {
    pause(path);
    const auto gone = numbers.before(path);
    if (::rmdir(real(path).c_str()) != 0) return -errno;
    numbers.forget(gone);
    return 0;
}

int symlink(const char* to, const char* path) {
    pause(path);
    std::string target = real(path);
    if (::symlink(to, target.c_str()) != 0) return -errno;
    giveToCaller(target);
    return 0;
}

int rename(const char* from, const char* to, unsigned int flags) {
    pause(from);
    pause(to);
    const auto moved = numbers.before(from);
    const auto replaced = numbers.before(to);
    if (::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags) != 0) return -errno;
    // An exchange keeps both; a rename over another entry ends that one (unless it was the same).
    if (!(flags & RENAME_EXCHANGE) && replaced != moved) numbers.forget(replaced);
    return 0;
}

int link(const char* from, const char* to) {
    pause(to);
    return result(::link(real(from).c_str(), real(to).c_str()));
}

int chmod(const char* path, mode_t mode, fuse_file_info*) {
    pause(path);
    return result(::chmod(real(path).c_str(), mode));
}

int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    pause(path);
    return result(::lchown(real(path).c_str(), uid, gid));
}

int truncate(const char* path, off_t size, fuse_file_info* file) {
    pause(path);
    if (file) return result(::ftruncate(static_cast<int>(file->fh), size));
    return result(::truncate(real(path).c_str(), size));
}

int open(const char* path, fuse_file_info* file) {
    pause(path);
    int fd = ::open(real(path).c_str(), file->flags | O_CLOEXEC);
    if (fd < 0) return -errno;
    file->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int create(const char* path, mode_t mode, fuse_file_info* file) {
    pause(path);
    std::string target = real(path);
    int fd = ::open(target.c_str(), file->flags | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    giveToCaller(target);
    file->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    pause(path);
    return result(static_cast<int>(::pread(static_cast<int>(file->fh), buffer, size, offset)));
}

int write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    pause(path);
    return result(static_cast<int>(::pwrite(static_cast<int>(file->fh), buffer, size, offset)));
}

int statfs(const char* path, struct statvfs* info) {
    pause(path);
    return result(::statvfs(real(path).c_str(), info));
}

int release(const char*, fuse_file_info* file) {
    ::close(static_cast<int>(file->fh));
    return 0;
}

int fsync(const char* path, int dataOnly, fuse_file_info* file) {
    pause(path);
    int fd = static_cast<int>(file->fh);
    return result(dataOnly ? ::fdatasync(fd) : ::fsync(fd));
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    pause(path);
    DIR* folder = ::opendir(real(path).c_str());
    if (!folder) return -errno;
    struct stat self {};
    if (numbers.handedBack && ::fstat(::dirfd(folder), &self) != 0) {
        const int error = errno;
        ::closedir(folder);
        return -error;
    }
    const std::string here = path;
    while (dirent* entry = ::readdir(folder)) {
        struct stat info {};
        info.st_ino = entry->d_ino;
        if (numbers.handedBack) {
            const std::string name = entry->d_name;
            const std::string at = name == "." ? here : name == ".." ? parentOf(here)
                                                   : (here == "/" ? "" : here) + "/" + name;
            info.st_ino = numbers.of(at, self.st_dev, entry->d_ino);
        }
        info.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &info, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    ::closedir(folder);
    return 0;
}

int access(const char* path, int mask) {
    pause(path);
    return result(::access(real(path).c_str(), mask));
}

int utimens(const char* path, const struct timespec times[2], fuse_file_info* file) {
    pause(path);
    if (file) return result(::futimens(static_cast<int>(file->fh), times));
    return result(::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

} // namespace op

} // namespace

int main(int argc, char** argv) {
    bool fixedFolderTimes = false;
    bool understood = argc >= 5;
    for (int i = 5; i < argc && understood; ++i) {
        if (std::strcmp(argv[i], "fixed-folder-times") == 0) fixedFolderTimes = true;
        else if (std::strcmp(argv[i], "hand-back-numbers") == 0) numbers.handedBack = true;
        else understood = false;
    }
    if (!understood) {
        std::fprintf(stderr, "usage: %s SOURCE MOUNTPOINT CONTROL STATUS [fixed-folder-times] [hand-back-numbers]\n",
                     argv[0]);
        return 2;
    }
    char* source = ::realpath(argv[1], nullptr);
    if (!source) {
        std::perror(argv[1]);
        return 2;
    }
    state.source = source;
    state.fixedFolderTimes = fixedFolderTimes;
    std::free(source);
    if (state.source == "/") state.source.clear();
    state.control = argv[3];
    state.status = argv[4];
    mainThread = pthread_self();

    fuse_operations operations{};
    operations.init = op::init;
    operations.getattr = op::getattr;
    operations.readlink = op::readlink;
    operations.mknod = op::mknod;
    operations.mkdir = op::mkdir;
    operations.unlink = op::unlink;
    operations.rmdir = op::rmdir;
    operations.symlink = op::symlink;
    operations.rename = op::rename;
    operations.link = op::link;
    operations.chmod = op::chmod;
    operations.chown = op::chown;
    operations.truncate = op::truncate;
    operations.open = op::open;
    operations.create = op::create;
    operations.read = op::read;
    operations.write = op::write;
    operations.statfs = op::statfs;
    operations.release = op::release;
    operations.fsync = op::fsync;
    operations.readdir = op::readdir;
    operations.access = op::access;
    operations.utimens = op::utimens;

    // Others (a test body dropped to "nobody") may use the mount; the kernel checks permissions.
    std::string options = "-ofsname=slow-fuse,subtype=slow,default_permissions";
    if (::geteuid() == 0) options += ",allow_other";
    char program[] = "slow-fuse";
    char* arguments[] = {program, options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(2, arguments);
    fuse* fs = fuse_new(&args, &operations, sizeof operations, nullptr);
    if (!fs) return 1;
    char* mountPoint = ::realpath(argv[2], nullptr);
    const int mounted = mountPoint ? fuse_mount(fs, mountPoint) : -1;
    std::free(mountPoint);
    if (mounted != 0) {
        fuse_destroy(fs);
        return 1;
    }
    session = fuse_get_session(fs);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = askToStop;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    action.sa_handler = wake;
    ::sigaction(SIGUSR1, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread control(watchControl);
    {
        std::lock_guard lock(state.mutex);
        state.writeStatusLocked();
    }

    // Hung operations hold their threads: enough of them that the rest of the mount still answers.
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 256);
    fuse_loop_cfg_set_idle_threads(config, 8);
    int ended = fuse_loop_mt(fs, config);
    fuse_loop_cfg_destroy(config);

    if (!stopping) {
        // Unmounted from outside: the control thread still polls.
        stopAsked = true;
    }
    control.join();
    fuse_unmount(fs);
    fuse_destroy(fs);
    return ended == 0 ? 0 : 1;
}
