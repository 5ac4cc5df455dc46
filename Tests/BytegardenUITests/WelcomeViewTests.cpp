/*
 * Drives the welcome screen through real Qt events and checks what it does to the application's
 * model. A test plants files in the fixture's temporary tree, shows the screen in a host window,
 * then drops URLs, clicks buttons or lists recent scopes. Results are read from the model (its
 * scan, error message or route) or from the widgets themselves. Much of the screen reacts on a
 * later turn of the event loop, so checks follow either a wait on a condition or a pass over
 * pending events. Tests that start a scan from the screen wait for its end before they finish.
 */
#include "BytegardenUI/AppCommands.hpp"
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/WelcomeView.hpp"
#include "BytegardenUITests/FileDialogSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ScreenRendering.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Storage/LocalDatabase.hpp"

#include <QAction>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// Compared word for word with the model's error message, so a change of wording in the application
// must be made here too.
constexpr const char* notAFolder = "Bytegarden scans folders and volumes. Choose a folder rather than a file.";

class WelcomeViewTests : public ModelFixture {
protected:
    // The layout makes the view a child of the host, so the returned reference is good only until
    // the host is reset or this is called again. The host's 1000 × 800 is also the size at which
    // the scrolling test expects the column to fit.
    WelcomeView& showScreen() {
        host_ = std::make_unique<QWidget>();
        host_->resize(1000, 800);
        auto* layout = new QVBoxLayout(host_.get());
        view_ = new WelcomeView(model());
        layout->addWidget(view_);
        host_->show();
        settle();
        return *view_;
    }

    // The second pass gives a turn to work that the first pass put off.
    static void settle() {
        QApplication::processEvents();
        QApplication::processEvents();
    }

    static QUrl fileUrl(const std::filesystem::path& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path.string()));
    }

    // A drag from a file manager: the URLs as text/uri-list, entering the card, then dropped on it.
    void drop(const QList<QUrl>& urls) {
        // The events keep only a pointer to this data, so it has to outlive both of them. It does,
        // because sendEvent returns after the card has handled the event.
        QMimeData mime;
        mime.setUrls(urls);
        DropCard* card = view_->dropCard();
        QPoint at = card->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(card, &enter);
        EXPECT_TRUE(enter.isAccepted());
        EXPECT_TRUE(card->isDropTarget());
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(card, &dropped);
        EXPECT_TRUE(dropped.isAccepted()) << "accepted at once, before anything is loaded";
        EXPECT_FALSE(card->isDropTarget());
    }

    // A scope of a folder below the temporary one.
    VolumeScope scopeOf(const std::filesystem::path& folder, std::optional<std::string> name = std::nullopt) {
        // Without a name the scope goes by its folder: the tests below expect tree()/Music to be
        // listed as "Music".
        return volumeScopeForSelectedURL(folder.string(), name, false);
    }

    // Scans each scope into the model's database, then the model reads its recent scopes from
    // there: they are listed in the order given, each scope dated a second before the one above it.
    void scanAsRecent(const std::vector<VolumeScope>& scopes) {
        // An empty list gives a default date that is never used, as the loop then has no turns.
        const Date newest = scopes.empty() ? Date() : scopes.front().createdAt;
        for (std::size_t i = 0; i < scopes.size(); ++i) {
            VolumeScope scope = scopes[i];
            // With three scopes and a first one dated T, the dates are T, T − 1 s and T − 2 s.
            // Distinct dates keep the order definite; scopes made in quick succession could
            // otherwise tie. Only the copy is changed, not the caller's scope.
            scope.createdAt = scope.updatedAt = newest - std::chrono::seconds(i);
            scanToEnd(services(), scope);
        }
        // Comes after the loop because the model takes its recent scopes from what the scans have
        // stored.
        model().loadPersisted();
    }

    void TearDown() override {
        // The view was built on the fixture's model, so it goes first, while that model still
        // exists.
        host_.reset();
        ModelFixture::TearDown();
    }

    std::unique_ptr<QWidget> host_;
    // Borrowed: the host deletes the view along with its other children.
    WelcomeView* view_ = nullptr;
};

} // namespace

TEST_F(WelcomeViewTests, DroppingAFolderScansIt) {
    makeFolder("Photos");
    writeFile("Photos/a.jpg", 500);
    WelcomeView& view = showScreen();
    (void)view;
    // The drop returns once the event is accepted, which can be before the scan exists, hence the
    // wait that follows.
    drop({fileUrl(tree() / "Photos")});
    ASSERT_TRUE(waitFor([&] { return model().scan().has_value(); }));
    EXPECT_EQ(model().scan()->scopeName, "Photos");
    EXPECT_FALSE(model().errorMessage().has_value());
    ASSERT_TRUE(waitForScanEnd());
}

TEST_F(WelcomeViewTests, DroppingAFileStartsNoScanAndSaysWhy) {
    auto file = writeFile("notes.txt", 10);
    showScreen();
    drop({fileUrl(file)});
    // Waiting for the message first gives the check for no scan its meaning: by then the drop has
    // been dealt with, not merely left pending.
    ASSERT_TRUE(waitFor([&] { return model().errorMessage().has_value(); }));
    EXPECT_EQ(*model().errorMessage(), notAFolder);
    EXPECT_FALSE(model().scan().has_value());
}

TEST_F(WelcomeViewTests, DroppingSeveralItemsScansOnlyTheFirstFileURL) {
    makeFolder("first");
    makeFolder("second");
    showScreen();
    // The web address comes first in the list but is passed over, so the scan is of "first", the
    // second of the three URLs. "second" is ignored.
    drop({QUrl(QStringLiteral("https://example.com/x")), fileUrl(tree() / "first"), fileUrl(tree() / "second")});
    ASSERT_TRUE(waitFor([&] { return model().scan().has_value(); }));
    EXPECT_EQ(model().scan()->scopeName, "first");
    ASSERT_TRUE(waitForScanEnd());
}

TEST_F(WelcomeViewTests, TheDropHighlightFollowsADragCarryingAFileURLOnly) {
    WelcomeView& view = showScreen();
    DropCard* card = view.dropCard();
    QPoint at = card->rect().center();

    QMimeData text;
    text.setText(QStringLiteral("just words"));
    QDragEnterEvent plain(at, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    // Cleared beforehand, so an accepted state afterwards could come only from the card.
    plain.setAccepted(false);
    QApplication::sendEvent(card, &plain);
    EXPECT_FALSE(plain.isAccepted());
    EXPECT_FALSE(card->isDropTarget());

    QMimeData files;
    files.setUrls({fileUrl(tree())});
    QDragEnterEvent enter(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(card, &enter);
    EXPECT_TRUE(card->isDropTarget());
    // Taken while the drag is over the card, to be compared with the card after the drag has left.
    QImage highlighted = card->grab().toImage();
    QDragLeaveEvent leave;
    QApplication::sendEvent(card, &leave);
    EXPECT_FALSE(card->isDropTarget());
    EXPECT_NE(card->grab().toImage(), highlighted) << "the accent fill goes with the drag";
    EXPECT_FALSE(model().scan().has_value());
}

TEST_F(WelcomeViewTests, TheChooseButtonIsTheOneScanFolderCommand) {
    auto* commands = new AppCommands(model());
    // Spies on the shared command, not on the button: a count of one after the click shows that
    // the button goes through the command and fires it once.
    QSignalSpy triggered(commands->scanFolder(), &QAction::triggered);
    WelcomeView& view = showScreen();
    EXPECT_EQ(view.chooseButton()->text(), QStringLiteral("Choose a folder or volume…"));
    EXPECT_TRUE(view.chooseButton()->shortcut().isEmpty()) << "Ctrl+O stays bound once, on the command";
    EXPECT_EQ(view.dropCard()->accessibleName(),
              QStringLiteral("Choose a folder or volume to scan. You can also drop a folder here."));

    QTest::mouseClick(view.chooseButton(), Qt::LeftButton);
    EXPECT_EQ(triggered.count(), 1);
    QFileDialog* panel = nullptr;
    // The lookup is repeated until the dialog is up, and the assignment inside the condition keeps
    // the pointer for the reject below.
    ASSERT_TRUE(waitFor([&] { return (panel = shownFileDialog()) != nullptr; }));
    panel->reject();
    settle();
    EXPECT_FALSE(model().scan().has_value()) << "a cancelled panel changes nothing";
    EXPECT_TRUE(model().route().is<AppRoute::Welcome>());
}

TEST_F(WelcomeViewTests, RecentScopesAreListedDisplaySafeAndScannedAgainUnlessAScanRuns) {
    makeFolder("Music");
    WelcomeView& view = showScreen();
    EXPECT_FALSE(view.recentCard()->isVisibleTo(&view)) << "no card without recent scopes";

    auto music = scopeOf(tree() / "Music");
    // Holds U+202E, which reverses the direction of the text after it, and the control character
    // 0x07. Each must show as U+FFFD, both in the row's name and in its scan label.
    auto odd = scopeOf(tree(), std::string("Back\u202Eup\x07"));
    odd.filesystem = "ext4";
    music.filesystem.reset();
    // Music is given first and so is dated later: it is row 0, and the odd name is row 1.
    scanAsRecent({music, odd});
    settle();
    ASSERT_TRUE(view.recentCard()->isVisibleTo(&view));
    auto* rows = view.recentList()->model();
    ASSERT_EQ(rows->rowCount(), 2);
    EXPECT_EQ(rows->index(0, 0).data().toString(), QStringLiteral("Music"));
    EXPECT_EQ(rows->index(0, 0).data(RecentScopesModel::FilesystemRole).toString(), QString());
    EXPECT_EQ(rows->index(1, 0).data().toString(), QStringLiteral("Back\uFFFDup\uFFFD"));
    EXPECT_EQ(rows->index(1, 0).data(RecentScopesModel::FilesystemRole).toString(), QStringLiteral("ext4"));
    EXPECT_EQ(rows->index(1, 0).data(RecentScopesModel::ScanLabelRole).toString(),
              QStringLiteral("Scan Back\uFFFDup\uFFFD again"));
    EXPECT_EQ(view.recentList()->height(), 2 * RecentScopesView::rowHeight) << "every row shows; the screen scrolls";

    auto pressScan = [&](int row) {
        // The row's rectangle is in viewport coordinates, so the click has to go to the viewport
        // rather than to the list. The button's place is worked out from that rectangle and the
        // list's font.
        QRect rect = view.recentList()->visualRect(rows->index(row, 0));
        QPoint at = RecentScopesView::buttonRect(rect, view.recentList()->font()).center();
        QTest::mouseClick(view.recentList()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    };
    pressScan(0);
    ASSERT_TRUE(model().scan().has_value());
    EXPECT_EQ(model().scan()->scopeName, "Music");
    // The job's ID tells the running scan from a new one, which a comparison of names could not do
    // for the same folder.
    JobID running = model().scan()->jobID;
    pressScan(1);
    EXPECT_EQ(model().scan()->jobID, running) << "the buttons are disabled while a scan runs";
    EXPECT_EQ(model().scan()->scopeName, "Music");
    ASSERT_TRUE(waitForScanEnd());
}

TEST_F(WelcomeViewTests, RecentRowsNameWhatTheyShowUntilTheListIsReset) {
    makeFolder("Music");
    makeFolder("Photos");
    makeFolder("Video");
    scanAsRecent({scopeOf(tree() / "Music"), scopeOf(tree() / "Photos"), scopeOf(tree() / "Video")});
    WelcomeView& view = showScreen();
    auto* rows = view.recentList()->model();
    ASSERT_EQ(rows->rowCount(), 3);

    // The model's list shrinks (the database file was deleted under the application, a new one
    // was started, and only Video was scanned into it); the screen hears of it on a later turn.
    // Until then the view may ask for any row it showed, and each still answers with what it showed.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(databaseFile().string() + suffix);
    // Has to run between the deletion and the next scan, so that the scan is stored in the new
    // database and Video is the only recent scope.
    ASSERT_FALSE(services().database()->ensureFileInPlace());
    scanAsRecent({scopeOf(tree() / "Video")});
    ASSERT_EQ(model().recentScopes().size(), 1u);
    // Checked before settle(), while the model holds one scope and the view still has three rows.
    // Row 2 would lie beyond the model's list, so the rows must answer from their own copy.
    EXPECT_EQ(rows->rowCount(), 3);
    EXPECT_EQ(rows->index(2, 0).data().toString(), QStringLiteral("Video"));
    EXPECT_EQ(rows->index(1, 0).data().toString(), QStringLiteral("Photos"));
    settle();
    ASSERT_EQ(rows->rowCount(), 1);
    EXPECT_EQ(rows->index(0, 0).data().toString(), QStringLiteral("Video"));
}

TEST_F(WelcomeViewTests, TheScreenScrollsOnlyWhenItsColumnIsTallerThanTheWindow) {
    WelcomeView& view = showScreen();
    auto* scroll = view.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // A maximum of 0 means that the content is no taller than the viewport.
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "nothing blank to scroll at a roomy size";
    QWidget* column = view.findChild<QWidget*>(QStringLiteral("WelcomeColumn"));
    ASSERT_NE(column, nullptr);
    EXPECT_LE(column->width(), WelcomeView::maximumWidth);

    host_->resize(560, 400);
    settle();
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    // Read after the resize, so that it is the content's height at the new, narrower width.
    int bottom = scroll->widget()->height();
    // The note on protected folders is the last row: no privacy settings button follows it here.
    EXPECT_EQ(view.privacyButton(), nullptr);
    auto* note = view.findChild<Callout*>();
    ASSERT_NE(note, nullptr);
    // The note's bottom edge is mapped into the scrolled content, not the viewport, so the current
    // scroll position plays no part.
    EXPECT_LE(note->mapTo(scroll->widget(), QPoint(0, note->height())).y(), bottom)
        << "the last row can be scrolled to";
}

TEST_F(WelcomeViewTests, TheScreenRendersInLightAndDark) {
    // Nothing scanned yet.
    expectRendersInBothAppearances(model(), "welcome-first");
    auto scope = scopeOf(tree(), std::string("Home folder"));
    scope.filesystem = "ext4";
    makeFolder("disk");
    // Runs after the first rendering, which needs a model without recent scopes. The second
    // rendering then shows the list with two rows, one given a filesystem explicitly.
    scanAsRecent({scope, scopeOf(tree() / "disk", std::string("Startup disk"))});
    expectRendersInBothAppearances(model(), "welcome");
}
