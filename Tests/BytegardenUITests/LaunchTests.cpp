// Launches at the same moment, as a desktop makes them when several folders are opened with the
// application at once, or a user clicks twice: exactly one runs, and each of the others hands its
// folder to it and ends, so no second window works on the one database.
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUI/InstanceChannel.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "BytegardenUITests/LaunchSupport.hpp"
#include "BytegardenUITests/QtTestApp.hpp"
#include "Support/ScanRunTestSupport.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;
using namespace std::chrono_literals;

namespace {

// A launch's environment on the test's own session bus.
std::vector<std::string> launchEnvironment(const TempFolder& work, const SessionBus& bus) {
    auto environment = sessionEnvironment(work.path(), bus.address());
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    environment.push_back("XDG_DATA_DIRS=/usr/share");
    return environment;
}

} // namespace

TEST(LaunchTests, LaunchesAtTheSameMomentGiveOneInstanceThatTakesTheOthersFolders) {
    if (!application) GTEST_SKIP() << "the application is not built";
    SessionBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no session bus for the test: " << SessionBus::daemon;
    TempFolder work;
    const std::vector<std::string> folders{"first", "second", "third", "fourth"};
    for (const auto& folder : folders) work.writeFile(folder + "/inside.txt");
    const auto environment = launchEnvironment(work, bus);

    std::map<pid_t, std::string> running;
    // Launches left running by a failed check end with the test.
    struct EndLeftOver {
        std::map<pid_t, std::string>& running;
        ~EndLeftOver() {
            for (const auto& [launch, folder] : running) {
                ::kill(launch, SIGKILL);
                ::waitpid(launch, nullptr, 0);
            }
        }
    } endLeftOver{running};
    for (const auto& folder : folders) {
        const pid_t launch = spawn({application, (work.path() / folder).string()}, environment);
        ASSERT_GT(launch, 0);
        running[launch] = folder;
    }
    // Each launch that lost hands its folder over and ends; its status says whether the one that
    // runs took the folder.
    std::map<std::string, int> ended;
    auto reap = [&] {
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            if (::waitpid(it->first, &status, WNOHANG) == it->first) {
                ended[it->second] = status;
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        return running.size() <= 1;
    };
    EXPECT_TRUE(waitUntil(reap, 90s)) << running.size() << " launches still run";
    for (const auto& [folder, status] : ended)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << folder << " ended with wait status " << status;
    ASSERT_EQ(running.size(), 1u) << "one launch runs";
    const auto [instance, ownFolder] = *running.begin();

    // The folders handed over were opened after the instance's own: the last one is scanned and kept.
    const auto database = work.path() / "data" / "Bytegarden" / "local.sqlite";
    const std::string handedOver = "SELECT count(*) FROM scan_snapshot JOIN volume_scope ON volume_scope.id = "
                                   "scan_snapshot.scope_id WHERE volume_scope.display_name <> '" +
                                   ownFolder + "'";
    EXPECT_TRUE(waitUntil([&] { return storedCount(database, handedOver) > 0; }, 60s))
        << "no folder handed over was scanned";

    ::kill(instance, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(instance, &status, 0), instance);
    running.clear();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

namespace {

// Stands in for a running instance, on the test's own connection: it refuses the first calls as
// nobody there yet, as an instance may before its window is up, then takes the folders.
class StandInInstance : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bytegarden.Bytegarden")

public:
    int refusals = 0;
    int calls = 0;
    QStringList taken;

    // Takes calls without answering them, as an instance whose window is busy.
    bool busy = false;

public slots:
    void Open(const QStringList& folders) {
        ++calls;
        if (busy) {
            taken = folders;
            setDelayedReply(true);
            return;
        }
        if (refusals > 0) {
            --refusals;
            sendErrorReply(QDBusError::UnknownObject, QStringLiteral("No such object path"));
            return;
        }
        taken = folders;
    }
};

// Takes the instance's name and object on `owner`, as the running instance does.
bool standIn(QDBusConnection& owner, StandInInstance& instance) {
    return owner.registerService(QString::fromLatin1(InstanceChannel::serviceName)) &&
           owner.registerObject(QString::fromLatin1(InstanceChannel::objectPath), &instance,
                                QDBusConnection::ExportAllSlots);
}

} // namespace

TEST(LaunchTests, ALaunchAsksAgainUntilTheInstanceTakesItsFolderAndRunsItselfWhenTheInstanceEnds) {
    if (!application) GTEST_SKIP() << "the application is not built";
    qtTestApp();
    SessionBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no session bus for the test: " << SessionBus::daemon;
    TempFolder work;
    const auto folder = work.makeFolder("folder");
    const auto environment = launchEnvironment(work, bus);
    const QString name = QString::fromLatin1(InstanceChannel::serviceName);
    const QString connectionName = QStringLiteral("stand-in-instance");
    {
        QDBusConnection owner = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), connectionName);
        StandInInstance instance;
        ASSERT_TRUE(standIn(owner, instance));
        // The test's connection answers in its event loop.
        auto answering = [](auto condition) {
            return [condition] {
                QCoreApplication::processEvents();
                return condition();
            };
        };

        instance.refusals = 2;
        const pid_t launch = spawn({application, folder.string()}, environment);
        ASSERT_GT(launch, 0);
        int status = 0;
        EXPECT_TRUE(waitUntil(answering([&] { return ::waitpid(launch, &status, WNOHANG) == launch; }), 60s))
            << "the launch did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_EQ(instance.calls, 3);
        EXPECT_EQ(instance.taken, BytegardenApp::commandLineItems({folder.string()}, "/"));

        // The instance ends while a launch still asks it: that launch claims the name and runs.
        instance.refusals = 1000;
        const pid_t next = spawn({application, folder.string()}, environment);
        ASSERT_GT(next, 0);
        EXPECT_TRUE(waitUntil(answering([&] { return instance.calls > 3; }), 60s)) << "the launch never asked";
        owner.unregisterObject(QString::fromLatin1(InstanceChannel::objectPath));
        ASSERT_TRUE(owner.unregisterService(name));
        // It takes folders itself once its window is up. A call of the launch's that still reaches
        // the test's connection meanwhile finds nobody there.
        auto call = QDBusMessage::createMethodCall(name, QString::fromLatin1(InstanceChannel::objectPath), name,
                                                   QStringLiteral("Open"));
        call << BytegardenApp::commandLineItems({folder.string()}, "/");
        EXPECT_TRUE(waitUntil(answering([&] {
                                  return owner.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
                              }),
                              60s))
            << "the launch did not take the instance's place";
        EXPECT_FALSE(hasEnded(next)) << "the launch ended";
        ::kill(next, SIGTERM);
        ASSERT_EQ(::waitpid(next, &status, 0), next);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    }
    QDBusConnection::disconnectFromBus(connectionName);
}

// The running instance takes the call but does not answer within the launch's patience (its window
// is busy): the launch ends saying what is known, that the instance may still open the folders,
// since it opens them once it answers and another launch would open them twice. The folders go
// over as the command line has them, a refused URL as it is, never as a path below the launch's
// working folder.
TEST(LaunchTests, ALaunchTheRunningInstanceDoesNotAnswerSaysItMayStillOpenTheFolders) {
    if (!application) GTEST_SKIP() << "the application is not built";
    qtTestApp();
    SessionBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no session bus for the test: " << SessionBus::daemon;
    TempFolder work;
    const auto folder = work.makeFolder("folder");
    const auto environment = launchEnvironment(work, bus);
    const QString name = QString::fromLatin1(InstanceChannel::serviceName);
    const QString connectionName = QStringLiteral("busy-instance");
    const std::chrono::milliseconds patience = 1500ms;
    {
        QDBusConnection owner = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), connectionName);
        StandInInstance instance;
        instance.busy = true;
        ASSERT_TRUE(standIn(owner, instance));
        // The launch's patience is shortened: the instance never answers, so only the wait's length differs.
        auto shortened = environment;
        setVariable(shortened, InstanceChannel::patienceVariable, std::to_string(patience.count()));
        const auto errorsFile = work.path() / "errors.txt";
        const int errors = ::open(errorsFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(errors, 0);
        const std::string otherHost = "file://otherhost/x";
        const pid_t launch = spawn({application, folder.string(), otherHost}, shortened, errors);
        ::close(errors);
        ASSERT_GT(launch, 0);
        int status = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                QCoreApplication::processEvents();
                return ::waitpid(launch, &status, WNOHANG) == launch;
            },
            patience + 60s))
            << "the launch did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
        EXPECT_EQ(instance.calls, 1) << "a call that got no answer is never made again";
        EXPECT_EQ(instance.taken, (QStringList{BytegardenApp::commandLineItems({folder.string()}, "/").at(0),
                                               QString::fromStdString(otherHost)}));

        std::ifstream file(errorsFile);
        const std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_NE(said.find("Bytegarden: " + otherHost + " is not opened: "), std::string::npos) << said;
        EXPECT_NE(said.find("Bytegarden is already running but has not answered"), std::string::npos) << said;
        EXPECT_NE(said.find("may still open"), std::string::npos) << said;
        EXPECT_EQ(said.find("try again"), std::string::npos) << said;
        owner.unregisterObject(QString::fromLatin1(InstanceChannel::objectPath));
        owner.unregisterService(name);
    }
    QDBusConnection::disconnectFromBus(connectionName);
}

// A launch waits the whole patience unless a shorter one is set; nothing lengthens it, and a value
// that is not a count of milliseconds leaves it as it is.
TEST(LaunchTests, TheLaunchesPatienceIsShortenedOnlyByAWholeShorterCount) {
    struct Case {
        std::optional<std::string> set;
        std::chrono::milliseconds patience;
    };
    const std::chrono::milliseconds whole = InstanceChannel::handOverPatience;
    for (const Case& c : std::vector<Case>{{std::nullopt, whole},
                                           {"1500", 1500ms},
                                           {"", whole},
                                           {"soon", whole},
                                           {"0", whole},
                                           {"-5", whole},
                                           {"60000", whole},
                                           {"1500ms", whole}}) {
        auto variable = c.set ? ScopedEnvironment(InstanceChannel::patienceVariable, *c.set)
                              : ScopedEnvironment(InstanceChannel::patienceVariable, std::nullopt);
        EXPECT_EQ(InstanceChannel::launchPatience(), c.patience) << c.set.value_or("(unset)");
    }
}

#include "LaunchTests.moc"

// A launch that a running Bytegarden's reveal started, through whatever wrapper, where it cannot
// reach that instance (no session bus): it scans nothing, opens no database, and says why.
TEST(LaunchTests, ALaunchFromOurOwnRevealThatCannotHandTheFolderBackScansNothing) {
    if (!application) GTEST_SKIP() << "the application is not built";
    TempFolder work;
    const auto folder = work.makeFolder("folder");
    auto environment = sessionEnvironment(work.path());
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    // This test's process stands for the instance that made the reveal.
    setVariable(environment, SystemBridges::revealMark, std::to_string(::getpid()) + ":0123456789abcdef");
    const auto errorsFile = work.path() / "errors.txt";
    const int errors = ::open(errorsFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(errors, 0);
    const pid_t launch = spawn({application, folder.string()}, environment, errors);
    ::close(errors);
    ASSERT_GT(launch, 0);
    int status = 0;
    const bool ended = waitUntil([&] { return ::waitpid(launch, &status, WNOHANG) == launch; }, 60s);
    if (!ended) {
        ::kill(launch, SIGKILL);
        ::waitpid(launch, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the launch runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_FALSE(std::filesystem::exists(work.path() / "data" / "Bytegarden" / "local.sqlite"));
    std::ifstream said(errorsFile);
    const std::string text((std::istreambuf_iterator<char>(said)), {});
    EXPECT_NE(text.find(SystemBridges::handedBackSentence), std::string::npos) << text;
}
