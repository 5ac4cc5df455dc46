#include "Domain/HomeFolder.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace bytegarden;

TEST(HomeFolder, ComesFromTheUserDatabaseNotTheEnvironment) {
    const char* saved = std::getenv("HOME");
    std::string savedHome = saved ? saved : "";
    ::setenv("HOME", "/tmp/sandbox-container/Data", 1);
    std::string home = realHomeFolder();
    if (saved)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");

    struct passwd* entry = ::getpwuid(::getuid());
    if (entry && entry->pw_dir && entry->pw_dir[0])
        EXPECT_EQ(home, entry->pw_dir);
    else
        EXPECT_EQ(home, "/tmp/sandbox-container/Data");
}
