// The folder panel after the toolkit has started, when the environment names the session's data
// folders again and one of them, or the user's own, is on a mount that stopped answering: the panel
// lists its folder and the window keeps answering. The panel never asks the shared MIME database,
// which looks into every data folder on the GUI thread.
#include "BytegardenUITests/FileDialogSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "SlowFuse/HeldCall.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QIcon>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;
using namespace std::chrono_literals;

class HungDataFolderPanelTests : public ModelFixture {};

TEST_F(HungDataFolderPanelTests, TheFolderPanelListsItsFolderWhileADataFolderHangs) {
    if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    // What the toolkit keeps from its start was read while the folders answered.
    QIcon::themeSearchPaths();
    QIcon::fallbackSearchPaths();
    QFontDatabase::families();
    makeFolder("inside");
    writeFile("notes.txt");
    TempFolder source;
    source.makeFolder("mime");
    source.makeFolder("icons");
    SlowMount mount(source.path());
    mount.hang();
    auto held = holdACall(mount);
    ASSERT_TRUE(held.valid());
    // Should the panel wait for the mount, the mount answers after a while and the test fails.
    MountWatchdog watchdog(mount, 60s);

    for (const bool home : {false, true}) {
        SCOPED_TRACE(home ? "the user's data folder hangs" : "a shared data folder hangs");
        ScopedEnvironment dirs("XDG_DATA_DIRS", home ? "/usr/share" : mount.path().string() + ":/usr/share");
        ScopedEnvironment ownData("XDG_DATA_HOME", home ? mount.path().string() : dataHome().string());
        model().chooseAndScan(tree());
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(waitFor([&] { return (dialog = shownFileDialog()) != nullptr; }));
        auto* listing = dialog->findChild<QFileSystemModel*>();
        ASSERT_NE(listing, nullptr);
        EXPECT_TRUE(waitFor([&] {
            const QModelIndex folder = listing->index(QString::fromStdString(tree().string()));
            return listing->rowCount(folder) == 1 &&
                   listing->index(0, 0, folder).data().toString() == QStringLiteral("inside");
        })) << "the panel did not list its folder";
        dialog->reject();
        ASSERT_TRUE(waitFor([] { return shownFileDialog() == nullptr; }));
    }
    EXPECT_FALSE(watchdog.fired()) << "the panel waited for the mount";
    watchdog.stop();
    mount.answer();
}
