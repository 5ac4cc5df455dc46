// The application's windows as a window manager places them on a real X screen: the settings
// window and the preview open over the main window, transient for it, whole on the screen, and close
// with Escape and Ctrl+W. These tests run in a process of their own (ctest's
// BytegardenUITestsUnderAWindowManager runs), which starts its own X server (Xvfb) at the screen
// size BG_TEST_SCREEN names and its own window manager (openbox); elsewhere they skip. With
// BG_UI_SNAPSHOT_DIR set they leave a picture of the whole screen at each step, in light and dark.
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/QuickLookController.hpp"
#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Views/SettingsWindow.hpp"
#include "BytegardenUITests/AppWindowFixture.hpp"

#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// A program (by its path) run for the rest of this process: the kernel ends it when the test
// process ends, so nothing of it outlives the run, and the X connection of the process is never cut
// under it.
std::optional<pid_t> startForLife(const std::vector<std::string>& command, int keepOpen = -1) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        const int quiet = ::open("/dev/null", O_RDWR);
        ::dup2(quiet, 0);
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keepOpen) ::close(fd);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

// Where a program is installed, or nothing.
std::optional<std::string> programPath(const char* program) {
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (const std::string path = std::string(folder) + program; ::access(path.c_str(), X_OK) == 0) return path;
    return std::nullopt;
}

// An X server of this process's own at the size BG_TEST_SCREEN names ("1366x768"), with a window
// manager; started once, for every test of the process.
class XSession {
public:
    static const XSession& shared() {
        static const XSession session;
        return session;
    }
    // Why the session could not be had; empty when it runs.
    const std::string& failure() const { return failure_; }
    QSize size() const { return size_; }

private:
    XSession() {
        const char* screen = std::getenv("BG_TEST_SCREEN");
        const QStringList parts = QString::fromUtf8(screen ? screen : "").split(QLatin1Char('x'));
        if (parts.size() == 2) size_ = QSize(parts[0].toInt(), parts[1].toInt());
        if (size_.isEmpty()) {
            failure_ = "runs in its own process under Xvfb and a window manager (ctest BytegardenUITestsUnderAWindowManager…)";
            return;
        }
        const auto xvfb = programPath("Xvfb"), openbox = programPath("openbox");
        if (!xvfb || !openbox) {
            failure_ = "needs Xvfb and openbox (scripts/install-deps installs them)";
            return;
        }
        // Xvfb picks a free display and names it on the pipe once it takes connections.
        int ready[2];
        if (::pipe(ready) != 0) {
            failure_ = "no pipe for Xvfb";
            return;
        }
        const std::string geometry = std::to_string(size_.width()) + "x" + std::to_string(size_.height()) + "x24";
        const auto server = startForLife({*xvfb, "-displayfd", std::to_string(ready[1]), "-screen", "0", geometry,
                                          "-nolisten", "tcp"},
                                         ready[1]);
        ::close(ready[1]);
        std::string display;
        pollfd wait{ready[0], POLLIN, 0};
        char buffer[32];
        while (server && display.find('\n') == std::string::npos && ::poll(&wait, 1, 20000) > 0) {
            const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
            if (got <= 0) break;
            display.append(buffer, std::size_t(got));
        }
        ::close(ready[0]);
        if (display.find('\n') == std::string::npos) {
            failure_ = "Xvfb did not start";
            return;
        }
        display = ":" + display.substr(0, display.find('\n'));
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No session bus: without this, D-Bus would start one of its own for the X display.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        // A window shown before the window manager runs stays unframed: wait until it has started
        // and runs its start-up command.
        const auto touch = programPath("touch");
        std::string folder = (std::filesystem::temp_directory_path() / "bg-wm-XXXXXX").string();
        if (!touch || !::mkdtemp(folder.data())) {
            failure_ = "no place to learn that openbox has started";
            return;
        }
        const std::string started = folder + "/started";
        if (!startForLife({*openbox, "--sm-disable", "--startup", *touch + " '" + started + "'"})) {
            failure_ = "openbox did not start";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::access(started.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::access(started.c_str(), F_OK) != 0) failure_ = "openbox did not start within 30 s";
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    QSize size_;
    std::string failure_;
};

QString describe(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// A window as the X server holds it now: the rectangle of its own contents and of the frame the
// window manager put around it, on the root window. Asked of the server at each call, since Qt
// learns a frame's margins once, when it is told the window moved, and a frame still being made
// when it learns them (at 1x1, or not yet around the window) stays its answer until the next move.
struct OnScreen {
    QRect contents;
    QRect frame;
    bool framed() const { return frame != contents && frame.contains(contents); }
};

std::optional<OnScreen> onScreen(QWidget& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !window.windowHandle()) return std::nullopt;
    xcb_connection_t* connection = x11->connection();
    // Where a window lies on the root window, its border included.
    auto rectangle = [&](xcb_window_t id) -> std::optional<QRect> {
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr);
        if (!geometry) return std::nullopt;
        const xcb_window_t root = geometry->root;
        const QSize size(geometry->width + 2 * geometry->border_width, geometry->height + 2 * geometry->border_width);
        std::free(geometry);
        xcb_translate_coordinates_reply_t* origin =
            xcb_translate_coordinates_reply(connection, xcb_translate_coordinates(connection, id, root, 0, 0), nullptr);
        if (!origin) return std::nullopt;
        const QPoint at(origin->dst_x, origin->dst_y);
        std::free(origin);
        return QRect(at, size);
    };
    const auto own = static_cast<xcb_window_t>(window.windowHandle()->winId());
    // The frame is the window's ancestor that is a child of the root window.
    xcb_window_t top = own;
    for (;;) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, top), nullptr);
        if (!tree) return std::nullopt;
        const bool atRoot = tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE;
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (atRoot) break;
        top = parent;
    }
    const auto contents = rectangle(own), frame = rectangle(top);
    if (!contents || !frame) return std::nullopt;
    return OnScreen{*contents, *frame};
}

class WindowManagerTests : public AppWindowFixture {
protected:
    void SetUp() override {
        if (!XSession::shared().failure().empty()) GTEST_SKIP() << XSession::shared().failure();
        running_ = true;
        ModelFixture::SetUp();
        writeFile("Media/film.mov", 2'000'000);
        writeFile("Media/odd name \xc3\xa9.mov", 300'000);
        writeFile("project/node_modules/pkg/index.js", 4000);
        writeFile("Downloads/setup.iso", 1'500'000);
        writeProgram("opt/tool/bin/tool", 3000);
        // The window at its own size, as the application opens it.
        app_ = std::make_unique<BytegardenApp>(makeModel());
        app_->showMainWindow();
    }
    void TearDown() override {
        if (!running_) return;
        Appearance::shared().setPortalScheme(std::nullopt);
        AppWindowFixture::TearDown();
    }

    // Waits until the window manager shows the window framed, at a place it no longer changes.
    static bool placed(QWidget& window) {
        QRect last;
        int steady = 0;
        return waitFor(
            [&] {
                if (!window.isVisible() || !window.windowHandle() || !window.windowHandle()->isExposed()) return false;
                const auto shown = onScreen(window);
                if (!shown || !shown->framed()) return false;
                steady = shown->frame == last ? steady + 1 : 0;
                last = shown->frame;
                return steady > 20;
            },
            std::chrono::seconds(60));
    }

    // The window's frame on the screen, as the X server has it now.
    static QRect frameOf(QWidget& window) {
        const auto shown = onScreen(window);
        return shown ? shown->frame : QRect();
    }

    // Waits until the window manager has placed the window, whatever it was busy with: asked to
    // activate it, it answers (with the focus) only after the requests that came before, the
    // window's own mapping, which it places, among them. Then as placed().
    static bool placedByTheWindowManager(QWidget& window) {
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window, 60000) && placed(window);
    }

    // The whole screen as a user sees it, when pictures are asked for.
    void picture(const QString& name) {
        const char* folder = std::getenv("BG_UI_SNAPSHOT_DIR");
        if (!folder) return;
        settle();
        const QSize size = XSession::shared().size();
        window().QWidget::screen()->grabWindow(0).save(
            QStringLiteral("%1/wm-%2x%3-%4.png").arg(folder).arg(size.width()).arg(size.height()).arg(name));
    }

    static void settle() {
        for (int turn = 0; turn < 5; ++turn) QTest::qWait(20);
    }

    // A window opened over the main one: transient for it, inside the screen's available area, its
    // frame centred over the main window's as far as the area allows.
    void expectOverTheMainWindow(QWidget& shown, const char* name) {
        ASSERT_TRUE(placed(shown)) << name << " was not shown framed";
        const QRect area = window().QWidget::screen()->availableGeometry();
        const QRect frame = frameOf(shown), main = frameOf(window());
        EXPECT_EQ(shown.windowHandle()->transientParent(), window().windowHandle()) << name;
        EXPECT_TRUE(area.contains(frame)) << name << " at " << describe(frame).toStdString() << " outside "
                                          << describe(area).toStdString();
        QRect centred(QPoint(), frame.size());
        centred.moveCenter(main.center());
        if (area.contains(centred)) {
            EXPECT_LE((frame.center() - main.center()).manhattanLength(), 4)
                << name << " at " << describe(frame).toStdString() << ", the main window at "
                << describe(main).toStdString();
        }
    }

    bool running_ = false;
};

} // namespace

TEST_F(WindowManagerTests, SettingsAndThePreviewOpenOverTheMainWindowUnderAWindowManager) {
    ASSERT_TRUE(placed(window())) << "the main window was not shown framed";
    const QSize screen = XSession::shared().size();
    EXPECT_EQ(window().QWidget::screen()->geometry().size(), screen);
    EXPECT_TRUE(window().QWidget::screen()->availableGeometry().contains(frameOf(window())))
        << "the main window at " << describe(frameOf(window())).toStdString();
    appModel().startScan(tree());
    ASSERT_TRUE(waitFor([&] { return !appModel().scan() && appModel().explore().has_value(); },
                        std::chrono::seconds(60)));
    const auto text = writeFile("notes.txt", 2000);

    for (ColorScheme scheme : allColorSchemes) {
        SCOPED_TRACE(std::string(toText(scheme)));
        const QString look = QString::fromUtf8(toText(scheme).data());
        Appearance::shared().setPortalScheme(scheme);
        window().activateWindow();
        // Each screen of the Go menu, for the pictures.
        struct Step {
            QAction* command;
            const char* name;
        };
        for (auto [command, name] : {Step{commands().explore(), "explore"}, Step{commands().list(), "list"},
                                     Step{commands().map(), "map"}, Step{commands().history(), "history"},
                                     Step{commands().largeFiles(), "large-files"}, Step{commands().insights(), "insights"},
                                     Step{commands().applications(), "applications"},
                                     Step{commands().cleanupQueue(), "queue"}, Step{commands().search(), "search"},
                                     Step{commands().explore(), "explore"}}) {
            command->trigger();
            picture(look + "-" + name);
        }

        app_->showSettings();
        SettingsWindow& settings = app_->settingsWindow();
        expectOverTheMainWindow(settings, "settings");
        picture(look + "-settings");
        settings.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&settings));
        QTest::keyClick(&settings, Qt::Key_Escape);
        EXPECT_TRUE(waitFor([&] { return !settings.isVisible(); })) << "Escape closes the settings";

        QuickLookController::shared().preview(text.string());
        QPointer<PreviewWindow> preview = QuickLookController::shared().window();
        ASSERT_NE(preview, nullptr);
        expectOverTheMainWindow(*preview, "preview");
        picture(look + "-preview");
        preview->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(preview));
        QTest::keyClick(preview, Qt::Key_W, Qt::ControlModifier);
        EXPECT_TRUE(waitFor([&] { return !preview || !preview->isVisible(); })) << "Ctrl+W closes the preview";
    }
}

// A notice the model has before the window shows (the database kept in memory at launch) opens
// over the main window once the window manager has placed it, not over where it was before.
TEST_F(WindowManagerTests, ANoticeAtLaunchOpensOverTheMainWindowUnderAWindowManager) {
    app_.reset();
    TempFolder home;
    std::ofstream(home.path() / "Bytegarden") << "not a folder";
    app_ = std::make_unique<BytegardenApp>(
        BytegardenApp::makeModel([&] { return AppServices::live({}, home.path()); }));
    ASSERT_TRUE(appModel().errorMessage());
    app_->showMainWindow();
    ASSERT_TRUE(placed(window())) << "the main window was not shown framed";
    QMessageBox* alert = window().alert();
    ASSERT_TRUE(alert);
    // A dialog: the window manager centres it over the window it belongs to by its own rule.
    ASSERT_TRUE(placedByTheWindowManager(*alert)) << "the alert was not shown framed";
    EXPECT_EQ(alert->windowHandle()->transientParent(), window().windowHandle());
    const QRect frame = frameOf(*alert), main = frameOf(window());
    EXPECT_TRUE(main.contains(frame)) << "the alert at " << describe(frame).toStdString() << ", the main window at "
                                      << describe(main).toStdString();
    EXPECT_LE(std::abs(frame.center().x() - main.center().x()), 4)
        << "the alert at " << describe(frame).toStdString() << ", the main window at " << describe(main).toStdString();
    picture("notice-at-launch");
    window().alert()->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(appModel().errorMessage());
}
