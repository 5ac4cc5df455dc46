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

// The file-system type of the mount with that id in /proc/self/mountinfo, or none.
std::optional<std::string> mountFileSystemType(std::uint64_t mountID);

} // namespace bytegarden
