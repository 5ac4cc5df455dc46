/*
 * Drives the large-files screen in a real host window, with mouse clicks and emitted signals, and
 * checks it against files whose sizes are known. A test scans and opens a folder, sets the minimum
 * size on the model, lets the list load, and then compares the table, buttons and messages with
 * both the screen and the model behind it. The minimum has to be set before the load, because
 * changing it does not refresh a list already shown. Loading happens off the UI thread, so checks
 * on rows come after a wait.
 */
#include "BytegardenUI/Views/LargeFilesView.hpp"
#include "BytegardenUI/Views/SurfaceTable.hpp"
#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "BytegardenUITests/FileDialogSupport.hpp"
#include "BytegardenUITests/ScreenRenderSupport.hpp"
#include "BytegardenUITests/ScreenTestSupport.hpp"
#include "Support/HeldWrite.hpp"
#include "Domain/Date.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;
namespace fs = std::filesystem;

namespace {

// Adds to the open-tree fixture four files of at least 1.2 million bytes and one tiny one, so the
// minimum decides which are listed: 1'000'000 lists four, 2'000'000 lists two. The sizes all
// differ, which fixes the row order: clip.mov is row 0, the disk image 1, README 2 and the bell
// file 3.
class LargeFilesViewTests : public OpenTreeFixture {
protected:
    void SetUp() override {
        // The base set-up runs first, since writeFile needs the folder it prepares.
        OpenTreeFixture::SetUp();
        writeFile("video/clip.mov", 3'000'000);
        writeFile("disk image.dmg", 2'000'000);
        writeFile("deep/a/b/c/d/e/README", 1'500'000);
        // The hex escape ends at the "n", which is not a hex digit. A name going on with a letter
        // from a to f would be swallowed into the escape and give another character.
        writeFile("odd/bell\x07name.jpeg", 1'200'000);
        // Ten bytes fall below each minimum used on this tree, so this file turning up in a row
        // count means the filter failed.
        writeFile("small.txt", 10);
    }

    // Builds the screen on the fixture's model and shows it. It handles pending events but does
    // not wait for a list being read: a test that has not loaded the list beforehand must call
    // settleReading() before it looks at rows.
    LargeFilesView& show() {
        screen_ = new LargeFilesView(model());
        host_ = std::make_unique<ScreenHost>(screen_);
        host_->show();
        settle();
        return *screen_;
    }
    static void settle() { QApplication::processEvents(); }
    // The list the screen asked for is read on a worker: until it is in and shown.
    bool settleReading() {
        // The result is handed back rather than asserted here, so a timeout stops the calling test
        // at its own ASSERT_TRUE. The events handled afterwards let the screen take in what the
        // worker delivered.
        const bool read = waitFor([&] { return !model().isLoadingLargeFiles(); });
        settle();
        return read;
    }

    QString cell(int row, int column) const { return screen_->rows()->index(row, column).data().toString(); }

    // Selects table rows as a user would: click, then Ctrl-click.
    void selectRows(const std::vector<int>& rows) {
        // The first click has no modifier and so replaces an earlier selection, which lets a test
        // call this repeatedly. Ctrl-click toggles, so naming a row twice would deselect it again,
        // and an empty list leaves the selection as it was.
        QTableView* table = screen_->table();
        bool first = true;
        for (int row : rows) {
            // visualRect gives viewport coordinates, which is why the click is sent to the
            // viewport and not to the table itself.
            QRect box = table->visualRect(screen_->rows()->index(row, LargeFilesModel::size));
            QTest::mouseClick(table->viewport(), Qt::LeftButton, first ? Qt::NoModifier : Qt::ControlModifier,
                              box.center());
            first = false;
        }
        settle();
    }

    // Set by show() and null until then, so cell() and selectRows() may be used only after it.
    LargeFilesView* screen_ = nullptr;
    std::unique_ptr<ScreenHost> host_;
};

} // namespace

TEST_F(LargeFilesViewTests, AppearingLoadsOnceAndThePickerReloadsWithItsMinimum) {
    scanAndOpen();
    model().setLargeFilesMinBytes(1'000'000);
    LargeFilesView& screen = show();
    ASSERT_TRUE(settleReading());
    ASSERT_EQ(screen.rows()->rowCount(), 4) << "appearing with an empty list loads it";
    EXPECT_EQ(screen.sizePicker()->currentText().toStdString(), "\u2265 1 MB");
    // Largest first; the folder is the path without the name, the type the extension in capitals.
    EXPECT_EQ(cell(0, LargeFilesModel::name).toStdString(), "clip.mov");
    EXPECT_EQ(cell(0, LargeFilesModel::folder).toStdString(), "video");
    EXPECT_EQ(cell(0, LargeFilesModel::type).toStdString(), "MOV");
    EXPECT_EQ(cell(0, LargeFilesModel::size).toStdString(), "3 MB");
    EXPECT_EQ(cell(1, LargeFilesModel::folder).toStdString(), "") << "a file in the scope root";
    EXPECT_EQ(cell(2, LargeFilesModel::folder).toStdString(), "deep/a/b/c/d/e");
    EXPECT_EQ(cell(2, LargeFilesModel::type).toStdString(), "");
    // The control character in the file's name is shown as U+FFFD, so it cannot disturb the
    // table's text.
    EXPECT_EQ(cell(3, LargeFilesModel::name).toStdString(), "bell\uFFFDname.jpeg");
    EXPECT_EQ(cell(3, LargeFilesModel::type).toStdString(), "JPEG");
    // 3.0 + 2.0 + 1.5 + 1.2 million bytes make 7.7 MB, counting a megabyte as 1'000'000 bytes.
    EXPECT_EQ(screen.countLine()->text().toStdString(), "4 items \u00B7 7.7 MB");
    EXPECT_TRUE(screen.exportButton()->isEnabled());
    EXPECT_TRUE(screen.table()->overlayText().isEmpty());
    renderLightAndDark(*host_, "large-files");

    // "≥ 1 GB": nothing reaches it.
    emit screen.sizePicker()->activated(3);
    // The test emits activated itself, the signal a combo box sends when a user picks an entry.
    // Setting the index from code would not send it.
    ASSERT_TRUE(settleReading());
    EXPECT_EQ(model().largeFilesMinBytes(), 1'000'000'000);
    EXPECT_EQ(screen.rows()->rowCount(), 0);
    EXPECT_EQ(screen.table()->overlayText().toStdString(), "No files at or above this size.");
    EXPECT_EQ(screen.countLine()->text().toStdString(), "0 items \u00B7 0 bytes");
    EXPECT_FALSE(screen.exportButton()->isEnabled());
    renderLightAndDark(*host_, "large-files-empty");

    // Picking the same choice again reloads too.
    model().setLargeFilesMinBytes(1'000'000);
    EXPECT_EQ(screen.rows()->rowCount(), 0) << "a new minimum waits for a pick";
    // Back at 1 GB a plain reload would list nothing, so the four rows expected further down prove
    // that the pick itself lowered the minimum.
    model().setLargeFilesMinBytes(1'000'000'000);
    {
        // Nothing is said of an empty list while it is read, as long as a search or the detectors
        // hold the database's read line.
        HeldRead held(services().database(), std::chrono::seconds(10));
        emit screen.sizePicker()->activated(0);
        settle();
        // With the read line held for up to ten seconds, a screen that read on the UI thread would
        // have blocked in the emit until the hold ran out.
        EXPECT_FALSE(held.outlasted()) << "the screen waited for the read line";
        EXPECT_EQ(screen.rows()->rowCount(), 0);
        EXPECT_TRUE(screen.table()->overlayText().isEmpty()) << screen.table()->overlayText().toStdString();
    }
    // This wait stands outside the block because the list can be read only once held is gone.
    ASSERT_TRUE(settleReading());
    EXPECT_EQ(screen.rows()->rowCount(), 4);
    // A minimum no choice offers leaves the picker without one.
    model().setLargeFilesMinBytes(5);
    settle();
    EXPECT_EQ(screen.sizePicker()->currentIndex(), -1);
}

TEST_F(LargeFilesViewTests, SelectionStagesReviewsAndTheMenuActsOnWhatWasClicked) {
    scanAndOpen();
    model().setLargeFilesMinBytes(1'000'000);
    // The list is loaded before the screen exists, so the checks can follow show() directly.
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    LargeFilesView& screen = show();
    EXPECT_EQ(screen.addButton()->text().toStdString(), "Add 0 to queue");
    EXPECT_EQ(screen.moveButton()->text().toStdString(), "Move 0 to Trash\u2026");
    EXPECT_FALSE(screen.addButton()->isEnabled());
    EXPECT_FALSE(screen.moveButton()->isEnabled());

    selectRows({0, 1, 2});
    EXPECT_EQ(screen.selection().size(), 3U);
    EXPECT_EQ(screen.addButton()->text().toStdString(), "Add 3 to queue");
    EXPECT_EQ(screen.moveButton()->text().toStdString(), "Move 3 to Trash\u2026");
    EXPECT_TRUE(screen.addButton()->isEnabled());
    screen.addButton()->click();
    EXPECT_EQ(model().queue().count(), 3U);
    EXPECT_EQ(model().announcement(), "3 items added to the cleanup queue.");

    // Right-click inside the selection: the move entry alone, with the count.
    QObject owner;
    // clickedIdentifiers() turns the clicked row into what the menu acts on: the whole selection
    // if the row belongs to it, otherwise that row alone. Row 1 is among the selected 0, 1 and 2,
    // so three files are meant. Row 3 is not, so the menu is for one file.
    auto inside = screen.menuActions(screen.clickedIdentifiers(1), &owner);
    ASSERT_EQ(inside.size(), 1);
    EXPECT_EQ(inside[0]->text().toStdString(), "Move 3 items to Trash\u2026");
    // On a row outside it: show, preview, reveal, a divider, then the move.
    auto single = screen.menuActions(screen.clickedIdentifiers(3), &owner);
    ASSERT_EQ(single.size(), 5);
    EXPECT_EQ(single[0]->text().toStdString(), "Show in map");
    EXPECT_EQ(single[1]->text().toStdString(), "Preview");
    EXPECT_EQ(single[2]->text().toStdString(), "Show in File Manager");
    EXPECT_TRUE(single[3]->isSeparator());
    EXPECT_EQ(single[4]->text().toStdString(), "Move to Trash\u2026");
    auto nowhere = screen.menuActions(screen.clickedIdentifiers(std::nullopt), &owner);
    // A click on no row still yields one entry, but a disabled one.
    ASSERT_EQ(nowhere.size(), 1);
    EXPECT_FALSE(nowhere[0]->isEnabled());

    // The selection outlives a reload.
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    settle();
    EXPECT_EQ(screen.selection().size(), 3U);
    // The screen's own selection and Qt's selection model are checked separately: a model reset
    // empties the latter, so the highlighted rows have to be restored after a reload.
    EXPECT_EQ(screen.table()->selectionModel()->selectedRows().size(), 3);

    screen.moveButton()->click();
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    EXPECT_EQ(model().cleanupFlow()->actionable().size(), 3U);
    EXPECT_TRUE(model().showCleanupSheet());
}

TEST_F(LargeFilesViewTests, TheMoveButtonIsRedOnlyWhileItCanMove) {
    scanAndOpen();
    model().setLargeFilesMinBytes(1'000'000);
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    LargeFilesView& screen = show();
    QPushButton* move = screen.moveButton();
    const QColor danger = toQColor(Theme::of(move).palette.danger);
    ASSERT_FALSE(move->isEnabled());
    // Disabled it takes the palette's disabled look, as every other disabled button does.
    EXPECT_EQ(move->palette().color(QPalette::Disabled, QPalette::ButtonText),
              QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText));
    // The palette says which colour is set, not what gets painted, so the drawn pixels are counted
    // as well.
    EXPECT_EQ(pixelsNear(*move, danger), 0) << "Move 0 to Trash… drawn red";

    selectRows({0});
    ASSERT_TRUE(move->isEnabled());
    EXPECT_EQ(move->palette().color(QPalette::Active, QPalette::ButtonText), danger);
    EXPECT_GT(pixelsNear(*move, danger), 0);
}

TEST_F(LargeFilesViewTests, ShowInMapAndDoubleClickOpenTheFileInTheMap) {
    auto snapshot = scanAndOpen();
    model().setLargeFilesMinBytes(1'000'000);
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    LargeFilesView& screen = show();
    QTableView* table = screen.table();
    QRect box = table->visualRect(screen.rows()->index(2, LargeFilesModel::name));
    // The spy has to exist before the clicks. Its count of one confirms that Qt took the two mouse
    // calls as a single double-click.
    QSignalSpy doubleClicks(table, &QAbstractItemView::doubleClicked);
    // A double-click as the system delivers it: a press, then the double-click press.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
    ASSERT_EQ(doubleClicks.count(), 1);
    EXPECT_TRUE(std::holds_alternative<AppRoute::Explore>(model().route().value));
    // The map opens at the folder that holds the file, with the file selected inside it.
    EXPECT_EQ(model().explore()->current().relativePath, "deep/a/b/c/d/e");
    EXPECT_TRUE(model().explore()->selection().contains(node("deep/a/b/c/d/e/README").id));
}

TEST_F(LargeFilesViewTests, ExportWritesEveryListedFileToTheChosenFile) {
    scanAndOpen();
    model().setLargeFilesMinBytes(2'000'000);
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    LargeFilesView& screen = show();
    // The minimum is inclusive: the disk image has exactly 2'000'000 bytes and is listed beside
    // the film.
    ASSERT_EQ(screen.rows()->rowCount(), 2);
    selectRows({1}); // the report holds every listed file, whatever is selected

    fs::path destination = folder().makeFolder("reports");
    screen.exportButton()->click();
    ASSERT_TRUE(waitFor([&] { return savePanel() != nullptr; }));
    QFileDialog* panel = savePanel();
    EXPECT_EQ(panel->windowTitle().toStdString(), "Export report");
    panel->setDirectory(QString::fromStdString(destination.string()));
    panel->selectFile(QString::fromStdString((destination / "report.csv").string()));
    // done() is protected in QFileDialog but public in QDialog, hence the cast. The call is
    // virtual, so QFileDialog's own version still runs.
    static_cast<QDialog*>(panel)->done(QDialog::Accepted);
    ASSERT_TRUE(waitFor([&] { return model().announcement() == "Report exported."; }));

    std::string expected = "name,path,kind,size_bytes,on_disk_bytes,modified";
    for (const auto& file : model().largeFiles()) {
        // Each row begins with the line break, so the report ends without one. Name and path are
        // quoted, the other columns are not. Nothing here doubles a quote mark, which works
        // because neither listed name contains one.
        expected += "\n\"" + file.displayName + "\",\"" + file.relativePath + "\",regular," +
                    std::to_string(file.logicalBytes) + "," + std::to_string(file.allocatedBytes) + "," +
                    iso8601Seconds(*file.modifiedAt);
    }
    EXPECT_EQ(readFile(destination / "report.csv"), expected);
}

TEST_F(LargeFilesViewTests, AStaleFileIsListedStruckThrough) {
    scanAndOpen();
    // A cleanup found the film changed since the scan; the image's date was never read.
    services().repository()->markStale({id("video/clip.mov")});
    services().database()->write([&](SQLiteConnection& db) {
        db.execute("UPDATE file_node SET modified_at = NULL WHERE relative_path = 'disk image.dmg'");
    });
    model().setLargeFilesMinBytes(1'000'000);
    // Both changes must be in the database before this load, which is what brings them into the
    // rows.
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    LargeFilesView& screen = show();
    ASSERT_GE(screen.rows()->rowCount(), 2);
    EXPECT_TRUE(screen.rows()->index(0, LargeFilesModel::name).data(Qt::FontRole).value<QFont>().strikeOut());
    // A missing date alone does not strike a name through; that is kept for stale files.
    EXPECT_FALSE(screen.rows()->index(1, LargeFilesModel::name).data(Qt::FontRole).value<QFont>().strikeOut());
    EXPECT_EQ(cell(1, LargeFilesModel::modified).toStdString(), "Unknown date");
}

// Bytegarden's own database and what lies in the Trash are listed like any file, but the review
// would keep them: neither button offers them, and the screen says why in the review's words.
TEST_F(LargeFilesViewTests, OwnFilesAndTheTrashsContentsAreListedButNotOffered) {
    folder().writeFile("data/Trash/files/old.iso", std::string(2'000'000, 'x'));
    // The folder that holds both the data folder (database and Trash) and tree/, as a home scan would.
    const ScanSnapshot home = scanToEnd(services(), folder().path());
    ASSERT_TRUE(openAndWait(model(), home));
    // One byte is low enough to list the database whatever its size.
    model().setLargeFilesMinBytes(1);
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    LargeFilesView& screen = show();
    auto row = [&](const std::string& path) {
        const auto& files = screen.rows()->files();
        for (std::size_t i = 0; i < files.size(); ++i)
            if (files[i].relativePath == path) return int(i);
        // ADD_FAILURE is used because gtest's ASSERT macros return without a value and cannot
        // stand in a lambda that returns int. The row 0 that follows merely lets the test run on
        // after the failure is recorded.
        ADD_FAILURE() << path << " is not listed";
        return 0;
    };
    const int database = row("data/Bytegarden/local.sqlite");
    const int trashed = row("data/Trash/files/old.iso");
    const int film = row("tree/video/clip.mov");
    QObject owner;

    struct Case {
        std::vector<int> rows;
        std::string why; // empty: offered
    };
    // One file that would be kept is enough to withdraw the offer for the whole selection. A
    // single such file is named; with several, the line gives their count and names the one listed
    // first. Which of the two comes first depends on the database's size against old.iso's
    // 2'000'000 bytes, so the last case works it out from the row numbers.
    const Case cases[] = {
        {{database}, "\u201clocal.sqlite\u201d cannot be moved to the Trash. Bytegarden's own data."},
        {{trashed}, "\u201cold.iso\u201d cannot be moved to the Trash. Already in the Trash."},
        {{film}, ""},
        {{film, trashed}, "\u201cold.iso\u201d cannot be moved to the Trash. Already in the Trash."},
        {{trashed, database}, "2 selected files cannot be moved to the Trash. \u201c" +
                                  screen.rows()->files()[std::size_t(std::min(database, trashed))].displayName +
                                  "\u201d: " +
                                  (database < trashed ? "Bytegarden's own data." : "Already in the Trash.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        selectRows(c.rows);
        ASSERT_EQ(screen.selection().size(), c.rows.size());
        const bool offered = c.why.empty();
        EXPECT_EQ(screen.addButton()->isEnabled(), offered);
        EXPECT_EQ(screen.moveButton()->isEnabled(), offered);
        EXPECT_EQ(screen.keptLine()->isVisibleTo(&screen), !offered);
        EXPECT_EQ(screen.keptLine()->text().toStdString(), c.why);
        // The move entry comes last in the short menu and the long one alike, so back() finds it
        // for one row or several.
        EXPECT_EQ(screen.menuActions(screen.clickedIdentifiers(c.rows[0]), &owner).back()->isEnabled(), offered);
    }
    // The line keeps its room while nothing is said: the table stays put as the selection moves.
    auto tableTop = [&](const std::vector<int>& rows) {
        selectRows(rows);
        // Layout changes travel as posted events and can post more, so extra rounds run before the
        // position is read.
        QApplication::processEvents();
        QApplication::processEvents();
        return screen.table()->mapTo(&screen, QPoint()).y();
    };
    // C++ does not fix which call runs first. Either order works, since each call makes its own
    // selection.
    EXPECT_EQ(tableTop({film}), tableTop({database}));
    EXPECT_EQ(screen.rows()->index(database, LargeFilesModel::name).data(Qt::ToolTipRole).toString().toStdString(),
              "Bytegarden's own data.");
    EXPECT_FALSE(screen.rows()->index(film, LargeFilesModel::name).data(Qt::ToolTipRole).isValid());

    // Selects the database again, because the comparison above may have left the film selected and
    // the rendering should show the reason line.
    selectRows({database});
    renderLightAndDark(*host_, "large-files-not-offered");
}
