#include "BytegardenUI/QuickLookController.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "BytegardenUITests/FolderOpenerSupport.hpp"
#include "BytegardenUITests/LaunchSupport.hpp"
#include "BytegardenUITests/QtTestApp.hpp"
#include "Platform/UserFolders.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <QDBusConnection>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>

using namespace bytegarden;
namespace fs = std::filesystem;

extern char** environ;

namespace {
bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QTest::qWait(10);
    }
    return true;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
} // namespace

TEST(BridgesTests, FindsAndQuitsAProcessRunningFromInsideABundle) {
    bytegarden::testing::qtTestApp();
    QTemporaryDir dir;
    fs::path bundle = fs::path(dir.path().toStdString()) / "Sleeper.app";
    fs::create_directories(bundle / "bin");
    fs::path executable = bundle / "bin" / "sleeper";
    fs::copy_file(fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", executable);
    fs::permissions(executable, fs::perms::owner_all);

    EXPECT_FALSE(SystemBridges::runningApplication(bundle.string()));

    pid_t child = 0;
    std::string program = executable.string();
    char* argv[] = {program.data(), const_cast<char*>("300"), nullptr};
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);

    std::optional<SystemBridges::RunningApplication> running;
    ASSERT_TRUE(waitFor([&] { return bool(running = SystemBridges::runningApplication(bundle.string())); }));
    EXPECT_EQ(running->pid, child);
    EXPECT_EQ(running->executable, program);
    EXPECT_EQ(running->processes, std::vector<pid_t>{child});

    // The same bundle written with dot components; a name that only starts the same is another bundle.
    auto dotted = SystemBridges::runningApplication((bundle / "bin" / ".." / "." ).string());
    ASSERT_TRUE(dotted);
    EXPECT_EQ(dotted->pid, child);
    EXPECT_FALSE(SystemBridges::runningApplication(bundle.string().substr(0, bundle.string().size() - 1)));
    EXPECT_FALSE(SystemBridges::runningApplication(executable.string()));

    ASSERT_TRUE(SystemBridges::terminate(*running, bundle.string()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(SystemBridges::terminate(*running, bundle.string())) << "a process that is gone is not asked";
}

// Without a file manager on the bus, the enclosing folder goes to the program the desktop lists for
// folders, never to this application, whose own entry lists folders too.
TEST(BridgesTests, RevealWithoutAFileManagerOpensTheEnclosingFolderWithTheNextFolderProgram) {
    bytegarden::testing::qtTestApp();
    EXPECT_EQ(SystemBridges::fileUri("/tmp/a b/\xff%.txt"), "file:///tmp/a%20b/%FF%25.txt");
    bytegarden::testing::FolderOpeners openers;
    openers.install(bytegarden::testing::ownDesktopID);
    openers.install("files.desktop", "--select %U");
    openers.install("paths.desktop", "%f");

    QDBusConnection noBus(QStringLiteral("bytegarden-no-bus"));
    ASSERT_FALSE(noBus.isConnected());
    bool failed = false;
    SystemBridges::revealInFileManager("/tmp/a b/\xff.txt", noBus, [&](auto) { failed = true; });
    ASSERT_TRUE(waitFor([&] { return fs::exists(openers.ran("files.desktop")); })) << "no folder program started";
    // A local folder goes to %U as its path, as GLib's launcher gives it.
    EXPECT_EQ(openers.arguments("files.desktop"), (std::vector<std::string>{"--select", "/tmp/a b"}));
    fs::remove(openers.ran("files.desktop"));
    SystemBridges::revealInFileManager("/tmp/folder/", noBus, [&](auto) { failed = true; });
    ASSERT_TRUE(waitFor([&] { return fs::exists(openers.ran("files.desktop")); }));
    EXPECT_EQ(openers.arguments("files.desktop"), (std::vector<std::string>{"--select", "/tmp/folder"}))
        << "a folder's own parent";
    QTest::qWait(100);
    EXPECT_FALSE(failed);
    EXPECT_FALSE(fs::exists(openers.ran(bytegarden::testing::ownDesktopID))) << "this application was handed the folder";
    EXPECT_FALSE(fs::exists(openers.ran("paths.desktop"))) << "one program opens it";
}

// An entry that hands the folder to a shell, as hand-written ones do ("sh -c \"cd %f && …\""): a
// name that reads as a command runs nothing, and the shell gets the folder's whole name; a name that
// would not reach that shell whole (a double quote in it) passes the entry over for the next program.
TEST(BridgesTests, AFolderNameHandedToAShellRunsNothing) {
    bytegarden::testing::qtTestApp();
    bytegarden::testing::FolderOpeners openers;
    const fs::path work = openers.work();
    openers.installCommand("shell.desktop",
                           "sh -c \"cd " + work.string() + " && printf %%s %f > got.part && mv got.part got\"");
    openers.install("paths.desktop", "%f");
    QDBusConnection noBus(QStringLiteral("bytegarden-no-bus"));
    struct Case {
        std::string name;
        const char* program;
    };
    // The shell's entry puts the name inside quotes: only a plain one goes there, any other to the next.
    const std::vector<Case> cases{
        {"plain-name_1.2", "shell"},
        {"$(touch PWNED) `touch PWNED2` it's a b", "paths"},
        {"$(touch PWNED) `touch PWNED2` \"a b\"", "paths"},
    };
    for (const auto& c : cases) {
        const fs::path folder = work / c.name;
        fs::create_directories(folder);
        bool failed = false;
        SystemBridges::revealInFileManager((folder / "item.txt").string(), noBus, [&](auto) { failed = true; });
        ASSERT_TRUE(waitFor([&] { return fs::exists(work / "got") || fs::exists(openers.ran("paths.desktop")) || failed; }))
            << c.name;
        ASSERT_FALSE(failed) << c.name;
        if (std::string(c.program) == "shell") {
            std::ifstream got(work / "got", std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), folder.string());
            EXPECT_FALSE(fs::exists(openers.ran("paths.desktop")));
        } else {
            EXPECT_EQ(openers.arguments("paths.desktop"), std::vector<std::string>{folder.string()});
            EXPECT_FALSE(fs::exists(work / "got"));
        }
        EXPECT_FALSE(fs::exists(work / "PWNED")) << c.name;
        EXPECT_FALSE(fs::exists(work / "PWNED2")) << c.name;
        fs::remove(work / "got");
        fs::remove(openers.ran("paths.desktop"));
    }
}

// A program for folders that runs in a terminal is started only where a terminal is found: without
// one its start fails, the folder goes to the next program, and with none left the caller hears that
// the programs set could not be started.
TEST(BridgesTests, AFolderProgramThatCannotStartMakesWayForTheNext) {
    bytegarden::testing::qtTestApp();
    bytegarden::testing::FolderOpeners openers;
    // The session's programs, and no terminal among them.
    const fs::path tools = openers.work() / "tools";
    fs::create_directories(tools);
    fs::create_symlink(fs::exists("/usr/bin/mv") ? "/usr/bin/mv" : "/bin/mv", tools / "mv");
    bytegarden::testing::ScopedEnvironment path("PATH", tools.string());
    openers.installCommand("terminal.desktop", "nnn %f", "Terminal=true\n");
    fs::copy_file(fs::exists("/usr/bin/true") ? "/usr/bin/true" : "/bin/true", tools / "nnn");
    QDBusConnection noBus(QStringLiteral("bytegarden-no-bus"));
    std::optional<SystemBridges::FolderPrograms> why;
    SystemBridges::revealInFileManager("/tmp/a b/x.txt", noBus, [&](SystemBridges::FolderPrograms programs) { why = programs; });
    ASSERT_TRUE(waitFor([&] { return why.has_value(); })) << "the failed start was not reported";
    EXPECT_EQ(why, SystemBridges::FolderPrograms::noneStarted);

    why.reset();
    openers.install("files.desktop", "%f");
    SystemBridges::revealInFileManager("/tmp/a b/x.txt", noBus, [&](SystemBridges::FolderPrograms programs) { why = programs; });
    ASSERT_TRUE(waitFor([&] { return fs::exists(openers.ran("files.desktop")) || why.has_value(); }));
    EXPECT_EQ(openers.arguments("files.desktop"), std::vector<std::string>{"/tmp/a b"});
    EXPECT_FALSE(why.has_value());
}

// A folder's name that is not UTF-8 reaches the folder program as its bytes.
TEST(BridgesTests, AFolderProgramGetsTheFoldersBytes) {
    bytegarden::testing::qtTestApp();
    bytegarden::testing::FolderOpeners openers;
    openers.install("paths.desktop", "%f");
    const std::string folder = openers.work().string() + "/odd\xff\xfe name";
    QDBusConnection noBus(QStringLiteral("bytegarden-no-bus"));
    SystemBridges::revealInFileManager(folder + "/x.txt", noBus);
    ASSERT_TRUE(waitFor([&] { return fs::exists(openers.ran("paths.desktop")); }));
    EXPECT_EQ(openers.arguments("paths.desktop"), std::vector<std::string>{folder});
}

// The session's file manager is asked first; where the bus has none and this application is the
// only program listed for folders, nothing is started and the caller hears that nothing could be.
TEST(BridgesTests, RevealWithNoFileManagerAndOnlyThisApplicationForFoldersFails) {
    bytegarden::testing::qtTestApp();
    bytegarden::testing::SessionBus daemon;
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    bytegarden::testing::FolderOpeners openers;
    openers.install(bytegarden::testing::ownDesktopID);
    // Not an application: listed, but its entry names no program that is there.
    openers.install("gone.desktop", "%U");
    fs::remove(openers.share().parent_path() / "bin" / "gone.desktop.sh");

    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(daemon.address()),
                                                        QStringLiteral("bytegarden-reveal-bus"));
    ASSERT_TRUE(bus.isConnected());
    int failures = 0;
    std::optional<SystemBridges::FolderPrograms> why;
    SystemBridges::revealInFileManager("/tmp/a b/x.txt", bus, [&](SystemBridges::FolderPrograms programs) {
        ++failures;
        why = programs;
    });
    EXPECT_EQ(failures, 0) << "the answer comes later: the GUI thread does not wait";
    ASSERT_TRUE(waitFor([&] { return failures > 0; })) << "the failure was not reported";
    QTest::qWait(100);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(why, SystemBridges::FolderPrograms::onlyThisApplication);
    EXPECT_FALSE(fs::exists(openers.ran(bytegarden::testing::ownDesktopID))) << "this application was handed the folder";
    QDBusConnection::disconnectFromBus(QStringLiteral("bytegarden-reveal-bus"));
}

// After a start that left a folder out, the program started to show a folder is found, and started,
// with the session's environment as given, not the stand-in the toolkit keeps for the run.
TEST(BridgesTests, TheFileManagerStartedToShowAFolderSeesTheSessionsFolders) {
    bytegarden::testing::qtTestApp();
    bytegarden::testing::FolderOpeners openers;
    openers.install("files.desktop", "%U", "echo \"$XDG_DATA_DIRS\" > \"$0.dirs\"\n");
    const std::string session = openers.share().string();
    const std::string standIn = "/dev/null/absent";
    bytegarden::testing::ScopedEnvironment given("XDG_DATA_DIRS", standIn);
    UserFolders::keepSessionValues({{"XDG_DATA_DIRS", standIn, session}});

    QDBusConnection noBus(QStringLiteral("bytegarden-no-bus"));
    SystemBridges::revealInFileManager("/tmp/a b/x.txt", noBus);
    const bool started = waitFor([&] { return fs::exists(openers.ran("files.desktop")); });
    UserFolders::keepSessionValues({});
    ASSERT_TRUE(started) << "no file manager started";
    EXPECT_EQ(openers.arguments("files.desktop"), std::vector<std::string>{"/tmp/a b"});
    std::ifstream file(openers.share().parent_path() / "bin" / "files.desktop.sh.dirs");
    std::string dirs;
    std::getline(file, dirs);
    EXPECT_EQ(dirs, session);
}

TEST(BridgesTests, PanelsAnswerLaterWithTheChosenPathOrNothing) {
    bytegarden::testing::qtTestApp();
    QTemporaryDir dir;
    fs::path root = dir.path().toStdString();
    fs::create_directories(root / "Pictures");
    fs::create_directory_symlink(root / "Pictures", root / "link");
    QWidget window;
    window.show();

    std::vector<std::optional<QString>> answers;
    auto record = [&](std::optional<QString> path) { answers.push_back(path); };

    SystemBridges::chooseFolder(&window, dir.path(), "Choose a folder or volume to scan.", record);
    auto* panel = window.findChild<QFileDialog*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(answers.empty()) << "the panel does not hold the caller";
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), "Scan");
    EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    auto* message = panel->findChild<QLabel*>("panelMessage");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), "Choose a folder or volume to scan.");
    panel->reject();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::nullopt);

    SystemBridges::chooseFolder(&window, dir.path(), "Pick one.", record);
    QTest::qWait(0);
    panel = nullptr;
    for (auto* candidate : window.findChildren<QFileDialog*>())
        if (candidate->isVisible()) panel = candidate;
    ASSERT_NE(panel, nullptr);
    panel->setDirectory(QString::fromStdString((root / "link").string()));
    static_cast<QDialog*>(panel)->accept();
    ASSERT_EQ(answers.size(), 2u);
    // As chosen: where the link leads is asked off the GUI thread by the scan (AppModelScanTests).
    EXPECT_EQ(answers[1], QString::fromStdString((root / "link").string()));

    SystemBridges::chooseExportDestination(&window, "Bytegarden large files.csv", record);
    QFileDialog* save = nullptr;
    for (auto* candidate : window.findChildren<QFileDialog*>())
        if (candidate->isVisible() && candidate->acceptMode() == QFileDialog::AcceptSave) save = candidate;
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->windowTitle(), "Export report");
    EXPECT_EQ(save->findChild<QLabel*>("panelMessage")->text(),
              "The report contains names, paths, and sizes from this snapshot. It is written only where you choose.");
    save->setDirectory(dir.path());
    save->selectFile("report");
    static_cast<QDialog*>(save)->accept();
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_TRUE(answers[2]);
    EXPECT_EQ(*answers[2], dir.filePath("report")) << "no extension is added";

    EXPECT_EQ(SystemBridges::writeAtomically(*answers[2], "name,path\n\"a\",\"b\""), std::nullopt);
    QFile written(*answers[2]);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "name,path\n\"a\",\"b\"");
    EXPECT_NE(SystemBridges::writeAtomically(dir.filePath("missing/report.csv"), "x"), std::nullopt);
    EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST(BridgesTests, APanelWithoutAStartingFolderOpensInTheHomeFolder) {
    bytegarden::testing::qtTestApp();
    QWidget window;
    window.show();
    std::vector<std::optional<QString>> answers;
    SystemBridges::chooseFolder(&window, std::nullopt, "Choose a folder or volume to scan.",
                                [&](std::optional<QString> path) { answers.push_back(path); });
    auto* panel = window.findChild<QFileDialog*>();
    ASSERT_NE(panel, nullptr);
    // Not the working folder the process was started in.
    EXPECT_EQ(panel->directory().absolutePath(), QDir(QString::fromStdString(realHomeFolder())).absolutePath());
    panel->reject();
    EXPECT_EQ(answers.size(), 1u);
}

TEST(BridgesTests, VolumesAreLookedForWhereTheDesktopMountsThemForTheUser) {
    QTemporaryDir dir;
    const QString root = dir.path();
    auto under = [&](const QString& path) { return QDir::cleanPath(root + "/" + path); };
    // Neither folder yet (a computer before its first volume): /mnt, also with a /media of its own.
    QDir(root).mkpath("media");
    EXPECT_EQ(SystemBridges::volumesDirectory(root, "ann"), under("mnt"));
    QDir(root).mkpath("run/media/ann");
    EXPECT_EQ(SystemBridges::volumesDirectory(root, "ann"), under("run/media/ann"));
    QDir(root).mkpath("media/ann");
    EXPECT_EQ(SystemBridges::volumesDirectory(root, "ann"), under("media/ann"));
    // Another user's folder is not this one's; a name that is no file name is not looked for.
    EXPECT_EQ(SystemBridges::volumesDirectory(root, "bob"), under("mnt"));
    EXPECT_EQ(SystemBridges::volumesDirectory(root, "../media/ann"), under("mnt"));
    EXPECT_EQ(SystemBridges::volumesDirectory(root, ""), under("mnt"));
}

// The user's volumes are looked for under the account the process runs as, whatever $USER names
// (su without "-" keeps the caller's).
TEST(BridgesTests, VolumesAreLookedForUnderTheAccountsNameNotUSER) {
    const struct passwd* entry = ::getpwuid(::getuid());
    if (!entry || !entry->pw_name || std::string(entry->pw_name) == "someone-else")
        GTEST_SKIP() << "no user database entry of its own for this process";
    const QString account = QString::fromUtf8(entry->pw_name);
    QTemporaryDir dir;
    const QString root = dir.path();
    QDir(root).mkpath("media/" + account);
    QDir(root).mkpath("media/someone-else");
    bytegarden::testing::ScopedEnvironment user("USER", "someone-else");
    EXPECT_EQ(SystemBridges::volumesDirectory(root), QDir::cleanPath(root + "/media/" + account));
}

// The preview reads and decodes on a worker; this waits until the window shows the item.
void loaded(QuickLookController& quickLook) {
    ASSERT_NE(quickLook.window(), nullptr);
    EXPECT_TRUE(waitFor([&] { return !quickLook.window()->isLoading(); }));
}

TEST(BridgesTests, PreviewShowsAnImageATextHeadOrFacts) {
    bytegarden::testing::qtTestApp();
    QuickLookController& quickLook = QuickLookController::shared();
    EXPECT_EQ(&quickLook, &QuickLookController::shared());
    // The controller is shared by the whole process: it starts empty only where no other test
    // previewed an item first.
    if (!quickLook.url()) {
        EXPECT_EQ(quickLook.numberOfPreviewItems(), 0);
        EXPECT_EQ(quickLook.previewItem(3), std::nullopt);
    }

    QTemporaryDir dir;
    fs::path root = dir.path().toStdString();
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(QString::fromStdString((root / "photo.png").string())));

    quickLook.preview((root / "photo.png").string());

    loaded(quickLook);
    PreviewWindow* window = quickLook.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->mode(), PreviewWindow::Mode::image);
    EXPECT_EQ(window->image().size(), QSize(400, 300));
    EXPECT_EQ(window->windowTitle(), "photo.png");
    EXPECT_EQ(quickLook.numberOfPreviewItems(), 1);
    EXPECT_EQ(quickLook.previewItem(7), (root / "photo.png").string());

    // A large image is decoded on a worker at the window's size, never whole on the GUI thread.
    QImage large(4000, 1000, QImage::Format_RGB32);
    large.fill(Qt::darkRed);
    ASSERT_TRUE(large.save(QString::fromStdString((root / "panorama.jpg").string()), "JPG"));
    quickLook.preview((root / "panorama.jpg").string());
    EXPECT_TRUE(window->isLoading()) << "shown when the worker is done";
    loaded(quickLook);
    EXPECT_EQ(window->mode(), PreviewWindow::Mode::image);
    const QSize room = window->size() * window->devicePixelRatioF();
    EXPECT_LE(window->image().width(), room.width());
    EXPECT_LE(window->image().height(), room.height());
    EXPECT_NEAR(double(window->image().width()) / window->image().height(), 4.0, 0.05);

    // A long text shows its first 64 KiB, cut before a character that would be split.
    std::string text(PreviewWindow::textHeadBytes - 1, 'a');
    text += "\xc3\xa9 and more text after the head";
    writeFile(root / "notes.txt", text);
    quickLook.preview((root / "notes.txt").string());
    loaded(quickLook);
    EXPECT_EQ(quickLook.window(), window) << "one window, reused";
    EXPECT_EQ(window->mode(), PreviewWindow::Mode::text);
    EXPECT_EQ(window->text(), QString(PreviewWindow::textHeadBytes - 1, 'a'));

    writeFile(root / "short.md", "# Title\n\ncafé\n");
    quickLook.preview((root / "short.md").string());
    loaded(quickLook);
    EXPECT_EQ(window->text(), "# Title\n\ncafé\n");

    // Anything else shows its facts.
    writeFile(root / "blob.bin", std::string("\x7f" "ELF\0\0\0", 7) + std::string(993, 'x'));
    quickLook.preview((root / "blob.bin").string());
    loaded(quickLook);
    EXPECT_EQ(window->mode(), PreviewWindow::Mode::facts);
    QStringList facts = window->facts();
    ASSERT_GE(facts.size(), 3);
    EXPECT_EQ(facts[0], "blob.bin");
    EXPECT_EQ(facts[1], "File");
    EXPECT_EQ(facts[2], "1 KB");

    fs::create_directories(root / "Tool.app");
    quickLook.preview((root / "Tool.app").string());
    loaded(quickLook);
    EXPECT_EQ(window->mode(), PreviewWindow::Mode::facts);
    EXPECT_EQ(window->facts().value(1), "Folder"); // named like a bundle, a folder here

    quickLook.preview((root / "gone.txt").string());

    loaded(quickLook);
    EXPECT_EQ(window->mode(), PreviewWindow::Mode::facts);
    EXPECT_EQ(window->facts().value(1), "This item is not accessible right now.");

    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(quickLook.url(), (root / "gone.txt").string()) << "the last item stays";
}

// A closed window is deleted at the next turn of the event loop: a preview asked for before then
// opens a window of its own, which stays once the closed one is gone.
TEST(BridgesTests, APreviewRightAfterTheWindowClosedOpensANewWindow) {
    bytegarden::testing::qtTestApp();
    QTemporaryDir dir;
    fs::path root = dir.path().toStdString();
    writeFile(root / "first.txt", "first");
    writeFile(root / "second.txt", "second");
    QuickLookController& quickLook = QuickLookController::shared();
    quickLook.preview((root / "first.txt").string());
    loaded(quickLook);
    QPointer<PreviewWindow> closed = quickLook.window();
    ASSERT_TRUE(closed);
    QTest::keyClick(closed.data(), Qt::Key_Escape);
    EXPECT_EQ(quickLook.window(), nullptr) << "a closed window is not the one to reuse";

    quickLook.preview((root / "second.txt").string());
    QPointer<PreviewWindow> opened = quickLook.window();
    ASSERT_TRUE(opened);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(closed) << "the closed window is deleted";
    ASSERT_TRUE(opened) << "the window shown was the closed one";
    EXPECT_EQ(quickLook.window(), opened.data());
    loaded(quickLook);
    EXPECT_TRUE(opened->isVisible());
    EXPECT_EQ(opened->text(), "second");
    opened->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}


// A drawing's decoding cannot be stopped once begun: a drawing larger than the bound is never
// decoded and says why, and the others are decoded one at a time in the whole process, a preview
// closed before its turn never decoded at all.
TEST(BridgesTests, PreviewsDecodeOneDrawingAtATimeAndNoneTooLarge) {
    bytegarden::testing::qtTestApp();
    QTemporaryDir dir;
    fs::path root = dir.path().toStdString();
    const std::string open = "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'>"
                             "<rect width='8' height='8' fill='#2a7de1'/>";
    writeFile(root / "small.svg", open + "</svg>");
    writeFile(root / "huge.svg", open + "<!--" + std::string(PreviewWindow::largestDrawingBytes, ' ') + "--></svg>");
    QuickLookController& quickLook = QuickLookController::shared();
    const PreviewWindow::DecodeCounts before = PreviewWindow::decodeCounts();

    // Shown, then closed (as Escape does), five times.
    for (int press = 0; press < 5; ++press) {
        quickLook.preview((root / "huge.svg").string());
        loaded(quickLook);
        PreviewWindow* window = quickLook.window();
        EXPECT_EQ(window->mode(), PreviewWindow::Mode::facts);
        EXPECT_EQ(window->facts().value(0), "huge.svg");
        EXPECT_EQ(window->facts().last(), PreviewWindow::tooLargeText);
        window->close();
    }
    EXPECT_EQ(PreviewWindow::decodeCounts().begun, before.begun) << "the large drawing was decoded";

    // The first decode held as it begins: the four presses after it decode nothing beside it, and
    // once it ends nothing is decoded for the windows closed meanwhile.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool letGo = false;
    PreviewWindow::setDecodeHook([&] {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return letGo; });
    });
    for (int press = 0; press < 5; ++press) {
        quickLook.preview((root / "small.svg").string());
        PreviewWindow* window = quickLook.window();
        ASSERT_NE(window, nullptr);
        if (press == 0) {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
        }
        window->close();
    }
    // Every item is read and its decode handed on.
    ASSERT_TRUE(waitFor([&] { return PreviewWindow::decodeCounts().asked == before.asked + 5; }));
    PreviewWindow::DecodeCounts during = PreviewWindow::decodeCounts();
    EXPECT_EQ(during.begun, before.begun + 1);
    EXPECT_EQ(during.running, 1);
    {
        std::lock_guard lock(mutex);
        letGo = true;
    }
    changed.notify_all();
    ASSERT_TRUE(waitFor([&] {
        const auto now = PreviewWindow::decodeCounts();
        return now.running == 0 && now.waiting == 0;
    }));
    PreviewWindow::setDecodeHook({});
    const PreviewWindow::DecodeCounts after = PreviewWindow::decodeCounts();
    EXPECT_EQ(after.begun, before.begun + 1) << "a closed preview's drawing was decoded";
    EXPECT_EQ(after.mostRunning, 1);

    // Left open, a preview shows its drawing.
    quickLook.preview((root / "small.svg").string());
    loaded(quickLook);
    EXPECT_EQ(quickLook.window()->mode(), PreviewWindow::Mode::image);
    EXPECT_EQ(quickLook.window()->image().pixelColor(4, 4).name().toStdString(), "#2a7de1");
    EXPECT_EQ(PreviewWindow::decodeCounts().begun, before.begun + 2);
    quickLook.window()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
