/*
 * Checks how the application's services are wired: the live graph, built from an environment map
 * and a data folder, and the one in memory. Live graphs here run on a real SQLite file in a
 * temporary folder, so folder creation, migrations and a scan's writes are exercised for real.
 * Variables go in as a map, which leaves the process alone; only the last test changes the real
 * environment, and it puts the old value back.
 */
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "Cleanup/TrashCleanupExecutor.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace bytegarden;
using bytegarden::testing::scanToEnd;
using bytegarden::testing::TempFolder;

TEST(AppServicesTests, SandboxFlagFollowsTheContainerVariableWhateverItsValue) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool sandboxed;
    };
    // Presence decides, not content: the row with an empty value expects true just like the one
    // with an identifier, and HOME alone counts for nothing.
    const Case cases[] = {
        {{}, false},
        {{{"HOME", "/home/someone"}}, false},
        {{{"APP_SANDBOX_CONTAINER_ID", ""}}, true},
        {{{"APP_SANDBOX_CONTAINER_ID", "io.example.container"}}, true},
    };
    for (const auto& c : cases) {
        TempFolder data;
        auto services = AppServices::live(c.environment, data.path());
        EXPECT_EQ(services->isSandboxed(), c.sandboxed);
        EXPECT_EQ(services->resolver().securityScoped(), c.sandboxed);
    }
}

TEST(AppServicesTests, LiveDatabaseLivesUnderTheDataFolderAndIsCreatedOnFirstLaunch) {
    TempFolder home;
    // Blanks and non-ASCII letters stay as they are in the location: no percent escapes.
    auto dataHome = home.path() / "Données utilisateur" / "share";
    // Only the parent is made here. The Bytegarden folder inside it is left out, so finding the
    // file below proves that live() made both.
    std::filesystem::create_directories(dataHome);
    auto services = AppServices::live({}, dataHome);

    auto file = dataHome / "Bytegarden" / "local.sqlite";
    EXPECT_EQ(services->databaseLocation(), file.string());
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    // One entry for each applied migration: adding one to the schema means raising this number.
    EXPECT_EQ(appliedMigrations(*services->database()).size(), 5u);
    EXPECT_TRUE(services->store()->scopes().empty());
}

TEST(AppServicesTests, DataHomeFollowsTheBaseDirectoryRules) {
    TempFolder home;
    auto xdg = home.path() / "xdg";
    EXPECT_EQ(AppServices::dataHome({{"XDG_DATA_HOME", xdg.string()}, {"HOME", home.string()}}), xdg);
    // Nothing above created xdg, so the directory exists only because dataHome() made it.
    EXPECT_TRUE(std::filesystem::is_directory(xdg));
    // A relative or empty XDG_DATA_HOME is ignored in favour of ~/.local/share.
    for (const std::string value : {"", "relative/share"})
        EXPECT_EQ(AppServices::dataHome({{"XDG_DATA_HOME", value}, {"HOME", home.string()}}),
                  home.path() / ".local" / "share");
}

TEST(AppServicesTests, UnusableDatabaseFileFailsTheLiveGraph) {
    TempFolder home;
    // A plain file where the database folder belongs.
    std::ofstream(home.path() / "Bytegarden") << "not a folder";
    // The exception's type is left open; what counts is that the caller gets no graph back.
    EXPECT_ANY_THROW(AppServices::live({}, home.path()));
}

TEST(AppServicesTests, InMemoryGraphIsNeverSandboxedAndSaysWhereItLives) {
    auto services = AppServices::inMemory(ProtectedPathPolicy::defaultPolicy(), "/home/someone");
    EXPECT_FALSE(services->isSandboxed());
    EXPECT_FALSE(services->resolver().securityScoped());
    EXPECT_EQ(services->databaseLocation(), "in memory");
    EXPECT_EQ(services->cleanup()->homeDirectory(), "/home/someone");
    // A change of version has to be made here too.
    EXPECT_EQ(std::string(AppServices::appVersion), "1.0.3");
}

TEST(AppServicesTests, EveryComponentWorksOnTheOneDatabase) {
    TempFolder data;
    TempFolder folder;
    folder.writeFile("a/one.bin", std::string(5000, 'x'));
    auto services = AppServices::live({}, data.path());

    auto snapshot = scanToEnd(*services, folder.path());

    // The scope the coordinator saved is the local store's, and the repository has its snapshot.
    auto scopes = services->store()->scopes();
    // An assertion, since the lines below index the first scope.
    ASSERT_EQ(scopes.size(), 1u);
    EXPECT_EQ(scopes[0].id, snapshot.scopeID);
    EXPECT_EQ(services->repository()->snapshots(scopes[0].id).size(), 1u);
    EXPECT_TRUE(services->repository()->node("a/one.bin", snapshot.id).has_value());
}

TEST(AppServicesTests, SandboxFlagIsReadFromTheProcessEnvironment) {
    const char* saved = std::getenv("APP_SANDBOX_CONTAINER_ID");
    // Copied into a string because setenv may invalidate the pointer getenv gave.
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("APP_SANDBOX_CONTAINER_ID", "", 1);
    EXPECT_TRUE(AppServices::isSandboxedEnvironment(AppServices::processEnvironment()));
    ::unsetenv("APP_SANDBOX_CONTAINER_ID");
    EXPECT_FALSE(AppServices::isSandboxedEnvironment(AppServices::processEnvironment()));
    // With no earlier value, the unsetenv above has already restored the starting state.
    if (previous) ::setenv("APP_SANDBOX_CONTAINER_ID", previous->c_str(), 1);
}
