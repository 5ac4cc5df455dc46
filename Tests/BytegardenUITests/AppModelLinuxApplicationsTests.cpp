#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "BytegardenUI/Views/ApplicationsView.hpp"
#include "BytegardenUITests/ApplicationsTestSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ScreenTestSupport.hpp"
#include "BytegardenUITests/TextRecording.hpp"

#include <QImage>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// A computer with the applications of a Linux desktop, scanned from its root:
//   opt/tool/bin/tool                          a folder of the user's, its program running
//   opt/shared/bin/shared                      a folder of another user's (when the test runs as root)
//   home/me/Applications/Editor.AppImage       an AppImage (a copy of sleep), with .config/Editor
//   home/me/.local/share/flatpak/app/org.example.Paint<pid>   a user Flatpak, with .var/app and .cache data
class AppModelLinuxApplicationsTests : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        home_ = tree() / "home" / "me";
        appImage_ = home_ / "Applications" / "Editor.AppImage";
        std::filesystem::create_directories(appImage_.parent_path());
        std::filesystem::copy_file("/bin/sleep", appImage_);
        writeFile("home/me/.config/Editor/settings.ini", 40);
        writeFile("home/me/.config/Other/keep.ini", 40);
        writeFile("home/me/.local/share/flatpak/app/" + paint_ + "/current/active/files/bin/paint", 3000);
        writeFile("home/me/.var/app/" + paint_ + "/config/paint.conf", 50);
        writeFile("home/me/.cache/" + paint_ + "/thumbs.db", 60);
        writeFile("opt/shared/lib/data.bin", 2000);
        writeProgram("opt/shared/bin/shared", 100);
        writeFile("opt/tool/readme.txt", 10);
        writeProgram("opt/tool/bin/tool", 100);
        // Running as root, another user's folder is made for real; otherwise that check is skipped.
        if (::geteuid() == 0) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(tree() / "opt" / "shared"))
                ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
            ASSERT_EQ(::lchown((tree() / "opt" / "shared").c_str(), 65534, 65534), 0);
        }
    }
    std::optional<std::filesystem::path> homeFolder() const override { return tree() / "home" / "me"; }
    std::optional<std::filesystem::path> userDataFolder() const override {
        return tree() / "home" / "me" / ".local" / "share";
    }
    void TearDown() override {
        programs_.clear();
        ModelFixture::TearDown();
    }

    RunningProgram& run(const std::filesystem::path& executable, std::vector<std::string> environment = {}) {
        programs_.push_back(std::make_unique<RunningProgram>(RunningProgram::At{executable, std::move(environment)}));
        EXPECT_TRUE(waitFor([&] { return programs_.back()->hasStarted(); }));
        return *programs_.back();
    }

    // Scans, and waits for what the applications' files tell, read after the opening.
    void listApplications() {
        model().scanApplications(tree());
        ASSERT_TRUE(waitForScanEnd());
        ASSERT_TRUE(model().applications().has_value());
        ASSERT_TRUE(waitForApplications(model()));
    }

    std::optional<InstalledApp> app(const std::string& name) {
        if (!model().applications()) return std::nullopt;
        for (const auto& entry : model().applications()->apps)
            if (entry.name == name) return entry;
        return std::nullopt;
    }

    std::vector<std::string> reviewed() {
        std::vector<std::string> paths;
        for (const auto& item : model().cleanupFlow()->actionable()) paths.push_back(item.node.relativePath);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    void confirmReview() {
        model().acknowledgeCleanup(true);
        model().confirmCleanup();
        ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));
    }

    std::filesystem::path home_;
    std::filesystem::path appImage_;
    // A running Flatpak is told by its ID anywhere on the machine: tests running at the same time
    // must not see each other's, so each process has its own.
    const std::string paint_ = "org.example.Paint" + std::to_string(::getpid());
    std::vector<std::unique_ptr<RunningProgram>> programs_;
};

} // namespace

TEST_F(AppModelLinuxApplicationsTests, TheCatalogListsOptFoldersAppImagesAndFlatpaksWithTheirRunningState) {
    run(tree() / "opt" / "tool" / "bin" / "tool");
    // A sandboxed program runs from the Flatpak's own files, seen under another path.
    run(folder().path() / "sandbox" / "paint", {"FLATPAK_ID=" + paint_});
    listApplications();

    std::vector<std::string> names;
    for (const auto& entry : model().applications()->apps) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Editor", paint_, "shared", "tool"}));

    auto tool = *app("tool");
    auto editor = *app("Editor");
    auto paint = *app(paint_);
    auto shared = *app("shared");
    EXPECT_EQ(tool.relativePath, "opt/tool");
    EXPECT_EQ(editor.relativePath, "home/me/Applications/Editor.AppImage");
    EXPECT_EQ(paint.bundleIdentifier, paint_);
    EXPECT_EQ(editor.bundleIdentifier, std::nullopt);
    EXPECT_TRUE(tool.isRunning);
    EXPECT_TRUE(paint.isRunning);
    EXPECT_FALSE(editor.isRunning);
    EXPECT_FALSE(shared.isRunning);
    EXPECT_FALSE(tool.isOwnedByAnotherUser);
    if (::geteuid() == 0) {
        EXPECT_TRUE(shared.isOwnedByAnotherUser);
    }
    EXPECT_EQ(model().iconPath(editor), appImage_);

    // An AppImage runs as its own file, or unpacked elsewhere with APPIMAGE naming it.
    auto& unpacked = run(folder().path() / "mount" / "AppRun", {"APPIMAGE=" + appImage_.string()});
    model().showApplications();
    EXPECT_TRUE(waitFor([&] { return app("Editor")->isRunning; }));
    model().quitApplication(*app("Editor"));
    ASSERT_TRUE(waitFor([&] { return unpacked.endingSignal().has_value(); }));
    EXPECT_EQ(unpacked.endingSignal(), SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !app("Editor")->isRunning; }));
    run(appImage_);
    model().showApplications();
    EXPECT_TRUE(waitFor([&] { return app("Editor")->isRunning; }));
}

TEST_F(AppModelLinuxApplicationsTests, RowsShowAFlatpaksIdAndNoIdentifierWhereALinuxAppHasNone) {
    listApplications();
    ApplicationsView screen(model(), nullptr);
    screen.resize(1000, 600);
    screen.show();
    QApplication::processEvents();
    const std::vector<QString> painted = paintedTexts(screen);
    // The Flatpak is known by its id: its name (no desktop entry here) and the line under it.
    EXPECT_EQ(std::count(painted.begin(), painted.end(), QString::fromStdString(paint_)), 2);
    // A folder in /opt and an AppImage have no identifier at all: nothing is said to be unreadable.
    EXPECT_EQ(std::count(painted.begin(), painted.end(), QStringLiteral("identifier not readable")), 0);
    for (const char* name : {"tool", "Editor", "shared"})
        EXPECT_NE(std::find(painted.begin(), painted.end(), QString::fromUtf8(name)), painted.end()) << name;
}

TEST_F(AppModelLinuxApplicationsTests, BlockersSayWhyAndHowAnAppIsRemoved) {
    run(tree() / "opt" / "tool" / "bin" / "tool");
    listApplications();

    model().beginUninstall(*app("tool"));
    EXPECT_EQ(model().errorMessage(), "tool cannot be uninstalled: quit it first.");
    EXPECT_FALSE(model().scan().has_value());

    EXPECT_EQ(model().removalAdvice(*app("tool")), std::nullopt);
    EXPECT_EQ(model().removalAdvice(*app("Editor")), std::nullopt);
    EXPECT_EQ(model().removalAdvice(*app(paint_)),
              "installed by Flatpak; remove it with \"flatpak uninstall " + paint_ + "\"");

    ApplicationsView screen(model(), nullptr);
    EXPECT_EQ(screen.uninstallHelp(*app(paint_)),
              QString::fromStdString(paint_ + " cannot be uninstalled: installed by Flatpak; remove it with "
                                     "\"flatpak uninstall " + paint_ + "\". Uninstall\u2026 reviews the files it left in "
                                     "your home folder"));
    EXPECT_TRUE(screen.uninstallEnabled(*app(paint_)));
    EXPECT_EQ(screen.uninstallHelp(*app("Editor")),
              QStringLiteral("Review, then move Editor and its related files to the Trash"));
}

TEST_F(AppModelLinuxApplicationsTests, AnAppImageMovesToTheTrashWithItsDataAfterTheReview) {
    listApplications();
    auto editor = *app("Editor");

    model().beginUninstall(editor);
    const auto* intent = model().intent().as<ScanIntent::Uninstall>();
    ASSERT_NE(intent, nullptr);
    EXPECT_EQ(intent->paths.front(), "home/me/Applications/Editor.AppImage");
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    EXPECT_EQ(reviewed(), (std::vector<std::string>{"home/me/.config/Editor", "home/me/Applications/Editor.AppImage"}));

    confirmReview();
    ASSERT_TRUE(waitFor([&] { return app("Editor")->isRemoved; }));
    EXPECT_EQ(model().announcement(), "Editor moved to the Trash.");
    EXPECT_FALSE(std::filesystem::exists(appImage_));
    EXPECT_FALSE(std::filesystem::exists(home_ / ".config" / "Editor"));
    EXPECT_TRUE(std::filesystem::exists(home_ / ".config" / "Other" / "keep.ini"));
    // The temporary home Trash of this test ($XDG_DATA_HOME/Trash) holds both, with their records.
    EXPECT_TRUE(std::filesystem::is_regular_file(dataHome() / "Trash" / "files" / "Editor.AppImage"));
    EXPECT_TRUE(std::filesystem::is_directory(dataHome() / "Trash" / "files" / "Editor"));
    EXPECT_TRUE(std::filesystem::exists(dataHome() / "Trash" / "info" / "Editor.AppImage.trashinfo"));
    model().dismissCleanup();
}

TEST_F(AppModelLinuxApplicationsTests, AFlatpakStaysAndOnlyItsDataIsReviewed) {
    listApplications();
    const auto paint = *app(paint_);

    model().beginUninstall(paint);
    const auto* intent = model().intent().as<ScanIntent::Uninstall>();
    ASSERT_NE(intent, nullptr);
    EXPECT_EQ(std::find(intent->paths.begin(), intent->paths.end(), paint.relativePath), intent->paths.end());
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    // Its sandbox keeps everything of its own in .var/app; a .cache folder belongs to another program.
    EXPECT_EQ(reviewed(), (std::vector<std::string>{"home/me/.var/app/" + paint_}));
    confirmReview();
    model().dismissCleanup();
    EXPECT_TRUE(std::filesystem::exists(tree() / paint.relativePath));
    EXPECT_FALSE(std::filesystem::exists(home_ / ".var" / "app" / paint_));
    EXPECT_TRUE(std::filesystem::exists(home_ / ".cache" / paint_ / "thumbs.db"));
    EXPECT_FALSE(app(paint_)->isRemoved);

    // With no data left, the check ends by saying how to remove it (the catalog opened again first).
    ASSERT_TRUE(waitForApplications(model()));
    model().beginUninstall(*app(paint_));
    ASSERT_TRUE(waitForScanEnd());
    EXPECT_FALSE(model().cleanupFlow().has_value());
    EXPECT_EQ(model().errorMessage(), paint_ + " cannot be uninstalled: installed by Flatpak; remove it with "
                                      "\"flatpak uninstall " + paint_ + "\".");
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Apps{}));
}

TEST_F(AppModelLinuxApplicationsTests, DesktopEntriesNameTheAppsAndGiveTheirIcons) {
    ScopedEnvironment locale("LC_ALL", "de_DE.UTF-8");
    // A user Flatpak as installed, its branch and commit reached through links, exporting its entry and icon.
    const std::string calc = "home/me/.local/share/flatpak/app/org.example.Calc";
    const std::string commit = calc + "/x86_64/stable/0123abcd";
    writeFile(commit + "/files/bin/calc", 2000);
    std::filesystem::create_directory_symlink("x86_64/stable", tree() / calc / "current");
    std::filesystem::create_directory_symlink("0123abcd", tree() / calc / "x86_64/stable/active");
    const auto exported = tree() / commit / "export/share";
    std::filesystem::create_directories(exported / "applications");
    std::ofstream(exported / "applications/org.example.Calc.desktop")
        << "[Desktop Entry]\nType=Application\nName=Calculator\nName[de]=Rechner\nIcon=org.example.Calc\n";
    const auto iconFile = exported / "icons/hicolor/64x64/apps/org.example.Calc.png";
    std::filesystem::create_directories(iconFile.parent_path());
    QImage red(64, 64, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString(iconFile.string()), "PNG"));
    // The AppImage, integrated into the desktop by an entry of the user's that runs it.
    std::filesystem::create_directories(dataHome() / "applications");
    std::ofstream(dataHome() / "applications/appimage-editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Text Editor\nExec=\"" << appImage_.string() << "\" %F\n";

    listApplications();
    ASSERT_TRUE(waitFor([&] { return app("Rechner").has_value() && app("Text Editor").has_value(); }));
    auto rechner = *app("Rechner");
    EXPECT_EQ(rechner.bundleIdentifier, "org.example.Calc");
    EXPECT_EQ(rechner.icon, std::filesystem::canonical(iconFile).string());
    EXPECT_EQ(app("Text Editor")->icon, std::nullopt);
    // Without an entry an application keeps the name its file gives.
    EXPECT_TRUE(app(paint_).has_value());
    EXPECT_TRUE(app("tool").has_value());

    auto* screen = new ApplicationsView(model(), std::make_shared<IconCache>());
    ScreenHost host(screen);
    host.show();
    renderLightAndDark(host, "applications-linux");
    ASSERT_TRUE(waitFor([&] { return !screen->icons().isReading(); }));
    EXPECT_EQ(screen->icons().count(), 5U) << "every row was drawn";
    auto icon = screen->icons().icon(rechner, model().iconPath(rechner));
    ASSERT_TRUE(icon.has_value());
    ASSERT_FALSE(icon->isNull());
    EXPECT_EQ(icon->toImage().pixelColor(icon->width() / 2, icon->height() / 2), QColor(Qt::red));

    // The files an app leaves are still looked up by the name its file gives.
    model().beginUninstall(*app("Text Editor"));
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    EXPECT_EQ(reviewed(), (std::vector<std::string>{"home/me/.config/Editor", "home/me/Applications/Editor.AppImage"}));
    model().dismissCleanup();
}

// A Flatpak that its desktop entry calls "Spotify", beside a native program of that name whose
// files lie in the usual places named after it: uninstalling the Flatpak reviews its own folder only.
TEST_F(AppModelLinuxApplicationsTests, AFlatpakNamedLikeANativeProgramReviewsOnlyItsOwnFolder) {
    const std::string installed = "home/me/.local/share/flatpak/app/com.spotify.Client";
    const std::string commit = installed + "/x86_64/stable/0123abcd";
    writeFile(commit + "/files/bin/spotify", 2000);
    std::filesystem::create_directory_symlink("x86_64/stable", tree() / installed / "current");
    std::filesystem::create_directory_symlink("0123abcd", tree() / installed / "x86_64/stable/active");
    std::filesystem::create_directories(tree() / commit / "export/share/applications");
    std::ofstream(tree() / commit / "export/share/applications/com.spotify.Client.desktop")
        << "[Desktop Entry]\nType=Application\nName=Spotify\nExec=spotify\n";
    writeFile("home/me/.var/app/com.spotify.Client/config/prefs", 30);
    for (const char* native : {".config/spotify/prefs", ".config/Spotify/prefs", ".cache/spotify/data",
                               ".local/share/spotify/x", ".local/share/applications/spotify.desktop"})
        writeFile(std::string("home/me/") + native, 10);
    listApplications();
    auto spotify = app("Spotify");
    ASSERT_TRUE(spotify.has_value());

    model().beginUninstall(*spotify);
    const auto* intent = model().intent().as<ScanIntent::Uninstall>();
    ASSERT_NE(intent, nullptr);
    EXPECT_EQ(intent->paths, (std::vector<std::string>{"home/me/.var/app/com.spotify.Client"}));
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    EXPECT_EQ(reviewed(), (std::vector<std::string>{"home/me/.var/app/com.spotify.Client"}));
    model().dismissCleanup();
}

// Folders in /opt: one whose program lies inside it, one a desktop entry runs a program in, one
// of text files and an empty one. Only the first two are applications.
TEST_F(AppModelLinuxApplicationsTests, AnOptFolderIsListedOnlyWhenItHoldsAProgram) {
    writeProgram("opt/runner/bin/runner", 100);
    writeFile("opt/viewer/share/viewer.dat", 100);
    std::filesystem::create_directories(dataHome() / "applications");
    std::ofstream(dataHome() / "applications/viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=viewer\nExec=" << (tree() / "opt/viewer/run.sh").string() << "\n";
    writeFile("opt/notes/readme.txt", 100);
    writeFile("opt/notes/doc/manual.txt", 100);
    makeFolder("opt/empty");
    listApplications();

    for (const char* name : {"runner", "viewer", "tool", "shared"}) EXPECT_TRUE(app(name).has_value()) << name;
    for (const char* name : {"notes", "empty"}) EXPECT_FALSE(app(name).has_value()) << name;
    auto* screen = new ApplicationsView(model(), std::make_shared<IconCache>());
    ScreenHost host(screen);
    host.show();
    QApplication::processEvents();
    EXPECT_EQ(screen->rows()->apps().size(), model().applications()->apps.size());
    renderLightAndDark(host, "applications-opt");

    // A scan whose only candidates hold no program finds no application: the catalog stays.
    const auto before = *model().applications();
    writeFile("elsewhere/opt/notes/readme.txt", 100);
    makeFolder("elsewhere/opt/empty");
    model().scanApplications(tree() / "elsewhere");
    ASSERT_TRUE(waitForScanEnd());
    ASSERT_TRUE(waitForApplications(model()));
    ASSERT_TRUE(model().applications().has_value());
    EXPECT_EQ(model().applications()->snapshotID, before.snapshotID);
    EXPECT_EQ(model().applications()->apps.size(), before.apps.size());
    EXPECT_EQ(model().applicationsHomeRelativePath(), "home/me");
}
