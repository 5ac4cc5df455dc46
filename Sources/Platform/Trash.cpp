#include "Platform/Trash.hpp"

#include "Platform/UserFolders.hpp"
#include "Domain/PathPolicy.hpp"
#include "Platform/DirectoryReading.hpp"
#include "Platform/Files.hpp"
#include "Platform/ForeignFiles.hpp"
#include "Platform/VolumeInfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace bytegarden {
namespace {

constexpr std::size_t maxNameBytes = 255;
constexpr std::string_view infoSuffix = ".trashinfo";
constexpr int maxCandidates = 10000;

// Reads errno before anything else can change it.
[[noreturn]] void fail(const char* verb, const std::string& subject) {
    int code = errno;
    throw TrashError(code, std::string(verb) + " " + subject);
}

[[noreturn]] void failWith(int code, const char* verb, const std::string& subject) {
    throw TrashError(code, std::string(verb) + " " + subject);
}

// What stands where a Trash folder (`name` in `parentFD`) should be, or the refusal of a write.
TrashError::Refusal trashRefusal(int code, int parentFD, const char* name) {
    struct stat info {};
    if (name && ::fstatat(parentFD, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return TrashError::Refusal::trashIsLink;
        if (!S_ISDIR(info.st_mode)) return TrashError::Refusal::trashNotFolder;
    }
    if (code == EACCES || code == EPERM) return TrashError::Refusal::trashNotWritable;
    return TrashError::Refusal::none;
}

// A failure inside the Trash folder `trashPath`; `name` in `parentFD` is what could not be used.
[[noreturn]] void failInTrash(int code, const std::string& operation, const std::string& trashPath, int parentFD,
                              const char* name) {
    throw TrashError(code, operation, trashRefusal(code, parentFD, name), trashPath);
}

std::uint64_t attributesOf(int dirfd, const char* name, int flags) {
    struct statx info {};
    if (::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &info) != 0) return 0;
    return info.stx_attributes & info.stx_attributes_mask;
}

// Why a rename into the Trash's files/ was refused with EACCES or EPERM, where something other than
// a missing right refused it: an attribute of the item or its folder, or a Trash that cannot take it.
TrashError::Refusal renameRefusal(int parentFD, const char* name, int filesFD) {
    const auto item = attributesOf(parentFD, name, 0);
    if (item & STATX_ATTR_IMMUTABLE) return TrashError::Refusal::itemImmutable;
    if (item & STATX_ATTR_APPEND) return TrashError::Refusal::itemAppendOnly;
    const auto folder = attributesOf(parentFD, "", AT_EMPTY_PATH);
    if (folder & STATX_ATTR_IMMUTABLE) return TrashError::Refusal::folderImmutable;
    if (folder & STATX_ATTR_APPEND) return TrashError::Refusal::folderAppendOnly;
    // access(2) also answers for the immutable attribute, and for root.
    if (::faccessat(filesFD, ".", W_OK, AT_EACCESS) != 0) return TrashError::Refusal::trashNotWritable;
    return TrashError::Refusal::none;
}

// Owns one file descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Opens (creating with mode 0700 where missing) every folder of an absolute path.
Descriptor openCreatingFolders(const std::string& path) {
    if (path.empty() || path.front() != '/') failWith(EINVAL, "open", path);
    Descriptor current(::open("/", O_DIRECTORY | O_CLOEXEC));
    if (!current) fail("open", "/");
    std::size_t start = 1;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        // A folder on the way that cannot be made or opened leaves no usable Trash: it says why.
        if (::mkdirat(current.get(), component.c_str(), 0700) != 0 && errno != EEXIST)
            failInTrash(errno, "create " + path.substr(0, end), path.substr(0, end), current.get(), component.c_str());
        Descriptor next(::openat(current.get(), component.c_str(), O_DIRECTORY | O_CLOEXEC));
        if (!next)
            failInTrash(errno, "open " + path.substr(0, end), path.substr(0, end), current.get(), component.c_str());
        current = std::move(next);
    }
    return current;
}

// A subfolder of a Trash folder that is ours: created when missing, never a link.
Descriptor openOwnSubfolder(int parentFD, const char* name, const std::string& shownPath) {
    if (::mkdirat(parentFD, name, 0700) != 0 && errno != EEXIST)
        failInTrash(errno, "create " + shownPath, shownPath, parentFD, name);
    Descriptor fd(::openat(parentFD, name, O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) failInTrash(errno, "open " + shownPath, shownPath, parentFD, name);
    return fd;
}

// $topdir/.Trash/$uid when $topdir/.Trash qualifies, else none. `create` makes $uid when missing.
Descriptor openSharedTopdirTrash(int topFD, uid_t uid, bool create = true) {
    Descriptor shared(::openat(topFD, ".Trash", O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!shared) return Descriptor();
    struct stat info {};
    if (::fstat(shared.get(), &info) != 0 || !S_ISDIR(info.st_mode) || !(info.st_mode & S_ISVTX))
        return Descriptor();
    const std::string own = std::to_string(uid);
    if (create && ::mkdirat(shared.get(), own.c_str(), 0700) != 0 && errno != EEXIST) return Descriptor();
    Descriptor mine(::openat(shared.get(), own.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!mine) return Descriptor();
    if (::fstat(mine.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid) return Descriptor();
    return mine;
}

Descriptor openTopdirTrash(const std::string& topdir, uid_t uid, std::string& path, bool create = true) {
    Descriptor top(::open(topdir.c_str(), O_DIRECTORY | O_CLOEXEC));
    if (!top) fail("open", topdir);
    const std::string prefix = topdir == "/" ? std::string() : topdir;
    if (auto shared = openSharedTopdirTrash(top.get(), uid, create)) {
        path = prefix + "/.Trash/" + std::to_string(uid);
        return shared;
    }
    const std::string name = ".Trash-" + std::to_string(uid);
    path = prefix + "/" + name;
    if (create && ::mkdirat(top.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        failInTrash(errno, "create " + path, path, top.get(), name.c_str());
    Descriptor own(::openat(top.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!own) failInTrash(errno, "open " + path, path, top.get(), name.c_str());
    struct stat info {};
    if (::fstat(own.get(), &info) != 0) fail("examine", path);
    if (info.st_uid != uid)
        throw TrashError(EPERM, "use " + path + " (owned by another user)", TrashError::Refusal::trashOfAnotherUser, path);
    return own;
}

std::string folderPathOf(int fd) {
    auto path = Files::pathOfDescriptor(fd);
    if (!path) fail("find", "the path of a folder");
    return *path;
}

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("write", "trash information");
        }
        done += static_cast<std::size_t>(written);
    }
}

// Cuts a byte string to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cutUTF8(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Which mounted file system a folder belongs to: its device and, where the kernel tells, the
// mount's own ID (which also tells bind mounts of one device apart; rename never crosses them).
struct MountIdentity {
    std::uint64_t device = 0;
    std::optional<std::uint64_t> mountID;

    bool sameMount(const MountIdentity& other) const {
        return device == other.device && (!mountID || !other.mountID || *mountID == *other.mountID);
    }
};

// `flags` may add AT_SYMLINK_NOFOLLOW.
std::optional<MountIdentity> mountIdentity(int dirfd, const char* path, int flags = 0) {
    struct statx info {};
    flags |= (*path == '\0' ? AT_EMPTY_PATH : 0) | AT_NO_AUTOMOUNT;
    if (::statx(dirfd, path, flags, STATX_TYPE | STATX_MNT_ID, &info) == 0) {
        MountIdentity identity{makedev(info.stx_dev_major, info.stx_dev_minor), std::nullopt};
        if (info.stx_mask & STATX_MNT_ID) identity.mountID = info.stx_mnt_id;
        return identity;
    }
    if (errno != ENOSYS && errno != EPERM) return std::nullopt;
    struct stat fallback {};
    int rc = *path == '\0' ? ::fstat(dirfd, &fallback) : ::fstatat(dirfd, path, &fallback, flags & AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return std::nullopt;
    return MountIdentity{static_cast<std::uint64_t>(fallback.st_dev), std::nullopt};
}

bool validEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string parentPath(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The mount the home Trash serves: that of the Trash folder, of whatever stands in its place (a
// file, a link), or, while it does not exist, of the nearest folder above it.
std::optional<MountIdentity> homeTrashMount(const std::string& home) {
    std::string path = home;
    int flags = AT_SYMLINK_NOFOLLOW;
    for (;;) {
        if (auto found = mountIdentity(AT_FDCWD, path.c_str(), flags)) return found;
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        if (path == "/" || path.empty()) return std::nullopt;
        path = parentPath(path);
        // Folders above it are reached through their links, as making the Trash would.
        flags = 0;
    }
}

// The home Trash itself, never through a link in its own name; `create` makes what is missing.
Descriptor openHomeTrash(const std::string& home, bool create) {
    const std::string above = parentPath(home);
    const std::string leaf = home.substr(home.rfind('/') + 1);
    Descriptor parent;
    if (create) {
        parent = openCreatingFolders(above);
    } else {
        parent = Descriptor(::open(above.c_str(), O_DIRECTORY | O_CLOEXEC));
        if (!parent) fail("open", above);
    }
    if (create && ::mkdirat(parent.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST)
        failInTrash(errno, "create " + home, home, parent.get(), leaf.c_str());
    Descriptor trash(::openat(parent.get(), leaf.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!trash) failInTrash(errno, "open " + home, home, parent.get(), leaf.c_str());
    return trash;
}

// The Trash an entry of one open folder goes to, the path its information records, and the
// folder's absolute path as that records it.
struct ChosenTrash {
    Descriptor folder;
    std::string path;
    std::string recordedPath;
    std::string recordedFolder;
};

// The home Trash for an entry on the mount it serves, and no other Trash for it even when the
// home Trash cannot be used; for an entry on any other mount, the Trash at that mount's top.
// Throws TrashError when that Trash cannot be used (or, without `create`, does not exist).
ChosenTrash chooseTrash(int parentFD, const std::string& name, const std::string& originalPath, bool create) {
    auto parentMount = mountIdentity(parentFD, "");
    if (!parentMount) fail("examine the folder of", originalPath);
    ChosenTrash chosen;
    const std::string home = Trash::homeTrashDirectory();
    if (auto homeMount = homeTrashMount(home); homeMount && homeMount->sameMount(*parentMount)) {
        chosen.folder = openHomeTrash(home, create);
        chosen.path = home;
        chosen.recordedPath = originalPath;
        chosen.recordedFolder = parentPath(originalPath);
        return chosen;
    }
    const std::string realParent = folderPathOf(parentFD);
    const std::string topdir = Trash::mountTopdir(realParent);
    chosen.folder = openTopdirTrash(topdir, ::getuid(), chosen.path, create);
    // A Trash on another mount than the entry's (a folder mounted in its place) is not its Trash.
    auto trashMount = mountIdentity(chosen.folder.get(), "");
    if (!trashMount || !trashMount->sameMount(*parentMount))
        failWith(EXDEV, "use", chosen.path + " for " + originalPath);
    chosen.recordedFolder = realParent;
    // Paths in a top-directory Trash are kept relative to the top directory.
    const std::string realItem = (realParent == "/" ? std::string() : realParent) + "/" + name;
    if (topdir == "/")
        chosen.recordedPath = realItem.substr(1);
    else if (realItem.compare(0, topdir.size() + 1, topdir + "/") == 0)
        chosen.recordedPath = realItem.substr(topdir.size() + 1);
    else
        chosen.recordedPath = realItem;
    return chosen;
}

// The identity of the entry `name` in `dirfd`, not followed; errno is kept on failure.
bool identityOf(int dirfd, const char* name, struct stat& out) {
    return ::fstatat(dirfd, name, &out, AT_SYMLINK_NOFOLLOW) == 0;
}

// Opens an absolute path one folder at a time, each through the descriptor of the one above and its
// links followed as a restore follows them, so that no length of the whole path stops it. errno
// tells why not.
Descriptor openAlong(const std::string& path) {
    Descriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t start = 1; current && start < path.size();) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        Descriptor next(::openat(current.get(), component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const int code = errno;
        current = std::move(next);
        errno = code;
    }
    return current;
}

// Whether `path` leads to the open folder `folderFD`, its links followed as a restore follows them.
// A path that leads nowhere now, or to another folder, no longer leads there: the folder moved. One
// that cannot be followed (a folder that may not be searched, a failing disk) throws its error.
bool leadsTo(const std::string& path, int folderFD) {
    struct stat held {};
    if (::fstat(folderFD, &held) != 0) fail("examine", "the folder of " + path);
    Descriptor reached = openAlong(path);
    if (!reached) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
        fail("examine", path);
    }
    struct stat byPath {};
    if (::fstat(reached.get(), &byPath) != 0) fail("examine", path);
    return byPath.st_dev == held.st_dev && byPath.st_ino == held.st_ino;
}

// Whether the entry `name` of `dirfd` is the root of a mount of its own: the kernel refuses to
// rename one (EBUSY).
bool isMountRoot(int dirfd, const char* name) {
    struct statx info {};
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &info) != 0) return false;
    if (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    auto folder = mountIdentity(dirfd, "");
    if (!folder) return false;
    const MountIdentity entry{makedev(info.stx_dev_major, info.stx_dev_minor),
                              (info.stx_mask & STATX_MNT_ID) ? std::optional<std::uint64_t>(info.stx_mnt_id) : std::nullopt};
    return !entry.sameMount(*folder);
}

// Renames `fromName` of `fromFD` to `toName` of `toFD` without replacing anything; true when it is
// no longer where it was.
bool renameBack(int fromFD, const std::string& fromName, int toFD, const std::string& toName) noexcept {
    int back = ::renameat2(fromFD, fromName.c_str(), toFD, toName.c_str(), RENAME_NOREPLACE);
    if (back != 0 && errno == EINVAL) {
        struct stat taken {};
        if (!identityOf(toFD, toName.c_str(), taken)) back = ::renameat(fromFD, fromName.c_str(), toFD, toName.c_str());
    }
    struct stat left {};
    return back == 0 || !identityOf(fromFD, fromName.c_str(), left);
}

} // namespace

std::string Trash::homeTrashDirectory() { return UserFolders::session().homeTrash(); }

std::string Trash::topdirTrashDirectory(const std::string& topdir, uid_t uid) {
    std::string path;
    openTopdirTrash(topdir, uid, path);
    return path;
}

std::string Trash::mountTopdir(const std::string& realFolderPath) {
    std::string current = realFolderPath;
    auto own = mountIdentity(AT_FDCWD, current.c_str());
    if (!own) return current;
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    while (current != "/" && !current.empty()) {
        auto slash = current.rfind('/');
        std::string parent = slash == 0 || slash == std::string::npos ? std::string("/") : current.substr(0, slash);
        auto above = mountIdentity(AT_FDCWD, parent.c_str());
        if (!above || !above->sameMount(*own)) return current;
        current = parent;
    }
    return "/";
}

std::string Trash::encodePath(std::string_view path) {
    static constexpr std::string_view kept = "-_.!~*'()/";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        auto byte = static_cast<unsigned char>(ch);
        bool alphanumeric = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
        if (alphanumeric || kept.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

std::string Trash::deletionDate(std::time_t when) {
    std::tm local{};
    ::tzset();
    ::localtime_r(&when, &local);
    char buffer[32];
    std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return std::string(buffer, length);
}

std::string Trash::infoText(std::string_view recordedPath, std::time_t when) {
    return "[Trash Info]\nPath=" + encodePath(recordedPath) + "\nDeletionDate=" + deletionDate(when) + "\n";
}

std::string Trash::candidateName(const std::string& name, int n) {
    const std::size_t limit = maxNameBytes - infoSuffix.size();
    std::string stem = name;
    std::string extension;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    const std::string counter = n > 1 ? "." + std::to_string(n) : std::string();
    if (stem.size() + counter.size() + extension.size() <= limit) return stem + counter + extension;
    if (counter.size() + extension.size() < limit)
        return cutUTF8(stem, limit - counter.size() - extension.size()) + counter + extension;
    return cutUTF8(name, limit - counter.size()) + counter;
}

TrashSlot::TrashSlot(int parentFD, std::string name, std::string originalPath, std::string recordedFolder, int files,
                     int info, TrashedItem item, std::string text)
    : parentFD_(parentFD), name_(std::move(name)), originalPath_(std::move(originalPath)),
      recordedFolder_(std::move(recordedFolder)), files_(files), info_(info), item_(std::move(item)),
      text_(std::move(text)) {}

TrashSlot::TrashSlot(TrashSlot&& other) noexcept
    : parentFD_(other.parentFD_), name_(std::move(other.name_)), originalPath_(std::move(other.originalPath_)),
      recordedFolder_(std::move(other.recordedFolder_)), files_(other.files_), info_(other.info_),
      item_(std::move(other.item_)), text_(std::move(other.text_)), candidate_(std::move(other.candidate_)),
      tried_(other.tried_), claimed_(other.claimed_) {
    other.files_ = -1;
    other.info_ = -1;
    other.claimed_ = false;
}

TrashSlot::~TrashSlot() {
    releaseInformation();
    if (files_ >= 0) ::close(files_);
    if (info_ >= 0) ::close(info_);
}

void TrashSlot::releaseInformation() noexcept {
    if (!claimed_) return;
    ::unlinkat(info_, (candidate_ + std::string(infoSuffix)).c_str(), 0);
    claimed_ = false;
}

void TrashSlot::claimNext() {
    releaseInformation();
    while (tried_ < maxCandidates) {
        const std::string candidate = Trash::candidateName(name_, ++tried_);
        const std::string infoName = candidate + std::string(infoSuffix);
        Descriptor infoFile(::openat(info_, infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!infoFile) {
            if (errno == EEXIST) continue;
            failInTrash(errno, "create trash information for " + originalPath_, item_.trashDirectory + "/info", -1,
                        nullptr);
        }
        auto removeInfo = [&] { ::unlinkat(info_, infoName.c_str(), 0); };

        // A leftover entry in files/ without its information keeps its name.
        struct stat existing {};
        if (identityOf(files_, candidate.c_str(), existing)) {
            infoFile.reset();
            removeInfo();
            continue;
        }
        try {
            writeAll(infoFile.get(), text_);
        } catch (const TrashError&) {
            infoFile.reset();
            removeInfo();
            throw;
        }
        if (::close(infoFile.get()) != 0) {
            int code = errno;
            static_cast<void>(infoFile.release());
            removeInfo();
            failWith(code, "write trash information for", originalPath_);
        }
        static_cast<void>(infoFile.release());
        candidate_ = candidate;
        claimed_ = true;
        item_.trashedPath = item_.trashDirectory + "/files/" + candidate;
        item_.infoPath = item_.trashDirectory + "/info/" + infoName;
        return;
    }
    failWith(EEXIST, "find a free name in the Trash for", originalPath_);
}

TrashedItem TrashSlot::moveIn(std::uint64_t device, std::uint64_t inode, const std::function<void()>& rightBefore) {
    if (!claimed_) claimNext();
    bool calledBefore = false;
    for (;;) {
        // The entry at the name now is the one checked: a rename goes by name.
        struct stat now {};
        if (!identityOf(parentFD_, name_.c_str(), now)) {
            int code = errno;
            releaseInformation();
            failWith(code, "examine", originalPath_);
        }
        if (static_cast<std::uint64_t>(now.st_dev) != device || static_cast<std::uint64_t>(now.st_ino) != inode) {
            releaseInformation();
            throw TrashError(ESTALE, "move " + originalPath_ + " to the Trash", TrashError::Refusal::itemReplaced);
        }
        if (rightBefore && !calledBefore) {
            calledBefore = true;
            rightBefore();
        }
        // The information names where the entry is, as does the path the caller knows it by: a
        // restore puts it back through them.
        const std::string knownFolder = parentPath(originalPath_);
        bool leads = false;
        try {
            leads = leadsTo(knownFolder, parentFD_) && (recordedFolder_ == knownFolder || leadsTo(recordedFolder_, parentFD_));
        } catch (...) {
            releaseInformation();
            throw;
        }
        if (!leads) {
            releaseInformation();
            throw TrashError(ESTALE, "move " + originalPath_ + " to the Trash", TrashError::Refusal::folderMoved);
        }

        int moved = ::renameat2(parentFD_, name_.c_str(), files_, candidate_.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) {
            // File systems without RENAME_NOREPLACE: the name was free a moment ago.
            struct stat existing {};
            if (identityOf(files_, candidate_.c_str(), existing)) {
                claimNext();
                continue;
            }
            moved = ::renameat(parentFD_, name_.c_str(), files_, candidate_.c_str());
        }
        if (moved != 0) {
            int code = errno;
            releaseInformation();
            if (code == EEXIST) {
                claimNext();
                continue;
            }
            auto refusal = code == EACCES || code == EPERM ? renameRefusal(parentFD_, name_.c_str(), files_)
                           : code == EBUSY && isMountRoot(parentFD_, name_.c_str()) ? TrashError::Refusal::mountedOn
                                                                                    : TrashError::Refusal::none;
            throw TrashError(code, "move " + originalPath_ + " to the Trash", refusal,
                             refusal == TrashError::Refusal::trashNotWritable ? item_.trashDirectory : std::string());
        }

        // The entry that arrived is the one checked, or it goes back without replacing anything.
        // So does a folder with a mount below it (made inside since it was checked): the mount
        // would stay live in the Trash, and emptying the Trash would delete what it holds. A folder
        // whose mounts cannot be looked up goes back too. Nothing is mounted below a file, and one
        // mounted on it does not move (EBUSY).
        struct stat arrived {};
        const bool checked = identityOf(files_, candidate_.c_str(), arrived) &&
                             static_cast<std::uint64_t>(arrived.st_dev) == device &&
                             static_cast<std::uint64_t>(arrived.st_ino) == inode;
        const auto mounts = !checked || !S_ISDIR(arrived.st_mode) ? VolumeInfo::MountsBelow::none
                                                                  : VolumeInfo::mountsBelow(files_, candidate_);
        if (checked && mounts == VolumeInfo::MountsBelow::none) {
            claimed_ = false;
            return item_;
        }
        const std::string operation = "move " + originalPath_ + " to the Trash";
        using Refusal = TrashError::Refusal;
        const bool mounted = mounts == VolumeInfo::MountsBelow::some;
        if (moveBack())
            throw TrashError(checked ? EBUSY : ESTALE, operation,
                             !checked ? Refusal::itemReplaced : mounted ? Refusal::mountedInside : Refusal::mountsUnknown);
        throw TrashError(checked ? EBUSY : ESTALE, operation,
                         !checked  ? Refusal::itemReplacedKept
                         : mounted ? Refusal::mountedInsideKept
                                   : Refusal::mountsUnknownKept,
                         item_.trashDirectory);
    }
}

bool TrashSlot::takeBack() noexcept {
    // Its information is the slot's again until the entry is back.
    claimed_ = true;
    return moveBack();
}

bool TrashSlot::moveBack() noexcept {
    if (renameBack(files_, candidate_, parentFD_, name_)) {
        releaseInformation();
        return true;
    }
    // Its information stays with it, so that it can be restored from the Trash.
    claimed_ = false;
    return false;
}

TrashSlot Trash::prepare(int parentFD, const std::string& name, const std::string& originalPath) {
    if (!validEntryName(name)) failWith(EINVAL, "move", originalPath + " to the Trash");
    struct stat item {};
    if (!identityOf(parentFD, name.c_str(), item)) fail("examine", originalPath);

    ChosenTrash trash = chooseTrash(parentFD, name, originalPath, true);
    TrashedItem destination;
    destination.trashDirectory = trash.path;
    Descriptor files = openOwnSubfolder(trash.folder.get(), "files", trash.path + "/files");
    Descriptor info = openOwnSubfolder(trash.folder.get(), "info", trash.path + "/info");
    // The Trash's own files/ and info/ stay where they are: moving info/ into files/ would take the
    // information of everything already in the Trash with it. (The kernel refuses the Trash
    // folder itself and its ancestors, as a move into itself.)
    for (int own : {files.get(), info.get()}) {
        struct stat folder {};
        if (::fstat(own, &folder) == 0 && folder.st_dev == item.st_dev && folder.st_ino == item.st_ino)
            failWith(EINVAL, "move", originalPath + " to the Trash (it is part of the Trash)");
    }
    TrashSlot slot(parentFD, name, originalPath, std::move(trash.recordedFolder), files.release(), info.release(),
                   std::move(destination), infoText(trash.recordedPath, std::time(nullptr)));
    slot.claimNext();
    return slot;
}

TrashedItem Trash::moveToTrash(int parentFD, const std::string& name, const std::string& originalPath) {
    auto slot = prepare(parentFD, name, originalPath);
    struct stat item {};
    if (!identityOf(parentFD, name.c_str(), item)) fail("examine", originalPath);
    return slot.moveIn(static_cast<std::uint64_t>(item.st_dev), static_cast<std::uint64_t>(item.st_ino));
}

TrashedItem Trash::moveToTrash(const std::string& absolutePath) {
    std::string path = absolutePath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path.front() != '/' || path == "/") failWith(EINVAL, "move", absolutePath + " to the Trash");
    auto slash = path.rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    Descriptor parent(::open(folder.c_str(), O_DIRECTORY | O_CLOEXEC));
    if (!parent) fail("open", folder);
    return moveToTrash(parent.get(), path.substr(slash + 1), path);
}

std::optional<TrashedItem> Trash::findTrashed(int parentFD, const std::string& identity) {
    TrashedItem found;
    Descriptor trash;
    try {
        auto chosen = chooseTrash(parentFD, ".", "", false);
        trash = std::move(chosen.folder);
        found.trashDirectory = chosen.path;
    } catch (const TrashError&) {
        return std::nullopt;
    }
    Descriptor files(::openat(trash.get(), "files", O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Descriptor info(::openat(trash.get(), "info", O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!files || !info) return std::nullopt;
    RawNameList names;
    readNames(files.get(), names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EntryStatus status;
        if (statEntry(files.get(), names.cString(i), status) != 0 || stableFileID(status.device, status.inode) != identity)
            continue;
        const std::string name(names[i]);
        struct stat infoFile {};
        if (::fstatat(info.get(), (name + std::string(infoSuffix)).c_str(), &infoFile, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(infoFile.st_mode))
            return std::nullopt;
        found.trashedPath = found.trashDirectory + "/files/" + name;
        found.infoPath = found.trashDirectory + "/info/" + name + std::string(infoSuffix);
        return found;
    }
    return std::nullopt;
}

VolumeInfo::MountsBelow Trash::mountsInside(const TrashedItem& item) {
    const std::string folder = parentPath(item.trashedPath);
    const std::string name = item.trashedPath.substr(item.trashedPath.rfind('/') + 1);
    Descriptor files(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!files) return VolumeInfo::MountsBelow::placeUnknown;
    // Nothing is mounted below a file, nor below what is no longer there.
    struct stat entry {};
    if (!identityOf(files.get(), name.c_str(), entry))
        return errno == ENOENT ? VolumeInfo::MountsBelow::none : VolumeInfo::MountsBelow::placeUnknown;
    if (!S_ISDIR(entry.st_mode)) return VolumeInfo::MountsBelow::none;
    return VolumeInfo::mountsBelow(files.get(), name);
}

bool Trash::putBack(const TrashedItem& item, int parentFD, const std::string& name) {
    if (!validEntryName(name)) return false;
    const std::string folder = parentPath(item.trashedPath);
    Descriptor files(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!files || !renameBack(files.get(), item.trashedPath.substr(item.trashedPath.rfind('/') + 1), parentFD, name))
        return false;
    ::unlink(item.infoPath.c_str());
    return true;
}

std::size_t Trash::removeUnusedInformation(int parentFD, const std::string& name, const std::string& originalPath) {
    if (!validEntryName(name)) return 0;
    ChosenTrash trash;
    try {
        trash = chooseTrash(parentFD, name, originalPath, false);
    } catch (const TrashError&) {
        return 0;
    }
    Descriptor files(::openat(trash.folder.get(), "files", O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Descriptor info(::openat(trash.folder.get(), "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!files || !info) return 0;
    // Only information naming this very path: another program's move may be under way beside ours.
    const std::string recorded = "\nPath=" + encodePath(trash.recordedPath) + "\n";
    RawNameList names;
    readNames(info.get(), names);
    std::size_t removed = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view infoName = names[i];
        if (infoName.size() <= infoSuffix.size() || !infoName.ends_with(infoSuffix)) continue;
        const std::string item(infoName.substr(0, infoName.size() - infoSuffix.size()));
        struct stat used {};
        if (identityOf(files.get(), item.c_str(), used) || errno != ENOENT) continue;
        const auto text = ForeignFiles::readHead(info.get(), names.cString(i), 65536, ForeignFiles::Links::refuse);
        if (!text || text->find(recorded) == std::string::npos) continue;
        if (::unlinkat(info.get(), names.cString(i), 0) == 0) ++removed;
    }
    return removed;
}

} // namespace bytegarden
