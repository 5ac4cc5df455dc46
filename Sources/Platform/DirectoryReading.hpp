#pragma once
// The Linux layer under the scan's directory reader.
//
// Folders are opened with openat(O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), relative to their parent's
// descriptor, listed with getdents64, and each entry is read with
// statx (fstatat where statx is missing) without following a symbolic link or an automount.
//
// Names are byte strings here: every file-system call takes the raw bytes. Decoding to UTF-8 text
// (invalid sequences become U+FFFD) is only for what is stored and shown.
#include "Domain/Date.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden {

// The identity of a file on this machine, "device:inode" in decimal. The scan stores it and the
// cleanup re-check compares it, so both must build it here.
std::string stableFileID(std::uint64_t device, std::uint64_t inode);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUTF8(std::string_view bytes) noexcept;
// The bytes as UTF-8 text; each maximal ill-formed subsequence becomes one U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);
void appendUTF8Lossy(std::string& out, std::string_view bytes);

// What tells one entry on this machine from another. A number freed by a removal may be handed
// straight to the next entry made, under the same name too (ext4 does so); the birth time, which no
// writer can set, tells the two apart where the file system keeps one.
struct EntryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::optional<Date> bornAt;

    // The same device and number, and the same birth time where both reads got one.
    bool isSameAs(const EntryIdentity& other) const noexcept {
        return device == other.device && inode == other.inode &&
               (!bornAt || !other.bornAt || *bornAt == *other.bornAt);
    }
};

// What one stat of an entry tells, before the scan gives it a kind.
struct EntryStatus {
    enum class Type : std::uint8_t { directory, regular, symlink, other };

    Type type = Type::other;
    bool compressed = false;    // STATX_ATTR_COMPRESSED
    bool automountTrigger = false; // STATX_ATTR_AUTOMOUNT: opening it would mount something
    std::int64_t size = 0;      // st_size
    std::int64_t allocated = 0; // st_blocks * 512
    Date modifiedAt{};          // st_mtim, with nanoseconds
    Date changedAt{};           // st_ctim: also set by a change of the entry's own status or name
    std::uint64_t linkCount = 0;
    std::uint64_t device = 0; // st_dev, all 64 bits
    std::uint64_t inode = 0;
    std::uint64_t mountID = 0; // 0 when the kernel does not report it
    std::optional<Date> bornAt; // statx's birth time, where the file system keeps one

    EntryIdentity identity() const noexcept { return {device, inode, bornAt}; }
};

// Reads the entry `name` of the folder `dirfd` (AT_FDCWD with a path also works) without following
// a symbolic link. Returns 0, or the errno of the failing call.
int statEntry(int dirfd, const char* name, EntryStatus& out) noexcept;
// Reads an open descriptor itself.
int statDescriptor(int fd, EntryStatus& out) noexcept;

// An open folder descriptor, closed on destruction.
class FolderHandle {
public:
    FolderHandle() = default;
    explicit FolderHandle(int fd) noexcept : fd_(fd) {}
    FolderHandle(FolderHandle&& other) noexcept : fd_(other.release()) {}
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();

    // Opens `name` inside `parentfd` (or a path with AT_FDCWD) as a folder, never through a symbolic
    // link in its last component. Returns 0, or the errno of the failing open.
    static int open(int parentfd, const char* name, FolderHandle& out) noexcept;

    int fd() const noexcept { return fd_; }
    bool isOpen() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// The raw names of one folder ("." and ".." left out), each followed by a NUL in one buffer, in
// ascending order of their bytes compared as unsigned values. Reused from folder to folder.
class RawNameList {
public:
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    std::string_view operator[](std::size_t i) const noexcept {
        return {bytes_.data() + entries_[i].offset, entries_[i].length};
    }
    // NUL-terminated, for the file-system calls.
    const char* cString(std::size_t i) const noexcept { return bytes_.data() + entries_[i].offset; }
    // The inode number the listing gave for the entry (0 when it gave none); a file system may give
    // another number than a stat of the entry does.
    std::uint64_t inode(std::size_t i) const noexcept { return entries_[i].inode; }
    // True when at least one name is not well-formed UTF-8.
    bool hasInvalidUTF8() const noexcept { return hasInvalidUTF8_; }

    void clear() noexcept;
    void add(std::string_view name, std::uint64_t inode = 0);
    void sort();

private:
    struct Entry {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint64_t inode;
    };
    std::string bytes_;
    std::vector<Entry> entries_;
    bool hasInvalidUTF8_ = false;
};

// Lists an open folder into `out` (cleared first), sorted. A read error part-way ends the listing
// with the names read so far. The descriptor's position is left at the end.
void readNames(int fd, RawNameList& out);
// The same, telling what went wrong: 0 for the whole listing, E2BIG when it stopped because the
// folder holds more than `limit` names (those read so far are kept), or the errno of a failed read.
// With `sorted` false the names stay in the order the file system gave them.
int readNamesUpTo(int fd, RawNameList& out, std::size_t limit, bool sorted = true);

// The descriptors a scan may keep open for folders whose subfolders are still waiting, shared by
// every scan of the process, so that a deep or wide tree never runs the process out of descriptors:
// min(1024, a quarter of the current open-file limit), at least 16. A claim that fails means: reach
// the subfolders again from an ancestor instead.
bool claimHeldFolderDescriptor() noexcept;
void returnHeldFolderDescriptor() noexcept;

} // namespace bytegarden
