// Files the toolkit and its libraries open by names of their own, met where they name the running
// application's database: an SVG icon of a scanned bundle and an SVG previewed, whose images name
// the database and the log's index; the toolkit's own settings file, which the folder picker reads
// and saves; the cursor theme's index, which the cursor library reads. The decoders open nothing
// the drawing names, the settings are saved elsewhere, and whatever else opens and closes the
// database's files, the application keeps its locks: another program's look leaves the log in place.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/ImageDecoding.hpp"
#include "BytegardenUI/QuickLookController.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "BytegardenUI/Views/ApplicationsView.hpp"
#include "BytegardenUITests/FileDialogSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/SharingFixture.hpp"
#include "Support/DiskIdentity.hpp"
#include "Support/OtherProcessLock.hpp"
#include "Support/ProcessLocks.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

// Whether anything opened a file while it lived: the kernel's word, whoever opened it.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& file) : queue_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (queue_ >= 0) ::inotify_add_watch(queue_, file.c_str(), IN_OPEN);
    }
    ~OpenWatch() {
        if (queue_ >= 0) ::close(queue_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool watching() const { return queue_ >= 0; }
    bool opened() const {
        alignas(inotify_event) char events[4096];
        return ::read(queue_, events, sizeof events) > 0;
    }

private:
    int queue_;
};

class FilesTheToolkitOpens : public SharingFixture {
protected:
    fs::path file(const std::string& suffix) const { return databaseFile().string() + suffix; }
    bool logInPlace() const { return fs::exists(file("-wal")) && (alone() || fs::exists(file("-shm"))); }

    // The window still holds its locks: another program's look at the file is refused where the
    // window holds it alone, and elsewhere reads it and leaves the log and its index in place.
    ::testing::AssertionResult locksHeld() {
        if (!holdsLock(::getpid(), databaseFile())) return ::testing::AssertionFailure() << "no lock on the file";
        OtherProcessLock other(databaseFile());
        const std::string said = other.read();
        if (alone() && said != "error: database is locked")
            return ::testing::AssertionFailure() << "another program read the file held alone: " << said;
        if (!alone() && said.rfind("error", 0) == 0) return ::testing::AssertionFailure() << said;
        if (!logInPlace()) return ::testing::AssertionFailure() << "another program's look removed the log";
        return ::testing::AssertionSuccess();
    }

    // A drawing whose images name the database, the log's index and a file of its own, beside a
    // square of its own colour and a picture given inline.
    std::string drawingNaming(const fs::path& sentinel) const {
        return "<?xml version='1.0'?>\n"
               "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='32' "
               "height='32' viewBox='0 0 32 32'>"
               "<rect width='32' height='32' fill='#2a7de1'/>"
               "<image x='0' y='0' width='4' height='4' xlink:href='" + databaseFile().string() + "'/>"
               "<image x='4' y='0' width='4' height='4' xlink:href='" + file("-shm").string() + "'/>"
               "<image x='8' y='0' width='4' height='4' xlink:href='" + sentinel.string() + "'/>"
               "<image x='12' y='0' width='4' height='4' href='" + databaseFile().string() + "'/>"
               "</svg>\n";
    }

    void SetUp() override {
        SharingFixture::SetUp();
        if (IsSkipped()) return;
        sentinel_ = folder().writeFile("sentinel.png", "not read");
        writeFile("a.bin", 100);
    }

    fs::path sentinel_;
};

std::optional<InstalledApp> appNamed(const AppModel& model, const std::string& name) {
    if (model.applications())
        for (const auto& app : model.applications()->apps)
            if (app.name == name) return app;
    return std::nullopt;
}

} // namespace

// A scanned bundle whose icon is such a drawing, drawn as the Applications screen draws it: the
// square shows, nothing the drawing names is opened, and the locks stay.
TEST_P(FilesTheToolkitOpens, AnSvgIconOfAScannedBundleOpensNothingItNames) {
    const fs::path bundle = makeFolder("Applications/Evil.app");
    fs::create_directories(bundle / "Contents" / "Resources");
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>org.example.evil</string><key>CFBundleIconFile</key><string>AppIcon.svg</string></dict></plist>";
    std::ofstream(bundle / "Contents" / "Resources" / "AppIcon.svg") << drawingNaming(sentinel_);
    ASSERT_TRUE(scanWithModel());
    ASSERT_TRUE(waitForApplications(model()));
    const auto evil = appNamed(model(), "Evil");
    ASSERT_TRUE(evil);
    ASSERT_TRUE(locksHeld()) << "before the icon was drawn";

    OpenWatch watch(sentinel_);
    ASSERT_TRUE(watch.watching());
    IconCache icons;
    std::optional<QPixmap> icon = icons.icon(*evil, model().iconPath(*evil));
    if (!icon) {
        ASSERT_TRUE(waitFor([&] { return !icons.isReading(); }));
        icon = icons.icon(*evil, model().iconPath(*evil));
    }
    ASSERT_TRUE(icon);
    const QImage drawn = icon->toImage();
    EXPECT_EQ(drawn.pixelColor(drawn.width() / 2, drawn.height() / 2).name().toStdString(), "#2a7de1");
    EXPECT_FALSE(watch.opened()) << "the icon's decoder opened a file the drawing names";
    EXPECT_TRUE(locksHeld()) << "after the icon was drawn";
}

// The same drawing previewed.
TEST_P(FilesTheToolkitOpens, AnSvgPreviewedOpensNothingItNames) {
    const fs::path drawing = folder().writeFile("tree/drawing.svg", drawingNaming(sentinel_));
    ASSERT_TRUE(scanWithModel());
    OpenWatch watch(sentinel_);
    ASSERT_TRUE(watch.watching());
    const auto shown = PreviewWindow::load(drawing.string(), QSize(64, 64));
    EXPECT_EQ(shown.mode, PreviewWindow::Mode::image);
    EXPECT_FALSE(shown.image.isNull());
    EXPECT_FALSE(watch.opened()) << "the preview's decoder opened a file the drawing names";
    EXPECT_TRUE(locksHeld()) << "after the preview";
}

// The decoder takes only a lower-case data: URI inline and loads any other reference as a file's
// name relative to the working folder, where such names lead to a file: a drawing whose images
// name them, previewed and read as an icon is, opens nothing.
TEST_P(FilesTheToolkitOpens, ImagesNamedLikeDataURIsButNotReadInlineOpenNothing) {
    ASSERT_TRUE(scanWithModel());
    QByteArray cut; // a picture whose kind shows, cut short: it decodes to nothing
    {
        QImage pixel(2, 2, QImage::Format_ARGB32);
        pixel.fill(Qt::red);
        QBuffer buffer(&cut);
        buffer.open(QIODevice::WriteOnly);
        pixel.save(&buffer, "PNG");
        cut.truncate(40);
    }
    const std::string payload = cut.toBase64().toStdString();
    const std::string references[] = {
        "Data:/x;base64," + payload + "/sentinel", "DATA:/x;base64," + payload + "/sentinel",
        "dAta:/x;base64," + payload + "/sentinel", "data:/x;base64," + payload + "/sentinel",
        "Data:image/png;base64," + payload,         "data:image/png;base64," + payload,
    };
    // Each name, as the decoder would take it, leads to the watched file from the working folder.
    const fs::path working = folder().makeFolder("working");
    for (const auto& reference : references) {
        const fs::path name = working / reference;
        fs::create_directories(name.parent_path());
        if (!fs::exists(fs::symlink_status(name))) fs::create_symlink(sentinel_, name);
    }
    struct WorkingFolder {
        fs::path before = fs::current_path();
        explicit WorkingFolder(const fs::path& folder) { fs::current_path(folder); }
        ~WorkingFolder() { fs::current_path(before); }
    } inWorking(working);

    for (const auto& reference : references) {
        for (const std::string space : {"", " \t\n"}) {
            SCOPED_TRACE(space + reference);
            const std::string svg = std::string("<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
                                    "width='8' height='8'><rect width='8' height='8' fill='#2a7de1'/>"
                                    "<image width='4' height='4' xlink:href='") + space + reference + "'/>"
                                    "<image width='4' height='4' href='" + space + reference + "'/></svg>";
            const fs::path drawing = folder().writeFile("tree/drawing.svg", svg);
            OpenWatch watch(sentinel_);
            ASSERT_TRUE(watch.watching());
            const auto shown = PreviewWindow::load(drawing.string(), QSize(8, 8));
            EXPECT_EQ(shown.mode, PreviewWindow::Mode::image);
            EXPECT_EQ(shown.image.pixelColor(6, 6).name().toStdString(), "#2a7de1");
            EXPECT_FALSE(ImageDecoding::Reader(QByteArray::fromStdString(svg), "svg").read().isNull());
            EXPECT_FALSE(watch.opened()) << "a decoder opened a file the drawing names";
        }
    }
    EXPECT_TRUE(locksHeld()) << "after the previews";
}

// The toolkit's settings file and the cursor theme's index are links to the database: the folder
// picker, opened and cancelled, saves its settings elsewhere and leaves the database's file where
// it was; the cursor library's read of the theme's index, opened and closed by its own descriptor,
// leaves the locks.
TEST_P(FilesTheToolkitOpens, TheToolkitsSettingsAndCursorThemeNamingTheDatabaseLeaveIt) {
    ASSERT_TRUE(scanWithModel());
    const fs::path home = folder().makeFolder("home");
    const fs::path config = folder().makeFolder("home/.config");
    fs::create_directories(home / ".icons" / "default");
    ScopedEnvironment homeVariable("HOME", home.string());
    ScopedEnvironment configVariable("XDG_CONFIG_HOME", config.string());
    fs::create_symlink(databaseFile(), config / "QtProject.conf");
    fs::create_symlink(databaseFile(), home / ".icons" / "default" / "index.theme");
    const auto before = diskIdentityOf(databaseFile());
    ASSERT_TRUE(locksHeld());

    {
        QWidget window;
        window.show();
        int answers = 0;
        SystemBridges::chooseFolder(&window, QString::fromStdString(tree().string()), "Choose a folder or volume to scan.",
                                    [&](const std::optional<QString>&) { ++answers; });
        QFileDialog* panel = nullptr;
        ASSERT_TRUE(waitFor([&] { return (panel = window.findChild<QFileDialog*>()) != nullptr; }));
        panel->reject();
        EXPECT_EQ(answers, 1);
        // The panel saves its settings as it goes, once it is deleted.
        QPointer<QFileDialog> gone(panel);
        ASSERT_TRUE(waitFor([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return gone.isNull();
        }));
    }
    EXPECT_TRUE(fs::is_symlink(config / "QtProject.conf"));
    EXPECT_EQ(fs::read_symlink(config / "QtProject.conf"), databaseFile());
    EXPECT_TRUE(diskIdentityOf(databaseFile()) == before) << "the settings were saved over the database";
    EXPECT_TRUE(locksHeld()) << "after the folder picker";

    {
        // As the cursor library reads the theme's index.
        std::ifstream index(home / ".icons" / "default" / "index.theme");
        std::string line;
        std::getline(index, line);
    }
    EXPECT_TRUE(diskIdentityOf(databaseFile()) == before);
    EXPECT_TRUE(locksHeld()) << "after the cursor theme's index was read";
}

INSTANTIATE_TEST_SUITE_P(Sharing, FilesTheToolkitOpens, ::testing::Bool(), SharingFixture::sharing);
