// Show in File Manager where the desktop's first program for folders is this application itself
// under some wrapper that no entry check sees through: the application, started as users start it,
// hands the folder back to the instance that showed it, which never scans it and gives it to the
// next program for folders, or says that only Bytegarden itself opens folders.
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUI/InstanceChannel.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "BytegardenUITests/FolderOpenerSupport.hpp"
#include "BytegardenUITests/LaunchSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <QDBusConnection>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace bytegarden;
using bytegarden::testing::FolderOpeners;
using bytegarden::testing::ModelFixture;
using bytegarden::testing::ScopedEnvironment;
using bytegarden::testing::waitFor;
namespace fs = std::filesystem;

namespace {

const std::string onlyThisApplication = SystemBridges::whyNotShown(SystemBridges::FolderPrograms::onlyThisApplication);

// The running instance: the application over a scanned tree, taking later launches on a session bus
// of the test's own, as listenForLaterLaunches() takes them on the session's.
class RevealHandBackTests : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        if (!bytegarden::testing::application) GTEST_SKIP() << "the application is not built";
        if (bus_.address().empty()) GTEST_SKIP() << "no session bus for the test: " << bytegarden::testing::SessionBus::daemon;
        writeFile("shown/item.bin", 100);
        const auto snapshot = bytegarden::testing::scanToEnd(services(), tree());
        app_ = std::make_unique<BytegardenApp>(std::make_unique<AppModel>(model().services()));
        ASSERT_TRUE(bytegarden::testing::openAndWait(app_->model(), snapshot));
        scope_ = snapshot.scopeID;
        item_ = *services().repository()->node("shown/item.bin", snapshot.id);
        // The toolkit's own session bus is what it was; the launches get the test's.
        QDBusConnection::sessionBus();
        busVariable_ = std::make_unique<ScopedEnvironment>("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), QStringLiteral("bytegarden-instance")));
        channel_ = new InstanceChannel(
            app_.get(), [this](const QStringList& items) { app_->openHandedOver(items); },
            [this](const QStringList& items, const QString& mark) { app_->openHandedOver(items, mark); });
        ASSERT_TRUE(connection_->registerService(QString::fromLatin1(InstanceChannel::serviceName)));
        ASSERT_TRUE(connection_->registerObject(QString::fromLatin1(InstanceChannel::objectPath), channel_,
                                                QDBusConnection::ExportAllSlots));
    }
    void TearDown() override {
        if (connection_) {
            connection_->unregisterObject(QString::fromLatin1(InstanceChannel::objectPath));
            connection_.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("bytegarden-instance"));
        }
        busVariable_.reset();
        if (app_) app_->shutdown();
        app_.reset();
        ModelFixture::TearDown();
    }

    std::size_t snapshots() { return services().repository()->snapshots(scope_).size(); }

    bytegarden::testing::SessionBus bus_;
    std::unique_ptr<BytegardenApp> app_;
    std::unique_ptr<ScopedEnvironment> busVariable_;
    std::unique_ptr<QDBusConnection> connection_;
    InstanceChannel* channel_ = nullptr;
    ScopeID scope_;
    std::optional<FileNode> item_;
};

} // namespace

TEST_F(RevealHandBackTests, OurProgramUnderAnyWrapperHandsTheFolderBackAndTheNextProgramShowsIt) {
    const std::string application = bytegarden::testing::application;
    struct Case {
        const char* what;
        std::function<std::string(const fs::path& work)> exec;
    };
    const std::vector<Case> cases{
        {"env", [&](const fs::path&) { return "env BYTEGARDEN_WRAPPED=1 " + application + " %F"; }},
        {"a shell", [&](const fs::path&) { return "sh -c \"" + application + " %f\""; }},
        {"a shell script",
         [&](const fs::path& work) {
             const fs::path script = work / "bytegarden-wrapper";
             std::ofstream(script) << "#!/bin/sh\nexec '" << application << "' \"$@\"\n";
             fs::permissions(script, fs::perms::owner_all);
             return script.string() + " %F";
         }},
        {"a copy",
         [&](const fs::path& work) {
             fs::copy_file(application, work / "bg-copy");
             return (work / "bg-copy").string() + " %F";
         }},
        // Without the mark: the folder is the one a reveal is showing.
        {"env that drops the mark",
         [&](const fs::path&) { return "env -u " + std::string(SystemBridges::revealMark) + " " + application + " %F"; }},
    };
    const std::string folder = (fs::path(app_->model().scopeAccess()->url()) / "shown").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FolderOpeners openers;
        openers.installCommand("wrapped.desktop", c.exec(openers.work()));
        openers.install("files.desktop", "%f");
        const auto before = snapshots();
        app_->model().revealInFileManager(*item_);
        ASSERT_TRUE(waitFor(
            [&] {
                return fs::exists(openers.ran("files.desktop")) || app_->model().errorMessage() || app_->model().scan();
            },
            std::chrono::seconds(60)))
            << "the folder reached no program";
        EXPECT_EQ(openers.arguments("files.desktop"), std::vector<std::string>{folder});
        EXPECT_FALSE(app_->model().errorMessage());
        EXPECT_FALSE(app_->model().scan().has_value()) << "the folder handed back was scanned";
        EXPECT_EQ(snapshots(), before);
        app_->model().dismissError();
    }
}

TEST_F(RevealHandBackTests, WhenOnlyOurProgramIsLeftTheAlertSaysSoAndNothingIsScanned) {
    FolderOpeners openers;
    openers.installCommand("wrapped.desktop", "env BYTEGARDEN_WRAPPED=1 " + std::string(bytegarden::testing::application) + " %F");
    const auto before = snapshots();
    app_->model().revealInFileManager(*item_);
    ASSERT_TRUE(waitFor([&] { return app_->model().errorMessage() || app_->model().scan(); }, std::chrono::seconds(60)));
    EXPECT_EQ(app_->model().errorMessage(), onlyThisApplication);
    EXPECT_FALSE(app_->model().scan().has_value());
    EXPECT_EQ(snapshots(), before);
}

// A later launch of the folder a reveal is showing, carrying no mark, is taken back as well; one of
// another folder, or after the reveal is over, is opened.
TEST_F(RevealHandBackTests, OnlyTheFolderOfARevealInFlightIsTakenBack) {
    FolderOpeners openers;
    // A file manager that shows the folder and hands nothing back.
    openers.install("files.desktop", "%f");
    app_->model().revealInFileManager(*item_);
    ASSERT_TRUE(waitFor([&] { return fs::exists(openers.ran("files.desktop")); }, std::chrono::seconds(60)));
    const std::string folder = (fs::path(app_->model().scopeAccess()->url()) / "shown").string();
    const QString other = QString::fromStdString(tree().string());
    EXPECT_EQ(SystemBridges::takeBackRevealed({QString::fromStdString(folder) + "/", other}, {}), QStringList{other});
    // Taken as handed back by the file manager, the reveal has no program left.
    ASSERT_TRUE(waitFor([&] { return app_->model().errorMessage().has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(app_->model().errorMessage(), onlyThisApplication);
    EXPECT_EQ(SystemBridges::takeBackRevealed({QString::fromStdString(folder)}, {}),
              QStringList{QString::fromStdString(folder)})
        << "the reveal is over";
    EXPECT_EQ(SystemBridges::takeBackRevealed({other}, QStringLiteral("1:unknown")), QStringList{other})
        << "a mark no reveal of ours made";
}

// The reveal's folder coming back with the reveal's mark is ours however late (a wrapper that waits
// for a key, or starts slowly), named as shown or with its links resolved; without the mark, it is
// ours for a minute after its program started. Ours is never scanned, the reveal going on (here to
// no program left). Any other folder, mark or not, and the folder alone after that minute, are the
// user's own: scanned.
TEST_F(RevealHandBackTests, TheRevealedFolderComesBackAsOursByItsMarkAndAloneOnlyWithinAMinute) {
    enum class Handed { revealed, resolved, other };
    struct Case {
        const char* what;
        std::chrono::seconds after;
        bool withMark;  // HandBack with the launch's mark, else Open as a launch that dropped it
        Handed handed;
        bool ours;
        bool throughLink = false;  // the item shown is named through a link to its folder
    };
    const std::vector<Case> cases{
        {"59 s, the mark", std::chrono::seconds(59), true, Handed::revealed, true},
        {"59 s, the folder alone", std::chrono::seconds(59), false, Handed::revealed, true},
        {"61 s, the mark", std::chrono::seconds(61), true, Handed::revealed, true},
        {"a day later, the mark", std::chrono::hours(24), true, Handed::revealed, true},
        {"61 s, the folder alone", std::chrono::seconds(61), false, Handed::revealed, false},
        {"1 s, another folder with the mark", std::chrono::seconds(1), true, Handed::other, false},
        {"61 s, another folder with the mark", std::chrono::seconds(61), true, Handed::other, false},
        {"1 s, another folder alone", std::chrono::seconds(1), false, Handed::other, false},
        {"61 s, the mark, shown through a link and handed back resolved", std::chrono::seconds(61), true,
         Handed::resolved, true, true},
    };
    const auto start = std::chrono::steady_clock::now();
    std::chrono::seconds elapsed{0};
    int reads = 0;
    SystemBridges::setRevealClock([&] {
        ++reads;
        return start + elapsed;
    });
    struct ClockBack {
        ~ClockBack() { SystemBridges::setRevealClock({}); }
    } clockBack;
    const std::string folder = (fs::path(app_->model().scopeAccess()->url()) / "shown").string();
    const std::string other = tree().string();
    QDBusConnection noBus(QStringLiteral("bytegarden-no-bus"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FolderOpeners openers;
        fs::create_directory_symlink(folder, openers.work() / "link");
        const std::string shown = c.throughLink ? (openers.work() / "link").string() : folder;
        const fs::path markFile = openers.work() / "mark";
        openers.install("files.desktop", "%f", "printf '%s' \"$" + std::string(SystemBridges::revealMark) + "\" > '" +
                                                   markFile.string() + "'\n");
        elapsed = std::chrono::seconds(0);
        reads = 0;
        std::optional<SystemBridges::FolderPrograms> failed;
        SystemBridges::revealInFileManager(shown + "/item.bin", noBus,
                                           [&](SystemBridges::FolderPrograms why) { failed = why; });
        // Shown, and its start taken down: the clock read once as the reveal began, once as it started.
        ASSERT_TRUE(waitFor([&] { return fs::exists(openers.ran("files.desktop")) && reads >= 2; }));
        EXPECT_EQ(openers.arguments("files.desktop"), std::vector<std::string>{shown});
        std::string mark;
        std::getline(std::ifstream(markFile), mark);
        ASSERT_FALSE(mark.empty()) << "the program shown got no mark";

        elapsed = c.after;
        const auto before = snapshots();
        const std::string handed = c.handed == Handed::other      ? other
                                   : c.handed == Handed::resolved ? fs::canonical(folder).string()
                                                                  : shown;
        const QStringList items{QString::fromStdString(handed)};
        if (c.withMark) channel_->HandBack(items, QString::fromStdString(mark));
        else channel_->Open(items);
        ASSERT_TRUE(waitFor([&] { return failed.has_value() || app_->model().scan().has_value(); }));
        if (c.ours) {
            EXPECT_EQ(failed, SystemBridges::FolderPrograms::onlyThisApplication);
            EXPECT_FALSE(app_->model().scan().has_value()) << "a folder of our own reveal was scanned";
            EXPECT_EQ(snapshots(), before);
        } else {
            EXPECT_FALSE(failed.has_value()) << "a reveal long over went on";
            EXPECT_TRUE(app_->model().scan().has_value()) << "the folder handed over was not scanned";
            ASSERT_TRUE(waitFor([&] { return !app_->model().scan().has_value(); }));
        }
        app_->model().dismissError();
    }
}

// The same folder shown twice in a row, the first program still starting as the second reveal
// begins: a launch of that folder without a mark comes back to the second reveal, never the first,
// whichever order their marks fall in.
TEST_F(RevealHandBackTests, AFolderShownTwiceComesBackToTheNewerReveal) {
    int reads = 0;
    SystemBridges::setRevealClock([&] {
        ++reads;
        return std::chrono::steady_clock::now();
    });
    struct ClockBack {
        ~ClockBack() { SystemBridges::setRevealClock({}); }
    } clockBack;
    const std::string folder = (fs::path(app_->model().scopeAccess()->url()) / "shown").string();
    QDBusConnection noBus(QStringLiteral("bytegarden-no-bus"));
    FolderOpeners openers;
    openers.install("files.desktop", "%f");
    // The marks are drawn at random: rounds enough that a pick by mark would meet the older one.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        reads = 0;
        std::optional<SystemBridges::FolderPrograms> older, newer;
        SystemBridges::revealInFileManager(folder + "/item.bin", noBus, [&](auto why) { older = why; });
        SystemBridges::revealInFileManager(folder + "/item.bin", noBus, [&](auto why) { newer = why; });
        // Both shown and their starts taken down: each reveal reads the clock as it begins and as it started.
        ASSERT_TRUE(waitFor([&] { return reads >= 4; }));
        channel_->Open({QString::fromStdString(folder)});
        ASSERT_TRUE(waitFor([&] { return older.has_value() || newer.has_value(); }));
        EXPECT_EQ(newer, SystemBridges::FolderPrograms::onlyThisApplication);
        EXPECT_FALSE(older.has_value()) << "the older reveal took the launch";
        EXPECT_FALSE(app_->model().scan().has_value());
    }
}

// A folder program started over the session bus whose service the bus does not know is passed over
// as a program not installed: the next one shows the folder.
TEST_F(RevealHandBackTests, AProgramWhoseServiceIsMissingIsPassedOver) {
    FolderOpeners openers;
    openers.installCommand("org.bytegarden.test.NoSuchService.desktop", "/bin/true %f", "DBusActivatable=true\n");
    openers.install("files.desktop", "%f");
    const std::string folder = (fs::path(app_->model().scopeAccess()->url()) / "shown").string();
    app_->model().revealInFileManager(*item_);
    ASSERT_TRUE(waitFor([&] { return fs::exists(openers.ran("files.desktop")) || app_->model().errorMessage(); },
                        std::chrono::seconds(60)))
        << "the folder reached no program";
    EXPECT_EQ(openers.arguments("files.desktop"), std::vector<std::string>{folder});
    EXPECT_FALSE(app_->model().errorMessage());
}
