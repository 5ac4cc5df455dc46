#pragma once
// Kernel pseudo file systems hold no disk space: a folder on one of them is recorded by the scan but
// not listed, so that a scan of "/" stays true and never wanders through /proc or /sys.
//
// statfs's f_type tells most of them apart. devtmpfs reports the tmpfs magic number, so a folder on
// tmpfs or ramfs is looked up by its mount in /proc/self/mountinfo (cached per mount).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bytegarden {

// proc, sysfs, devtmpfs, devpts, cgroup, cgroup2, debugfs, tracefs, securityfs, pstore, bpf,
// configfs, fusectl, mqueue, hugetlbfs, efivarfs, binfmt_misc, autofs.
bool isKernelPseudoFileSystemName(std::string_view fsType) noexcept;
// The statfs magic numbers of the same list (devtmpfs has none of its own).
bool isKernelPseudoFileSystemMagic(std::int64_t fType) noexcept;

// Whether the open folder `fd` lies on a kernel pseudo file system. `mountID` (statx's
// stx_mnt_id, 0 when unknown) lets tmpfs folders be told from devtmpfs ones. False when unsure.
bool isOnKernelPseudoFileSystem(int fd, std::uint64_t mountID) noexcept;

// Whether the file system of the open descriptor `fd` is one that sets a folder's change and
// modification times whenever an entry of it is made, removed, renamed or replaced. User-space
// (FUSE) and network file systems may report times they cached or made up, which a change inside a
// folder leaves as they were: false for those, and for a file system that cannot be told.
bool stampsFolderChanges(int fd) noexcept;

// The file-system type of the mount with that id in /proc/self/mountinfo, or none.
std::optional<std::string> mountFileSystemType(std::uint64_t mountID);

} // namespace bytegarden
