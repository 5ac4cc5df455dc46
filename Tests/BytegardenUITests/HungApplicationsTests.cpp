// Opening a snapshot whose applications lie in a folder that stopped answering: the catalog is
// listed at once from the snapshot, and what only the applications' files tell (identifier,
// owner, running state) is read on a thread of its own; an uninstall asked meanwhile waits for
// it. The folder is a slow file system (Tests/SlowFuse) held until the test lets it go.
#include "BytegardenUI/Views/ApplicationsView.hpp"
#include "BytegardenUITests/ApplicationsTestSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ScreenTestSupport.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "SlowFuse/SlowMount.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

using namespace bytegarden;
using namespace bytegarden::testing;
namespace fs = std::filesystem;

namespace {

class HungApplicationsTests : public ModelFixture {
protected:
    void SetUp() override {
        if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        ModelFixture::SetUp();
        const auto source = folder().makeFolder("source");
        writeInfoPlist(source / "Applications" / "Alpha.app", "org.example.alpha", PlistFormat::xml);
        std::ofstream(source / "Applications" / "Alpha.app" / "Contents" / "alpha") << "elf";
        mount.emplace(source);
    }
    void TearDown() override {
        if (mount) mount->answer();
        ModelFixture::TearDown();
        mount.reset();
    }

    std::optional<SlowMount> mount;
};

} // namespace

TEST_F(HungApplicationsTests, OpeningListsTheAppsAtOnceAndAnUninstallWaitsForTheirFolder) {
    const auto snapshot = scanToEnd(services(), mount->path());
    mount->hang("Applications");
    ASSERT_TRUE(openAndWait(model(), snapshot));

    // Back at once, with the catalog the snapshot holds; the reading waits in the mount.
    ASSERT_TRUE(model().applications().has_value());
    ASSERT_EQ(model().applications()->apps.size(), 1U);
    EXPECT_EQ(model().applications()->apps.front().name, "Alpha");
    EXPECT_TRUE(model().isReadingApplicationFacts());
    EXPECT_TRUE(mount->waitUntilWaiting());
    EXPECT_EQ(model().applications()->apps.front().bundleIdentifier, std::nullopt);

    // An uninstall asked now starts no check with half the picture.
    model().beginUninstall(model().applications()->apps.front());
    EXPECT_TRUE(model().isCheckingRelatedFiles());
    EXPECT_FALSE(model().scan().has_value());

    mount->answer();
    ASSERT_TRUE(waitFor([&] { return !model().isReadingApplicationFacts(); }));
    EXPECT_EQ(model().applications()->apps.front().bundleIdentifier, "org.example.alpha");
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    std::vector<std::string> reviewed;
    for (const auto& item : model().cleanupFlow()->actionable()) reviewed.push_back(item.node.relativePath);
    EXPECT_EQ(reviewed, std::vector<std::string>{"Applications/Alpha.app"});
    model().dismissCleanup();
}

// The screen draws its rows at once while the folder holding the applications does not answer:
// their icons are read on the cache's own thread, and show once they arrive.
TEST_F(HungApplicationsTests, TheApplicationsScreenDrawsWhileTheirIconsDoNotAnswer) {
    ASSERT_TRUE(openAndWait(model(), scanToEnd(services(), mount->path())));
    ASSERT_TRUE(waitFor([&] { return !model().isReadingApplicationFacts(); }));
    mount->hang("Applications");
    auto* screen = new ApplicationsView(model(), std::make_shared<IconCache>());
    ScreenHost host(screen);
    host.show();

    // A paint that read an icon file would wait in the mount until the watchdog lets it answer.
    MountWatchdog watchdog(*mount, std::chrono::seconds(30));
    const QImage image = host.grab().toImage();
    watchdog.stop();
    EXPECT_FALSE(watchdog.fired()) << "painting waited for the mount";
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(screen->icons().isReading());
    EXPECT_TRUE(mount->waitUntilWaiting());

    mount->answer();
    ASSERT_TRUE(waitFor([&] { return !screen->icons().isReading(); }));
    EXPECT_EQ(screen->icons().count(), 1U);
}
