/*
 * Drives an AppModel through searching, revealing results, insights and map filters, mostly
 * against snapshots scanned from small temporary folders. A fixture writes files, scans them and
 * opens the snapshot; a test then sets a query or filter, starts the work and checks what the
 * model exposes. Searches and detector runs finish on a worker and reach the model by queued
 * calls, so a test has to wait with waitFor before it reads a result. Signal spies count emissions
 * from the moment they are made, so where they stand among the calls decides what they count.
 * Several tests open a second snapshot or rename the node table to see what becomes of work and
 * results that belong to an earlier state.
 */
#include "BytegardenUITests/ExploreTestSupport.hpp"

#include <QCoreApplication>
#include <QSignalSpy>

#include <set>
#include <string>
#include <vector>

using namespace bytegarden;
using bytegarden::testing::ModelOnDisk;
using bytegarden::testing::TempFolder;
using bytegarden::testing::waitFor;
using bytegarden::testing::openAndWait;

namespace {

// Keeps the model's order, so comparing with an expected list checks the sorting as well as the
// matches.
std::vector<std::string> resultNames(const AppModel& model) {
    std::vector<std::string> names;
    for (const auto& result : model.searchResults()) names.push_back(result.displayName);
    return names;
}

// Runs the query and waits for its results, which come back from a worker.
void search(AppModel& model) {
    // runSearch raises isSearching before it returns when a snapshot is open; were it raised
    // later, the wait below could end at once on the previous results.
    model.runSearch();
    EXPECT_TRUE(waitFor([&] { return !model.isSearching(); }));
}

// Five files whose names and sizes settle the expected lists: "holi" finds four of them plus the
// folder "holidays", while report.txt matches no query. The sizes all differ, so largest first has
// one possible order: 5000, 3000, 1000, 200.
class AppModelSearchTests : public ::testing::Test {
protected:
    void SetUp() override {
        tree.writeFile("photos/holiday-2024.jpg", std::string(5000, 'x'));
        tree.writeFile("photos/holiday-notes.txt", std::string(200, 'x'));
        tree.writeFile("docs/Holiday plan.pdf", std::string(3000, 'x'));
        tree.writeFile("docs/report.txt", std::string(100, 'x'));
        // "holi" stands only in the folder's name here, so finding song.mp3 shows that the words
        // are matched against the path and not just the file name.
        tree.writeFile("music/holidays/song.mp3", std::string(1000, 'x'));
        snapshot = disk.scan(tree);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a model
        // without its snapshot.
        ASSERT_TRUE(openAndWait(*disk.model, snapshot));
    }

    AppModel& model() { return *disk.model; }
    // The path is relative to the scanned folder; the empty path gives the scope root.
    FileNode at(const std::string& path) { return disk.node(snapshot, path); }

    // Members are destroyed in reverse order, so the model goes before the folder it scanned. Keep
    // the tree declared first.
    TempFolder tree;
    ModelOnDisk disk;
    ScanSnapshot snapshot;
};

} // namespace

// MARK: Search

TEST_F(AppModelSearchTests, SearchSendsTheWordsKindsAndMinimumAndSortsLargestFirst) {
    struct Case {
        std::string text;
        // An empty set puts no condition on the kind: "holi plan" with no kinds still finds a
        // regular file.
        std::unordered_set<FileKind> kinds;
        std::optional<std::int64_t> minBytes;
        std::vector<std::string> expected;
    };
    // Several words must all match: "holi plan" drops holiday-2024.jpg, which lacks "plan". A
    // minimum of 2500 leaves 5000 and 3000 out of the four "holi" files and drops 1000 and 200.
    const Case cases[] = {
        {"holi", {FileKind::regular}, std::nullopt,
         {"holiday-2024.jpg", "Holiday plan.pdf", "song.mp3", "holiday-notes.txt"}},
        {"holi plan", {}, std::nullopt, {"Holiday plan.pdf"}},
        {"  HOLI  ", {FileKind::directory}, std::nullopt, {"holidays"}}, // sent untrimmed; folded by the service
        {"holi", {FileKind::regular}, 2500, {"holiday-2024.jpg", "Holiday plan.pdf"}},
        {" ", {FileKind::regular}, 4000, {"holiday-2024.jpg"}}, // no words: no text condition
        {"nothing-like-this", {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        model().setSearchText(c.text);
        // All cases share one model, so every kind is set on or off explicitly; otherwise a kind
        // from the previous case would stay included.
        for (FileKind kind : allFileKinds) model().includeSearchKind(kind, c.kinds.contains(kind));
        model().setSearchMinBytes(c.minBytes);
        search(model());
        EXPECT_EQ(resultNames(model()), c.expected) << '"' << c.text << '"';
        EXPECT_FALSE(model().searchError().has_value());
    }
}

// The query runs on a worker: the screen learns it is searching, and of queries asked in a row
// only the last one's results are kept, whichever finishes first.
TEST_F(AppModelSearchTests, ASearchRunsOffTheGUIThreadAndTheLatestQueryWins) {
    QSignalSpy searching(&model(), &AppModel::searchingChanged);
    QSignalSpy results(&model(), &AppModel::searchResultsChanged);
    // The loop never returns to the event loop, so no query can deliver before the next one
    // replaces it.
    for (const char* text : {"holi", "plan", "song"}) {
        model().setSearchText(text);
        model().runSearch();
        EXPECT_TRUE(model().isSearching());
    }
    EXPECT_EQ(results.count(), 0) << "results come back by a queued call";
    ASSERT_TRUE(waitFor([&] { return !model().isSearching(); }));
    QCoreApplication::processEvents(); // any stale delivery still queued
    EXPECT_EQ(resultNames(model()), (std::vector<std::string>{"song.mp3"}));
    // The two replaced queries emit nothing, not even an empty result.
    EXPECT_EQ(results.count(), 1);
    // One change to true at the first run and one to false at the end; the second and third runs
    // find the flag already raised.
    EXPECT_EQ(searching.count(), 2);

    // A query still running when another snapshot opens brings nothing into it.
    TempFolder other;
    other.writeFile("holiday-elsewhere.txt", "x");
    const ScanSnapshot second = disk.scan(other);
    model().setSearchText("holi");
    model().runSearch();
    // Opening a snapshot also ends the searching state, without waiting for the old query to
    // finish.
    ASSERT_TRUE(openAndWait(model(), second));
    EXPECT_FALSE(model().isSearching());
    // Shutting down waits for every background job, the stale query among them; its delivery is
    // queued by then and runs here.
    model().shutdown();
    QCoreApplication::processEvents();
    // The new folder holds a name matching "holi" as well, so an empty list also shows that
    // opening a snapshot does not repeat the query by itself.
    EXPECT_TRUE(model().searchResults().empty());
}

TEST_F(AppModelSearchTests, AFailedSearchShowsNoStaleResults) {
    model().setSearchText("holi");
    // A search that succeeds first, so that there are results which the failure has to clear.
    search(model());
    ASSERT_FALSE(model().searchResults().empty());

    // A failure no mend answers (a missing search index is made anew from the nodes): the nodes'
    // table gone from under the search.
    disk.execute("ALTER TABLE file_node RENAME TO file_node_gone");
    search(model());

    EXPECT_TRUE(model().searchResults().empty());
    EXPECT_EQ(model().searchError(), "Search failed. Try rescanning.");
}

// With no snapshot open there is no id for a search or insights route to carry, so the calls leave
// the model on the welcome screen and start no work.
TEST(AppModelSearchWithoutSnapshot, SearchEmptiesTheResultsAndScreensStayPut) {
    ModelOnDisk disk;
    AppModel& model = *disk.model;
    model.setSearchText("holi");
    model.runSearch();
    model.showSearch();
    model.showInsights();
    model.loadInsights();

    EXPECT_TRUE(model.searchResults().empty());
    EXPECT_FALSE(model.isSearching());
    EXPECT_EQ(model.searchError(), std::nullopt); // nothing was searched
    EXPECT_EQ(model.route(), AppRoute(AppRoute::Welcome{}));
}

// Showing the screen changes the route only; the query runs when runSearch is called.
TEST_F(AppModelSearchTests, ShowSearchOpensTheScreenWithoutSearching) {
    model().setSearchText("holi");
    model().showSearch();
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Search{snapshot.id}));
    EXPECT_TRUE(model().searchResults().empty());
}

// MARK: Revealing results

TEST_F(AppModelSearchTests, RevealingAResultOpensItsFolderWithItSelectedOnTheMap) {
    // Starts in the table so that the switch to the treemap made by the reveal can be seen.
    model().setViewMode(ExploreViewMode::table);
    model().setSearchText("song");
    search(model());
    ASSERT_EQ(model().searchResults().size(), 1u);

    model().revealSearchResult(model().searchResults().front());

    // The route names the folder that holds the result, here music/holidays; the file itself
    // appears only in the selection.
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Explore{snapshot.id, at("music/holidays").id}));
    EXPECT_EQ(model().explore()->selection(), std::unordered_set<NodeID>{at("music/holidays/song.mp3").id});
    EXPECT_EQ(model().explore()->primarySelection(), at("music/holidays/song.mp3").id);
    EXPECT_EQ(model().viewMode(), ExploreViewMode::treemap);

    model().reveal(at("").id); // the scope root: opened, nothing selected
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Explore{snapshot.id, at("").id}));
    EXPECT_TRUE(model().explore()->selection().empty());
}

TEST_F(AppModelSearchTests, AResultOfAnotherSnapshotIsNeverRevealedIntoTheOpenOne) {
    model().setSearchText("holi");
    search(model());
    ASSERT_FALSE(model().searchResults().empty());
    // A copy, since opening the next snapshot empties the list and a reference into it would
    // dangle.
    const SearchResult old = model().searchResults().front();

    TempFolder other;
    other.writeFile("holiday-elsewhere.txt", "x");
    auto second = disk.scan(other);
    ASSERT_TRUE(openAndWait(model(), second));
    EXPECT_TRUE(model().searchResults().empty()) << "results of the last snapshot are gone";

    // Back to the table, because a reveal that went through would switch to the treemap.
    model().setViewMode(ExploreViewMode::table);
    const AppRoute before = model().route();
    // Made after the opening, so that it counts only what the reveal emits.
    QSignalSpy explore(&model(), &AppModel::exploreChanged);

    model().revealSearchResult(old);

    // The refusal has to come before any side effect: route, explore state, view mode and snapshot
    // all stay as they were.
    EXPECT_EQ(model().route(), before);
    EXPECT_EQ(explore.count(), 0);
    EXPECT_EQ(model().viewMode(), ExploreViewMode::table);
    EXPECT_EQ(model().snapshot()->id, second.id);
}

TEST_F(AppModelSearchTests, TheSearchScreenOfAnotherSnapshotShowsNoResultsOfTheLastOne) {
    model().setSearchText("holi");
    search(model());
    ASSERT_FALSE(model().searchResults().empty());
    model().showSearch(); // the same snapshot: the results stay
    ASSERT_FALSE(model().searchResults().empty());

    TempFolder other;
    other.writeFile("holiday-elsewhere.txt", "x");
    auto second = disk.scan(other);
    ASSERT_TRUE(openAndWait(model(), second));
    model().showSearch();

    EXPECT_TRUE(model().searchResults().empty());
    EXPECT_EQ(model().searchText(), "holi"); // the words stay for the next search
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Search{second.id}));
}

// Running again depends on the query's past: never searched, nothing happens; searched on an
// earlier snapshot, it runs once; already answered on the open one, nothing happens.
TEST_F(AppModelSearchTests, AQueryOfAnEarlierSnapshotRunsAgainOnTheNewOneOnlyOnce) {
    model().setSearchText("holi");
    EXPECT_FALSE(model().searchRanOnOpenSnapshot());
    model().searchAgainOnOpenSnapshot();
    EXPECT_FALSE(model().searchRanOnOpenSnapshot()) << "a query never searched is not run by itself";
    search(model());
    EXPECT_TRUE(model().searchRanOnOpenSnapshot());

    TempFolder other;
    other.writeFile("holiday-elsewhere.txt", "x");
    auto second = disk.scan(other);
    ASSERT_TRUE(openAndWait(model(), second));
    EXPECT_FALSE(model().searchRanOnOpenSnapshot());
    EXPECT_TRUE(model().searchResults().empty());

    model().searchAgainOnOpenSnapshot();
    EXPECT_TRUE(model().isSearching());
    ASSERT_TRUE(waitFor([&] { return !model().isSearching(); }));
    EXPECT_TRUE(model().searchRanOnOpenSnapshot());
    EXPECT_EQ(resultNames(model()), std::vector<std::string>{"holiday-elsewhere.txt"});
    // Made after the rerun has delivered, so a count of zero speaks for the last call alone.
    QSignalSpy results(&model(), &AppModel::searchResultsChanged);
    model().searchAgainOnOpenSnapshot();
    EXPECT_FALSE(model().isSearching()) << "already answered here";
    EXPECT_EQ(results.count(), 0);
}

TEST_F(AppModelSearchTests, RevealingAnUnknownNodeDoesNothing) {
    const AppRoute before = model().route();
    // A default-made id, which belongs to no node of the open snapshot.
    model().reveal(NodeID());
    EXPECT_EQ(model().route(), before);
}

// MARK: Insights and the detector filter

namespace {

// Two folders that detectors recognise, node_modules and .git, in separate branches under work,
// with ordinary files beside them. The separate branches let a test tell the ancestors of one
// match from those of the other.
class AppModelInsightsTests : public ::testing::Test {
protected:
    void SetUp() override {
        tree.writeFile("work/app/node_modules/lib/index.js", std::string(40000, 'x'));
        tree.writeFile("work/app/main.js", std::string(100, 'x'));
        tree.writeFile("work/repo/.git/objects/pack.bin", std::string(30000, 'x'));
        tree.writeFile("work/repo/readme.md", std::string(100, 'x'));
        tree.writeFile("notes.txt", std::string(10, 'x'));
        snapshot = disk.scan(tree);
        ASSERT_TRUE(openAndWait(*disk.model, snapshot));
    }

    AppModel& model() { return *disk.model; }
    NodeID id(const std::string& path) { return disk.node(snapshot, path).id; }
    // Needs a loaded report, since it dereferences the optional; wait for has_value first.
    std::set<std::string> detectorsFound() {
        std::set<std::string> ids;
        for (const auto& result : model().insightsReport()->results) ids.insert(result.id());
        return ids;
    }

    TempFolder tree;
    ModelOnDisk disk;
    ScanSnapshot snapshot;
};

} // namespace

TEST_F(AppModelInsightsTests, ShowingInsightsRunsTheDetectorsOnceInTheBackground) {
    QSignalSpy report(&model(), &AppModel::insightsReportChanged);
    model().showInsights();
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Insights{snapshot.id}));

    ASSERT_TRUE(waitFor([&] { return model().insightsReport().has_value(); }));
    EXPECT_TRUE(detectorsFound().contains("node_modules"));
    EXPECT_TRUE(detectorsFound().contains("git"));
    EXPECT_FALSE(model().insightsError().has_value());

    model().showInsights(); // a loaded report is shown as it is
    EXPECT_EQ(report.count(), 1);
}

TEST_F(AppModelInsightsTests, TheFirstDetectorLoadsTheReportAndHighlightsItsMatchesUpToTheRoot) {
    // No report has been loaded yet, so the toggle starts the run itself and the highlights follow
    // when it arrives.
    model().toggleDetectorFilter("node_modules");
    ASSERT_TRUE(waitFor([&] { return !model().mapFilter().highlighted.empty(); }));

    // The matched folder and each of its ancestors, four ids in all. The comparison is exact, so
    // what lies inside node_modules is not highlighted.
    const std::unordered_set<NodeID> chain{id("work/app/node_modules"), id("work/app"), id("work"), id("")};
    EXPECT_EQ(model().mapFilter().highlighted, chain);
    EXPECT_TRUE(model().mapFilter().dims(id("work/repo"), CategoryColor::directory));
    EXPECT_FALSE(model().mapFilter().dims(id("work/app"), CategoryColor::directory));

    // No wait follows: with a report at hand the highlights are recomputed before the call
    // returns.
    model().toggleDetectorFilter("git"); // the loaded report serves at once
    EXPECT_TRUE(model().mapFilter().highlighted.contains(id("work/repo/.git")));
    EXPECT_TRUE(model().mapFilter().highlighted.contains(id("work/repo")));
    EXPECT_FALSE(model().mapFilter().highlighted.contains(id("notes.txt")));

    model().toggleDetectorFilter("node_modules");
    model().toggleDetectorFilter("git");
    EXPECT_TRUE(model().mapFilter().detectors.empty());
    EXPECT_TRUE(model().mapFilter().highlighted.empty()); // also with a report loaded
    EXPECT_TRUE(model().insightsReport().has_value());
}

TEST_F(AppModelInsightsTests, AFailedRunKeepsTheEarlierReportBesideTheError) {
    model().loadInsights();
    ASSERT_TRUE(waitFor([&] { return model().insightsReport().has_value(); }));
    // A copy, so that the later comparison is not of the model's report with itself.
    const InsightsReport earlier = *model().insightsReport();

    disk.execute("ALTER TABLE file_node RENAME TO file_node_away");
    model().loadInsights();
    ASSERT_TRUE(waitFor([&] { return model().insightsError().has_value(); }));
    // Restored only once the error has arrived; earlier, the run might still have found its table
    // and succeeded.
    disk.execute("ALTER TABLE file_node_away RENAME TO file_node");

    EXPECT_EQ(model().insightsError(), "Insights could not be computed for this snapshot.");
    EXPECT_EQ(model().insightsReport(), earlier);

    model().loadInsights(); // a success clears the sentence
    // Waits on the error and not on the report, which is still there from the first run and would
    // end the wait at once.
    ASSERT_TRUE(waitFor([&] { return !model().insightsError().has_value(); }));
}

TEST_F(AppModelInsightsTests, AReportOfASnapshotNoLongerOpenIsDropped) {
    TempFolder other;
    // A node_modules of its own, so that the second report has a match for the closing loop; with
    // none, the loop would pass without checking anything.
    other.writeFile("site/node_modules/x.js", std::string(5000, 'x'));
    auto second = disk.scan(other);

    model().loadInsights(); // for the first snapshot
    // Opened without waiting for the first run, whose report may therefore arrive while the second
    // snapshot is open.
    ASSERT_TRUE(openAndWait(model(), second));
    model().loadInsights();
    ASSERT_TRUE(waitFor([&] { return model().insightsReport().has_value(); }));
    // Shutting down waits for every run; their deliveries are then served. None may replace the
    // report of the open snapshot.
    model().shutdown();
    QCoreApplication::processEvents();
    for (const auto& result : model().insightsReport()->results)
        for (const auto& match : result.matches) EXPECT_EQ(match.snapshotID, second.id);
}

TEST(AppModelFiltersWithoutSnapshot, ADetectorChangesOnlyTheFilter) {
    ModelOnDisk disk;
    AppModel& model = *disk.model;
    // The choice is kept, but without a snapshot there is nothing to run the detectors on, so
    // neither a report nor highlights follow.
    model.toggleDetectorFilter("node_modules");
    EXPECT_EQ(model.mapFilter().detectors, std::unordered_set<std::string>{"node_modules"});
    EXPECT_TRUE(model.mapFilter().highlighted.empty());
    EXPECT_FALSE(model.insightsReport().has_value());
}

// MARK: Kind filter

TEST(AppModelKindFilter, ShowingAndFadingCategoriesKeepsAtLeastOneAndFoldsAllFiveIntoNone) {
    using Kinds = std::unordered_set<CategoryColor>;
    // What fading folders leaves. An empty set means that all five categories are shown, so fading
    // one has to store the other four.
    const Kinds allButFolders{CategoryColor::regular, CategoryColor::package, CategoryColor::symlink,
                              CategoryColor::special};
    struct Step {
        CategoryColor category;
        bool enabled;
        Kinds expected;
    };
    struct Case {
        const char* name;
        Kinds start;
        std::vector<Step> steps;
    };
    // Traced for the first case: from the empty set, fading folders stores four categories;
    // showing them again would make five, which folds back to the empty set. In the third,
    // removing the only category would also give the empty set, and so show everything, which is
    // why the step changes nothing.
    const Case cases[] = {
        {"fade folders, then show them again",
         {},
         {{CategoryColor::directory, false, allButFolders}, {CategoryColor::directory, true, {}}}},
        {"show a category already shown", {}, {{CategoryColor::regular, true, {}}}},
        {"the last category shown cannot fade",
         {CategoryColor::regular},
         {{CategoryColor::regular, false, {CategoryColor::regular}}}},
        {"fade one of two", {CategoryColor::regular, CategoryColor::package},
         {{CategoryColor::package, false, {CategoryColor::regular}}}},
    };
    ModelOnDisk disk;
    AppModel& model = *disk.model;
    for (const auto& c : cases) {
        // Each case starts from its kinds and a detector, set as the filter bar sets them.
        model.clearFilters();
        model.toggleDetectorFilter("git");
        // Uses the plain toggle, which adds the category to an empty set. setKindFilter could not
        // build this start: showing a category when all are shown leaves the set empty.
        for (CategoryColor kind : c.start) model.toggleKindFilter(kind);
        ASSERT_EQ(model.mapFilter().kinds, c.start) << c.name;
        for (const auto& step : c.steps) {
            model.setKindFilter(step.category, step.enabled);
            EXPECT_EQ(model.mapFilter().kinds, step.expected) << c.name;
        }
        // The detector set before the steps has to survive them, as the two filters are
        // independent.
        EXPECT_EQ(model.mapFilter().detectors, std::unordered_set<std::string>{"git"}) << c.name;
    }
}

TEST(AppModelKindFilter, ToggleAndClear) {
    // A repository highlighted on the map before the kinds are touched.
    TempFolder tree;
    tree.writeFile("project/.git/HEAD", "ref");
    ModelOnDisk disk;
    AppModel& model = *disk.model;
    ASSERT_TRUE(openAndWait(model, disk.scan(tree)));
    model.toggleDetectorFilter("git");
    ASSERT_TRUE(waitFor([&] { return !model.mapFilter().highlighted.empty(); }));
    // Made after the highlights have arrived, so that their delivery is not counted among the
    // changes below.
    QSignalSpy filter(&model, &AppModel::mapFilterChanged);

    model.toggleKindFilter(CategoryColor::regular);
    EXPECT_EQ(model.mapFilter().kinds, std::unordered_set<CategoryColor>{CategoryColor::regular});
    model.toggleKindFilter(CategoryColor::regular); // no rules here: empty again means no filter
    EXPECT_TRUE(model.mapFilter().kinds.empty());

    model.toggleKindFilter(CategoryColor::package); // kinds, a detector and its highlights: all go
    ASSERT_EQ(model.mapFilter().detectors, std::unordered_set<std::string>{"git"});
    model.clearFilters();
    EXPECT_EQ(model.mapFilter(), MapFilter{});
    // Regular on, regular off, package on, and one for clearing, which emits once although it
    // empties kinds, detectors and highlights together.
    EXPECT_EQ(filter.count(), 4);
    EXPECT_TRUE(model.announcement().empty());

    // Compared as a vector, so the order of the categories is fixed as well as which ones there
    // are.
    EXPECT_EQ(std::vector<CategoryColor>(AppModel::filterableKinds.begin(), AppModel::filterableKinds.end()),
              (std::vector<CategoryColor>{CategoryColor::directory, CategoryColor::regular, CategoryColor::package,
                                          CategoryColor::symlink, CategoryColor::special}));
}
