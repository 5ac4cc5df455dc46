#include "Platform/InotifyWatcher.hpp"

#include "Domain/PathPolicy.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileSystemType.hpp"
#include "Platform/ThreadPriority.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace bytegarden {
namespace {

constexpr std::uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Kernel file systems hold no files of the user; their folders are not watched.
bool isPseudoFileSystem(const std::string& path) {
    struct statfs fs{};
    return statfs(path.c_str(), &fs) == 0 && isKernelPseudoFileSystemMagic(static_cast<std::int64_t>(fs.f_type));
}

constexpr std::size_t defaultMaxPendingChanges = 65536;

std::string join(const std::string& folder, const char* name) {
    return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

} // namespace

class InotifyWatcher::Core {
public:
    Core(int inotifyFD, int wakeFD, std::string root, Options options, Handler handler)
        : inotifyFD_(inotifyFD), wakeFD_(wakeFD), root_(std::move(root)), options_(std::move(options)),
          handler_(std::move(handler)) {}
    ~Core() {
        close(inotifyFD_);
        close(wakeFD_);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    bool addRootWatch() {
        if (!addWatch(root_)) return false;
        std::lock_guard lock(watchesMutex_);
        rootWatch_ = watches_.begin()->first;
        return true;
    }
    void run();
    // Asks the thread to end; it notices within one event, or once the folder it reads answers.
    void requestStop() {
        if (stopping_.exchange(true)) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wakeFD_, &one, sizeof one);
    }
    // Asks the thread to end and waits for a delivery under way (never for the file system);
    // no delivery starts afterwards. Not from the thread's own handler.
    void stopDeliveries() {
        requestStop();
        std::lock_guard lock(deliveryMutex_);
    }
    bool isOwnThread() const noexcept { return runningCore == this; }

    bool watchesEverything() const noexcept { return complete_.load(); }
    bool hasFinishedInitialWalk() const noexcept { return initialWalkDone_.load(); }
    std::size_t watchCount() const {
        std::lock_guard lock(watchesMutex_);
        return watches_.size();
    }

private:
    void addTree(const std::string& path);
    bool addWatch(const std::string& path);
    void removeTree(const std::string& path);
    bool isExcluded(const std::string& path) const;
    void readEvents(std::set<std::string>& pending);
    void handleEvent(const inotify_event& event, std::set<std::string>& pending);
    bool hasBufferedEvents() const noexcept { return bufferOffset_ < bufferLength_; }

    // The core whose thread is the calling one, so that stop() from a handler never joins itself.
    static thread_local const Core* runningCore;

    const int inotifyFD_;
    const int wakeFD_;
    const std::string root_;
    const Options options_;
    const Handler handler_;
    int rootWatch_ = -1;

    mutable std::mutex watchesMutex_;
    std::map<int, std::string> watches_;

    std::atomic<bool> complete_{true};
    std::atomic<bool> initialWalkDone_{false};
    std::atomic<bool> stopping_{false};
    // Held while the handler runs, so that stopping can wait for it alone.
    std::mutex deliveryMutex_;

    // Events read but not yet handled (a stop or a full batch came first); the thread's alone.
    alignas(inotify_event) char buffer_[16 * 1024];
    std::size_t bufferOffset_ = 0;
    std::size_t bufferLength_ = 0;
};

thread_local const InotifyWatcher::Core* InotifyWatcher::Core::runningCore = nullptr;

std::size_t InotifyWatcher::defaultWatchLimit() {
    std::ifstream file("/proc/sys/fs/inotify/max_user_watches");
    long long limit = 0;
    if (file >> limit && limit > 1) return static_cast<std::size_t>(limit / 2);
    return 8192;
}

std::unique_ptr<InotifyWatcher> InotifyWatcher::start(const std::string& canonicalPath, Options options,
                                                      Handler handler) {
    if (canonicalPath.empty() || canonicalPath.front() != '/') return nullptr;
    int inotifyFD = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFD < 0) return nullptr;
    int wakeFD = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFD < 0) {
        close(inotifyFD);
        return nullptr;
    }
    if (options.maxWatches == 0) options.maxWatches = defaultWatchLimit();
    if (options.maxPendingChanges == 0) options.maxPendingChanges = defaultMaxPendingChanges;

    auto core = std::make_shared<Core>(inotifyFD, wakeFD, canonicalPath, std::move(options), std::move(handler));
    struct stat st{};
    if (lstat(canonicalPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !core->addRootWatch()) return nullptr;
    std::unique_ptr<InotifyWatcher> watcher(new InotifyWatcher(core));
    watcher->thread_ = std::thread([core] { core->run(); });
    return watcher;
}

InotifyWatcher::InotifyWatcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}

InotifyWatcher::~InotifyWatcher() { stop(); }

void InotifyWatcher::stop() {
    // From a handler: the thread ends once the handler returns; waiting here would wait for
    // ourselves.
    if (core_->isOwnThread()) core_->requestStop();
    else core_->stopDeliveries();
    // The thread holds the core it uses, and may be inside a folder that does not answer: it is
    // never joined, so stopping never waits for a file system.
    std::lock_guard lock(joinMutex_);
    if (thread_.joinable()) thread_.detach();
}

bool InotifyWatcher::watchesEverything() const noexcept { return core_->watchesEverything(); }

bool InotifyWatcher::hasFinishedInitialWalk() const noexcept { return core_->hasFinishedInitialWalk(); }

std::size_t InotifyWatcher::watchCount() const { return core_->watchCount(); }

bool InotifyWatcher::Core::isExcluded(const std::string& path) const {
    for (const auto& excluded : options_.excludedPaths)
        if (!excluded.empty() && PathPolicy::isAtOrBelow(path, excluded)) return true;
    return false;
}

bool InotifyWatcher::Core::addWatch(const std::string& path) {
    std::lock_guard lock(watchesMutex_);
    if (watches_.size() >= options_.maxWatches) {
        complete_.store(false);
        return false;
    }
    int wd = inotify_add_watch(inotifyFD_, path.c_str(), watchMask);
    if (wd < 0) {
        // A folder that vanished or was replaced meanwhile is no gap in the coverage.
        if (errno != ENOENT && errno != ENOTDIR) complete_.store(false);
        return false;
    }
    watches_[wd] = path;
    return true;
}

void InotifyWatcher::Core::addTree(const std::string& top) {
    std::vector<std::string> stack{top};
    while (!stack.empty() && !stopping_.load()) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        if (isExcluded(folder)) continue;
        if (folder != root_ && !addWatch(folder)) continue;
        DIR* dir = opendir(folder.c_str());
        if (!dir) {
            if (errno != ENOENT && errno != ENOTDIR) complete_.store(false);
            continue;
        }
        struct stat parent{};
        bool haveParent = fstat(dirfd(dir), &parent) == 0;
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
            struct stat st{};
            if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
            std::string child = join(folder, entry->d_name);
            if (haveParent && st.st_dev != parent.st_dev && isPseudoFileSystem(child)) continue;
            stack.push_back(std::move(child));
        }
        closedir(dir);
    }
}

void InotifyWatcher::Core::removeTree(const std::string& top) {
    std::lock_guard lock(watchesMutex_);
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->first != rootWatch_ && PathPolicy::isAtOrBelow(it->second, top)) {
            inotify_rm_watch(inotifyFD_, it->first);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

void InotifyWatcher::Core::readEvents(std::set<std::string>& pending) {
    // A storm never ends by itself: a stop request and a full batch each end the reading, and
    // what was read but not handled waits in the buffer.
    while (!stopping_.load() && pending.size() < options_.maxPendingChanges) {
        if (!hasBufferedEvents()) {
            ssize_t length = read(inotifyFD_, buffer_, sizeof buffer_);
            if (length <= 0) {
                if (length < 0 && errno == EINTR) continue;
                return;
            }
            bufferOffset_ = 0;
            bufferLength_ = static_cast<std::size_t>(length);
        }
        const auto* event = reinterpret_cast<const inotify_event*>(buffer_ + bufferOffset_);
        bufferOffset_ += sizeof(inotify_event) + event->len;
        handleEvent(*event, pending);
    }
}

void InotifyWatcher::Core::handleEvent(const inotify_event& event, std::set<std::string>& pending) {
    if (event.mask & IN_Q_OVERFLOW) {
        // Changes were lost; count the overflow itself as one.
        pending.insert(std::string());
        return;
    }
    std::optional<std::string> folder;
    {
        std::lock_guard lock(watchesMutex_);
        auto it = watches_.find(event.wd);
        if (it != watches_.end()) {
            folder = it->second;
            if (event.mask & IN_IGNORED) watches_.erase(it);
        }
    }
    if (!folder || (event.mask & IN_IGNORED)) return;
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A subfolder's own removal is already reported by its parent.
        if (event.wd == rootWatch_) pending.insert(root_);
        return;
    }
    if (event.len == 0 || event.name[0] == '\0') return;
    std::string path = join(*folder, event.name);
    if (isExcluded(path)) return;
    pending.insert(path);
    if (event.mask & IN_ISDIR) {
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) addTree(path);
        if (event.mask & IN_MOVED_FROM) removeTree(path);
    }
}

void InotifyWatcher::Core::run() {
    runningCore = this;
    if (!options_.threadName.empty())
        pthread_setname_np(pthread_self(), options_.threadName.substr(0, 15).c_str());
    {
        // The first walk adds a watch to every folder of the tree, right after the folder is
        // opened and painted: the user's first clicks come first.
        ThreadPriority::IdleWhile walking;
        addTree(root_);
    }
    initialWalkDone_.store(true);

    std::set<std::string> pending;
    std::optional<BootClock::time_point> lastDelivery;
    auto deliverIfDue = [&] {
        if (pending.empty() || stopping_.load()) return;
        auto now = BootClock::now();
        // A burst of distinct paths is delivered early rather than held in memory.
        bool full = pending.size() >= options_.maxPendingChanges;
        if (!full && lastDelivery && now < *lastDelivery + options_.latency) return;
        auto changes = static_cast<std::int64_t>(pending.size());
        pending.clear();
        lastDelivery = now;
        std::lock_guard lock(deliveryMutex_);
        if (handler_ && !stopping_.load()) handler_(changes);
    };

    while (!stopping_.load()) {
        int timeout = -1;
        if (hasBufferedEvents()) {
            timeout = 0;
        } else if (!pending.empty() && lastDelivery) {
            auto wait = *lastDelivery + options_.latency - BootClock::now();
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
            timeout = ms < 0 ? 0 : static_cast<int>(ms);
        }
        pollfd fds[2] = {{inotifyFD_, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
        int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) break;
        if ((fds[0].revents & POLLIN) || hasBufferedEvents()) readEvents(pending);
        deliverIfDue();
    }
}

} // namespace bytegarden
