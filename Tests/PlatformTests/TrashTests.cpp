/*
 * Exercises moving files, folders and links into a trash folder against real file systems, and
 * checks the paths, dates and names recorded along the way. The format tests compare returned
 * strings and touch the environment at most, while the fixture tests work below a fresh temporary
 * folder that XDG_DATA_HOME points into, so the user's own Trash stays out of play. A typical
 * fixture test writes items, calls Trash::moveToTrash, then reads back the moved item and its
 * .trashinfo file. Environment changes are process-wide and undone in reverse order of
 * construction, so overrides may nest. The mount tests skip themselves where mounting is not
 * permitted.
 */
#include "Platform/Trash.hpp"

#include "Platform/UserFolders.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

using namespace bytegarden;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one test and restores it afterwards.
class EnvironmentOverride {
public:
    // Keeps the name pointer without copying the text, so the name must outlive the object; the
    // string literals passed here do.
    EnvironmentOverride(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, because the pointer from getenv may no longer be
        // valid once the variable changes. An unset variable leaves previous_ empty, which the
        // destructor tells apart from one that was set.
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
        ::tzset();
    }
    // Unsets the variable again if it did not exist before, and calls tzset so that a restored TZ
    // also takes effect in the C library's time functions.
    ~EnvironmentOverride() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
        ::tzset();
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// Gives an empty string for a file that cannot be opened, so a missing file shows up as a mismatch
// in the caller's comparison rather than as an exception.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Makes the missing parent folders first. The stream is a temporary, so the file is flushed and
// closed by the end of the statement and can be moved or read straight away.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat, so a link gives its own inode and not its target's. A failure marks the test as
// failed but does not stop it, and 0 is returned from the zeroed struct.
ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// A temporary folder with the home Trash inside it.
class TrashTest : public ::testing::Test {
protected:
    // The home Trash is only named here, not created: tests that find it on disk rely on
    // moveToTrash or on their own writeText to make it.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bg-trash-XXXXXX").string();
        // mkdtemp replaces the X characters inside the string's own buffer, so pattern holds the
        // real folder name only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        dataHome.emplace("XDG_DATA_HOME", (root / "data").string());
        homeTrash = root / "data" / "Trash";
    }
    // Puts XDG_DATA_HOME back before the folder it points into is removed. Errors from the removal
    // are ignored, so leftovers do not fail a test that has otherwise passed.
    void TearDown() override {
        dataHome.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path root;
    fs::path homeTrash;
    // Optional so that the override begins in SetUp, once root is known, and ends at a chosen
    // point in TearDown.
    std::optional<EnvironmentOverride> dataHome;
};

} // namespace

// Escaping works byte by byte with uppercase hex digits: the two bytes of an accented letter
// become %C3%A9, and a lone 0xFF, which is not valid UTF-8, still becomes %FF. Slashes stay as
// separators, and an escaped newline keeps the path on a single line of the information file.
TEST(TrashFormats, PathsAreEscapedAsInURIs) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/u/a b.txt", "/home/u/a%20b.txt"},
        {"/x/100%", "/x/100%25"},
        {"/x/caf\xC3\xA9", "/x/caf%C3%A9"},
        {"/x/-_.!~*'()", "/x/-_.!~*'()"},
        {"/x/a#b?c&d=e+f", "/x/a%23b%3Fc%26d%3De%2Bf"},
        {"/x/line\nbreak", "/x/line%0Abreak"},
        {"/x/\xFF", "/x/%FF"},
        {"sub/rel", "sub/rel"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(Trash::encodePath(path), expected) << path;
}

TEST(TrashFormats, DeletionDateIsLocalTime) {
    {
        EnvironmentOverride tz("TZ", "UTC0");
        EXPECT_EQ(Trash::deletionDate(0), "1970-01-01T00:00:00");
        // 86399 is the last second of the first day (24 * 3600 - 1), so the date must not roll
        // over.
        EXPECT_EQ(Trash::infoText("/a b", 86399), "[Trash Info]\nPath=/a%20b\nDeletionDate=1970-01-01T23:59:59\n");
    }
    // POSIX zone strings count hours west of UTC, so "XYZ-2" is two hours east and time 0 reads
    // 02:00.
    EnvironmentOverride tz("TZ", "XYZ-2");
    EXPECT_EQ(Trash::deletionDate(0), "1970-01-01T02:00:00");
}

// The number goes before the last extension only, and candidate 1 is the plain name. A leading dot
// does not start an extension, so .bashrc becomes .bashrc.2.
TEST(TrashFormats, CandidateNamesKeepTheExtensionAndFitAFileName) {
    const std::tuple<std::string, int, std::string> cases[] = {
        {"a.txt", 1, "a.txt"},
        {"a.txt", 2, "a.2.txt"},
        {"a.tar.gz", 3, "a.tar.3.gz"},
        {".bashrc", 2, ".bashrc.2"},
        {"plain", 10, "plain.10"},
    };
    for (const auto& [name, n, expected] : cases) EXPECT_EQ(Trash::candidateName(name, n), expected);

    std::string longName(250, 'a');
    longName += ".txt";
    // The information file adds the 10 bytes of ".trashinfo", and a file name holds at most 255,
    // which leaves 245 for the candidate: 241 + 4 here, and 239 + 2 + 4 with the number below. The
    // stem is shortened, never the number or the extension.
    EXPECT_EQ(Trash::candidateName(longName, 1), std::string(241, 'a') + ".txt");
    EXPECT_EQ(Trash::candidateName(longName, 2), std::string(239, 'a') + ".2.txt");

    std::string accents;
    for (int i = 0; i < 120; ++i) accents += "\xC3\xA9";
    // The limit counts bytes, not characters: 245 less the 7 bytes of ".2.jpeg" leaves 238, which
    // is 119 whole two-byte letters.
    auto cut = Trash::candidateName(accents + ".jpeg", 2);
    EXPECT_EQ(cut, accents.substr(0, 238) + ".2.jpeg"); // never half a character
    EXPECT_LE(cut.size() + 10, 255u);
}

// The home Trash lies in the user's data folder, where the database lies, found by the one rule
// of the user's folders: $XDG_DATA_HOME, else .local/share in $HOME as every program of the session
// finds it, else in the account's home folder.
TEST(TrashFormats, TheHomeTrashLiesInTheUsersDataFolder) {
    {
        // A relative HOME is passed over, so the expected path is built from realHomeFolder
        // instead.
        EnvironmentOverride relativeHome("HOME", "relative-home");
        EnvironmentOverride dataHome("XDG_DATA_HOME", "");
        std::string real = realHomeFolder();
        while (real.size() > 1 && real.back() == '/') real.pop_back();
        // Trailing slashes were stripped above, and a home of "/" counts as empty here, so the
        // expected path never starts with a double slash.
        EXPECT_EQ(Trash::homeTrashDirectory(), (real == "/" ? std::string() : real) + "/.local/share/Trash");
    }
    EnvironmentOverride home("HOME", "/nonexistent-home/");
    const std::string expected = "/nonexistent-home/.local/share/Trash";
    {
        EnvironmentOverride dataHome("XDG_DATA_HOME", "");
        EXPECT_EQ(Trash::homeTrashDirectory(), expected);
    }
    {
        // A relative XDG_DATA_HOME is ignored and the folder below HOME is used, rather than a
        // place that depends on the current directory.
        EnvironmentOverride relative("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(Trash::homeTrashDirectory(), expected);
    }
    EnvironmentOverride absolute("XDG_DATA_HOME", "/srv/data/");
    EXPECT_EQ(Trash::homeTrashDirectory(), "/srv/data/Trash");
}

TEST_F(TrashTest, MovesAFileByRenameAndRecordsWhereItCameFrom) {
    auto file = root / "docs" / "my report.txt";
    writeText(file, "content");
    // Taken before the move, because the original path no longer exists afterwards. A rename
    // within one file system keeps the inode, whereas a copy would get a new one.
    auto inode = inodeOf(file);

    auto trashed = Trash::moveToTrash(file.string());

    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(trashed.trashDirectory, homeTrash.string());
    EXPECT_EQ(trashed.trashedPath, (homeTrash / "files" / "my report.txt").string());
    EXPECT_EQ(trashed.infoPath, (homeTrash / "info" / "my report.txt.trashinfo").string());
    EXPECT_EQ(inodeOf(trashed.trashedPath), inode); // renamed, not copied
    EXPECT_EQ(readText(trashed.trashedPath), "content");
    auto info = readText(trashed.infoPath);
    // The date is matched by its shape alone, since the moment of the move is not known to the
    // test.
    std::regex expected("\\[Trash Info\\]\nPath=" + Trash::encodePath(file.string()) +
                        "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
    EXPECT_TRUE(std::regex_match(info, expected)) << info;
    struct stat mode {};
    ASSERT_EQ(::stat(homeTrash.c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0700u);
}

TEST_F(TrashTest, NeverReplacesWhatIsAlreadyInTheTrash) {
    // A leftover item without information and information without an item both keep their names.
    writeText(homeTrash / "files" / "a.txt", "leftover");
    writeText(homeTrash / "info" / "a.2.txt.trashinfo", "claimed");
    writeText(root / "one" / "a.txt", "one");
    writeText(root / "two" / "a.txt", "two");

    auto first = Trash::moveToTrash((root / "one" / "a.txt").string());
    auto second = Trash::moveToTrash((root / "two" / "a.txt").string());

    // a.txt is taken in files and a.2.txt is claimed in info, so the first free number is 3; the
    // first move then takes it and the second gets 4. A name counts as free only if both folders
    // lack it.
    EXPECT_EQ(fs::path(first.trashedPath).filename(), "a.3.txt");
    EXPECT_EQ(fs::path(second.trashedPath).filename(), "a.4.txt");
    EXPECT_EQ(readText(first.trashedPath), "one");
    EXPECT_EQ(readText(second.trashedPath), "two");
    EXPECT_EQ(readText(homeTrash / "files" / "a.txt"), "leftover");
    EXPECT_EQ(readText(homeTrash / "info" / "a.2.txt.trashinfo"), "claimed");
    // Passing over a.txt must not leave an information file beside the leftover item, which would
    // give it a false origin.
    EXPECT_FALSE(fs::exists(homeTrash / "info" / "a.txt.trashinfo"));
}

TEST_F(TrashTest, MovesFoldersWholeAndLinksNotTheirTargets) {
    writeText(root / "folder" / "inner" / "x.bin", "x");
    writeText(root / "target.txt", "target");
    fs::create_symlink(root / "target.txt", root / "link");

    auto folder = Trash::moveToTrash((root / "folder").string());
    // The link itself is renamed, so its stored target stays the same and the target file is
    // untouched.
    auto link = Trash::moveToTrash((root / "link").string());

    EXPECT_EQ(readText(fs::path(folder.trashedPath) / "inner" / "x.bin"), "x");
    EXPECT_TRUE(fs::is_symlink(link.trashedPath));
    EXPECT_EQ(fs::read_symlink(link.trashedPath), root / "target.txt");
    EXPECT_EQ(readText(root / "target.txt"), "target");
}

TEST_F(TrashTest, AFailedMoveKeepsItsErrnoAndLeavesNoInformationBehind) {
    struct Case {
        std::string path;
        int code;
    };
    writeText(root / "plain.txt", "x");
    // The errors cover a missing entry, a path that runs through a plain file, a relative path,
    // and the root folder, which has no parent to be renamed out of.
    const Case cases[] = {
        {(root / "missing.txt").string(), ENOENT},
        {(root / "plain.txt" / "below").string(), ENOTDIR},
        {"relative/path", EINVAL},
        {"/", EINVAL},
    };
    for (const auto& c : cases) {
        try {
            Trash::moveToTrash(c.path);
            ADD_FAILURE() << c.path << " was moved";
        } catch (const TrashError& error) {
            EXPECT_EQ(error.errnoCode(), c.code) << c.path << ": " << error.what();
        }
    }
    // A rename that fails after the information was written removes only that information.
    int parent = ::open(root.c_str(), O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    fs::create_directories(root / "self");
    // Moving a folder into its own Trash fails inside the kernel (EINVAL).
    EnvironmentOverride inside("XDG_DATA_HOME", (root / "self" / "data").string());
    try {
        // This overload takes an open parent folder, the entry's name within it, and the path to
        // record. The Trash has to be created inside "self" before the rename can be tried, so the
        // failure comes late enough to test the clean-up.
        Trash::moveToTrash(parent, "self", (root / "self").string());
        ADD_FAILURE() << "a folder was moved into itself";
    } catch (const TrashError& error) {
        EXPECT_EQ(error.errnoCode(), EINVAL) << error.what();
    }
    ::close(parent);
    // is_empty throws if the folder does not exist, so this also shows that the move got as far as
    // creating info.
    EXPECT_TRUE(fs::is_empty(root / "self" / "data" / "Trash" / "info"));
    EXPECT_EQ(readText(root / "plain.txt"), "x");
}

TEST_F(TrashTest, TheTrashItselfIsNeverMovedIntoTheTrash) {
    writeText(root / "a.txt", "a");
    auto first = Trash::moveToTrash((root / "a.txt").string());
    // Tries each inner folder and then the Trash as a whole, after a first move has made sure that
    // they exist and hold something worth keeping.
    for (auto part : {"info", "files", ""}) {
        auto path = part[0] ? homeTrash / part : homeTrash;
        try {
            Trash::moveToTrash(path.string());
            ADD_FAILURE() << path << " was moved";
        } catch (const TrashError& error) {
            EXPECT_EQ(error.errnoCode(), EINVAL) << error.what();
        }
    }
    // Everything already in the Trash keeps its information; nothing new was left behind.
    EXPECT_EQ(readText(first.trashedPath), "a");
    EXPECT_NE(readText(first.infoPath).find("Path="), std::string::npos);
    // Comparing the complete listings catches any stray entry under whatever name, which a check
    // for particular files would miss.
    std::vector<std::string> infos;
    for (const auto& entry : fs::directory_iterator(homeTrash / "info")) infos.push_back(entry.path().filename());
    EXPECT_EQ(infos, std::vector<std::string>{"a.txt.trashinfo"});
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(homeTrash / "files")) files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"a.txt"});
}

TEST_F(TrashTest, TopDirectoryTrashIsChosenAndChecked) {
    const uid_t uid = ::getuid();
    const std::string own = ".Trash-" + std::to_string(uid);
    auto top = root / "top";
    fs::create_directories(top);

    // No .Trash: a private .Trash-$uid is made.
    EXPECT_EQ(Trash::topdirTrashDirectory(top.string(), uid), (top / own).string());
    struct stat info {};
    ASSERT_EQ(::lstat((top / own).c_str(), &info), 0);
    // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0700 with
    // none of them set.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A .Trash without the sticky bit, or a link to one with it, is not used.
    fs::create_directories(top / ".Trash");
    ::chmod((top / ".Trash").c_str(), 0777);
    // The private folder already exists by now, so this also checks that an existing one is
    // accepted again.
    EXPECT_EQ(Trash::topdirTrashDirectory(top.string(), uid), (top / own).string());
    fs::remove(top / ".Trash");
    fs::create_directories(root / "sticky");
    ::chmod((root / "sticky").c_str(), 01777);
    fs::create_directory_symlink(root / "sticky", top / ".Trash");
    EXPECT_EQ(Trash::topdirTrashDirectory(top.string(), uid), (top / own).string());
    // The folder behind the link does have the sticky bit, so only the check for a link can turn
    // it down. Its staying empty shows that nothing was created through the link.
    EXPECT_TRUE(fs::is_empty(root / "sticky"));
    fs::remove(top / ".Trash");

    // A real sticky .Trash holds one folder per user.
    fs::create_directories(top / ".Trash");
    ::chmod((top / ".Trash").c_str(), 01777);
    auto shared = top / ".Trash" / std::to_string(uid);
    EXPECT_EQ(Trash::topdirTrashDirectory(top.string(), uid), shared.string());
    EXPECT_TRUE(fs::is_directory(shared));

    // A .Trash-$uid that is a link is refused, never followed.
    auto other = root / "other";
    fs::create_directories(other);
    fs::create_directory_symlink(root / "sticky", other / own);
    try {
        Trash::topdirTrashDirectory(other.string(), uid);
        ADD_FAILURE() << "a linked Trash folder was accepted";
    } catch (const TrashError& error) {
        // Either code is accepted, because the system may report a link met in place of a folder
        // as "not a directory" or as "too many links", depending on how it is opened.
        EXPECT_TRUE(error.errnoCode() == ENOTDIR || error.errnoCode() == ELOOP) << error.what();
    }
    EXPECT_TRUE(fs::is_empty(root / "sticky"));
}

TEST_F(TrashTest, AnotherFileSystemUsesTheTrashAtItsTop) {
    auto mountPoint = root / "volume";
    fs::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a file system here";
    // Unmounts when the test body ends, also after a failed ASSERT returns early, and so before
    // TearDown deletes the tree. MNT_DETACH lets this work even while something on the volume is
    // still in use.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    auto file = mountPoint / "sub" / "big file.iso";
    writeText(file, "data");
    EXPECT_EQ(Trash::mountTopdir((mountPoint / "sub").string()), mountPoint.string());
    // The top of a mount is its own answer; the search must not climb on to the parent file
    // system.
    EXPECT_EQ(Trash::mountTopdir(mountPoint.string()), mountPoint.string());

    auto trashed = Trash::moveToTrash(file.string());
    auto expectedTrash = mountPoint / (".Trash-" + std::to_string(::getuid()));
    EXPECT_EQ(trashed.trashDirectory, expectedTrash.string());
    EXPECT_EQ(readText(expectedTrash / "files" / "big file.iso"), "data");
    // In a Trash at the top of a volume the path is recorded relative to that top, so it still
    // holds when the volume is mounted elsewhere.
    EXPECT_NE(readText(expectedTrash / "info" / "big file.iso.trashinfo").find("\nPath=sub/big%20file.iso\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(homeTrash / "files" / "big file.iso"));

    // A read-only volume reports EROFS and keeps the item where it is.
    writeText(mountPoint / "kept.txt", "kept");
    // Remounting keeps the contents, so the Trash made by the first move is still there and the
    // refusal comes from writing into it.
    ASSERT_EQ(::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
    try {
        Trash::moveToTrash((mountPoint / "kept.txt").string());
        ADD_FAILURE() << "moved on a read-only volume";
    } catch (const TrashError& error) {
        EXPECT_EQ(error.errnoCode(), EROFS) << error.what();
    }
    EXPECT_EQ(readText(mountPoint / "kept.txt"), "kept");
}

TEST_F(TrashTest, AnItemWithTheLongestNameGetsAShorterNameInTheTrash) {
    // 251 + 4 makes 255 bytes, the longest name allowed. Adding ".trashinfo" would give 265, so
    // the name in the Trash is cut to 245, while the information still records the full original
    // name.
    std::string name(251, 'n');
    name += ".txt";
    writeText(root / name, "long");
    auto trashed = Trash::moveToTrash((root / name).string());
    EXPECT_EQ(fs::path(trashed.trashedPath).filename().string(), std::string(241, 'n') + ".txt");
    EXPECT_EQ(readText(trashed.trashedPath), "long");
    EXPECT_NE(readText(trashed.infoPath).find(name), std::string::npos);
}

TEST_F(TrashTest, ABindMountOfTheSameDeviceGetsItsOwnTrash) {
    auto source = root / "source";
    auto mountPoint = root / "bound";
    fs::create_directories(source);
    fs::create_directories(mountPoint);
    // A bind mount shows the same file system under a second path. The device numbers are equal,
    // yet the kernel refuses a rename from one mount to another with EXDEV, so comparing devices
    // is not enough to choose the Trash.
    if (::mount(source.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount a folder here";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    writeText(mountPoint / "f.txt", "f");
    auto trashed = Trash::moveToTrash((mountPoint / "f.txt").string());
    EXPECT_EQ(trashed.trashDirectory, (mountPoint / (".Trash-" + std::to_string(::getuid()))).string());
    EXPECT_EQ(readText(trashed.trashedPath), "f");
}

// The information names where the entry is: a path that leads to another folder than the one the
// entry is renamed from would restore it there. Through a link to that very folder it still leads
// to the entry.
TEST_F(TrashTest, TheRecordedPathMustLeadToTheEntrysFolder) {
    writeText(root / "real" / "a.txt", "a");
    writeText(root / "other" / "a.txt", "other");
    fs::create_directory_symlink(root / "real", root / "link");
    const int parent = ::open((root / "real").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);

    try {
        // The other folder also holds an a.txt, so checking that the recorded path exists would
        // not notice the mismatch; the folder itself has to be compared with the open parent.
        Trash::moveToTrash(parent, "a.txt", (root / "other" / "a.txt").string());
        ADD_FAILURE() << "moved with a path that leads elsewhere";
    } catch (const TrashError& error) {
        EXPECT_EQ(error.refusal(), TrashError::Refusal::folderMoved) << error.what();
    }
    EXPECT_EQ(readText(root / "real" / "a.txt"), "a");
    // Both folders must exist for is_empty not to throw, so the refusal comes after the Trash was
    // set up but leaves nothing in it.
    EXPECT_TRUE(fs::is_empty(homeTrash / "info"));
    EXPECT_TRUE(fs::is_empty(homeTrash / "files"));

    auto trashed = Trash::moveToTrash(parent, "a.txt", (root / "link" / "a.txt").string());
    ::close(parent);
    EXPECT_EQ(readText(trashed.trashedPath), "a");
    EXPECT_EQ(readText(root / "other" / "a.txt"), "other");
}

// Below folders whose whole path is longer than the system takes at once (reached one folder at a
// time, as a scan reaches them), an entry moves like any other and its information records its path.
TEST_F(TrashTest, AnEntryBelowAPathLongerThanTheSystemTakesMoves) {
    // Element 0 is the fixture's root and element i the folder i levels below it. Each folder is
    // made and opened relative to the one before, so no single call sees the long path.
    std::vector<int> folders{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    std::string path = root.string();
    const std::string name(250, 'd');
    // Each level adds 251 bytes with its slash, so 18 levels add 4518 and pass the 4096-byte path
    // limit whatever the length of root.
    for (int depth = 0; depth < 18; ++depth) {
        ASSERT_EQ(::mkdirat(folders.back(), name.c_str(), 0700), 0);
        folders.push_back(::openat(folders.back(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(folders.back(), 0);
        path += "/" + name;
    }
    ASSERT_GT(path.size(), 4096u);
    const int deepest = folders.back();
    const int file = ::openat(deepest, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "deep", 4), 4);
    ::close(file);
    ASSERT_EQ(::mkdirat(deepest, "deep-folder", 0700), 0);

    for (const char* entry : {"deep.txt", "deep-folder"}) {
        SCOPED_TRACE(entry);
        try {
            // The long path is passed only as text to be checked and recorded; the entry itself is
            // reached through the open folder.
            auto trashed = Trash::moveToTrash(deepest, entry, path + "/" + entry);
            EXPECT_TRUE(fs::exists(trashed.trashedPath));
            EXPECT_NE(readText(trashed.infoPath).find("\nPath=" + Trash::encodePath(path + "/" + entry) + "\n"),
                      std::string::npos);
        } catch (const TrashError& error) {
            // (What it says holds the whole path.)
            ADD_FAILURE() << "refused: errno " << error.errnoCode() << ", refusal " << static_cast<int>(error.refusal());
        }
    }
    EXPECT_EQ(readText(homeTrash / "files" / "deep.txt"), "deep");

    // Taken down the same way: the whole path is too long for the removal of the fixture.
    ::unlinkat(deepest, "deep.txt", 0);
    ::unlinkat(deepest, "deep-folder", AT_REMOVEDIR);
    // Runs from the deepest folder upwards, because a folder can be removed only once it is empty.
    // Index 0 is left out, since root belongs to TearDown and only its descriptor is closed here.
    for (std::size_t i = folders.size() - 1; i > 0; --i) {
        ::close(folders[i]);
        ::unlinkat(folders[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    ::close(folders.front());
}
