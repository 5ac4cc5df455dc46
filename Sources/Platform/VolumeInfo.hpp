#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden {

// What the system tells about the volume that holds a path. Each fact is absent when it
// cannot be read.
struct VolumeFacts {
    // The file system's UUID as /dev/disk/by-uuid lists it.
    std::optional<std::string> uuid;
    // Total size of the file system in bytes (statvfs).
    std::optional<std::int64_t> totalCapacity;
    // Free bytes available to an unprivileged user (statvfs).
    std::optional<std::int64_t> availableCapacity;
    // The file system type for display, from /proc/self/mountinfo ("ext4", "Btrfs", …).
    std::optional<std::string> formatDescription;

    bool operator==(const VolumeFacts&) const = default;
};

namespace VolumeInfo {

VolumeFacts facts(const std::string& path);

// One line of /proc/self/mountinfo, the fields the volume facts need.
struct MountEntry {
    unsigned int major = 0;
    unsigned int minor = 0;
    std::string mountPoint;
    std::string fileSystemType;
    std::string source;
};

// Parses mountinfo text; lines that do not parse are skipped. Octal escapes (\040) in the
// mount point and source are decoded.
std::vector<MountEntry> parseMountInfo(const std::string& text);
// The mounts the process sees now (/proc/self/mountinfo); empty when it cannot be read.
std::vector<MountEntry> currentMounts();

// What the system's list of mounts tells of the place below an open folder.
enum class MountsBelow {
    none,
    some,
    placeUnknown,   // the folder's path cannot be told (no /proc, or longer than the system gives)
    tableUnreadable, // the list of mounts cannot be read (no /proc)
};
// Whether a mount point lies below the open folder `folderFD`, or, given an `entry` of it, at or
// below that entry: also a bind mount of the same file system, and one the folder hides. The list
// is read once, its mount points decoded only where they hold an escape.
MountsBelow mountsBelow(int folderFD, std::string_view entry = {});

// The mount that holds `canonicalPath` on device major:minor: the last matching entry whose
// mount point contains the path (later mounts hide earlier ones).
std::optional<MountEntry> mountFor(const std::vector<MountEntry>& mounts, unsigned int major, unsigned int minor,
                                   const std::string& canonicalPath);

// The name shown for a file system type.
std::string displayName(const std::string& fileSystemType);

} // namespace VolumeInfo
} // namespace bytegarden
