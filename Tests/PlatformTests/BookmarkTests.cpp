/*
 * Turns folder paths into bookmark bytes with Bookmark::make and reads them back with
 * Bookmark::resolve, checking that a round trip ends at the canonical path and that damaged bytes
 * or a vanished path give an empty result. Making throws for a missing path, while resolving
 * reports failure through its return value. The access and sandbox checks stand apart and need no
 * bytes.
 */
#include "Platform/Bookmark.hpp"

#include "Support/ScanRunTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace bytegarden {
namespace {

using testing::TempFolder;

TEST(BookmarkTest, RoundTripGivesTheCanonicalPath) {
    TempFolder temp;
    auto folder = temp.makeFolder("a/b");
    std::filesystem::create_directory_symlink(folder, temp.path() / "link");

    for (auto given : {folder.string(), temp.string() + "/a/./b", temp.string() + "//a/../a/b/", temp.string() + "/link"}) {
        auto bytes = Bookmark::make(given);
        auto resolved = Bookmark::resolve(bytes);
        ASSERT_TRUE(resolved) << given;
        EXPECT_EQ(resolved->path, folder.string()) << given;
        EXPECT_FALSE(resolved->isStale) << given;
    }
}

TEST(BookmarkTest, SameFolderGivesTheSameBytes) {
    TempFolder temp;
    auto folder = temp.makeFolder("same");
    EXPECT_EQ(Bookmark::make(folder.string()), Bookmark::make(folder.string() + "/."));
}

TEST(BookmarkTest, FailsOnlyWhenNothingIsLeftAtThePath) {
    TempFolder temp;
    auto folder = temp.makeFolder("gone");
    auto bytes = Bookmark::make(folder.string());

    std::filesystem::remove(folder);
    EXPECT_FALSE(Bookmark::resolve(bytes));

    // A file now in the folder's place still resolves; the caller finds out it is no folder.
    temp.writeFile("gone", "now a file");
    auto resolved = Bookmark::resolve(bytes);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->path, folder.string());
}

TEST(BookmarkTest, MakingFailsForAMissingPath) {
    TempFolder temp;
    EXPECT_THROW(Bookmark::make(temp.string() + "/missing"), std::system_error);
}

TEST(BookmarkTest, BytesThatAreNoBookmarkDoNotResolve) {
    TempFolder temp;
    // The indices 0, 4 and 25 changed below follow the byte layout that make writes, so a change
    // of that layout has to move them along.
    auto good = Bookmark::make(temp.string());

    auto truncated = good;
    truncated.pop_back();
    auto wrongVersion = good;
    wrongVersion[4] = 2;
    auto wrongMagic = good;
    wrongMagic[0] = 'X';
    auto relative = good;
    relative[25] = 'x';
    auto text = temp.string();
    Bookmark::Bytes plainPath(text.begin(), text.end());

    for (const auto& bytes : {Bookmark::Bytes{}, truncated, wrongVersion, wrongMagic, relative, plainPath})
        EXPECT_FALSE(Bookmark::resolve(bytes));
}

TEST(BookmarkTest, AccessAlwaysGranted) {
    EXPECT_TRUE(Bookmark::startAccessing("/anywhere"));
    Bookmark::stopAccessing("/anywhere");
}

TEST(BookmarkTest, SandboxedWhenTheContainerVariableIsPresent) {
    const char* saved = std::getenv("APP_SANDBOX_CONTAINER_ID");
    // Copied before the environment changes, since the pointer from getenv may not outlive setenv
    // or unsetenv; afterwards the pointer only tells whether the variable was set.
    std::string savedValue = saved ? saved : "";
    unsetenv("APP_SANDBOX_CONTAINER_ID");
    EXPECT_FALSE(Bookmark::runsSandboxed());
    // An empty value still counts as sandboxed: presence decides, not content.
    setenv("APP_SANDBOX_CONTAINER_ID", "", 1);
    EXPECT_TRUE(Bookmark::runsSandboxed());
    if (saved)
        setenv("APP_SANDBOX_CONTAINER_ID", savedValue.c_str(), 1);
    else
        unsetenv("APP_SANDBOX_CONTAINER_ID");
}

} // namespace
} // namespace bytegarden
