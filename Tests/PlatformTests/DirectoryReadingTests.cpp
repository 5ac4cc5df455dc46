/*
 * Tests directory reading against the real file system: a test that needs files builds a temporary
 * tree, opens it as a FolderHandle and passes the handle's descriptor to the calls that list names
 * or read an entry's status. The open and status calls return 0 or an errno value and fill an
 * output argument, so setup steps are asserted before that output is used. A mount ID read from a
 * folder's status then feeds the pseudo file system checks. Locals are destroyed in reverse order,
 * so handles declared after the folder close before it is removed.
 */
#include "Platform/DirectoryReading.hpp"
#include "Platform/FileSystemType.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace bytegarden;

namespace {

// Owns the directory it makes. Keep it as a single local and do not copy it, since each copy's
// destructor would remove the same tree.
class Folder {
public:
    Folder() {
        // mkdtemp overwrites the six X's in place, so the string must be writable and holds the
        // real path only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "bg-reading-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~Folder() {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The temporary stream is destroyed at the end of the statement, so the contents are flushed and
// the file closed before the caller stats it.
void touch(const std::string& path, const std::string& contents = "") { std::ofstream(path, std::ios::binary) << contents; }

std::vector<std::string> names(const RawNameList& list) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i]);
    return out;
}

} // namespace

// The largest values show that both halves are printed as unsigned; signed formatting would give
// "-1:-1".
TEST(StableFileID, DecimalDeviceAndInode) {
    EXPECT_EQ(stableFileID(42, 7), "42:7");
    EXPECT_EQ(stableFileID(0, 0), "0:0");
    EXPECT_EQ(stableFileID(UINT64_MAX, UINT64_MAX), "18446744073709551615:18446744073709551615");
}

// One U+FFFD stands for the longest prefix that could still have become a valid sequence. E2 82 is
// such a prefix, so two bytes give one mark. ED allows only 80 to 9F next, so in ED A0 80 each
// byte fails alone and gives three; F4 90 80 80 gives four in the same way.
TEST(UTF8Decoding, ReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string raw;
        std::string text;
        bool valid;
    };
    // Some literals are split because a hex escape takes every hex digit after it: "\xFFb" would
    // be one oversized escape, not FF followed by b.
    const Case cases[] = {
        {"plain", "plain", true},
        {"", "", true},
        {"caf\xC3\xA9", "caf\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},      // emoji
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false},           // stray byte
        {"\xC3", "\xEF\xBF\xBD", false},                     // truncated at the end
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x", false},         // truncated three-byte sequence: one U+FFFD
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},     // overlong "/": two
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false}, // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false}, // above U+10FFFF
        {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUTF8(c.raw), c.valid) << c.raw;
        EXPECT_EQ(decodeUTF8Lossy(c.raw), c.text) << c.raw;
    }
}

TEST(ReadNames, ListsEveryNameButDotAndDotDotInUnsignedByteOrder) {
    Folder folder;
    const std::vector<std::string> created{"a", "B", "ab", "_", "Z", ".hidden", "with space", "new\nline",
                                           "\xC3\xA9t\xC3\xA9", "bad\xFF"};
    for (const auto& name : created) touch(folder / name);

    FolderHandle handle;
    ASSERT_EQ(FolderHandle::open(AT_FDCWD, folder.path().c_str(), handle), 0);
    RawNameList list;
    readNames(handle.fd(), list);
    // Bytes compare as unsigned, so C3 sorts after "w"; as signed chars it would be negative and
    // come first. Upper case precedes "_" and lower case, with no locale involved.
    EXPECT_EQ(names(list), (std::vector<std::string>{".hidden", "B", "Z", "_", "a", "ab", "bad\xFF", "new\nline",
                                                     "with space", "\xC3\xA9t\xC3\xA9"}));
    EXPECT_TRUE(list.hasInvalidUTF8());
    EXPECT_STREQ(list.cString(6), "bad\xFF");

    // Reused for an empty folder.
    std::filesystem::create_directory(folder / "empty");
    FolderHandle empty;
    // "empty" is resolved relative to the first handle's descriptor, so that handle must still be
    // open here.
    ASSERT_EQ(FolderHandle::open(handle.fd(), "empty", empty), 0);
    // The list still holds ten names and its invalid flag from the first read; both must be
    // cleared, not added to.
    readNames(empty.fd(), list);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.hasInvalidUTF8());
}

// Each name has 25 fixed characters plus one to four digits, 85,890 bytes in all, so a reader that
// stops after one modest buffer would lose names.
TEST(ReadNames, ReadsLargeFoldersWhole) {
    Folder folder;
    for (int i = 0; i < 3000; ++i) touch(folder / fmt::format("file-with-a-longish-name-{}", i));
    FolderHandle handle;
    ASSERT_EQ(FolderHandle::open(AT_FDCWD, folder.path().c_str(), handle), 0);
    RawNameList list;
    readNames(handle.fd(), list);
    EXPECT_EQ(list.size(), 3000u);
    // Strictly less also rules out duplicates, which the count alone would not.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);
}

// The link leads to a real folder, so following it would return 0. Either errno is accepted
// because the one given for a refused link depends on the open flags.
TEST(FolderHandle, NeverOpensThroughASymbolicLink) {
    Folder folder;
    std::filesystem::create_directory(folder / "real");
    std::filesystem::create_directory_symlink(folder / "real", folder / "link");
    touch(folder / "file");

    FolderHandle handle;
    EXPECT_EQ(FolderHandle::open(AT_FDCWD, (folder / "real").c_str(), handle), 0);
    int linkError = FolderHandle::open(AT_FDCWD, (folder / "link").c_str(), handle);
    EXPECT_TRUE(linkError == ELOOP || linkError == ENOTDIR) << linkError;
    EXPECT_EQ(FolderHandle::open(AT_FDCWD, (folder / "file").c_str(), handle), ENOTDIR);
    EXPECT_EQ(FolderHandle::open(AT_FDCWD, (folder / "missing").c_str(), handle), ENOENT);
}

TEST(StatEntry, DescribesEntriesWithoutFollowingLinks) {
    Folder folder;
    touch(folder / "ten", "0123456789");
    std::filesystem::create_directory(folder / "dir");
    std::filesystem::create_symlink("ten", folder / "link");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    // A sparse file: 10 MB long with nothing written.
    {
        int fd = ::open((folder / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 10'000'000), 0);
        ::close(fd);
    }
    // Made before the first stat, so "ten" reports two links.
    std::filesystem::create_hard_link(folder / "ten", folder / "ten2");

    FolderHandle dir;
    ASSERT_EQ(FolderHandle::open(AT_FDCWD, folder.path().c_str(), dir), 0);
    EntryStatus s;
    ASSERT_EQ(statEntry(dir.fd(), "ten", s), 0);
    EXPECT_EQ(s.type, EntryStatus::Type::regular);
    EXPECT_EQ(s.size, 10);
    EXPECT_EQ(s.linkCount, 2u);
    struct stat st;
    ASSERT_EQ(::lstat((folder / "ten").c_str(), &st), 0);
    EXPECT_EQ(s.device, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(s.inode, static_cast<std::uint64_t>(st.st_ino));
    // st_blocks counts units of 512 bytes, whatever the file system's own block size.
    EXPECT_EQ(s.allocated, static_cast<std::int64_t>(st.st_blocks) * 512);
    EXPECT_EQ(s.modifiedAt.time_since_epoch(),
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));

    ASSERT_EQ(statEntry(dir.fd(), "link", s), 0);
    EXPECT_EQ(s.type, EntryStatus::Type::symlink);
    EXPECT_EQ(s.size, 3); // the link's own length, "ten"

    ASSERT_EQ(statEntry(dir.fd(), "dir", s), 0);
    EXPECT_EQ(s.type, EntryStatus::Type::directory);
    ASSERT_EQ(statEntry(dir.fd(), "pipe", s), 0);
    EXPECT_EQ(s.type, EntryStatus::Type::other);
    ASSERT_EQ(statEntry(dir.fd(), "sparse", s), 0);
    EXPECT_EQ(s.size, 10'000'000);
    // Leaves room for some allocated blocks while still proving that size and allocation are read
    // separately.
    EXPECT_LT(s.allocated, 10'000'000 - 4096);

    EXPECT_EQ(statEntry(dir.fd(), "missing", s), ENOENT);

    EntryStatus self;
    ASSERT_EQ(statDescriptor(dir.fd(), self), 0);
    ASSERT_EQ(::lstat(folder.path().c_str(), &st), 0);
    EXPECT_EQ(self.inode, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(self.type, EntryStatus::Type::directory);
}

// Claims 5000 times without returning any, so at least 3976 must be refused to stay within the
// upper bound.
TEST(HeldFolderDescriptors, AreRationed) {
    std::vector<bool> claims;
    int granted = 0;
    for (int i = 0; i < 5000; ++i) {
        bool ok = claimHeldFolderDescriptor();
        claims.push_back(ok);
        granted += ok;
    }
    EXPECT_GE(granted, 16);
    EXPECT_LE(granted, 1024);
    // Only granted claims are returned; giving back a refused one would upset the balance. The
    // claim that follows shows the returned ones can be used again.
    for (bool ok : claims)
        if (ok) returnHeldFolderDescriptor();
    EXPECT_TRUE(claimHeldFolderDescriptor());
    returnHeldFolderDescriptor();
}

TEST(FileSystemType, KnowsThePseudoFileSystemsByNameAndMagic) {
    // Near misses matter here: "devtmpfs" and "fusectl" count, while "tmpfs" and "fuse" do not, so
    // matching by part of a name would fail.
    for (const char* name : {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "debugfs", "tracefs",
                             "securityfs", "pstore", "bpf", "configfs", "fusectl", "mqueue", "hugetlbfs", "efivarfs",
                             "binfmt_misc", "autofs"})
        EXPECT_TRUE(isKernelPseudoFileSystemName(name)) << name;
    for (const char* name : {"ext4", "tmpfs", "btrfs", "xfs", "overlay", "nfs", "fuse", ""})
        EXPECT_FALSE(isKernelPseudoFileSystemName(name)) << name;
    EXPECT_TRUE(isKernelPseudoFileSystemMagic(0x9fa0));
    EXPECT_TRUE(isKernelPseudoFileSystemMagic(0x62656572));
    EXPECT_FALSE(isKernelPseudoFileSystemMagic(0xEF53));     // ext4
    EXPECT_FALSE(isKernelPseudoFileSystemMagic(0x01021994)); // tmpfs
}

TEST(FileSystemType, TellsProcAndSysFromDiskFolders) {
    // Gives no answer when the path cannot be opened or read, which is distinct from false. The
    // status comes first because it supplies the mount ID.
    auto check = [](const char* path) -> std::optional<bool> {
        FolderHandle handle;
        if (FolderHandle::open(AT_FDCWD, path, handle) != 0) return std::nullopt;
        EntryStatus self;
        if (statDescriptor(handle.fd(), self) != 0) return std::nullopt;
        return isOnKernelPseudoFileSystem(handle.fd(), self.mountID);
    };
    if (auto proc = check("/proc/self")) {
        EXPECT_TRUE(*proc);
    }
    // The condition asks whether there is an answer; the dereferenced value is the answer itself.
    if (auto sys = check("/sys")) {
        EXPECT_TRUE(*sys);
    }
    Folder folder;
    // Comparing with a filled optional makes a failed open fail the test too, instead of passing
    // as "not pseudo".
    EXPECT_EQ(check(folder.path().c_str()), std::optional<bool>(false));
    // /dev is devtmpfs on most systems, which statfs reports as tmpfs.
    if (auto type = [] {
            FolderHandle handle;
            EntryStatus self;
            if (FolderHandle::open(AT_FDCWD, "/dev", handle) != 0 || statDescriptor(handle.fd(), self) != 0)
                return std::optional<std::string>();
            return mountFileSystemType(self.mountID);
        }();
        type && *type == "devtmpfs") {
        // The tmpfs magic is not counted as pseudo, so a true result here has to come from the
        // mount's type name.
        EXPECT_EQ(check("/dev"), std::optional<bool>(true));
    }
}

TEST(StatEntry, ClampsTimeStampsBeyondTheNanosecondRange) {
    Folder folder;
    touch(folder / "future");
    touch(folder / "past");
    // The first element is the access time, left alone by UTIME_OMIT; the second is the
    // modification time. 40,000,000,000 seconds is 4e19 nanoseconds, beyond the 64-bit signed
    // limit of about 9.2e18.
    struct timespec future[2] = {{0, UTIME_OMIT}, {40'000'000'000, 0}}; // past 2262 (ext4 keeps up to 2446)
    struct timespec past[2] = {{0, UTIME_OMIT}, {-40'000'000'000, 0}};
    if (::utimensat(AT_FDCWD, (folder / "future").c_str(), future, 0) != 0 ||
        ::utimensat(AT_FDCWD, (folder / "past").c_str(), past, 0) != 0)
        GTEST_SKIP() << "the file system refuses such times";
    EntryStatus s;
    // The path is absolute, so the directory argument plays no part in resolving it.
    ASSERT_EQ(statEntry(AT_FDCWD, (folder / "future").c_str(), s), 0);
    EXPECT_EQ(s.modifiedAt, Date::max());
    ASSERT_EQ(statEntry(AT_FDCWD, (folder / "past").c_str(), s), 0);
    // Both bounds are strict: unlike the future case, the extreme value itself is not accepted.
    EXPECT_GT(s.modifiedAt, Date::min()); // the file system may keep it, or clamp it to its own range
    EXPECT_LT(s.modifiedAt, Date(std::chrono::seconds(0)));
}
