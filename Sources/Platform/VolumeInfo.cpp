/*
 * Answers what volume a path lies on by joining the path's device number, the statvfs totals, the
 * process's mount table and the UUID links under /dev/disk. The facts function resolves the path
 * first, picks its mount with mountFor, and hands that mount on to uuidFor, which may need the
 * mount's source. The mountsBelow function reads the same table but scans the raw text in place,
 * building no entries. Nothing is kept between calls, so each one sees the table as it is then.
 * Failed system calls show as absent facts, an empty list or an enum value.
 */
#include "Platform/VolumeInfo.hpp"

#include "Domain/PathPolicy.hpp"
#include "Platform/Files.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace bytegarden::VolumeInfo {
namespace {

// Turns \040 into a space: (0 << 6) | (4 << 3) | 0 = 32. A backslash without three octal digits
// after it is copied as it stands. Decoded characters are not looked at again, so \134040 becomes
// the four characters \040 and not a space.
std::string unescapeOctal(const std::string& text) {
    auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && isOctal(text[i + 1]) && isOctal(text[i + 2]) &&
            isOctal(text[i + 3])) {
            out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> uuidFor(dev_t device, const std::optional<MountEntry>& mount) {
    DIR* dir = opendir("/dev/disk/by-uuid");
    if (!dir) return std::nullopt;
    // Resolved once, before the loop. A source such as "tmpfs" does not start with a slash and is
    // no path, so it is left out of the comparison.
    std::optional<std::string> sourcePath;
    if (mount && !mount->source.empty() && mount->source.front() == '/') sourcePath = Files::canonicalPath(mount->source);

    std::optional<std::string> found;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string link = "/dev/disk/by-uuid/" + name;
        // stat follows the link, so st_rdev is the number of the block device itself; a dangling
        // link fails here and is skipped.
        struct stat st{};
        if (stat(link.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        // Most file systems report their block device as st_dev; others (btrfs) report an
        // anonymous device, so the mount's source device is compared as well.
        if (st.st_rdev == device || (sourcePath && Files::canonicalPath(link) == sourcePath)) {
            found = name;
            break;
        }
    }
    // The match leaves the loop by break and not by return, so that the directory is closed on
    // that path too.
    closedir(dir);
    return found;
}

// The whole text of /proc/self/mountinfo, read in large blocks; false when it cannot be read.
bool readMountTable(std::string& text) {
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    std::size_t used = 0;
    bool complete = false;
    for (;;) {
        // The first round makes room for 262144 bytes. The buffer grows again once fewer than
        // 65536 are free, that is, when more than 196608 have been read.
        if (text.size() - used < 65536) text.resize(used + 262144);
        const ssize_t length = ::read(fd, text.data() + used, text.size() - used);
        // A signal that interrupts the read has consumed nothing, so the same read is tried again.
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) {
            // Zero is the end of the file; a negative length is an error, and the part read so far
            // must not pass for the whole table.
            complete = length == 0;
            break;
        }
        used += static_cast<std::size_t>(length);
    }
    ::close(fd);
    // Cuts off the zero bytes that resize added beyond what was read.
    text.resize(used);
    return complete;
}

} // namespace

// For example, "36 25 8:1 / /mnt/my\040disk rw shared:1 - ext4 /dev/sda1 rw" gives major 8, minor
// 1, mount point "/mnt/my disk", type "ext4" and source "/dev/sda1".
std::vector<MountEntry> parseMountInfo(const std::string& text) {
    std::vector<MountEntry> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mountpoint options [optional fields...] - fstype source superoptions
        std::istringstream fields(line);
        std::string id, parent, devices, root, mountPoint;
        if (!(fields >> id >> parent >> devices >> root >> mountPoint)) continue;
        std::string field;
        bool separated = false;
        // The number of optional fields varies, so the type can't be found by counting; the lone
        // "-" marks where it follows.
        while (fields >> field) {
            if (field == "-") {
                separated = true;
                break;
            }
        }
        std::string type, source;
        if (!separated || !(fields >> type)) continue;
        // A missing source leaves the string empty and the entry is still kept.
        fields >> source;

        auto colon = devices.find(':');
        if (colon == std::string::npos) continue;
        MountEntry entry;
        char* end = nullptr;
        unsigned long major = std::strtoul(devices.c_str(), &end, 10);
        // The first number must end exactly at the colon and the second at the end of the field,
        // so "8x:1" drops the line.
        if (end != devices.c_str() + colon) continue;
        unsigned long minor = std::strtoul(devices.c_str() + colon + 1, &end, 10);
        if (*end != '\0') continue;
        entry.major = static_cast<unsigned int>(major);
        entry.minor = static_cast<unsigned int>(minor);
        // Decoding has to wait until the line is split, as a decoded space would cut the path in
        // two.
        entry.mountPoint = unescapeOctal(mountPoint);
        entry.fileSystemType = type;
        entry.source = unescapeOctal(source);
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

std::optional<MountEntry> mountFor(const std::vector<MountEntry>& mounts, unsigned int major, unsigned int minor,
                                   const std::string& canonicalPath) {
    std::optional<MountEntry> best;
    for (const auto& entry : mounts) {
        if (entry.major != major || entry.minor != minor) continue;
        if (!PathPolicy::isAtOrBelow(canonicalPath, entry.mountPoint)) continue;
        // The longest mount point wins: with "/" and "/home" both on the device, "/home/a" gets
        // "/home". Using >= and not > lets the later of two equal mount points win.
        if (!best || entry.mountPoint.size() >= best->mountPoint.size()) best = entry;
    }
    return best;
}

std::string displayName(const std::string& fileSystemType) {
    static const std::pair<const char*, const char*> names[] = {
        {"ext2", "ext2"},   {"ext3", "ext3"},     {"ext4", "ext4"},   {"btrfs", "Btrfs"}, {"xfs", "XFS"},
        {"zfs", "ZFS"},     {"vfat", "FAT32"},    {"msdos", "FAT"},   {"exfat", "ExFAT"}, {"ntfs", "NTFS"},
        {"ntfs3", "NTFS"},  {"fuseblk", "FUSE"},  {"hfsplus", "HFS+"}, {"f2fs", "F2FS"},  {"tmpfs", "tmpfs"},
        {"overlay", "overlay"}, {"nfs", "NFS"},   {"nfs4", "NFS"},    {"cifs", "SMB"},   {"iso9660", "ISO 9660"},
    };
    for (const auto& [type, name] : names)
        if (fileSystemType == type) return name;
    // A type that the table lacks is shown under its own name.
    return fileSystemType;
}

std::vector<MountEntry> currentMounts() {
    std::string text;
    // A table that could be read only in part gives an empty list too.
    if (!readMountTable(text)) return {};
    return parseMountInfo(text);
}

MountsBelow mountsBelow(int folderFD, std::string_view entry) {
    std::string table;
    // The table is read before the folder's path is asked for, so when both fail the answer is
    // tableUnreadable.
    if (!readMountTable(table)) return MountsBelow::tableUnreadable;
    auto folder = Files::pathOfDescriptor(folderFD);
    if (!folder || folder->empty() || folder->front() != '/') return MountsBelow::placeUnknown;
    std::string place = std::move(*folder);
    if (!entry.empty()) {
        // The root already ends in a slash: "/" and "home" must give "/home", not "//home", which
        // would match no mount point.
        if (place != "/") place.push_back('/');
        place.append(entry);
    }
    // id parent major:minor root mountpoint …: the fifth field, escaped (\040) where it holds a
    // space, a tab, a newline or a backslash.
    std::string decoded;
    // Declared outside the loop, because mountPoint may be a view into this string and must stay
    // valid until the comparison below.
    for (std::size_t start = 0; start < table.size();) {
        std::size_t end = table.find('\n', start);
        if (end == std::string::npos) end = table.size();
        const std::string_view line(table.data() + start, end - start);
        start = end + 1;
        std::size_t field = 0;
        // Steps past four spaces to the start of the fifth field; a line with fewer is skipped.
        for (int skipped = 0; skipped < 4 && field != std::string_view::npos; ++skipped) {
            field = line.find(' ', field);
            if (field != std::string_view::npos) ++field;
        }
        if (field == std::string_view::npos) continue;
        // If no space follows, find gives npos and the length is still larger than the rest, which
        // substr cuts to the end of the line.
        std::string_view mountPoint = line.substr(field, line.find(' ', field) - field);
        if (mountPoint.find('\\') != std::string_view::npos) {
            decoded = unescapeOctal(std::string(mountPoint));
            mountPoint = decoded;
        }
        // Without an entry, a mount on the folder itself does not count, only one below it.
        if ((!entry.empty() && mountPoint == place) || PathPolicy::isBelow(mountPoint, place)) return MountsBelow::some;
    }
    return MountsBelow::none;
}

VolumeFacts facts(const std::string& path) {
    VolumeFacts out;
    struct stat st{};
    auto resolved = Files::canonicalPath(path);
    // An unresolvable path leaves every fact absent; a failing statvfs below costs only the two
    // capacities.
    if (!resolved || stat(resolved->c_str(), &st) != 0) return out;

    struct statvfs vfs{};
    if (statvfs(resolved->c_str(), &vfs) == 0) {
        auto clamp = [](unsigned long long blocks, unsigned long long size) -> std::int64_t {
            constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
            // Dividing before multiplying finds an overflow without causing one: 1000 blocks of
            // 4096 bytes give 4096000, and a product beyond the signed range becomes its maximum.
            if (size != 0 && blocks > max / size) return std::numeric_limits<std::int64_t>::max();
            return static_cast<std::int64_t>(blocks * size);
        };
        // f_blocks and f_bavail count units of f_frsize, not of f_bsize.
        out.totalCapacity = clamp(vfs.f_blocks, vfs.f_frsize);
        out.availableCapacity = clamp(vfs.f_bavail, vfs.f_frsize);
    }

    std::optional<MountEntry> mount = mountFor(currentMounts(), major(st.st_dev), minor(st.st_dev), *resolved);
    if (mount) out.formatDescription = displayName(mount->fileSystemType);
    out.uuid = uuidFor(st.st_dev, mount);
    return out;
}

} // namespace bytegarden::VolumeInfo
