/*
 * Checks how the system's mount list is read and what is told about a volume. The first tests feed
 * a fixed text to the parser and look up mounts in its result, so they need no particular machine.
 * The later ones ask about real folders, and the last one mounts small file systems of its own,
 * which takes root and is skipped where that isn't possible. That test changes the state of the
 * machine, so its order of mounting, looking, unmounting and removing matters.
 */
#include "Platform/VolumeInfo.hpp"

#include "Support/ScanRunTestSupport.hpp"
#include "Support/Unprivileged.hpp"
#include "Support/WithoutProc.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

namespace bytegarden {
namespace {

// Five valid lines and one that is none. They include a line with no optional field before the
// "-", one with two, an escaped blank, and two mounts of the same device 8:2, which a lookup by
// device alone could not tell apart.
const char* sampleMountInfo =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "40 22 8:3 / /home rw,relatime shared:5 master:2 - xfs /dev/sda3 rw\n"
    "41 22 8:4 / /media/My\\040Disk rw - vfat /dev/sdb1 rw\n"
    "not a mount line\n"
    "42 22 8:2 /srv /mnt/bind rw - ext4 /dev/sda2 rw\n";

TEST(VolumeInfoTest, ParsesMountInfoLines) {
    auto mounts = VolumeInfo::parseMountInfo(sampleMountInfo);
    // Six lines give five mounts: the malformed one is skipped without ending the parse. The size
    // is asserted because the indexes below rely on it.
    ASSERT_EQ(mounts.size(), 5u);
    EXPECT_EQ(mounts[0].mountPoint, "/");
    EXPECT_EQ(mounts[0].fileSystemType, "ext4");
    EXPECT_EQ(mounts[0].source, "/dev/sda2");
    EXPECT_EQ(mounts[0].major, 8u);
    EXPECT_EQ(mounts[0].minor, 2u);
    // Optional fields before the separator are skipped.
    EXPECT_EQ(mounts[2].fileSystemType, "xfs");
    // Escaped blanks are decoded.
    EXPECT_EQ(mounts[3].mountPoint, "/media/My Disk");
}

// The device has to match, and among its mounts the longest one that holds the path wins. A prefix
// counts at a slash only: "/mnt/bind/x" lies in "/mnt/bind", but "/mnt/binder" belongs to "/".
TEST(VolumeInfoTest, FindsTheMountOfAPathByDeviceAndPrefix) {
    auto mounts = VolumeInfo::parseMountInfo(sampleMountInfo);
    struct Case {
        unsigned major, minor;
        const char* path;
        const char* mountPoint;
    } cases[] = {
        {8, 3, "/home/user/Music", "/home"},
        {8, 2, "/etc", "/"},
        {8, 2, "/mnt/bind/x", "/mnt/bind"},
        {8, 2, "/mnt/binder", "/"},
        {8, 4, "/media/My Disk/a", "/media/My Disk"},
    };
    for (const auto& c : cases) {
        auto mount = VolumeInfo::mountFor(mounts, c.major, c.minor, c.path);
        ASSERT_TRUE(mount) << c.path;
        EXPECT_EQ(mount->mountPoint, c.mountPoint) << c.path;
    }
    EXPECT_FALSE(VolumeInfo::mountFor(mounts, 9, 9, "/home"));
    // The device 8:3 is in the list, but its mount "/home" does not hold "/etc", so there is no
    // answer rather than a wrong mount.
    EXPECT_FALSE(VolumeInfo::mountFor(mounts, 8, 3, "/etc"));
}

TEST(VolumeInfoTest, DisplayNames) {
    EXPECT_EQ(VolumeInfo::displayName("btrfs"), "Btrfs");
    EXPECT_EQ(VolumeInfo::displayName("ext4"), "ext4");
    EXPECT_EQ(VolumeInfo::displayName("somefs"), "somefs");
}

TEST(VolumeInfoTest, FactsOfAnExistingFolder) {
    testing::TempFolder temp;
    auto facts = VolumeInfo::facts(temp.string());
    ASSERT_TRUE(facts.totalCapacity);
    EXPECT_GT(*facts.totalCapacity, 0);
    ASSERT_TRUE(facts.availableCapacity);
    EXPECT_LE(*facts.availableCapacity, *facts.totalCapacity);
    ASSERT_TRUE(facts.formatDescription);
    EXPECT_FALSE(facts.formatDescription->empty());
    // Not each file system has an identifier to report, so its absence is fine, but an empty one
    // is not.
    if (facts.uuid) {
        EXPECT_FALSE(facts.uuid->empty());
    }
}

TEST(VolumeInfoTest, NothingForAMissingPath) {
    testing::TempFolder temp;
    EXPECT_EQ(VolumeInfo::facts(temp.string() + "/missing"), VolumeFacts{});
}

// One look at the system's list: a mount below a folder, at an entry of it or below one, names with
// the characters the list escapes, and none beside it (a sibling whose name begins alike).
TEST(VolumeInfoTest, TellsTheMountsBelowAnOpenFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    namespace fs = std::filesystem;
    // mkdtemp writes the chosen name over the X's in this buffer, so the string can't be const.
    std::string pattern = (fs::temp_directory_path() / "bg-mounts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    // Holds a blank, a tab, backslashes and the plain characters \040. The list writes a backslash
    // as \134, so this last part appears as \134040 and must be decoded once, not again into a
    // blank.
    const std::string odd = "a b\tc\\d\\040";
    for (auto folder : {"plain/sub", "plain-sibling"}) fs::create_directories(root / folder);
    fs::create_directories(root / odd / "deep" / "er");
    const fs::path mounted[] = {root / "plain" / "sub", root / odd / "deep" / "er"};
    for (const auto& at : mounted)
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) {
            // Unmounts both places, whichever of them was mounted; for the other the call just
            // fails. The folders can be removed after that.
            for (const auto& done : mounted) ::umount2(done.c_str(), MNT_DETACH);
            fs::remove_all(root);
            GTEST_SKIP() << "cannot mount a file system here";
        }
    struct Case {
        fs::path folder;
        std::string entry;
        VolumeInfo::MountsBelow expected;
    };
    // An empty entry asks about the opened folder itself. The last case opens the place of a
    // mount: that mount is at the folder, not below it, so the answer is none.
    const Case cases[] = {
        {root, "", VolumeInfo::MountsBelow::some},
        {root / "plain", "", VolumeInfo::MountsBelow::some},
        {root / "plain", "sub", VolumeInfo::MountsBelow::some},
        {root, "plain", VolumeInfo::MountsBelow::some},
        {root, "plain-sibling", VolumeInfo::MountsBelow::none},
        {root / "plain-sibling", "", VolumeInfo::MountsBelow::none},
        {root / odd, "", VolumeInfo::MountsBelow::some},
        {root, odd, VolumeInfo::MountsBelow::some},
        {root / odd / "deep", "", VolumeInfo::MountsBelow::some},
        {root / "plain" / "sub", "", VolumeInfo::MountsBelow::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string() + " | " + c.entry);
        const int fd = ::open(c.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(VolumeInfo::mountsBelow(fd, c.entry), c.expected);
        ::close(fd);
    }
    // Without /proc there is no list to read: that is not "no mounts".
    auto withoutList = test::runChildProcess(
        test::leaveProcBehind,
        [&] {
            const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            return std::to_string(static_cast<int>(VolumeInfo::mountsBelow(fd)));
        });
    // Cleans up before the checks that follow, because a failed ASSERT and a skip both leave the
    // test at once and would leave the mounts behind.
    for (const auto& at : mounted) ::umount2(at.c_str(), MNT_DETACH);
    fs::remove_all(root);
    ASSERT_NE(withoutList.ended, test::ChildRun::Ended::failed) << "the look without /proc failed in its process";
    if (withoutList.ended == test::ChildRun::Ended::notPrepared)
        GTEST_SKIP() << "cannot unmount /proc in a mount namespace of its own";
    // The child process hands its answer over as text, so the enum is compared by its number.
    EXPECT_EQ(withoutList.out, std::to_string(static_cast<int>(VolumeInfo::MountsBelow::tableUnreadable)));
}

} // namespace
} // namespace bytegarden
