/*
 * Decides from an open descriptor whether a folder lies on a kernel pseudo file system, and
 * whether its file system is outside a list of network and user-space types. Both start from the
 * type number of fstatfs. Where that number is ambiguous, the mount's type name is looked up in
 * /proc/self/mountinfo and the answer is kept for the rest of the process.
 */
#include "Platform/FileSystemType.hpp"

#include <array>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include <sys/vfs.h>

namespace bytegarden {

namespace {

// These two are missing from the pseudo table below because ordinary memory file systems report
// them too; they only lead to the look in the mount table.
constexpr std::int64_t tmpfsMagic = 0x01021994;
constexpr std::int64_t ramfsMagic = 0x858458f6;

} // namespace

// Exact, case-sensitive match. "devtmpfs" appears here but not among the numbers below, as only
// its name gives it away.
bool isKernelPseudoFileSystemName(std::string_view fsType) noexcept {
    static constexpr std::array<std::string_view, 18> names{
        "proc",   "sysfs",   "devtmpfs", "devpts", "cgroup",    "cgroup2",  "debugfs",     "tracefs", "securityfs",
        "pstore", "bpf",     "configfs", "fusectl", "mqueue",   "hugetlbfs", "efivarfs", "binfmt_misc", "autofs"};
    for (auto name : names)
        if (fsType == name) return true;
    return false;
}

bool isKernelPseudoFileSystemMagic(std::int64_t fType) noexcept {
    static constexpr std::array<std::int64_t, 17> magics{
        0x9fa0,     // proc
        0x62656572, // sysfs
        0x1cd1,     // devpts
        0x27e0eb,   // cgroup
        0x63677270, // cgroup2
        0x64626720, // debugfs
        0x74726163, // tracefs
        0x73636673, // securityfs
        0x6165676C, // pstore
        0xcafe4a11, // bpf
        0x62656570, // configfs
        0x65735543, // fusectl
        0x19800202, // mqueue
        0x958458f6, // hugetlbfs
        0xde5e81e4, // efivarfs
        0x42494e4d, // binfmt_misc
        0x0187,     // autofs
    };
    for (auto magic : magics)
        if (fType == magic) return true;
    return false;
}

// None when the table cannot be read, no row has this number, or the row has no separator.
std::optional<std::string> mountFileSystemType(std::uint64_t mountID) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // "36 35 98:0 /root /mount opts [optional fields] - fstype source superopts"
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        std::uint64_t id = 0;
        // An empty first field is no number; without this it would pass as mount 0.
        bool numeric = space > 0;
        for (std::size_t i = 0; i < space && numeric; ++i) {
            if (line[i] < '0' || line[i] > '9') numeric = false;
            else id = id * 10 + static_cast<std::uint64_t>(line[i] - '0');
        }
        if (!numeric || id != mountID) continue;
        // The number of optional fields varies, so the type is found by the separator and not by
        // counting: "36 35 98:0 / /mnt rw - ext4 /dev/sda1 rw" gives "ext4".
        auto dash = line.find(" - ");
        if (dash == std::string::npos) return std::nullopt;
        auto start = dash + 3;
        auto end = line.find(' ', start);
        return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return std::nullopt;
}

// A descriptor whose type cannot be read counts as false, the same answer as for a listed type.
bool stampsFolderChanges(int fd) noexcept {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
    static constexpr std::array<std::int64_t, 13> reportedByOthers{
        0x65735546, // fuse (virtiofs, sshfs, every user-space file system)
        0x6969,     // nfs
        0x517b,     // smb
        0xff534d42, // cifs
        0xfe534d42, // smb2
        0x01021997, // 9p
        0x00c36400, // ceph
        0x5346414f, // afs
        0x6b414653, // kafs
        0x73757245, // coda
        0x564c,     // ncp
        0x20030528, // orangefs
        0x0bd00bd0, // lustre
    };
    // f_type is signed where it is a 32-bit word, so a number such as 0xff534d42 would turn
    // negative and match nothing. Passing through 32 unsigned bits makes it compare equal.
    const auto type = static_cast<std::int64_t>(static_cast<std::uint32_t>(info.f_type));
    for (auto magic : reportedByOthers)
        if (type == magic) return false;
    return true;
}

bool isOnKernelPseudoFileSystem(int fd, std::uint64_t mountID) noexcept {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
    auto type = static_cast<std::int64_t>(info.f_type);
    if (isKernelPseudoFileSystemMagic(type)) return true;
    // Other types are settled by number alone. With mount number 0 there is no row to look for, so
    // the answer is false.
    if ((type != tmpfsMagic && type != ramfsMagic) || mountID == 0) return false;

    // devtmpfs looks like tmpfs to statfs; the mount table tells them apart.
    static std::mutex mutex;
    // Shared by all threads and touched only under the lock, which is also held while the table is
    // read, so two threads do not read it for the same mount at once. A mount without a row is
    // stored as false.
    static std::unordered_map<std::uint64_t, bool> known;
    std::lock_guard lock(mutex);
    if (auto found = known.find(mountID); found != known.end()) return found->second;
    bool pseudo = false;
    // Reading the table and storing the answer both allocate, and an exception leaving this
    // noexcept function would end the process.
    try {
        auto fsType = mountFileSystemType(mountID);
        pseudo = fsType && isKernelPseudoFileSystemName(*fsType);
        known.emplace(mountID, pseudo);
    } catch (...) {
        return false;
    }
    return pseudo;
}

} // namespace bytegarden
