// The application started as users start it, with one of the session's data folders
// ($XDG_DATA_DIRS) on a mount that stopped answering: the toolkit reads those folders on the GUI
// thread as it starts (on an X server the icon theme reads their icons folders; the font
// configuration reads their fonts folders everywhere), and the first window still shows at once.
#include "SlowFuse/HeldCall.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Support/ScanRunTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace bytegarden;
using namespace bytegarden::testing;
using namespace std::chrono_literals;

namespace {

#ifdef BG_APP_EXECUTABLE
constexpr const char* application = BG_APP_EXECUTABLE;
#else
constexpr const char* application = nullptr;
#endif

// Starts `command` (the program first) with exactly `environment`; -1 when it cannot.
pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
    // Made before the fork: the child of a threaded process may only make async-signal-safe calls.
    std::vector<char*> argv, envp;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return child;
}

// An X server of its own for one test (Xvfb), so that the application runs on X as on a desktop.
class VirtualDisplay {
public:
    static constexpr const char* server = "/usr/bin/Xvfb";

    VirtualDisplay() {
        int ready[2];
        if (::access(server, X_OK) != 0 || ::pipe(ready) != 0) return;
        const std::string fd = std::to_string(ready[1]);
        pid_ = spawn({server, "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, {});
        ::close(ready[1]);
        // The server writes its display number once it accepts clients.
        std::string number;
        char c;
        while (::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(ready[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", or empty when no server runs.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The state letter of a process's main thread ('Z' once it has ended and waits for its other
// threads), or 0 once it is gone.
char mainThreadState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Snapshots the started application has stored; none while its database cannot be read.
std::int64_t storedSnapshots(const std::filesystem::path& database) {
    try {
        SQLiteConnection connection(database.string(), SQLiteConnection::Mode::readOnly);
        return connection.fetchInteger("SELECT count(*) FROM scan_snapshot").value_or(0);
    } catch (...) {
        return 0;
    }
}

class HungDataFolderTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (!application) GTEST_SKIP() << "the application is not built";
        if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        const auto share = work_.makeFolder("share");
        work_.makeFolder("share/icons/hicolor");
        work_.makeFolder("share/fonts");
        work_.writeFile("scanned/one.txt", "x");
        mount_ = std::make_unique<SlowMount>(share);
        mount_->hang();
        // The rule is in force once a call of the test's own is held.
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
    void expectTheWindowToShow(const std::vector<std::string>& platform) {
        // No session bus: the launch runs on its own, never handing its folder to another instance.
        std::vector<std::string> environment{
            "LANG=C.UTF-8",
            "HOME=" + work_.string(),
            "XDG_DATA_HOME=" + (work_.path() / "data").string(),
            "XDG_CONFIG_HOME=" + (work_.path() / "config").string(),
            "XDG_CACHE_HOME=" + (work_.path() / "cache").string(),
            "XDG_RUNTIME_DIR=" + work_.string(),
            "XDG_DATA_DIRS=" + mount_->path().string() + ":/usr/share",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (work_.path() / "no-bus").string(),
            // It ends while its look at the mount still waits: no leak check is to stop it then.
            "ASAN_OPTIONS=detect_leaks=0",
        };
        environment.insert(environment.end(), platform.begin(), platform.end());
        const pid_t child = spawn({application, (work_.path() / "scanned").string()}, environment);
        ASSERT_GT(child, 0);

        const auto database = work_.path() / "data" / "Bytegarden" / "local.sqlite";
        const bool opened = waitUntil([&] { return storedSnapshots(database) > 0; }, 90s);
        EXPECT_TRUE(opened) << "the folder was never opened: the window did not come";
        ::kill(child, SIGTERM);
        const bool quit = waitUntil([&] { return mainThreadState(child) == 'Z' || mainThreadState(child) == 0; }, 30s);
        EXPECT_TRUE(quit) << "the GUI thread did not take the quit";

        // What still waits in the mount goes on, and the process ends.
        mount_->answer();
        if (!quit) ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (quit) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        }
    }

private:
    TempFolder work_;
    std::unique_ptr<SlowMount> mount_;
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
