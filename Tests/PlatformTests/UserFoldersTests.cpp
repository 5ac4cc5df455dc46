// Where the user's folders are: one rule for the start's look, the database, the home Trash, the
// folder watcher, the detectors' download folder and the folder panel.
#include "Platform/ProtectedFiles.hpp"
#include "Platform/UserFolders.hpp"
#include "Support/ScanRunTestSupport.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace bytegarden;
using bytegarden::testing::ScopedEnvironment;
using bytegarden::testing::TempFolder;

// Reads the account's home while $HOME names another folder, and puts the variable back before the
// first expectation, so a failing check can't leave the false value to later tests in the same
// process.
TEST(UserFoldersTests, TheAccountsHomeComesFromTheUserDatabaseNotTheEnvironment) {
    const char* saved = std::getenv("HOME");
    // Copied before setenv runs: the pointer getenv returned may no longer hold the old text once
    // the same variable is set again.
    std::string savedHome = saved ? saved : "";
    ::setenv("HOME", "/tmp/sandbox-container/Data", 1);
    std::string home = realHomeFolder();
    if (saved)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");

    // The expected folder is looked up at run time, so the test holds for whatever account runs
    // it. An account without an entry, or with an empty directory in it, as in some containers,
    // must get $HOME instead.
    struct passwd* entry = ::getpwuid(::getuid());
    if (entry && entry->pw_dir && entry->pw_dir[0])
        EXPECT_EQ(home, entry->pw_dir);
    else
        EXPECT_EQ(home, "/tmp/sandbox-container/Data");
}

// Parses the text of a user-dirs.dirs file against the home folder /home/me. A result is relative
// to that home and has no slash at its end: "/home/me/web/in/" becomes "web/in". No value means
// that no usable download folder is named: another key, a missing quote, a path outside home, a
// way out through "..", or home itself.
TEST(UserFoldersTests, TheDownloadFolderOfTheDesktopsUserFolders) {
    struct Case {
        const char* text;
        std::optional<std::string> folder;
    };
    // The last case sets the key twice, and the later line wins, as it would if a shell read the
    // file.
    const Case cases[] = {
        {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
         "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/T\u00E9l\u00E9chargements\"", "T\u00E9l\u00E9chargements"},
        {"XDG_DOWNLOAD_DIR=\"/home/me/web/in/\"\n", "web/in"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},        // the home folder itself
        {"XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", std::nullopt},  // outside the home folder
        {"XDG_DOWNLOAD_DIR=\"$HOME/../other\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/Unquoted\n", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Old\"\nXDG_DOWNLOAD_DIR=\"$HOME/New\"\n", "New"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UserFolders::downloadFolderIn(c.text, "/home/me"), c.folder);
    }
}

// The defaults stand in for a value that is empty as a whole. Inside a longer value an empty part
// is dropped like a relative one: "/a::relative:/b/" splits into "/a", "", "relative" and "/b/",
// and leaves "/a" and "/b/", the latter with its slash.
TEST(UserFoldersTests, ADataDirsValueNamesItsAbsoluteFoldersInOrderAndAnEmptyOneTheDefaults) {
    struct Case {
        std::string value;
        std::vector<std::string> folders;
    };
    for (const auto& c : std::vector<Case>{
             {"", {"/usr/local/share", "/usr/share"}},
             {"/opt/share", {"/opt/share"}},
             {"/a::relative:/b/", {"/a", "/b/"}},
         })
        EXPECT_EQ(UserFolders::parseDataDirs(c.value), c.folders) << c.value;
}

// The base directories lie in $HOME, as the toolkit and every other program of the session find
// them, also where $HOME is not the account's home; an absolute $XDG_*_HOME names its folder itself.
TEST(UserFoldersTests, TheBaseDirectoriesFollowTheirVariablesElseHome) {
    const std::string account = UserFolders::accountHome();
    // An account whose home is "/" would otherwise give expected paths such as "//.local/share".
    const std::string accountBase = account == "/" ? "" : account;
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        // The data folder keeps the spelling of its variable, while the folders derived from it
        // are joined with a single slash: "/elsewhere/data/" stays as it is and gives
        // "/elsewhere/data/Trash".
        std::string data, config, cache, trash, database;
    };
    for (const auto& c : std::vector<Case>{
             {"home only",
              {{"HOME", "/home/someone"}},
              "/home/someone/.local/share",
              "/home/someone/.config",
              "/home/someone/.cache",
              "/home/someone/.local/share/Trash",
              "/home/someone/.local/share/Bytegarden"},
             {"absolute variables",
              {{"HOME", "/home/someone"},
               {"XDG_DATA_HOME", "/elsewhere/data/"},
               {"XDG_CONFIG_HOME", "/elsewhere/config"},
               {"XDG_CACHE_HOME", "/elsewhere/cache"}},
              "/elsewhere/data/",
              "/elsewhere/config",
              "/elsewhere/cache",
              "/elsewhere/data/Trash",
              "/elsewhere/data/Bytegarden"},
             {"relative variables are ignored",
              {{"HOME", "/home/someone"}, {"XDG_DATA_HOME", "relative/data"}, {"XDG_CONFIG_HOME", ""}},
              "/home/someone/.local/share",
              "/home/someone/.config",
              "/home/someone/.cache",
              "/home/someone/.local/share/Trash",
              "/home/someone/.local/share/Bytegarden"},
             {"no home: the account's",
              {},
              accountBase + "/.local/share",
              accountBase + "/.config",
              accountBase + "/.cache",
              accountBase + "/.local/share/Trash",
              accountBase + "/.local/share/Bytegarden"},
             {"a relative home: the account's",
              {{"HOME", "somewhere"}},
              accountBase + "/.local/share",
              accountBase + "/.config",
              accountBase + "/.cache",
              accountBase + "/.local/share/Trash",
              accountBase + "/.local/share/Bytegarden"},
         }) {
        SCOPED_TRACE(c.what);
        // The variables come in as a map, so the cases neither change the process environment nor
        // depend on it.
        const UserFolders folders = UserFolders::of(c.environment);
        EXPECT_EQ(folders.dataHome(), c.data);
        EXPECT_EQ(folders.configHome(), c.config);
        EXPECT_EQ(folders.cacheHome(), c.cache);
        EXPECT_EQ(folders.homeTrash(), c.trash);
        EXPECT_EQ(folders.databaseFolder(), c.database);
    }
    // The session's are the process environment's.
    ScopedEnvironment home("HOME", "/home/someone"), data("XDG_DATA_HOME", std::nullopt);
    // XDG_DATA_HOME is unset for this check, since an absolute value in the session that runs the
    // tests would win over $HOME.
    EXPECT_EQ(UserFolders::session().dataHome(), "/home/someone/.local/share");
}

// The download folder is read in the configuration folder of $HOME, relative to $HOME, never in the
// account's home folder: that one may lie on a mount the start did not look at.
TEST(UserFoldersTests, TheDownloadFolderIsReadWhereTheConfigurationFolderIs) {
    TempFolder home;
    // The two files name different folders, so each answer tells which of them was read. The
    // second gives an absolute path below the home, which must come back relative to it.
    home.writeFile(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    home.writeFile("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + home.string() + "/Elsewhere/In\"\n");
    ScopedEnvironment given("HOME", home.string());
    {
        ScopedEnvironment unset("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(UserFolders::session().downloadFolder(), std::optional<std::string>("Fetched"));
    }
    {
        ScopedEnvironment config("XDG_CONFIG_HOME", home.string() + "/config");
        EXPECT_EQ(UserFolders::session().downloadFolder(), std::optional<std::string>("Elsewhere/In"));
    }
    ScopedEnvironment missing("XDG_CONFIG_HOME", home.string() + "/missing");
    // A configuration folder without the file gives no answer. There is no second look in
    // $HOME/.config, where a valid file names "Fetched".
    EXPECT_EQ(UserFolders::session().downloadFolder(), std::nullopt);
}

// Read like any file the application does not own: a link a dotfile manager keeps is followed, and
// a name for one of the process's own files is not read.
TEST(UserFoldersTests, TheDownloadFolderIsReadThroughLinksButNeverFromTheProcesssOwnFiles) {
    TempFolder home;
    const auto kept = home.writeFile("dotfiles/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Kept\"\n");
    std::filesystem::create_directories(home.path() / "linked");
    std::filesystem::create_symlink(kept, home.path() / "linked/user-dirs.dirs");
    // The content is a valid setting, so the missing answer at the end can't come from the parser;
    // it must come from the refusal to read the file.
    const auto own = home.writeFile("data/local.sqlite", "XDG_DOWNLOAD_DIR=\"$HOME/Own\"\n");
    std::filesystem::create_directories(home.path() / "own");
    // A hard link is a second name for the same inode. Comparing paths would not find it, so the
    // check has to go by the file's identity.
    std::filesystem::create_hard_link(own, home.path() / "own/user-dirs.dirs");
    // Must live until the last expectation, because the file counts as the process's own while the
    // hold exists.
    const ProtectedFiles::Hold held(own);
    ScopedEnvironment given("HOME", home.string());
    {
        ScopedEnvironment config("XDG_CONFIG_HOME", home.string() + "/linked");
        EXPECT_EQ(UserFolders::session().downloadFolder(), std::optional<std::string>("Kept"));
    }
    ScopedEnvironment config("XDG_CONFIG_HOME", home.string() + "/own");
    EXPECT_EQ(UserFolders::session().downloadFolder(), std::nullopt);
}
