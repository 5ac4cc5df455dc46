/*
 * Drives the search screen with keys, clicks and model calls over a small tree that is really
 * scanned, then checks rows, count line, overlay text and route. A test adds its own files, calls
 * scanAndOpen, then show, and settles after each step that may start a search, since results come
 * from a worker. The screen and the model hold the same query: some steps type into the field,
 * others set the text on the model and expect the screen to follow. Several tests end by painting
 * the state they reached in light and dark.
 */
#include "BytegardenUI/Views/SearchView.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Views/SurfaceTable.hpp"
#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "BytegardenUITests/ScreenTestSupport.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Storage/SQLiteLocalStore.hpp"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// A small project tree: two copies of a dependency folder, a movie, notes and a link.
class SearchViewTests : public OpenTreeFixture {
protected:
    // Files are only written here; each test scans for itself, so it can add more beforehand. The
    // movie is by far the largest of them at 9000 bytes, which keeps all of these under the 1 MB
    // filter.
    void SetUp() override {
        OpenTreeFixture::SetUp();
        writeFile("web/node_modules/left-pad/index.js", 3000);
        writeFile("api/node_modules/express/lib.js", 2000);
        writeFile("Movies/holiday.mov", 9000);
        writeFile("notes/todo\u202Etxt.md", 10); // a bidirectional override in the name
        // The link's own name has "holiday" but not "mov", which the two-word search relies on.
        std::filesystem::create_symlink("Movies/holiday.mov", tree() / "holiday link");
    }

    // The screen in a host as the main window shows it, after the first refresh.
    SearchView& show() {
        // The host's layout takes the screen as a child, so the host owns it. A second call
        // replaces the host and deletes the earlier screen with it: references from an earlier
        // show() must not be used afterwards.
        screen_ = new SearchView(model());
        host_ = std::make_unique<ScreenHost>(screen_);
        host_->show();
        settle();
        return *screen_;
    }
    // Queries run on a worker: their results are in once none is running.
    void settle() {
        // The events are processed after the search has ended, so the view has taken in the
        // results before a test reads it.
        EXPECT_TRUE(waitFor([&] { return !model().isSearching(); }));
        QApplication::processEvents();
    }

    // Reads the display text from the row model in row order, so comparisons cover the order as
    // well as the names.
    std::vector<std::string> shownNames() const {
        std::vector<std::string> names;
        for (int row = 0; row < screen_->rows()->rowCount(); ++row)
            names.push_back(screen_->rows()->index(row, SearchResultsModel::name).data().toString().toStdString());
        return names;
    }

    // Owned by host_ through Qt's parent link; valid only until host_ is replaced or destroyed.
    SearchView* screen_ = nullptr;
    std::unique_ptr<ScreenHost> host_;
};

} // namespace

TEST_F(SearchViewTests, TypingThenReturnSearchesWordsAndPrefixesLargestFirst) {
    scanAndOpen();
    SearchView& screen = show();
    // Before any search the overlay is a hint, distinct from the "No matches" text of a search
    // that found nothing.
    EXPECT_EQ(screen.table()->overlayText().toStdString(), "Type a name or choose a filter, then press Return.");
    EXPECT_TRUE(screen.countLine()->text().isEmpty());
    EXPECT_FALSE(screen.errorCallout()->isVisible());

    // Typing changes the query only; Return searches. "node_mod" is a prefix of a word.
    QTest::keyClicks(screen.queryField(), "node_mod");
    EXPECT_EQ(model().searchText(), "node_mod");
    EXPECT_TRUE(model().searchResults().empty());
    QTest::keyClick(screen.queryField(), Qt::Key_Return);
    settle();
    // Everything below both dependency folders matches by its path.
    auto names = shownNames();
    // Six are the two node_modules folders, left-pad with index.js, and express with lib.js.
    EXPECT_EQ(names.size(), 6U);
    EXPECT_EQ(std::count(names.begin(), names.end(), "node_modules"), 2);
    for (int row = 0; row < screen.rows()->rowCount(); ++row)
        EXPECT_NE(screen.rows()->index(row, SearchResultsModel::path).data().toString().indexOf("node_modules"), -1);
    // The rows are sorted by size, so a folder's row is looked up by name and not assumed.
    auto folder = std::find(names.begin(), names.end(), "node_modules") - names.begin();
    EXPECT_EQ(screen.rows()->index(int(folder), SearchResultsModel::kind).data().toString().toStdString(), "Folder");
    EXPECT_EQ(screen.countLine()->text().toStdString(), "6 items shown, largest first");
    EXPECT_TRUE(screen.table()->overlayText().isEmpty());

    // Two words must both match; the toolbar's text shows in the field.
    model().setSearchText("holiday mov");
    settle();
    EXPECT_EQ(screen.queryField()->text().toStdString(), "holiday mov");
    // The button is a second way to start the search, beside Return.
    screen.searchButton()->click();
    settle();
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"holiday.mov"}));
    EXPECT_EQ(screen.countLine()->text().toStdString(), "1 item shown, largest first");

    model().setSearchText("todo");
    model().runSearch();
    settle();
    ASSERT_EQ(shownNames().size(), 1U);
    // The override character U+202E could reorder the text on screen, so it's shown as the
    // replacement character U+FFFD.
    EXPECT_EQ(shownNames()[0], "todo\uFFFDtxt.md") << "names are shown display-safe";

    model().setSearchText("nothing-like-this");
    model().runSearch();
    settle();
    EXPECT_TRUE(shownNames().empty());
    EXPECT_EQ(screen.table()->overlayText().toStdString(), "No matches in this snapshot.");
    EXPECT_TRUE(screen.countLine()->text().isEmpty());
    renderLightAndDark(*host_, "search-empty");
}

TEST_F(SearchViewTests, KindTogglesAndTheSizePickerSearchAtOnce) {
    // 1,200,000 bytes, the one file above the 1,000,000 of the "≥ 1 MB" choice. It must be written
    // before the scan to be in the snapshot.
    writeFile("big/archive.bin", 1'200'000);
    scanAndOpen();
    SearchView& screen = show();
    EXPECT_EQ(screen.kindToggle(FileKind::regular)->text().toStdString(), "Files");
    EXPECT_EQ(screen.kindToggle(FileKind::symlink)->text().toStdString(), "Symbolic links");
    // Special files have no toggle, and asking for one gives null, so callers must check.
    EXPECT_EQ(screen.kindToggle(FileKind::special), nullptr);
    EXPECT_EQ(screen.sizePicker()->currentText().toStdString(), "Any size");

    QTest::mouseClick(screen.kindToggle(FileKind::symlink), Qt::LeftButton);
    settle();
    EXPECT_EQ(model().searchKinds(), (std::unordered_set<FileKind>{FileKind::symlink}));
    EXPECT_TRUE(screen.kindToggle(FileKind::symlink)->isChecked());
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"holiday link"})) << "an empty query lists by kind";

    // The first click turns links off again and the second turns files on, without a wait between
    // them. The results must follow the final set of kinds.
    QTest::mouseClick(screen.kindToggle(FileKind::symlink), Qt::LeftButton);
    QTest::mouseClick(screen.kindToggle(FileKind::regular), Qt::LeftButton);
    settle();
    EXPECT_EQ(model().searchKinds(), (std::unordered_set<FileKind>{FileKind::regular}));

    // "≥ 1 MB" with the query as it stands.
    emit screen.sizePicker()->activated(1);
    settle();
    EXPECT_EQ(model().searchMinBytes(), std::optional<std::int64_t>(1'000'000));
    EXPECT_EQ(screen.sizePicker()->currentText().toStdString(), "\u2265 1 MB");
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"archive.bin"}));
    // This choice is too large even for archive.bin, so nothing is left.
    emit screen.sizePicker()->activated(4);
    settle();
    EXPECT_TRUE(shownNames().empty());
    EXPECT_EQ(screen.table()->overlayText().toStdString(), "No matches in this snapshot.");
    // The first choice clears the limit: the model then holds no value, not a limit of zero.
    emit screen.sizePicker()->activated(0);
    settle();
    EXPECT_EQ(model().searchMinBytes(), std::nullopt);
    renderLightAndDark(*host_, "search-filters");
}

TEST_F(SearchViewTests, AResultOpensTheMapAndRowsOfAnotherSnapshotAreNeverOffered) {
    auto first = scanAndOpen();
    // Query and results are in the model before the screen exists, so a new screen has to fill
    // itself from what is already there.
    model().setSearchText("holiday.mov");
    model().showSearch();
    model().runSearch();
    SearchView& screen = show();
    settle();
    ASSERT_EQ(shownNames(), (std::vector<std::string>{"holiday.mov"}));

    // Outside any row the menu offers nothing; on the row it shows the item in the map.
    QObject owner;
    EXPECT_TRUE(screen.rowActions(std::nullopt, &owner).isEmpty());
    auto actions = screen.rowActions(0, &owner);
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions[0]->text().toStdString(), "Show in map");
    actions[0]->trigger();
    EXPECT_TRUE(std::holds_alternative<AppRoute::Explore>(model().route().value));
    EXPECT_EQ(model().viewMode(), ExploreViewMode::treemap);
    ASSERT_TRUE(model().explore().has_value());
    // The map opens on the folder that holds the file and selects the file in it, rather than
    // trying to open the file itself.
    EXPECT_EQ(model().explore()->current().relativePath, "Movies");
    EXPECT_TRUE(model().explore()->selection().contains(node("Movies/holiday.mov").id));

    // A second snapshot opens under the screen: the first one's rows go at once and nothing of
    // them can be revealed into the second.
    model().showSearch();
    // Makes a fresh screen that still lists the first snapshot's row; the earlier screen is
    // deleted here.
    SearchView& again = show();
    ASSERT_EQ(again.rows()->rowCount(), 1);
    writeFile("Movies/other.mov", 5);
    auto second = scanToEnd(services(), tree());
    ASSERT_TRUE(openAndWait(model(), second));
    model().showSearch();
    settle();
    EXPECT_EQ(again.rows()->rowCount(), 0);
    // Row 0 was valid a moment ago. A late menu request or activation for it must do nothing, so
    // the route stays on the second snapshot's search.
    EXPECT_TRUE(again.rowActions(0, &owner).isEmpty());
    again.activate(0);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Search{second.id}));
}

TEST_F(SearchViewTests, AfterANewSnapshotTheQueryIsSearchedAgainNeverLeftUnanswered) {
    scanAndOpen();
    // Typed but not searched: the hint, not "No matches".
    SearchView& typed = show();
    // The keys change the query without running it, so the hint must stay.
    QTest::keyClicks(typed.queryField(), "holiday.mov");
    settle();
    EXPECT_EQ(typed.table()->overlayText().toStdString(), "Type a name or choose a filter, then press Return.");
    QTest::keyClick(typed.queryField(), Qt::Key_Return);
    settle();
    ASSERT_EQ(shownNames(), (std::vector<std::string>{"holiday.mov"}));

    // The new size tells the snapshots apart: a row left from the first would say 9000 at the end,
    // not 12000.
    writeFile("Movies/holiday.mov", 12000);
    auto second = scanToEnd(services(), tree());
    ASSERT_TRUE(openAndWait(model(), second));
    settle();
    EXPECT_NE(typed.table()->overlayText().toStdString(), "No matches in this snapshot.");

    model().showSearch();
    SearchView& again = show();
    // This is a new screen, so the text can only have come from the model, which kept it across
    // the snapshots.
    EXPECT_EQ(again.queryField()->text().toStdString(), "holiday.mov");
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"holiday.mov"})) << "the query ran on the new snapshot";
    EXPECT_TRUE(again.table()->overlayText().isEmpty());
    ASSERT_FALSE(model().searchResults().empty());
    EXPECT_EQ(model().searchResults().front().logicalBytes, 12000);
}

TEST_F(SearchViewTests, AFailedSearchShowsTheCalloutAndTheFieldTakesTheFocus) {
    scanAndOpen();
    SearchView& screen = show();
    // A widget has keyboard focus only in an active window, and activation may take a moment,
    // hence the wait of up to two seconds.
    host_->activateWindow();
    EXPECT_TRUE(waitFor([&] { return screen.queryField()->hasFocus(); }, std::chrono::seconds(2)) ||
                QApplication::focusWidget() == screen.queryField());
    model().setSearchText("holiday");
    // A failure no mend answers: the nodes' table gone from under the search.
    services().database()->write([](SQLiteConnection& db) { db.execute("ALTER TABLE file_node RENAME TO file_node_gone"); });
    model().runSearch();
    settle();
    EXPECT_TRUE(screen.errorCallout()->isVisible());
    EXPECT_EQ(screen.errorCallout()->text().toStdString(), "Search failed. Try rescanning.");
    // The table is left empty with its usual text; the callout is what tells a failure from a
    // search without matches.
    EXPECT_EQ(screen.table()->overlayText().toStdString(), "No matches in this snapshot.");
    renderLightAndDark(*host_, "search-error");
}
