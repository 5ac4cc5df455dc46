// The folders the start reads, as the application looks at them before the toolkit starts: one on
// a mount that stopped answering is left out of what the toolkit reads as it starts, within the
// wait, and the application's own reads still find the session's folders as given, and know which
// were left out.
#include "Platform/BusAddress.hpp"
#include "Platform/FolderAnswers.hpp"
#include "Platform/LinuxApplications.hpp"
#include "Platform/StartFolders.hpp"
#include "Platform/UserFolders.hpp"
#include "SlowFuse/HeldCall.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Support/ScanRunTestSupport.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/Unprivileged.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace bytegarden;
using bytegarden::testing::MountWatchdog;
using bytegarden::testing::ScopedEnvironment;
using bytegarden::testing::SlowMount;
using bytegarden::testing::TempFolder;
using namespace std::chrono_literals;

namespace bytegarden::StartFolders {

void PrintTo(const Silent& silent, std::ostream* out) {
    const auto text = [](const std::optional<std::string>& folder) { return folder.value_or("-"); };
    *out << "data home " << text(silent.dataHome) << ", data dirs";
    for (const auto& folder : silent.dataDirs) *out << " " << folder;
    *out << ", config " << text(silent.configHome) << ", cache " << text(silent.cacheHome) << ", runtime "
         << text(silent.runtimeDir) << ", home " << text(silent.home) << ", bus " << text(silent.sessionBus);
}

} // namespace bytegarden::StartFolders

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The data folders of an environment, as a program started with it would find them.
struct AppEnvironment {
    std::optional<std::string> dataHome, dataDirs;
    explicit AppEnvironment(const std::map<std::string, std::string>& environment) {
        if (auto found = environment.find("XDG_DATA_HOME"); found != environment.end()) dataHome = found->second;
        if (auto found = environment.find("XDG_DATA_DIRS"); found != environment.end()) dataDirs = found->second;
    }
    AppEnvironment(std::optional<std::string> home, std::optional<std::string> dirs)
        : dataHome(std::move(home)), dataDirs(std::move(dirs)) {}
    bool operator==(const AppEnvironment&) const = default;
};

// A mount on which every call hangs, with a call of the test's own waiting in it meanwhile. Should a
// look wait for the mount, the watchdog makes it answer after a while, and the test fails.
struct HungMount {
    HungMount() : mount(source.path()) {
        mount.hang();
        held = bytegarden::testing::holdACall(mount);
    }
    // Whether something waited for the mount; it answers from now on.
    bool waitedFor() {
        const bool fired = watchdog.fired();
        watchdog.stop();
        mount.answer();
        return fired;
    }
    std::string path() const { return mount.path().string(); }

    TempFolder source;
    SlowMount mount;
    MountWatchdog watchdog{mount, 60s};
    std::future<void> held;
};

} // namespace

// A folder that did not answer at launch (perhaps only slow then) is left out of the toolkit's
// start, and its stand-in stays for the run: the application's own reads, the applications list
// among them, still find it as the session gave it.
TEST(StartFoldersTests, AFolderThatDoesNotAnswerIsLeftOutOfTheToolkitsStart) {
    if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    TempFolder answering;
    HungMount mount;
    ASSERT_TRUE(mount.held.valid());
    mount.source.makeFolder("icons");
    mount.source.makeFolder("home/.local/share");
    const std::string hung = mount.path();
    const std::string missing = (answering.path() / "missing").string();
    const std::string ownData = answering.string();
    const std::string standIn = StartFolders::standIn;
    // The configuration and cache folders lie in the home folder.
    ScopedEnvironment config("XDG_CONFIG_HOME", std::nullopt), cache("XDG_CACHE_HOME", std::nullopt),
        runtime("XDG_RUNTIME_DIR", std::nullopt);

    struct Case {
        std::optional<std::string> dataHome, home, dataDirs;
        // What the toolkit finds as it starts.
        std::optional<std::string> startHome, startDirs;
        StartFolders::Silent silent;
    };
    for (const auto& c : std::vector<Case>{
             {ownData, ownData, hung + ":/usr/share", ownData, "/usr/share", {std::nullopt, {hung}}},
             {ownData, ownData, "/usr/share:" + missing, ownData, "/usr/share:" + missing, {}},
             // With no shared folder left, an empty value would name the default folders.
             {ownData, ownData, hung, ownData, standIn, {std::nullopt, {hung}}},
             {hung + "/data", ownData, "/usr/share", standIn, "/usr/share", {hung + "/data", {}}},
             // No $XDG_DATA_HOME: the toolkit would read .local/share in a home on the mount.
             {std::nullopt, hung + "/home", "/usr/share:" + hung, standIn, "/usr/share",
              {hung + "/home/.local/share", {hung}, hung + "/home/.config", hung + "/home/.cache", std::nullopt, hung + "/home"}},
         }) {
        SCOPED_TRACE(c.dataHome.value_or("(unset)") + " " + c.dataDirs.value_or("(unset)"));
        ScopedEnvironment home("HOME", *c.home);
        std::optional<ScopedEnvironment> dataHome, dataDirs;
        if (c.dataHome) dataHome.emplace("XDG_DATA_HOME", *c.dataHome);
        else dataHome.emplace("XDG_DATA_HOME", std::nullopt);
        dataDirs.emplace("XDG_DATA_DIRS", *c.dataDirs);

        std::optional<std::string> startHome, startDirs;
        const auto silent = StartFolders::whileToolkitStarts(300ms, [&] {
            startHome = variable("XDG_DATA_HOME");
            startDirs = variable("XDG_DATA_DIRS");
        });
        EXPECT_EQ(silent, c.silent);
        EXPECT_EQ(startHome, c.startHome);
        EXPECT_EQ(startDirs, c.startDirs);

        // After the start, the toolkit keeps what it found, and the application's own reads find the
        // session's folders as given.
        EXPECT_EQ(variable("XDG_DATA_HOME"), startHome);
        EXPECT_EQ(variable("XDG_DATA_DIRS"), startDirs);
        EXPECT_EQ(UserFolders::session().dataHome(), c.dataHome.value_or(*c.home + "/.local/share"));
        EXPECT_EQ(UserFolders::session().leftOutAtStart("XDG_DATA_HOME"), c.silent.dataHome.has_value());
        EXPECT_EQ(AppEnvironment(UserFolders::sessionEnvironment()), AppEnvironment(c.dataHome, c.dataDirs));
        const auto places = LinuxApplications::EntryPlaces::fromEnvironment().applicationFolders;
        for (const auto& folder : UserFolders::parseDataDirs(*c.dataDirs))
            EXPECT_NE(std::find(places.begin(), places.end(), std::filesystem::path(folder) / "applications"),
                      places.end())
                << folder;
    }
    EXPECT_FALSE(mount.waitedFor()) << "the look waited for the mount";
}

// The configuration, cache and runtime folders are read as the toolkit starts too (its logging rules,
// its font configuration and font cache, the runtime folder it makes sure of): one that does not
// answer is left out likewise, and the application's own reads find it as the session gave it.
TEST(StartFoldersTests, AUserFolderThatDoesNotAnswerIsLeftOutOfTheToolkitsStart) {
    if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    TempFolder answering;
    HungMount mount;
    ASSERT_TRUE(mount.held.valid());
    const std::string hung = mount.path();
    const std::string here = answering.string();
    const std::string standIn = StartFolders::standIn;

    struct Case {
        std::string home;
        // $XDG_CONFIG_HOME, $XDG_CACHE_HOME, $XDG_RUNTIME_DIR as the session gives them.
        std::optional<std::string> config, cache, runtime;
        // As the toolkit finds them as it starts.
        std::optional<std::string> startConfig, startCache, startRuntime;
        StartFolders::Silent silent;
    };
    const std::optional<std::string> none;
    for (const auto& c : std::vector<Case>{
             {here, here + "/c", here + "/k", here, here + "/c", here + "/k", here, {}},
             {here, hung + "/c", here + "/k", here, standIn, here + "/k", here, {none, {}, hung + "/c"}},
             {here, here + "/c", hung + "/k", here, here + "/c", standIn, here, {none, {}, none, hung + "/k"}},
             // The toolkit makes a runtime folder of its own when it is given none.
             {here, here + "/c", here + "/k", hung, here + "/c", here + "/k", std::nullopt,
              {none, {}, none, none, hung}},
             // Unset, they lie in the home folder: .config and .cache there.
             {hung + "/home", std::nullopt, std::nullopt, std::nullopt, standIn, standIn, std::nullopt,
              {none, {}, hung + "/home/.config", hung + "/home/.cache", none, hung + "/home"}},
         }) {
        SCOPED_TRACE(c.home + " " + c.config.value_or("(unset)") + " " + c.cache.value_or("(unset)") + " " +
                     c.runtime.value_or("(unset)"));
        // A bus reached by no file: the session bus's own look is a test of its own.
        ScopedEnvironment home("HOME", c.home), dataHome("XDG_DATA_HOME", here),
            dataDirs("XDG_DATA_DIRS", "/usr/share"), bus("DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/bus");
        std::vector<std::unique_ptr<ScopedEnvironment>> given;
        for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", c.config}, std::pair{"XDG_CACHE_HOME", c.cache},
                                          std::pair{"XDG_RUNTIME_DIR", c.runtime}})
            given.push_back(value ? std::make_unique<ScopedEnvironment>(name, *value)
                                  : std::make_unique<ScopedEnvironment>(name, std::nullopt));

        std::optional<std::string> startConfig, startCache, startRuntime;
        const auto silent = StartFolders::whileToolkitStarts(300ms, [&] {
            startConfig = variable("XDG_CONFIG_HOME");
            startCache = variable("XDG_CACHE_HOME");
            startRuntime = variable("XDG_RUNTIME_DIR");
        });
        EXPECT_EQ(silent, c.silent);
        EXPECT_EQ(startConfig, c.startConfig);
        EXPECT_EQ(startCache, c.startCache);
        EXPECT_EQ(startRuntime, c.startRuntime);
        EXPECT_EQ(variable("XDG_CONFIG_HOME"), startConfig);
        EXPECT_EQ(variable("XDG_CACHE_HOME"), startCache);
        EXPECT_EQ(variable("XDG_RUNTIME_DIR"), startRuntime);
        const UserFolders session = UserFolders::session();
        EXPECT_EQ(session.configHome(), c.config.value_or(c.home + "/.config"));
        EXPECT_EQ(session.cacheHome(), c.cache.value_or(c.home + "/.cache"));
        EXPECT_EQ(session.runtimeDir(), c.runtime.value_or(""));
        // The user folders' names are not read in a configuration folder that did not answer.
        EXPECT_EQ(session.leftOutAtStart("XDG_CONFIG_HOME"), c.silent.configHome.has_value());
        if (c.silent.configHome) {
            EXPECT_EQ(session.downloadFolder(), std::nullopt);
        }
    }
    EXPECT_FALSE(mount.waitedFor()) << "the look waited for the mount";
}

TEST(BusAddressTests, TheSessionBusIsReachedThroughTheSocketFilesItsAddressNames) {
    struct Case {
        std::string address, runtime;
        std::vector<std::string> sockets;
    };
    for (const auto& c : std::vector<Case>{
             {"unix:path=/run/user/1000/bus", "/run/user/1000", {"/run/user/1000/bus"}},
             {"unix:path=/tmp/dbus-x,guid=0123", "", {"/tmp/dbus-x"}},
             {"unix:guid=1,path=/a%20b/c%2cd;unix:path=/second", "", {"/a b/c,d", "/second"}},
             // No file behind them.
             {"unix:abstract=/tmp/dbus-y,guid=1", "/run/user/1", {}},
             {"tcp:host=localhost,port=1;autolaunch:", "", {}},
             // A malformed escape stays as written.
             {"unix:path=/x%zz%4", "", {"/x%zz%4"}},
             // No address: the bus library looks in the runtime folder.
             {"", "/run/user/1000", {"/run/user/1000/bus"}},
             {"", "", {}},
             {"", "relative", {}},
         })
        EXPECT_EQ(BusAddress::socketFiles(c.address, c.runtime), c.sockets) << c.address << " " << c.runtime;
}

// The single-instance claim connects to the session bus right after the toolkit's start, on the
// same thread: a bus whose socket does not answer (in a runtime folder that stopped answering) is
// left out while the toolkit starts, which keeps the failed connection for the run.
TEST(StartFoldersTests, ASessionBusWhoseSocketDoesNotAnswerIsLeftOutOfTheToolkitsStart) {
    if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    TempFolder answering;
    HungMount mount;
    ASSERT_TRUE(mount.held.valid());
    const std::string hung = mount.path();
    const std::string here = answering.string();
    const std::string leftOut = std::string("unix:path=") + StartFolders::standIn;

    struct Case {
        std::optional<std::string> address;
        std::string runtime;
        std::optional<std::string> startAddress, silentBus;
    };
    for (const auto& c : std::vector<Case>{
             {"unix:path=" + here + "/bus", here, "unix:path=" + here + "/bus", std::nullopt},
             {"unix:path=" + hung + "/bus,guid=1", here, leftOut, hung + "/bus"},
             {"unix:abstract=/bus;unix:path=" + hung + "/bus", here, leftOut, hung + "/bus"},
             // Unset, the bus library would look in the runtime folder.
             {std::nullopt, hung, leftOut, hung + "/bus"},
             {std::nullopt, here, std::nullopt, std::nullopt},
         }) {
        SCOPED_TRACE(c.address.value_or("(unset)") + " " + c.runtime);
        ScopedEnvironment home("HOME", here), dataHome("XDG_DATA_HOME", here), dataDirs("XDG_DATA_DIRS", "/usr/share"),
            config("XDG_CONFIG_HOME", here), cache("XDG_CACHE_HOME", here), runtime("XDG_RUNTIME_DIR", c.runtime);
        std::optional<ScopedEnvironment> bus;
        if (c.address) bus.emplace("DBUS_SESSION_BUS_ADDRESS", *c.address);
        else bus.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        std::optional<std::string> startAddress;
        const auto silent =
            StartFolders::whileToolkitStarts(300ms, [&] { startAddress = variable("DBUS_SESSION_BUS_ADDRESS"); });
        EXPECT_EQ(silent.sessionBus, c.silentBus);
        EXPECT_EQ(startAddress, c.startAddress);
        EXPECT_EQ(variable("DBUS_SESSION_BUS_ADDRESS"), startAddress);
        EXPECT_EQ(UserFolders::session().busAddress(), c.address.value_or(""));
    }
    EXPECT_FALSE(mount.waitedFor()) << "the look waited for the mount";
}

// Work on a folder (opening the database) is waited for while the folder answers, however long it
// takes, and given up as soon as the folder stops answering.
TEST(FolderAnswersTests, WorkIsWaitedForWhileItsFolderAnswers) {
    if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    TempFolder answering;
    HungMount mount;
    ASSERT_TRUE(mount.held.valid());
    const std::string hung = mount.path() + "/Bytegarden/local.sqlite";

    struct Case {
        const char* what;
        std::string path;
        std::function<void()> work;
        bool ended;
    };
    const auto inTheMount = [hung] {
        struct stat status {};
        ::stat(hung.c_str(), &status);
    };
    for (const auto& c : std::vector<Case>{
             {"at once", answering.string(), [] {}, true},
             {"longer than the wait, in a folder that answers", answering.string(),
              [] { std::this_thread::sleep_for(700ms); }, true},
             {"held in a folder that does not answer", hung, inTheMount, false},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FolderAnswers::whileAnswering(c.path, 200ms, c.work), c.ended);
    }
    EXPECT_FALSE(mount.waitedFor()) << "the wait held for the mount";
}

// A process that may start no more threads still starts, and still opens its database: the folders
// are looked at, and the work done, on its own thread.
TEST(StartFoldersTests, WithNoThreadToSpareTheLookAndTheWorkAreDoneHere) {
    auto report = bytegarden::test::asUnprivileged([]() -> std::string {
        if (!bytegarden::test::keepThreadsFromStarting()) return "skip";
        bool started = false, worked = false;
        const auto silent = StartFolders::whileToolkitStarts(300ms, [&] { started = true; });
        const bool ended = FolderAnswers::whileAnswering("/", 300ms, [&] { worked = true; });
        return std::string(started ? "started" : "not started") +
               (silent == StartFolders::Silent{} ? ", none silent" : ", some silent") +
               (ended && worked ? ", worked" : ", did not work");
    });
    ASSERT_TRUE(report) << "the child process ended abnormally";
    if (*report == "skip") GTEST_SKIP() << "cannot keep threads from starting here";
    EXPECT_EQ(*report, "started, none silent, worked");
}
