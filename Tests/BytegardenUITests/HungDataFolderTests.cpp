// The application started as users start it, with a folder it reads at start on a mount that stopped
// answering: one of the session's shared data folders ($XDG_DATA_DIRS), which the toolkit reads on the
// GUI thread as it starts (on an X server the icon theme reads their icons folders; the font
// configuration reads their fonts folders everywhere), the user's own ($XDG_DATA_HOME), which the
// toolkit reads alike and where the database lies, the user's configuration, cache or runtime
// folder, or the home folder ($HOME's, or the account's when the two differ). The first window still shows at once, and SIGTERM ends it at once.
#include "BytegardenUI/InstanceChannel.hpp"
#include "BytegardenUITests/LaunchSupport.hpp"
#include "BytegardenUITests/QtTestApp.hpp"
#include "Platform/UserFolders.hpp"
#include "SlowFuse/HeldCall.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Support/ScanRunTestSupport.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace bytegarden;
using namespace bytegarden::testing;
using namespace std::chrono_literals;

namespace {

class HungDataFolderTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (!application) GTEST_SKIP() << "the application is not built";
        if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        qtTestApp();
        // A data folder as sessions have them: icon themes and fonts.
        const auto mounted = work_.makeFolder("mounted");
        work_.makeFolder("mounted/icons/hicolor");
        work_.makeFolder("mounted/fonts");
        work_.writeFile("scanned/one.txt", "x");
        mount_ = std::make_unique<SlowMount>(mounted);
        mount_->hang();
        // A call of the test's own waits in the mount meanwhile.
        held_ = holdACall(*mount_);
        ASSERT_TRUE(held_.valid());
    }
    void TearDown() override {
        if (mount_) mount_->answer();
    }

    // Starts the application on `platform` with the hung folder first in $XDG_DATA_DIRS and a
    // folder to open on its command line. That folder is opened once the window is up, so its
    // snapshot shows the window came and the event loop runs; SIGTERM then quits through that
    // loop, which a GUI thread held in the mount could not do.
    // `variable` names the hung folder (the first of $XDG_DATA_DIRS unless told; none when empty);
    // `platform` sets variables, and unsets those it names without a value. `beforeStart` runs in
    // the child before the application starts.
    void expectTheWindowToShow(const std::vector<std::string>& platform,
                               const std::string& variable = "XDG_DATA_DIRS",
                               const std::function<bool()>& beforeStart = {}) {
        // No session bus: the launch runs on its own, never handing its folder to another instance.
        auto environment = sessionEnvironment(work_.path());
        setVariable(environment, "XDG_DATA_DIRS", "/usr/share");
        if (!variable.empty())
            setVariable(environment, variable,
                        mount_->path().string() + (variable == "XDG_DATA_DIRS" ? ":/usr/share" : ""));
        for (const auto& entry : platform) {
            const auto equals = entry.find('=');
            if (equals == std::string::npos) std::erase_if(environment, [&](const std::string& e) { return e.starts_with(entry + "="); });
            else setVariable(environment, entry.substr(0, equals), entry.substr(equals + 1));
        }
        const pid_t child = spawn({application, (work_.path() / "scanned").string()}, environment, -1, -1, beforeStart);
        ASSERT_GT(child, 0);

        const auto database = work_.path() / "data" / "Bytegarden" / "local.sqlite";
        const bool opened =
            waitUntil([&] { return storedCount(database, "SELECT count(*) FROM scan_snapshot") > 0; }, 90s);
        EXPECT_TRUE(opened) << "the folder was never opened: the window did not come";
        expectToQuitAtSIGTERM(child, 30s);
    }

    // Starts the application on `platform` with $XDG_DATA_HOME on the hung mount, on a session bus
    // of the test's own. The running instance takes a folder over the bus once its window is up;
    // SIGTERM then ends it at once, although its database folder never answers.
    void expectTheWindowToShowWithTheDataHomeSilent(const std::vector<std::string>& platform) {
        SessionBus bus;
        if (bus.address().empty()) GTEST_SKIP() << "no session bus for the test: " << SessionBus::daemon;
        auto environment = sessionEnvironment(work_.path(), bus.address());
        setVariable(environment, "XDG_DATA_HOME", mount_->path().string());
        setVariable(environment, "XDG_DATA_DIRS", "/usr/share");
        environment.insert(environment.end(), platform.begin(), platform.end());
        const pid_t child = spawn({application, (work_.path() / "scanned").string()}, environment);
        ASSERT_GT(child, 0);

        const QString connectionName = QStringLiteral("hung-data-home");
        bool answered = false;
        {
            QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), connectionName);
            const QString name = QString::fromLatin1(InstanceChannel::serviceName);
            auto call = QDBusMessage::createMethodCall(name, QString::fromLatin1(InstanceChannel::objectPath), name,
                                                       QStringLiteral("Open"));
            call << QStringList{QString::fromStdString("file://" + (work_.path() / "scanned").string())};
            // The hung mount answers by itself after two minutes: a start that waits for it is seen.
            answered = waitUntil(
                [&] { return connection.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage; }, 60s);
        }
        QDBusConnection::disconnectFromBus(connectionName);
        EXPECT_TRUE(answered) << "the running instance never took a folder: the window did not come";
        expectToQuitAtSIGTERM(child, 5s);
    }

    void expectToQuitAtSIGTERM(pid_t child, std::chrono::seconds bound) {
        const auto asked = std::chrono::steady_clock::now();
        ::kill(child, SIGTERM);
        const bool quit = waitUntil([&] { return hasEnded(child); }, bound);
        EXPECT_TRUE(quit) << "the GUI thread did not take the quit";
        if (quit)
            std::fprintf(stderr, "[          ] quit %lld ms after SIGTERM\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - asked)
                                                    .count()));

        // What still waits in the mount goes on, and the process ends.
        mount_->answer();
        if (!quit) ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (quit) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        }
    }

    TempFolder work_;
    std::unique_ptr<SlowMount> mount_;

private:
    std::future<void> held_;
};

} // namespace

TEST_F(HungDataFolderTests, TheWindowShowsAtOnceWithoutADisplayServer) {
    expectTheWindowToShow({"QT_QPA_PLATFORM=offscreen"});
}

TEST_F(HungDataFolderTests, TheWindowShowsAtOnceOnAnXServer) {
    VirtualDisplay x;
    if (x.display().empty()) GTEST_SKIP() << "no X server for the test: " << VirtualDisplay::server << " (package xvfb)";
    expectTheWindowToShow({"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display()});
}

TEST_F(HungDataFolderTests, TheWindowShowsAtOnceWithTheUsersDataFolderSilent) {
    expectTheWindowToShowWithTheDataHomeSilent({"QT_QPA_PLATFORM=offscreen"});
}

TEST_F(HungDataFolderTests, TheWindowShowsAtOnceWithTheUsersDataFolderSilentOnAnXServer) {
    VirtualDisplay x;
    if (x.display().empty()) GTEST_SKIP() << "no X server for the test: " << VirtualDisplay::server << " (package xvfb)";
    expectTheWindowToShowWithTheDataHomeSilent({"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display()});
}

// The user's data folder answers as the application starts, and its database file then stops answering
// as the application opens it: the first window shows all the same, on a database in memory.
TEST_F(HungDataFolderTests, TheWindowShowsAtOnceWhenTheDatabaseStopsAnsweringAsItIsOpened) {
    mount_->hang("Bytegarden/local.sqlite");
    expectTheWindowToShowWithTheDataHomeSilent({"QT_QPA_PLATFORM=offscreen"});
}

// The toolkit reads the user's configuration folder (its logging rules, the font configuration) and
// cache folder (the font cache) as it starts, and makes sure of the runtime folder: one that does
// not answer holds the window no more than a data folder.
class HungStartFolderTests : public HungDataFolderTests, public ::testing::WithParamInterface<const char*> {};

TEST_P(HungStartFolderTests, TheWindowShowsAtOnce) { expectTheWindowToShow({"QT_QPA_PLATFORM=offscreen"}, GetParam()); }

INSTANTIATE_TEST_SUITE_P(UserFolders, HungStartFolderTests,
                         ::testing::Values("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"));

// $HOME is not the account's home (su without "-", some containers and sandboxes), and no
// $XDG_CONFIG_HOME is set: the start reads the user's folders where the toolkit finds them, in
// $HOME, and looks at exactly those. The hung mount lies in turn over the account's home (in a mount
// namespace of the application's own, where the user database's home folder is replaced), and is
// $HOME itself.
class HungHomeTests : public HungDataFolderTests, public ::testing::WithParamInterface<bool> {};

TEST_P(HungHomeTests, TheWindowShowsAtOnceWhereverTheHomeFolderHangs) {
    const bool accountsHome = GetParam();
    const std::string account = UserFolders::accountHome();
    if (accountsHome && (::geteuid() != 0 || account == "/"))
        GTEST_SKIP() << "replacing the account's home folder needs root and a home folder of its own";
    const std::string hung = mount_->path().string();
    const std::string home = accountsHome ? work_.makeFolder("elsewhere").string() : hung;
    // Replaced for the application alone: its own mount namespace, made before it starts.
    const auto replaceTheAccountsHome = [&hung, &account] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(hung.c_str(), account.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    expectTheWindowToShow({"QT_QPA_PLATFORM=offscreen", "HOME=" + home, "XDG_CONFIG_HOME"}, "",
                          accountsHome ? std::function<bool()>(replaceTheAccountsHome) : std::function<bool()>());
}

INSTANTIATE_TEST_SUITE_P(AccountsHomeOrHome, HungHomeTests, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "TheAccountsHome" : "Home");
                         });

// In a desktop session the bus's socket lies in the runtime folder, and the single-instance claim
// connects to it before the window: with that folder silent, the application runs without the bus.
// The address names the socket, or is unset and the bus library looks in the runtime folder.
class HungSessionBusTests : public HungDataFolderTests, public ::testing::WithParamInterface<bool> {};

TEST_P(HungSessionBusTests, TheWindowShowsAtOnceWithTheBusInASilentRuntimeFolder) {
    const std::string address = GetParam() ? "DBUS_SESSION_BUS_ADDRESS=unix:path=" + mount_->path().string() + "/bus"
                                           : "DBUS_SESSION_BUS_ADDRESS";
    expectTheWindowToShow({"QT_QPA_PLATFORM=offscreen", address}, "XDG_RUNTIME_DIR");
}

INSTANTIATE_TEST_SUITE_P(AddressGivenOrNot, HungSessionBusTests, ::testing::Bool());

// The instance owns the name before its database is open (here slowly, on a slow mount), and a
// launch meanwhile finds the name taken while the instance does not take calls yet: its call waits
// until the instance listens, once its window is up, then it has handed its folder over and ends.
TEST_F(HungDataFolderTests, ALaunchWhileTheInstanceStillOpensItsDatabaseHandsItsFolderOverOnceItListens) {
    SessionBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no session bus for the test: " << SessionBus::daemon;
    // The user's data folder answers at once, the database folder in it slowly.
    mount_->delay(50ms, "Bytegarden");
    auto environment = sessionEnvironment(work_.path(), bus.address());
    setVariable(environment, "XDG_DATA_HOME", mount_->path().string());
    setVariable(environment, "XDG_DATA_DIRS", "/usr/share");
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    const pid_t instance = spawn({application}, environment);
    ASSERT_GT(instance, 0);

    const QString connectionName = QStringLiteral("slow-database");
    bool owned = false;
    {
        QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), connectionName);
        owned = waitUntil(
            [&] { return connection.interface()->isServiceRegistered(InstanceChannel::serviceName).value(); }, 30s);
    }
    QDBusConnection::disconnectFromBus(connectionName);
    EXPECT_TRUE(owned) << "the instance never claimed the name";

    const pid_t launch = spawn({application, (work_.path() / "scanned").string()}, environment);
    ASSERT_GT(launch, 0);
    int status = 0;
    EXPECT_TRUE(waitUntil([&] { return ::waitpid(launch, &status, WNOHANG) == launch; }, 60s))
        << "the later launch did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_FALSE(hasEnded(instance)) << "the instance ended";
    expectToQuitAtSIGTERM(instance, 30s);
}
