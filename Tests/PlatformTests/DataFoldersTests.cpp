// The session's data folders as the application looks at them before the toolkit starts: one on a
// mount that stopped answering is left out within the wait, and $XDG_DATA_DIRS then names only
// those that answered.
#include "Platform/DataFolders.hpp"
#include "SlowFuse/HeldCall.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Support/ScanRunTestSupport.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

using namespace bytegarden;
using bytegarden::testing::ScopedEnvironment;
using bytegarden::testing::SlowMount;
using bytegarden::testing::TempFolder;
using namespace std::chrono_literals;

namespace {

std::string dataDirs() {
    const char* value = std::getenv("XDG_DATA_DIRS");
    return value ? value : "";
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

TEST(DataFoldersTests, AFolderThatDoesNotAnswerIsLeftOutOfTheSessionsDataFolders) {
    if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    TempFolder source, dataHome;
    source.makeFolder("icons");
    SlowMount mount(source.path());
    mount.hang();
    // The rule is in force once a call of the test's own is held.
    auto held = bytegarden::testing::holdACall(mount);
    ASSERT_TRUE(held.valid());
    const std::string hung = mount.path().string();
    const std::string missing = (dataHome.path() / "missing").string();
    ScopedEnvironment home("XDG_DATA_HOME", dataHome.string());

    struct Case {
        std::string value;
        std::string after;
        std::vector<std::string> leftOut;
    };
    for (const auto& c : std::vector<Case>{
             {hung + ":/usr/share", "/usr/share", {hung}},
             {"/usr/share:" + missing, "/usr/share:" + missing, {}},
             // With none left, the user's own data folder stands in: an empty value names the defaults.
             {hung, dataHome.string(), {hung}},
         }) {
        ScopedEnvironment dirs("XDG_DATA_DIRS", c.value);
        EXPECT_EQ(DataFolders::keepAnswering(300ms), c.leftOut) << c.value;
        EXPECT_EQ(dataDirs(), c.after) << c.value;
    }
    mount.answer();
}
