#include "Platform/AtomicWrite.hpp"

#include "Platform/ProtectedFiles.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>

namespace bytegarden::AtomicWrite {

namespace {

std::mutex hookMutex;
std::function<void(Step)>& hook() {
    static auto* installed = new std::function<void(Step)>;
    return *installed;
}

void reach(Step step) {
    std::function<void(Step)> run;
    {
        std::lock_guard lock(hookMutex);
        run = hook();
    }
    if (run) run(step);
}

// Closes a descriptor when it goes.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

Outcome failed(int error) { return Outcome{Outcome::Kind::failed, error}; }
Outcome refused() { return Outcome{Outcome::Kind::protectedFile, 0}; }

// Whether the entry `name` of the folder is one of the protected files, or a link that leads to
// one now (a link is never written through, but one that names the history says the place was
// picked by mistake).
bool isProtectedEntry(int folderFD, const char* name, const struct stat& entry) {
    if (ProtectedFiles::isProtected(std::uint64_t(entry.st_dev), std::uint64_t(entry.st_ino))) return true;
    if (!S_ISLNK(entry.st_mode)) return false;
    struct stat target {};
    return ::fstatat(folderFD, name, &target, 0) == 0 &&
           ProtectedFiles::isProtected(std::uint64_t(target.st_dev), std::uint64_t(target.st_ino));
}

// A new file of a name no one else uses, beside the target.
int makeTemporary(int folderFD, std::string& name) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, ".bytegarden-%016llx.tmp",
                      static_cast<unsigned long long>(random()));
        const int fd = ::openat(folderFD, buffer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            name = buffer;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

// Puts the file `temporary` at `name`. The entry it replaces is judged after the swap, so that
// nothing can change the name between the look and the rename. The temporary file goes whenever
// it is not put in place; whatever the swap took away is never removed unless it was judged.
Outcome replace(int folderFD, const std::string& temporary, const std::string& name) {
    const auto dropTemporary = [&](Outcome outcome) {
        ::unlinkat(folderFD, temporary.c_str(), 0);
        return outcome;
    };
    if (::renameat2(folderFD, temporary.c_str(), folderFD, name.c_str(), RENAME_NOREPLACE) == 0)
        return Outcome{Outcome::Kind::written, 0};
    if (errno != EEXIST && errno != EINVAL) return dropTemporary(failed(errno));
    if (errno == EEXIST) {
        if (::renameat2(folderFD, temporary.c_str(), folderFD, name.c_str(), RENAME_EXCHANGE) == 0) {
            // The old entry now has the temporary name.
            struct stat old {};
            const bool known = ::fstatat(folderFD, temporary.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
            const bool folder = known && S_ISDIR(old.st_mode);
            if (!known || folder || isProtectedEntry(folderFD, temporary.c_str(), old)) {
                const Outcome outcome = known && !folder ? refused() : failed(known ? EISDIR : errno);
                // Swapped back; should that fail, both stay as they are and nothing is removed.
                if (::renameat2(folderFD, temporary.c_str(), folderFD, name.c_str(), RENAME_EXCHANGE) != 0)
                    return outcome.kind == Outcome::Kind::protectedFile ? outcome : failed(errno);
                return dropTemporary(outcome);
            }
            // The old file, replaced, as a rename over it would have dropped it.
            ::unlinkat(folderFD, temporary.c_str(), 0);
            return Outcome{Outcome::Kind::written, 0};
        }
        if (errno != EINVAL) return dropTemporary(failed(errno));
    }
    // A file system that swaps nothing: the name is looked at once more, just before the rename,
    // which itself never follows a link.
    struct stat entry {};
    if (::fstatat(folderFD, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(entry.st_mode)) return dropTemporary(failed(EISDIR));
        if (isProtectedEntry(folderFD, name.c_str(), entry)) return dropTemporary(refused());
    }
    if (::renameat(folderFD, temporary.c_str(), folderFD, name.c_str()) != 0) return dropTemporary(failed(errno));
    return Outcome{Outcome::Kind::written, 0};
}

} // namespace

void setStepHook(std::function<void(Step)> value) {
    std::lock_guard lock(hookMutex);
    hook() = std::move(value);
}

Outcome write(const std::string& path, std::string_view data) {
    const auto slash = path.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return failed(EISDIR);

    const Descriptor folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return failed(errno);
    reach(Step::folderOpened);

    if (ProtectedFiles::isProtectedName(folder.fd, name)) return refused();
    struct stat entry {};
    const bool exists = ::fstatat(folder.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return failed(errno);
    if (exists) {
        if (S_ISDIR(entry.st_mode)) return failed(EISDIR);
        if (isProtectedEntry(folder.fd, name.c_str(), entry)) return refused();
    }
    reach(Step::nameChecked);

    std::string temporary;
    Descriptor file(makeTemporary(folder.fd, temporary));
    if (file.fd < 0) return failed(errno);
    // A file replaced keeps its permissions, as a save in place would.
    if (exists && S_ISREG(entry.st_mode)) ::fchmod(file.fd, entry.st_mode & 07777);
    const bool whole = writeAll(file.fd, data) && ::fsync(file.fd) == 0;
    const int writeError = errno;
    const int closed = ::close(file.fd);
    file.fd = -1;
    if (!whole || closed != 0) {
        ::unlinkat(folder.fd, temporary.c_str(), 0);
        return failed(whole ? errno : writeError);
    }
    reach(Step::dataWritten);

    return replace(folder.fd, temporary, name);
}

} // namespace bytegarden::AtomicWrite
