// The data folders as the application looks at them before the toolkit starts: one on a mount
// that stopped answering is left out of what the toolkit reads as it starts, within the wait, and
// the process keeps the session's folders as given once the toolkit has started.
#include "Platform/DataFolders.hpp"
#include "Platform/LinuxApplications.hpp"
#include "SlowFuse/HeldCall.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Support/ScanRunTestSupport.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

using namespace bytegarden;
using bytegarden::testing::MountWatchdog;
using bytegarden::testing::ScopedEnvironment;
using bytegarden::testing::SlowMount;
using bytegarden::testing::TempFolder;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

TEST(DataFoldersTests, AValueNamesItsAbsoluteFoldersInOrderAndAnEmptyOneTheDefaults) {
    struct Case {
        std::string value;
        std::vector<std::string> folders;
    };
    for (const auto& c : std::vector<Case>{
             {"", {"/usr/local/share", "/usr/share"}},
             {"/opt/share", {"/opt/share"}},
             {"/a::relative:/b/", {"/a", "/b/"}},
         })
        EXPECT_EQ(DataFolders::parse(c.value), c.folders) << c.value;
}

TEST(DataFoldersTests, TheUsersDataFolderIsAnAbsoluteXdgDataHomeElseLocalShareInHome) {
    ScopedEnvironment home("HOME", "/home/someone");
    {
        ScopedEnvironment xdg("XDG_DATA_HOME", "/elsewhere/data");
        EXPECT_EQ(DataFolders::dataHome(), "/elsewhere/data");
    }
    {
        ScopedEnvironment xdg("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(DataFolders::dataHome(), "/home/someone/.local/share");
    }
    ScopedEnvironment xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(DataFolders::dataHome(), "/home/someone/.local/share");
}

// A folder that did not answer at launch (perhaps only slow then) is left out for the toolkit's
// start alone: the process environment, and so the applications list and every program the
// application starts, keep it.
TEST(DataFoldersTests, AFolderThatDoesNotAnswerIsLeftOutOnlyWhileTheToolkitStarts) {
    if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    TempFolder source, answering;
    source.makeFolder("icons");
    source.makeFolder("home/.local/share");
    SlowMount mount(source.path());
    mount.hang();
    // A call of the test's own waits in the mount meanwhile.
    auto held = bytegarden::testing::holdACall(mount);
    ASSERT_TRUE(held.valid());
    // Should the look wait for the mount, the mount answers after a while and the test fails.
    MountWatchdog watchdog(mount, 60s);
    const std::string hung = mount.path().string();
    const std::string missing = (answering.path() / "missing").string();
    const std::string ownData = answering.string();
    const std::string standIn = DataFolders::standIn;

    struct Case {
        std::optional<std::string> dataHome, home, dataDirs;
        // What the toolkit finds as it starts.
        std::optional<std::string> startHome, startDirs;
        DataFolders::Silent silent;
    };
    for (const auto& c : std::vector<Case>{
             {ownData, ownData, hung + ":/usr/share", ownData, "/usr/share", {std::nullopt, {hung}}},
             {ownData, ownData, "/usr/share:" + missing, ownData, "/usr/share:" + missing, {}},
             // With no shared folder left, an empty value would name the default folders.
             {ownData, ownData, hung, ownData, standIn, {std::nullopt, {hung}}},
             {hung + "/data", ownData, "/usr/share", standIn, "/usr/share", {hung + "/data", {}}},
             // No $XDG_DATA_HOME: the toolkit would read .local/share in a home on the mount.
             {std::nullopt, hung + "/home", "/usr/share:" + hung, standIn, "/usr/share",
              {hung + "/home/.local/share", {hung}}},
         }) {
        SCOPED_TRACE(c.dataHome.value_or("(unset)") + " " + c.dataDirs.value_or("(unset)"));
        ScopedEnvironment home("HOME", *c.home);
        std::optional<ScopedEnvironment> dataHome, dataDirs;
        if (c.dataHome) dataHome.emplace("XDG_DATA_HOME", *c.dataHome);
        else dataHome.emplace("XDG_DATA_HOME", std::nullopt);
        dataDirs.emplace("XDG_DATA_DIRS", *c.dataDirs);

        std::optional<std::string> startHome, startDirs;
        const auto silent = DataFolders::whileToolkitStarts(300ms, [&] {
            startHome = variable("XDG_DATA_HOME");
            startDirs = variable("XDG_DATA_DIRS");
        });
        EXPECT_EQ(silent, c.silent);
        EXPECT_EQ(startHome, c.startHome);
        EXPECT_EQ(startDirs, c.startDirs);

        // After the start, the process has the session's folders as given.
        EXPECT_EQ(variable("XDG_DATA_HOME"), c.dataHome);
        EXPECT_EQ(variable("XDG_DATA_DIRS"), c.dataDirs);
        const auto places = LinuxApplications::EntryPlaces::fromEnvironment(*c.home).applicationFolders;
        for (const auto& folder : DataFolders::parse(*c.dataDirs))
            EXPECT_NE(std::find(places.begin(), places.end(), std::filesystem::path(folder) / "applications"),
                      places.end())
                << folder;
    }
    EXPECT_FALSE(watchdog.fired()) << "the look waited for the mount";
    watchdog.stop();
    mount.answer();
}
