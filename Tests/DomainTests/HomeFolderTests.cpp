/*
 * Checks that the home folder comes from the user database even when HOME says otherwise, and that
 * the download folder is read from the text of a user-folders file. The first test changes the
 * process's environment, so it restores HOME before it compares anything. The second passes text
 * and a fixed home, and so depends on no real account.
 */
#include "Domain/HomeFolder.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace bytegarden;

TEST(HomeFolder, ComesFromTheUserDatabaseNotTheEnvironment) {
    const char* saved = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned; afterwards that
    // pointer only tells whether HOME was set at all.
    std::string savedHome = saved ? saved : "";
    ::setenv("HOME", "/tmp/sandbox-container/Data", 1);
    std::string home = realHomeFolder();
    if (saved)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");

    // An account without an entry or folder falls back to HOME, here the sandbox path.
    struct passwd* entry = ::getpwuid(::getuid());
    if (entry && entry->pw_dir && entry->pw_dir[0])
        EXPECT_EQ(home, entry->pw_dir);
    else
        EXPECT_EQ(home, "/tmp/sandbox-container/Data");
}

TEST(HomeFolder, TheDownloadFolderOfTheDesktopsUserFolders) {
    struct Case {
        const char* text;
        std::optional<std::string> folder;
    };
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
    // With home "/home/me", "/home/me/web/in/" loses the home prefix and the closing slash,
    // leaving "web/in".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(downloadFolderIn(c.text, "/home/me"), c.folder);
    }
}
