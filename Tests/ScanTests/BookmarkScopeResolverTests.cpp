/*
 * Follows a chosen folder from selection to access: a scope is made with a bookmark and facts
 * about its volume, and a resolver later turns that bookmark back into a folder path with a
 * release step. The tests use real temporary folders and remove or replace them between the two
 * stages to see what still resolves. Making a bookmark for a missing folder throws a system error,
 * while failing to resolve one throws a ScanFailure.
 */
#include "Scan/BookmarkScopeResolver.hpp"

#include "Domain/ScanOptions.hpp"
#include "Support/ScanRunTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace bytegarden {
namespace {

using testing::TempFolder;

// Trailing and doubled slashes are ignored. A path of slashes alone gives "/", and an empty path
// stays empty.
TEST(LastPathComponentTest, Table) {
    struct Case {
        const char* path;
        const char* last;
    } cases[] = {
        {"/a/b", "b"}, {"/a/b/", "b"}, {"/a//b//", "b"}, {"/", "/"}, {"//", "/"}, {"name", "name"}, {"", ""},
        {"/Volumes/My Disk", "My Disk"},
    };
    for (const auto& c : cases) EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
}

TEST(VolumeScopeForSelectedURLTest, MakesAGrantedScopeWithVolumeFacts) {
    TempFolder temp;
    auto folder = temp.makeFolder("Projects");
    auto scope = volumeScopeForSelectedURL(folder.string(), std::nullopt, false);

    EXPECT_EQ(scope.displayName, "Projects");
    EXPECT_EQ(scope.permissionState, PermissionState::granted);
    EXPECT_FALSE(scope.volumeUUID.empty());
    // Stops the test here when no capacity is known, because the next line dereferences it.
    ASSERT_TRUE(scope.capacityBytes);
    EXPECT_GT(*scope.capacityBytes, 0);
    EXPECT_TRUE(scope.filesystem);
    EXPECT_LE(scope.createdAt, scope.updatedAt);
    EXPECT_LE(scope.updatedAt, now());

    // Each scope is new, even for the same folder.
    auto again = volumeScopeForSelectedURL(folder.string(), std::nullopt, true);
    EXPECT_NE(again.id, scope.id);
    // The bookmark is the same although the last argument went from false to true; only the
    // scope's ID is new.
    EXPECT_EQ(again.bookmark, scope.bookmark);
}

TEST(VolumeScopeForSelectedURLTest, DisplayNameGivenOrEmptyOrFromTheFolder) {
    TempFolder temp;
    auto folder = temp.makeFolder("Music");
    EXPECT_EQ(volumeScopeForSelectedURL(folder.string(), std::string("Songs"), false).displayName, "Songs");
    // An empty name counts as given and is kept. Only a missing one falls back to the folder's
    // name, even when the path ends in a slash.
    EXPECT_EQ(volumeScopeForSelectedURL(folder.string(), std::string(), false).displayName, "");
    EXPECT_EQ(volumeScopeForSelectedURL(folder.string() + "/", std::nullopt, false).displayName, "Music");

    // A name that is no valid UTF-8 is shown with replacement characters.
    auto raw = temp.makeFolder("caf\xE9");
    // The lone byte E9 starts a longer UTF-8 sequence that never follows, so it becomes U+FFFD,
    // encoded as EF BF BD. The folder itself keeps its raw name.
    EXPECT_EQ(volumeScopeForSelectedURL(raw.string(), std::nullopt, false).displayName, "caf\xEF\xBF\xBD");
}

TEST(VolumeScopeForSelectedURLTest, BookmarkFailureMakesNoScope) {
    TempFolder temp;
    EXPECT_THROW(volumeScopeForSelectedURL(temp.string() + "/missing", std::nullopt, false), std::system_error);
    EXPECT_THROW(ScopeBookmark::make(temp.string() + "/missing", true), std::system_error);
}

TEST(BookmarkScopeResolverTest, AccessGivesTheFolderAndReleaseMayRepeat) {
    TempFolder temp;
    auto folder = temp.makeFolder("Scope");
    auto scope = volumeScopeForSelectedURL(folder.string(), std::nullopt, false);
    // The scope was made with false as its last argument, yet a resolver of either kind must open
    // it.
    for (bool securityScoped : {false, true}) {
        BookmarkScopeResolver resolver(securityScoped);
        EXPECT_EQ(resolver.securityScoped(), securityScoped);
        auto access = resolver.access(scope);
        EXPECT_EQ(access.url(), folder.string());
        EXPECT_EQ(access.lastPathComponent(), "Scope");
        access.release();
        access.release();
    }
}

TEST(BookmarkScopeResolverTest, ReleaseRunsTheHandlerEveryTime) {
    int calls = 0;
    // Built directly from a path and a handler to count the calls. Nothing remembers an earlier
    // release, so a handler has to tolerate being run more than once.
    ScopeAccess access("/x", [&] { ++calls; });
    access.release();
    access.release();
    EXPECT_EQ(calls, 2);
}

TEST(BookmarkScopeResolverTest, AFolderThatIsGoneDoesNotResolve) {
    TempFolder temp;
    auto folder = temp.makeFolder("Gone");
    auto scope = volumeScopeForSelectedURL(folder.string(), std::nullopt, true);
    // The bookmark was made while the folder existed, so the failure comes from resolving it.
    std::filesystem::remove(folder);
    try {
        BookmarkScopeResolver(true).access(scope);
        // Reached only when no exception was thrown; without it the test would pass silently in
        // that case.
        FAIL() << "resolved a missing folder";
    } catch (const ScanFailure& failure) {
        EXPECT_EQ(failure.code(), ScanFailureCode::scopeUnavailable);
        EXPECT_EQ(failure.message(), "The selected location could not be resolved.");
    }
    // Three arbitrary bytes are no usable bookmark, and this must end in the same kind of failure
    // as a missing folder.
    scope.bookmark = {1, 2, 3};
    EXPECT_THROW(BookmarkScopeResolver(false).access(scope), ScanFailure);
}

TEST(BookmarkScopeResolverTest, AStaleBookmarkStillResolvesAndStaysUnchanged) {
    TempFolder temp;
    auto folder = temp.makeFolder("Replaced");
    auto scope = volumeScopeForSelectedURL(folder.string(), std::nullopt, false);
    auto bytes = scope.bookmark;
    // Removing the folder and making it again leaves a different directory at the same path, which
    // is what makes the bookmark stale.
    std::filesystem::remove(folder);
    temp.makeFolder("Replaced");
    temp.writeFile("Replaced/new");

    auto access = BookmarkScopeResolver(false).access(scope);
    EXPECT_EQ(access.url(), folder.string());
    // Resolving must not quietly write a refreshed bookmark into the scope, so the bytes are
    // compared with the copy taken before the replacement.
    EXPECT_EQ(scope.bookmark, bytes);
    access.release();
}

} // namespace
} // namespace bytegarden
