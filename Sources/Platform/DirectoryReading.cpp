/*
 * Reads folders and their entries through Linux system calls and turns raw names into text. A
 * folder is opened relative to its parent's descriptor into a handle that owns it, its names are
 * listed into one reusable buffer, and an entry can then be read by name into an EntryStatus. Two
 * atomics are shared by the whole process: a flag that sends later reads straight to the older
 * stat calls once statx has proved unusable, and the count of folder descriptors held open. Each
 * successful claim on that count needs exactly one return.
 */
#include "Platform/DirectoryReading.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace bytegarden {

std::string stableFileID(std::uint64_t device, std::uint64_t inode) {
    // Two 64-bit numbers take at most 20 digits each, so with the colon 41 characters always fit.
    // Digits come out lowest first, so the text is built backwards from the end, inode before
    // device: device 8 and inode 120 give "8:120".
    char buffer[48];
    char* end = buffer + sizeof buffer;
    char* p = end;
    // The test comes after the step so that zero still writes one digit.
    do {
        *--p = static_cast<char>('0' + inode % 10);
        inode /= 10;
    } while (inode != 0);
    *--p = ':';
    do {
        *--p = static_cast<char>('0' + device % 10);
        device /= 10;
    } while (device != 0);
    return std::string(p, end);
}

namespace {

// Length of the well-formed sequence at p (1 to 4), or 0 with `bad` set to the length of the
// maximal ill-formed subpart there (at least 1), as Unicode's recommended practice counts it.
std::size_t sequenceAt(const unsigned char* p, std::size_t n, std::size_t& bad) noexcept {
    unsigned c = p[0];
    if (c < 0x80) return 1;
    std::size_t need;
    // These bounds narrow only the second byte, where the lead byte alone cannot rule out a bad
    // code point: after E0 or F0 a low value would be an overlong form, after ED a high one a
    // surrogate, after F4 a high one would pass U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5 and above can start no sequence, so it counts as
        // bad by itself.
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= n) {
            // The text ends inside a sequence that was good so far. Its bytes count as one
            // subpart: E2 82 at the end gives 2.
            bad = i;
            return 0;
        }
        unsigned b = p[i];
        unsigned l = i == 1 ? lo : 0x80;
        unsigned h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            // The offending byte is not counted, as it may start a character of its own: E2 28
            // gives 1, and the "(" is read again.
            bad = i;
            return 0;
        }
    }
    return need + 1;
}

} // namespace

bool isValidUTF8(std::string_view bytes) noexcept {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        std::size_t len = sequenceAt(p + i, n - i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void appendUTF8Lossy(std::string& out, std::string_view bytes) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // A whole run of good bytes is copied with one append, then one replacement is written for
        // the bad subpart that stopped it. "a", FF, "b" becomes "a", U+FFFD, "b".
        std::size_t start = i;
        std::size_t bad = 0;
        while (i < n) {
            if (p[i] < 0x80) {
                ++i;
                continue;
            }
            std::size_t len = sequenceAt(p + i, n - i, bad);
            if (len == 0) break;
            i += len;
        }
        out.append(bytes.data() + start, i - start);
        // True only when the inner loop stopped at a bad subpart; `bad` is then at least 1, so the
        // outer loop moves on.
        if (i < n) {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
}

std::string decodeUTF8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    appendUTF8Lossy(out, bytes);
    return out;
}

namespace {

// Goes from false to true once and stays there. Relaxed order is enough because no other data
// depends on it: a thread that sees the old value only makes one more failing statx call.
std::atomic<bool> statxUnavailable{false};

EntryStatus::Type typeOf(unsigned mode) noexcept {
    switch (mode & S_IFMT) {
    case S_IFDIR: return EntryStatus::Type::directory;
    case S_IFREG: return EntryStatus::Type::regular;
    case S_IFLNK: return EntryStatus::Type::symlink;
    default: return EntryStatus::Type::other;
    }
}

// Nanoseconds since 1970 cover the years 1678 to 2261; a time stamp outside is clamped to the edge
// (one past the minimum, which the scan's records keep for "no date").
std::int64_t blocksToBytes(std::uint64_t blocks) noexcept {
    // Tested before multiplying, since a wrapped product would look like a small size.
    if (blocks > static_cast<std::uint64_t>(INT64_MAX) / 512) return INT64_MAX;
    return static_cast<std::int64_t>(blocks * 512);
}

int statWithStatx(int dirfd, const char* name, int flags, EntryStatus& out) noexcept {
    struct statx sx;
    unsigned mask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_MTIME |
                    STATX_CTIME | STATX_MNT_ID | STATX_BTIME;
    if (::statx(dirfd, name, flags, mask, &sx) != 0) return errno;
    out.type = typeOf(sx.stx_mode);
    out.compressed = (sx.stx_attributes & STATX_ATTR_COMPRESSED) != 0;
    out.automountTrigger = (sx.stx_attributes & STATX_ATTR_AUTOMOUNT) != 0;
    out.size = static_cast<std::int64_t>(std::min<std::uint64_t>(sx.stx_size, INT64_MAX));
    out.allocated = blocksToBytes(sx.stx_blocks);
    out.modifiedAt = dateFromUnixTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    out.changedAt = dateFromUnixTime(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
    out.linkCount = sx.stx_nlink;
    out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.inode = sx.stx_ino;
    // stx_mask tells which of the requested fields were really filled in, so the mount number and
    // birth time are used only when their bit is set.
    out.mountID = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    // `out` may still hold an earlier entry's birth time.
    out.bornAt.reset();
    if (sx.stx_mask & STATX_BTIME) out.bornAt = dateFromUnixTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    return 0;
}

// struct stat carries no attributes, mount number or birth time. They are set to their "unknown"
// values so that nothing from an earlier read stays in `out`.
void fromStat(const struct stat& st, EntryStatus& out) noexcept {
    out.type = typeOf(st.st_mode);
    out.compressed = false;
    out.automountTrigger = false;
    out.size = static_cast<std::int64_t>(st.st_size);
    out.allocated = blocksToBytes(static_cast<std::uint64_t>(st.st_blocks));
    out.modifiedAt = dateFromUnixTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    out.changedAt = dateFromUnixTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    out.linkCount = st.st_nlink;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.mountID = 0;
    out.bornAt.reset();
}

// statx may be missing (old kernels) or refused by a seccomp filter; fstatat then does the work.
bool statxMissing(int error) noexcept { return error == ENOSYS || error == EPERM; }

} // namespace

int statEntry(int dirfd, const char* name, EntryStatus& out) noexcept {
    if (!statxUnavailable.load(std::memory_order_relaxed)) {
        int error = statWithStatx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, out);
        // Success and ordinary errors such as ENOENT end here; only a missing or refused statx
        // goes on to the fallback.
        if (!statxMissing(error)) return error;
        statxUnavailable.store(true, std::memory_order_relaxed);
    }
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) return errno;
    fromStat(st, out);
    return 0;
}

int statDescriptor(int fd, EntryStatus& out) noexcept {
    if (!statxUnavailable.load(std::memory_order_relaxed)) {
        int error = statWithStatx(fd, "", AT_EMPTY_PATH, out);
        if (!statxMissing(error)) return error;
        statxUnavailable.store(true, std::memory_order_relaxed);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    fromStat(st, out);
    return 0;
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed before the new one is taken. Without the self check, a
        // handle moved to itself would keep a number it had just closed.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FolderHandle::~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}

int FolderHandle::open(int parentfd, const char* name, FolderHandle& out) noexcept {
    int fd;
    do {
        fd = ::openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // The assignment closes whatever `out` held before. A failed open returns earlier and leaves
    // `out` as it was.
    out = FolderHandle(fd);
    return 0;
}

void RawNameList::clear() noexcept {
    bytes_.clear();
    entries_.clear();
    hasInvalidUTF8_ = false;
}

void RawNameList::add(std::string_view name, std::uint64_t inode) {
    if (bytes_.size() + name.size() + 1 > UINT32_MAX) return;
    // Places are kept as offsets, since bytes_ may move as it grows. Adding "a" and then "bc"
    // gives offsets 0 and 2, each name followed by its NUL.
    entries_.push_back({static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(name.size()), inode});
    bytes_.append(name);
    bytes_.push_back('\0');
    if (!hasInvalidUTF8_ && !isValidUTF8(name)) hasInvalidUTF8_ = true;
}

void RawNameList::sort() {
    // Only the entries are reordered; the bytes stay put, so this pointer holds throughout the
    // sort.
    const char* base = bytes_.data();
    // Unsigned byte order: char_traits<char> compares as unsigned char.
    std::sort(entries_.begin(), entries_.end(), [base](const Entry& a, const Entry& b) {
        return std::string_view(base + a.offset, a.length) < std::string_view(base + b.offset, b.length);
    });
}

void readNames(int fd, RawNameList& out) { static_cast<void>(readNamesUpTo(fd, out, SIZE_MAX)); }

int readNamesUpTo(int fd, RawNameList& out, std::size_t limit, bool sorted) {
    out.clear();
    int result = 0;
    // The records are read in place as dirent64, which needs the alignment of its 64-bit fields.
    alignas(8) char buffer[32 * 1024];
    for (;;) {
        ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the end of the folder and leaves the result at 0; both cases leave the loop,
        // and names already added are kept.
        if (n < 0) result = errno;
        if (n <= 0) break;
        for (ssize_t offset = 0; offset < n;) {
            auto* entry = reinterpret_cast<struct dirent64*>(buffer + offset);
            // Advanced before the "." and ".." test, whose `continue` would otherwise meet the
            // same record forever.
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            out.add(std::string_view(name, std::strlen(name)), entry->d_ino);
        }
        // Checked after each full buffer, not each name, so the list can end well above the limit.
        // Exactly `limit` names is no error.
        if (out.size() > limit) {
            result = E2BIG;
            break;
        }
    }
    if (sorted) out.sort();
    return result;
}

namespace {

int heldDescriptorLimit() noexcept {
    struct rlimit limit {};
    // Stands in when the limit is unlimited or cannot be read. A soft limit of 1024 gives 256, one
    // of 40 gives 10, raised to 16.
    rlim_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) soft = limit.rlim_cur;
    rlim_t quarter = soft / 4;
    return static_cast<int>(std::clamp<rlim_t>(quarter, 16, 1024));
}

std::atomic<int> heldDescriptors{0};

} // namespace

bool claimHeldFolderDescriptor() noexcept {
    // Read at every claim: the open-file limit may be lowered while the process runs (or differ in
    // a child process), and a budget above it would fail opens instead of falling back.
    const int limit = heldDescriptorLimit();
    int current = heldDescriptors.load(std::memory_order_relaxed);
    while (current < limit) {
        // A failed exchange reloads `current`, so the limit is tested again against the new count
        // and concurrent claims cannot pass it together.
        if (heldDescriptors.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

void returnHeldFolderDescriptor() noexcept { heldDescriptors.fetch_sub(1, std::memory_order_relaxed); }

} // namespace bytegarden
