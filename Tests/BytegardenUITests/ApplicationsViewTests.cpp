/*
 * Drives the applications screen over two small bundles that are written to disk, scanned and
 * opened in a real model, and checks rows, badges, icons, buttons and the way to the cleanup
 * review. Fixture tests usually scan the tree, open the snapshot and then call show(), which waits
 * for the facts read from the bundles before it builds the screen; row(), app() and click() work
 * on that screen and so need show() first. Cases that depend on an application's state alone use
 * sample() instead, with no bundle on disk. Quitting is tested on a real process started from
 * inside Beta.
 */
#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Theme/ApplicationLook.hpp"
#include "BytegardenUI/Views/ApplicationsView.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUITests/ApplicationsTestSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/PixelContrast.hpp"
#include "BytegardenUITests/ScreenTestSupport.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "BytegardenUITests/ExploreTestSupport.hpp"
#include "Presentation/Format.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteConnection.hpp"

#include <fstream>

#include <QImageWriter>
#include <QLabel>
#include <QListView>
#include <QTest>
#include <QTextDocument>

#include <sqlite3.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;
namespace fs = std::filesystem;

namespace {

// The cache's icon for `app` once what it asked its reader for has arrived.
std::optional<QPixmap> iconOnceRead(IconCache& cache, const InstalledApp& app,
                                    const std::optional<fs::path>& url) {
    // A first request either answers from the cache or starts a read. Once no read is pending, the
    // second request gives the final answer, which is empty when there was no icon to read.
    if (auto ready = cache.icon(app, url)) return ready;
    EXPECT_TRUE(waitFor([&] { return !cache.isReading(); }));
    return cache.icon(app, url);
}

// Two small applications: Alpha with its own icon, Beta running a program from inside it.
class ApplicationsViewTests : public ModelFixture {
protected:
    // Alpha's Info.plist must be XML and written before addIcon(), which edits it as text. Alpha's
    // identifier also names the folder under .cache, which the uninstall test expects to be found
    // as a related file. Beta gets neither an icon nor a program here, and its binary plist covers
    // the other format.
    void SetUp() override {
        ModelFixture::SetUp();
        alpha_ = tree() / "Applications" / "Alpha.app";
        beta_ = tree() / "Applications" / "Beta.app";
        writeInfoPlist(alpha_, "org.example.alpha", PlistFormat::xml);
        writeFile("Applications/Alpha.app/Contents/MacOS/alpha", 50'000);
        writeInfoPlist(beta_, "org.example.beta", PlistFormat::binary);
        addIcon(alpha_);
        writeFile("Users/me/.cache/org.example.alpha/cache.db", 300);
    }
    // The home folder lies inside the scanned tree, so Alpha's cache is part of the scan and the
    // home warning stays hidden.
    std::optional<std::filesystem::path> homeFolder() const override { return tree() / "Users" / "me"; }
    void TearDown() override {
        program_.reset();
        ModelFixture::TearDown();
    }

    // An .icns in Resources, named by CFBundleIconFile without its extension.
    static void addIcon(const fs::path& bundle) {
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(QColor("#d0306a"));
        fs::create_directories(bundle / "Contents" / "Resources");
        QImageWriter writer(QString::fromStdString((bundle / "Contents" / "Resources" / "AppIcon.icns").string()), "icns");
        ASSERT_TRUE(writer.write(image)) << writer.errorString().toStdString();
        // The identifier stays as written; the icon name joins it.
        std::ifstream in(bundle / "Contents" / "Info.plist");
        // The whole text is in memory before the same file is opened for writing, which empties
        // it.
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto at = text.find("<dict>");
        ASSERT_NE(at, std::string::npos);
        // The 6 is the length of the dict tag that was found, so the new pair lands right behind
        // it, ahead of the existing keys.
        text.insert(at + 6, "<key>CFBundleIconFile</key><string>AppIcon</string>");
        std::ofstream(bundle / "Contents" / "Info.plist") << text;
    }

    // The screen, once what the applications' files tell has been read.
    ApplicationsView& show() {
        EXPECT_TRUE(waitForApplications(model()));
        screen_ = new ApplicationsView(model(), std::make_shared<IconCache>());
        host_ = std::make_unique<ScreenHost>(screen_);
        host_->show();
        settle();
        return *screen_;
    }
    static void settle() { QApplication::processEvents(); }

    // The list's order is not assumed, so rows are looked up by name; -1 means the name is not
    // listed.
    int row(const std::string& name) const {
        const auto& apps = screen_->rows()->apps();
        for (std::size_t i = 0; i < apps.size(); ++i)
            if (apps[i].name == name) return static_cast<int>(i);
        return -1;
    }
    // The name has to be in the list, as row()'s -1 is no valid index. Each call looks again, so a
    // polling test sees the current entry.
    const InstalledApp& app(const std::string& name) const {
        return screen_->rows()->apps()[static_cast<std::size_t>(row(name))];
    }
    // A null rectangle means the row has no such button. The failed assertion leaves only this
    // helper, and the calling test goes on.
    void click(const QRect& where) {
        ASSERT_FALSE(where.isNull());
        QTest::mouseClick(screen_->list()->viewport(), Qt::LeftButton, Qt::NoModifier, where.center());
    }

    fs::path alpha_;
    fs::path beta_;
    std::unique_ptr<RunningProgram> program_;
    ApplicationsView* screen_ = nullptr;
    std::unique_ptr<ScreenHost> host_;
};

// An application made up from a node alone. Its 4096 is the size that labels show, and removed
// becomes the stale flag that reads as being in the Trash.
InstalledApp sample(bool removed, bool running, std::optional<std::string> identifier, bool othersOwn) {
    FileNode node(NodeID(), SnapshotID(), std::nullopt, std::nullopt, "Applications/Sample.app", "Sample.app",
                  FileKind::package, 10, 4096, std::nullopt, 0,
                  removed ? FileNodeFlags::stale : FileNodeFlags(), std::nullopt);
    InstalledApp app(node);
    app.isRunning = running;
    app.bundleIdentifier = std::move(identifier);
    app.isOwnedByAnotherUser = othersOwn;
    return app;
}

} // namespace

TEST_F(ApplicationsViewTests, ListsTheAppsWithIconsBadgesAndTheirButtons) {
    program_ = std::make_unique<RunningProgram>(beta_, "beta");
    // fork() returns before the copy of sleep has taken over the child, so the test waits for it;
    // otherwise Beta might be examined while not yet running.
    ASSERT_TRUE(waitFor([&] { return program_->hasStarted(); }));
    scanToEnd(services(), tree());
    ASSERT_TRUE(openAndWait(model(), scanToEnd(services(), tree())));
    ApplicationsView& screen = show();
    ASSERT_EQ(screen.rows()->rowCount(), 2);
    EXPECT_EQ(screen.header()->subtitleLabel()->text().toStdString(),
              "2 apps \u00B7 " + Format::bytes(app("Alpha").allocatedBytes + app("Beta").allocatedBytes) + " on disk");
    EXPECT_FALSE(screen.emptyCallout()->isVisible());
    EXPECT_TRUE(screen.list()->isVisible());
    EXPECT_FALSE(screen.homeWarning()->isVisible()) << "the home folder lies in the scope";
    EXPECT_TRUE(screen.explanation()->isVisible());
    EXPECT_FALSE(screen.checkingLine()->isVisible());

    const InstalledApp& beta = app("Beta");
    EXPECT_TRUE(beta.isRunning);
    EXPECT_EQ(ApplicationsView::badges(beta), (std::vector<std::string>{"Running"}));
    EXPECT_FALSE(screen.quitRect(row("Beta")).isNull());
    EXPECT_TRUE(screen.quitRect(row("Alpha")).isNull());
    EXPECT_FALSE(screen.uninstallEnabled(beta));
    EXPECT_EQ(screen.uninstallHelp(beta).toStdString(), "Beta cannot be uninstalled: quit it first");
    EXPECT_EQ(screen.uninstallHelp(app("Alpha")).toStdString(),
              "Review, then move Alpha and its related files to the Trash");
    EXPECT_EQ(ApplicationsListModel::accessibleLabel(beta).toStdString(),
              "Beta, " + Format::bytes(beta.allocatedBytes) + ", running");

    // Painting fills the cache: Alpha's own icon, Beta's generic one, each looked up once.
    renderLightAndDark(*host_, "applications");
    ASSERT_TRUE(waitFor([&] { return !screen.icons().isReading(); }));
    EXPECT_EQ(screen.icons().count(), 2U);
    auto own = IconCache::bundleImage(alpha_, 32);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->pixelColor(16, 16).name().toStdString(), "#d0306a");
    EXPECT_FALSE(IconCache::bundleImage(beta_, 32).has_value());
    IconCache fresh;
    EXPECT_FALSE(iconOnceRead(fresh, beta, std::nullopt).has_value());
    EXPECT_EQ(fresh.count(), 0U) << "without a URL nothing is stored";

    // Quit asks the program to end; the running state follows a moment later.
    click(screen.quitRect(row("Beta")));
    // endingSignal() also reaps the child. Until then an ended process stays in the process table
    // as a zombie.
    ASSERT_TRUE(waitFor([&] { return program_->endingSignal().has_value(); }));
    ASSERT_TRUE(waitFor([&] {
        settle();
        return !app("Beta").isRunning;
    }));
    EXPECT_TRUE(screen.quitRect(row("Beta")).isNull());
    EXPECT_TRUE(screen.uninstallEnabled(app("Beta")));
}

// Painting draws what the catalog already holds: no row asks the database anything, however
// often the list is drawn. Only the painting thread's statements count: the model's work on other
// threads (the applications' facts, upkeep) may still read meanwhile.
TEST_F(ApplicationsViewTests, PaintingTheListReadsNothingFromTheDatabase) {
    ASSERT_TRUE(openAndWait(model(), scanToEnd(services(), tree())));
    ApplicationsView& screen = show();
    // A first drawing before the trace starts, so that what happens only once, such as asking for
    // icons, stays out of the count.
    renderLightAndDark(*host_, "applications-paint");
    // Static, because SQLite takes a plain function pointer: the callback can capture nothing and
    // must reach its counter and thread this way.
    static std::atomic<int> statements{0};
    static std::thread::id painting;
    painting = std::this_thread::get_id();
    auto count = [](unsigned, void*, void*, void*) -> int {
        if (std::this_thread::get_id() == painting) ++statements;
        return 0;
    };
    // Connections for reading and for writing are both traced, as a query through either would
    // count. Passing no mask and no callback switches the trace off again.
    auto tracing = [&](bool on) {
        auto trace = [&](SQLiteConnection& db) {
            sqlite3_trace_v2(db.handle(), on ? SQLITE_TRACE_STMT : 0, on ? +count : nullptr, nullptr);
        };
        services().database()->read(trace);
        services().database()->write(trace);
    };
    tracing(true);
    // Reset after registering, which itself goes through the database and may run statements.
    statements = 0;
    // repaint() draws at once, while update() would merge the requests into fewer drawings.
    for (int i = 0; i < 50; ++i) screen.list()->viewport()->repaint();
    // Taken before the trace is switched off, since that uses the database too.
    const int read = statements;
    tracing(false);
    EXPECT_EQ(read, 0) << "statements run while the list was drawn 50 times";
}

// A row's texts and badges, read from the painted list, stand out from what they are drawn on
// in both appearances: the badges' tinted capsules included.
TEST_F(ApplicationsViewTests, EveryBadgeReadsOnItsCapsuleInLightAndDark) {
    ASSERT_TRUE(openAndWait(model(), scanToEnd(services(), tree())));
    ApplicationLook look;
    ApplicationsView& screen = show();
    host_->resize(1100, 600);
    ASSERT_EQ(screen.rows()->rowCount(), 2);
    // The badges of present applications: running, of the system, installed for all users. (A row
    // in the Trash is drawn at half opacity, faint on purpose, like a disabled control.)
    std::vector<InstalledApp> apps = screen.rows()->apps();
    // The states are set on a copy and handed back to the list, so no process or second user is
    // needed: the first row is running and owned by someone else, the second has an identifier
    // under com.apple.
    apps[0].isRunning = true;
    apps[0].isOwnedByAnotherUser = true;
    apps[1].bundleIdentifier = "com.apple.Sample";
    apps[1].isOwnedByAnotherUser = true;
    screen.rows()->setApps(apps);
    for (ColorScheme scheme : allColorSchemes) {
        SCOPED_TRACE(std::string(toText(scheme)));
        Appearance::shared().setPortalScheme(scheme);
        settle();
        const QImage image = screen.list()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        int marks = 0;
        for (int row = 0; row < 2; ++row) {
            // A row without a Quit button gives a null rectangle, which leaves the union equal to
            // the other button's.
            const QRect buttons = screen.quitRect(row) | screen.uninstallRect(row);
            for (const PaintedMark& mark : paintedMarks(image, screen.list()->visualRect(screen.rows()->index(row)))) {
                // The buttons are the style's; the icon is a picture.
                if (mark.box.intersects(buttons) || mark.box.intersects(screen.iconRect(row))) continue;
                ++marks;
                EXPECT_GE(contrast(mark.colour, mark.background), 4.5)
                    << "row " << row << " at " << mark.box.x() << "," << mark.box.y() << ": "
                    << mark.colour.name().toStdString() << " on " << mark.background.name().toStdString();
            }
        }
        // Guards against passing on an empty picture: with no marks found, the loop above would
        // check nothing. The count covers both rows of one appearance.
        EXPECT_GE(marks, 8) << "names, badges, identifiers and sizes";
    }
    // The appearance is shared by the whole process, so the forced scheme must not stay for later
    // tests.
    Appearance::shared().setPortalScheme(std::nullopt);
}

TEST_F(ApplicationsViewTests, UninstallChecksRelatedFilesIntoTheReview) {
    ASSERT_TRUE(openAndWait(model(), scanToEnd(services(), tree())));
    ApplicationsView& screen = show();
    click(screen.uninstallRect(row("Alpha")));
    EXPECT_TRUE(model().isCheckingRelatedFiles());
    // Asked while the check's scan surely runs: a loaded machine may end it during the wait below.
    EXPECT_FALSE(screen.uninstallEnabled(app("Beta"))) << "no uninstall while a scan runs";
    settle();
    QApplication::processEvents();
    EXPECT_TRUE(waitFor([&] {
        settle();
        // Either sign is enough: a quick scan can reach the review before its line was ever seen.
        return screen.checkingLine()->isVisible() || model().cleanupFlow().has_value();
    }));
    renderLightAndDark(*host_, "applications-checking");
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    std::vector<std::string> reviewed;
    for (const auto& item : model().cleanupFlow()->actionable()) reviewed.push_back(item.node.relativePath);
    std::sort(reviewed.begin(), reviewed.end());
    // The second path is the folder that SetUp() named after Alpha's identifier; Beta has no part
    // in the result.
    EXPECT_EQ(reviewed, (std::vector<std::string>{"Applications/Alpha.app", "Users/me/.cache/org.example.alpha"}));
    EXPECT_TRUE(model().showCleanupSheet());
}

TEST_F(ApplicationsViewTests, WithoutAppsTheCalloutStandsAlone) {
    // Nothing is scanned or opened here: the bundles exist on disk, but the test gives the model
    // no snapshot to list them from.
    ApplicationsView& screen = show();
    EXPECT_EQ(screen.header()->subtitleLabel()->text().toStdString(), "No applications in this scan.");
    EXPECT_TRUE(screen.emptyCallout()->isVisible());
    EXPECT_FALSE(screen.list()->isVisible());
    EXPECT_FALSE(screen.homeWarning()->isVisible());
    EXPECT_FALSE(screen.explanation()->isVisible());
    renderLightAndDark(*host_, "applications-empty");
}

// Qt reads a tooltip that looks like markup as rich text; an application's name must show as it is.
TEST(ApplicationsRowTests, TheUninstallTooltipShowsTheNameAsItIs) {
    bytegarden::testing::qtTestApp();
    // Makes the same choice as Qt's tooltips and returns the letters a user would see. A tip that
    // is escaped but not recognised as rich text fails too, since its escapes would show.
    auto asShown = [](const QString& tip) {
        QTextDocument document;
        if (Qt::mightBeRichText(tip)) document.setHtml(tip);
        else document.setPlainText(tip);
        return document.toPlainText().toStdString();
    };
    ModelOnDisk disk;
    ApplicationsView screen(*disk.model, std::make_shared<IconCache>());
    for (const std::string name : {"<b>Bold</b> <img src=\"x.png\">", "A & B", "Plain"}) {
        InstalledApp app = sample(false, false, "org.example.sample", false);
        app.name = name;
        EXPECT_EQ(asShown(screen.uninstallTooltip(app)), "Review, then move " + name + " and its related files to the Trash");
    }
}

TEST(ApplicationsRowTests, BadgesAndHelpFollowTheBlockerThenTheOwner) {
    bytegarden::testing::qtTestApp();
    struct Case {
        InstalledApp app;
        std::vector<std::string> badges;
        std::string help;
        std::string label;
    };
    const std::string size = Format::bytes(4096);
    // The rows fix an order of precedence for the help. In the second, being in the Trash wins
    // over running; in the last, running wins over the foreign owner, yet both badges stay. The
    // third differs from the first only in its com.apple identifier, which is enough to make it a
    // system part. The accessible label mentions running and the Trash, but not system or owner.
    const Case cases[] = {
        {sample(false, false, "org.example.sample", false), {}, "Review, then move Sample and its related files to the Trash",
         "Sample, " + size},
        {sample(true, true, "org.example.sample", false), {"In Trash", "Running"},
         "Sample cannot be uninstalled: already moved to the trash", "Sample, " + size + ", running, in the Trash"},
        {sample(false, false, "com.apple.Safari", false), {"System"},
         "Sample cannot be uninstalled: part of the operating system",
         "Sample, " + size},
        {sample(false, false, "org.example.sample", true), {"Installed for all users"},
         "Installed for all users; if the move is refused, remove it as its owner or with the package manager that "
         "installed it",
         "Sample, " + size},
        {sample(false, true, std::nullopt, true), {"Running", "Installed for all users"},
         "Sample cannot be uninstalled: quit it first", "Sample, " + size + ", running"},
    };
    ModelOnDisk disk;
    ApplicationsView screen(*disk.model, std::make_shared<IconCache>());
    for (const auto& c : cases) {
        EXPECT_EQ(ApplicationsView::badges(c.app), c.badges) << c.help;
        EXPECT_EQ(screen.uninstallHelp(c.app).toStdString(), c.help);
        EXPECT_EQ(ApplicationsListModel::accessibleLabel(c.app).toStdString(), c.label);
    }
}

TEST_F(ApplicationsViewTests, AnEntryIconTakesThePlaceOfTheOneCachedBeforeItWasKnown) {
    // A row drawn before the application's desktop entry was read caches the package's icon.
    IconCache cache;
    InstalledApp beta = sample(false, false, std::nullopt, false);
    auto before = iconOnceRead(cache, beta, alpha_);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->toImage().pixelColor(16, 16).name().toStdString(), "#d0306a");

    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(QColor("#2a7de1"));
    const fs::path file = folder().path() / "entry-icon.png";
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
    // Only the icon path changes; the application and the package location are the same as before,
    // so the cache has to notice this one field.
    beta.icon = file.string();
    auto after = iconOnceRead(cache, beta, alpha_);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->toImage().pixelColor(16, 16).name().toStdString(), "#2a7de1");
    // One entry means that the new icon replaced the old instead of standing next to it.
    EXPECT_EQ(cache.count(), 1U);
    // Without a URL the entry's icon still shows; one that cannot be read falls back to the package's.
    IconCache fresh;
    EXPECT_TRUE(iconOnceRead(fresh, beta, std::nullopt).has_value());
    beta.icon = (folder().path() / "missing.png").string();
    EXPECT_EQ(iconOnceRead(fresh, beta, alpha_)->toImage().pixelColor(16, 16).name().toStdString(), "#d0306a");
}
