#include "Search/SQLiteSearchService.hpp"

#include "StorageTests/LocalDatabaseTestSupport.hpp"
#include "Support/HeldWrite.hpp"
#include "Support/OtherConnection.hpp"
#include "Support/SearchInsightsSnapshots.hpp"
#include "Support/SlowReadingFiles.hpp"
#include "Support/LocalDatabaseCounters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace bytegarden {
namespace {

using testing::SnapshotEntry;
using testing::StoredSnapshots;

// MARK: - Words and match expressions

TEST(SearchTokensTests, FoldsAndSplitsAtWhiteSpaceAndSlashes) {
    struct Row {
        std::string text;
        std::vector<std::string> words;
    };
    const Row rows[] = {
        {"Café Docs/Report", {"cafe", "docs", "report"}},
        {"", {}},
        {"  / //  ", {}},
        {"x  x", {"x", "x"}},
        {"a\tb\nc\u00A0d\u2003e", {"a", "b", "c", "d", "e"}},
        {"ÉCOLE", {"ecole"}},
        {"\uFF21\uFF22\uFF23", {"abc"}},
        {"a-b_c.d", {"a-b_c.d"}},
        {"say \"hi\"", {"say", "\"hi\""}},
        {std::string("a\0b", 3), {"a", "b"}},
        {"/leading/and/trailing/", {"leading", "and", "trailing"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(SQLiteSearchService::tokens(row.text), row.words);
    }
}

TEST(SearchTokensTests, MatchExpressionQuotesEveryWordAsAPrefixTerm) {
    const std::vector<std::string> words{"cafe", "docs", "report"};
    EXPECT_EQ(SQLiteSearchService::matchExpression(words, SearchField::nameAndPath), R"("cafe"* "docs"* "report"*)");
    EXPECT_EQ(SQLiteSearchService::matchExpression(words, SearchField::name), R"(name : ("cafe"* "docs"* "report"*))");
    EXPECT_EQ(SQLiteSearchService::matchExpression(words, SearchField::path), R"(path : ("cafe"* "docs"* "report"*))");
    EXPECT_EQ(SQLiteSearchService::matchExpression({"a\"b", "\""}, SearchField::nameAndPath), R"("a""b"* """"*)");
    EXPECT_EQ(SQLiteSearchService::matchExpression({"or", "near"}, SearchField::nameAndPath), R"("or"* "near"*)");
}

// MARK: - Queries against a stored snapshot

class SearchServiceTests : public ::testing::Test {
protected:
    StoredSnapshots stored;
    SQLiteSearchService service{stored.database};
    SnapshotID snapshotID;

    void SetUp() override {
        snapshotID = stored.commit({
            {"Docs", FileKind::directory},
            {"Docs/Report.pdf", FileKind::regular, 300, std::nullopt, dateFromUnixSeconds(1000)},
            {"Docs/Reports", FileKind::directory, 0, std::nullopt, dateFromUnixSeconds(2000)},
            {"Docs/Reports/q1.txt", FileKind::regular, 50, std::nullopt, dateFromUnixSeconds(3000)},
            {"Docs/Résumé.doc", FileKind::regular, 300, std::nullopt, dateFromUnixSeconds(4000)},
            {"Music/near and far.mp3", FileKind::regular, 700},
            {"Music/link", FileKind::symlink, 10},
            {"Code/a-b_c.d.txt", FileKind::regular, 20, std::nullopt, dateFromUnixSeconds(5000)},
            {"Code/B.txt", FileKind::regular, 20},
            {"Code/app.app", FileKind::package, 5},
        });
    }

    SearchRequest request(std::string text, SearchField field = SearchField::nameAndPath) const {
        SearchRequest r;
        r.snapshotID = snapshotID;
        r.text = std::move(text);
        r.field = field;
        r.sort = SearchSort::bytesDescending;
        r.limit = 200;
        return r;
    }

    std::vector<std::string> paths(const SearchRequest& r) {
        std::vector<std::string> out;
        for (const auto& result : service.query(r)) out.push_back(result.relativePath);
        return out;
    }
    std::set<std::string> pathSet(const SearchRequest& r) {
        auto list = paths(r);
        return {list.begin(), list.end()};
    }
};

TEST_F(SearchServiceTests, WordsMatchAsPrefixesInTheChosenField) {
    struct Row {
        std::string text;
        SearchField field;
        std::set<std::string> expected;
    };
    const Row rows[] = {
        {"rep", SearchField::name, {"Docs/Report.pdf", "Docs/Reports"}},
        {"rep", SearchField::nameAndPath, {"Docs/Report.pdf", "Docs/Reports", "Docs/Reports/q1.txt"}},
        {"rep", SearchField::path, {"Docs/Report.pdf", "Docs/Reports", "Docs/Reports/q1.txt"}},
        {"docs q1", SearchField::nameAndPath, {"Docs/Reports/q1.txt"}},
        {"docs q1", SearchField::name, {}},
        {"DOCS/reports", SearchField::path, {"Docs/Reports", "Docs/Reports/q1.txt"}},
        {"resume", SearchField::name, {"Docs/Résumé.doc"}},
        {"RÉSU", SearchField::name, {"Docs/Résumé.doc"}},
        {"a-b", SearchField::name, {"Code/a-b_c.d.txt"}},
        {"b_c.d", SearchField::name, {"Code/a-b_c.d.txt"}},
        {"nothing", SearchField::nameAndPath, {}},
        {"eport", SearchField::nameAndPath, {}},  // prefixes only, never infixes
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text + " / " + std::string(toText(row.field)));
        EXPECT_EQ(pathSet(request(row.text, row.field)), row.expected);
    }
}

TEST_F(SearchServiceTests, ResultsCarryTheStoredUnfoldedValues) {
    auto results = service.query(request("resume"));
    ASSERT_EQ(results.size(), 1u);
    const auto& node = stored.node("Docs/Résumé.doc");
    EXPECT_EQ(results[0].nodeID, node.id);
    EXPECT_EQ(results[0].displayName, "Résumé.doc");
    EXPECT_EQ(results[0].relativePath, "Docs/Résumé.doc");
    EXPECT_EQ(results[0].kind, FileKind::regular);
    EXPECT_EQ(results[0].logicalBytes, 300);
    ASSERT_TRUE(results[0].modifiedAt.has_value());
    EXPECT_DOUBLE_EQ(unixSeconds(*results[0].modifiedAt), 4000);
    EXPECT_EQ(service.query(request("far"))[0].modifiedAt, std::nullopt);
}

// Whatever the user types is searched as text: it never becomes query syntax or an error.
TEST_F(SearchServiceTests, HostileInputIsSearchedAsText) {
    struct Row {
        std::string text;
        std::set<std::string> expected;
    };
    const Row rows[] = {
        {"\"", {}},
        {"*", {}},
        {"-", {}},
        {"(", {}},
        {")", {}},
        {":", {}},
        {"^", {}},
        {"+", {}},
        {"{", {}},
        {"\"\"\"", {}},
        {"\"unterminated", {}},
        {"NEAR", {"Music/near and far.mp3"}},
        {"AND", {"Music/near and far.mp3"}},
        {"OR", {}},
        {"NOT", {}},
        {"near AND far", {"Music/near and far.mp3"}},
        {"near OR docs", {}},
        {"NEAR(near far)", {}},
        {"NOT docs", {}},
        {"-report", {"Docs/Report.pdf", "Docs/Reports", "Docs/Reports/q1.txt"}},
        {"report*", {"Docs/Report.pdf", "Docs/Reports", "Docs/Reports/q1.txt"}},
        {"rep \"", {"Docs/Report.pdf", "Docs/Reports", "Docs/Reports/q1.txt"}},
        {"name:report", {}},
        {"path : docs", {}},
        {"{name path}: docs", {}},
        {"q1\"", {"Docs/Reports/q1.txt"}},
        {std::string("q1\0\"", 4), {"Docs/Reports/q1.txt"}},
        {"'; DROP TABLE file_node; --", {}},
    };
    for (auto field : {SearchField::nameAndPath, SearchField::name, SearchField::path}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.text + " / " + std::string(toText(field)));
            std::set<std::string> found;
            ASSERT_NO_THROW(found = pathSet(request(row.text, field)));
            if (field == SearchField::nameAndPath) {
                EXPECT_EQ(found, row.expected);
            }
        }
    }
    EXPECT_EQ(stored.repository->nodeCount(snapshotID), 13);
}

TEST_F(SearchServiceTests, NoWordsListsEveryNodeThroughTheFilters) {
    for (std::string text : {"", "   ", " / / "}) {
        for (auto field : {SearchField::nameAndPath, SearchField::name, SearchField::path}) {
            EXPECT_EQ(paths(request(text, field)).size(), 13u);
        }
    }
    auto r = request(" ");
    r.sort = SearchSort::relevance;
    auto list = service.query(r);
    ASSERT_EQ(list.size(), 13u);
    EXPECT_EQ(list.front().relativePath, "");  // the root holds everything
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const auto& a, const auto& b) { return a.logicalBytes > b.logicalBytes; }));
}

TEST_F(SearchServiceTests, KindSizeAndDateFilters) {
    struct Row {
        const char* name;
        std::function<void(SearchRequest&)> set;
        std::set<std::string> expected;
    };
    const Row rows[] = {
        {"kinds", [](auto& r) { r.kinds = std::set{FileKind::regular, FileKind::directory}; },
         {"Docs/Report.pdf", "Docs/Reports", "Docs/Reports/q1.txt"}},
        {"one kind", [](auto& r) { r.kinds = std::set{FileKind::directory}; }, {"Docs/Reports"}},
        {"empty kinds", [](auto& r) { r.kinds = std::set<FileKind>{}; },
         {"Docs/Report.pdf", "Docs/Reports", "Docs/Reports/q1.txt"}},
        {"min inclusive", [](auto& r) { r.minBytes = 300; }, {"Docs/Report.pdf"}},
        {"max inclusive", [](auto& r) { r.maxBytes = 50; }, {"Docs/Reports", "Docs/Reports/q1.txt"}},
        {"min above max", [](auto& r) { r.minBytes = 60; r.maxBytes = 40; }, {}},
        {"after inclusive", [](auto& r) { r.modifiedAfter = dateFromUnixSeconds(2000); },
         {"Docs/Reports", "Docs/Reports/q1.txt"}},
        {"before inclusive", [](auto& r) { r.modifiedBefore = dateFromUnixSeconds(2000); },
         {"Docs/Report.pdf", "Docs/Reports"}},
        {"window", [](auto& r) { r.modifiedAfter = r.modifiedBefore = dateFromUnixSeconds(3000); },
         {"Docs/Reports/q1.txt"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = request("rep");
        row.set(r);
        EXPECT_EQ(pathSet(r), row.expected);
    }
    // A date bound leaves out every node without a stored time (here the root and Music).
    auto dated = request("");
    dated.modifiedAfter = dateFromUnixSeconds(0);
    EXPECT_EQ(pathSet(dated), (std::set<std::string>{"Docs/Report.pdf", "Docs/Reports", "Docs/Reports/q1.txt",
                                                     "Docs/Résumé.doc", "Code/a-b_c.d.txt"}));
    auto symlinks = request("");
    symlinks.kinds = std::set{FileKind::symlink, FileKind::package};
    EXPECT_EQ(pathSet(symlinks), (std::set<std::string>{"Music/link", "Code/app.app"}));
}

TEST_F(SearchServiceTests, OrdersBySizeNameOrRelevance) {
    auto bySize = request("docs");
    // Docs/Report.pdf and Docs/Résumé.doc tie on size: the name decides.
    EXPECT_EQ(paths(bySize), (std::vector<std::string>{"Docs", "Docs/Report.pdf", "Docs/Résumé.doc", "Docs/Reports",
                                                       "Docs/Reports/q1.txt"}));

    auto byName = request("code");
    byName.sort = SearchSort::name;
    // Byte order: upper case before lower case.
    EXPECT_EQ(paths(byName), (std::vector<std::string>{"Code/B.txt", "Code", "Code/a-b_c.d.txt", "Code/app.app"}));

    auto byRelevance = request("reports", SearchField::nameAndPath);
    byRelevance.sort = SearchSort::relevance;
    // "reports" appears in both columns of the folder, only in the path of the file inside.
    EXPECT_EQ(paths(byRelevance), (std::vector<std::string>{"Docs/Reports", "Docs/Reports/q1.txt"}));
}

TEST_F(SearchServiceTests, PagesByLimitAndOffset) {
    auto all = paths(request(""));
    ASSERT_EQ(all.size(), 13u);
    struct Row {
        std::int64_t limit, offset;
        std::size_t from, count;
    };
    const Row rows[] = {{0, 0, 0, 0},  {-5, 0, 0, 0},  {3, 0, 0, 3},  {3, -2, 0, 3},
                        {4, 2, 2, 4}, {200, 10, 10, 3}, {5, 13, 13, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.limit) + "/" + std::to_string(row.offset));
        auto r = request("");
        r.limit = row.limit;
        r.offset = row.offset;
        EXPECT_EQ(paths(r), std::vector<std::string>(all.begin() + static_cast<long>(row.from),
                                                      all.begin() + static_cast<long>(row.from + row.count)));
    }
}

TEST_F(SearchServiceTests, SearchesOneSnapshotOnly) {
    auto other = stored.commit({{"Docs/Report.pdf", FileKind::regular, 5}});
    auto r = request("report");
    EXPECT_EQ(paths(r).size(), 3u);
    r.snapshotID = other;
    EXPECT_EQ(paths(r), (std::vector<std::string>{"Docs/Report.pdf"}));
    r.snapshotID = SnapshotID();
    EXPECT_TRUE(paths(r).empty());
}

TEST_F(SearchServiceTests, RowsThatDoNotDecodeAreSkipped) {
    stored.database->write([&](SQLiteConnection& db) {
        db.execute("UPDATE file_node SET kind = 'folder' WHERE relative_path = 'Docs/Reports'");
        db.execute("UPDATE file_node SET uuid = x'0102' WHERE relative_path = 'Docs/Report.pdf'");
    });
    EXPECT_EQ(paths(request("rep")), (std::vector<std::string>{"Docs/Reports/q1.txt"}));
}

TEST_F(SearchServiceTests, DatabaseErrorsReachTheCaller) {
    stored.database->write([](SQLiteConnection& db) { db.execute("DROP TABLE search_document"); });
    EXPECT_THROW(service.query(request("rep")), SQLiteError);
    EXPECT_THROW(service.query(request("")), SQLiteError);
}

// The window searches while a scan's snapshot is being stored: the search answers from what is
// committed instead of waiting.
TEST(SearchBesideCommitTest, AFileDatabaseAnswersFromCommittedRowsWhileAWriteIsOpen) {
    testing::TemporaryFolder folder;
    StoredSnapshots onFile(LocalDatabase::open(folder.path() / "local.sqlite"));
    auto snapshotID = onFile.commit({{"Docs/Report.pdf", FileKind::regular, 300}});
    SQLiteSearchService service(onFile.database);
    SearchRequest request;
    request.snapshotID = snapshotID;
    request.text = "report";
    request.limit = 200;

    testing::HeldWrite held(onFile.database, [](SQLiteConnection& db) { db.execute("DELETE FROM search_document"); });
    EXPECT_EQ(held.besideIt([&] { return service.query(request).size(); }), 1u);
    held.commit();
    EXPECT_TRUE(service.query(request).empty());
}

// A file at `path` holding one snapshot with two reports, and `request` made to search it for
// "report"; how many it finds while the file is whole.
std::size_t storeReports(const std::filesystem::path& path, SearchRequest& request) {
    request.text = "report";
    request.limit = 200;
    StoredSnapshots onFile(LocalDatabase::open(path));
    request.snapshotID = onFile.commit(
        {{"Docs/Report.pdf", FileKind::regular, 300}, {"Docs/Reports/q1.txt", FileKind::regular, 50}});
    return SQLiteSearchService(onFile.database).query(request).size();
}

// A search that meets a damaged search index has it rebuilt from the stored rows, as a scan's save
// would, and answers; damage to the rows themselves goes on to the search as met, and a search
// never sets the history aside.
TEST(SearchOnADamagedFileTest, ADamagedSearchIndexIsRebuiltAndOnlyThatIsMended) {
    struct Case {
        const char* name;
        bool rowsToo; // the nodes' table damaged beside the index
    };
    for (const Case c : {Case{"the index's structure overwritten", false}, Case{"the nodes' table too", true}}) {
        SCOPED_TRACE(c.name);
        testing::TemporaryFolder folder;
        const auto path = folder.path() / "local.sqlite";
        SearchRequest request;
        const std::size_t found = storeReports(path, request);
        ASSERT_GT(found, 0u);
        std::int64_t pageSize = 0, nodePage = 0;
        {
            // Another program's connection, or the disk, as the next start meets it.
            testing::OtherConnection db(path.string());
            db.execute("UPDATE search_document_data SET block = x'A5A5A5A5A5A5A5A5' WHERE id = 10");
            pageSize = db.fetchInteger("PRAGMA page_size").value_or(0);
            nodePage = db.fetchInteger("SELECT rootpage FROM sqlite_master WHERE name = 'file_node'").value_or(0);
        }
        if (c.rowsToo) {
            std::fstream bytes(path, std::ios::binary | std::ios::in | std::ios::out);
            bytes.seekp((nodePage - 1) * pageSize);
            const std::string garbage(static_cast<std::size_t>(pageSize), '\xA5');
            bytes.write(garbage.data(), pageSize);
        }
        const auto database = LocalDatabase::open(path);
        std::vector<DatabaseNotice> notices;
        database->setNoticeHandler([&](const DatabaseNotice& notice) { notices.push_back(notice); });
        SQLiteSearchService service(database);

        if (c.rowsToo) {
            EXPECT_THROW(service.query(request), SQLiteError);
            EXPECT_EQ(database->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM scan_snapshot"); }),
                      1);
            // The next search, a word typed later, meets the same damage: the file, no better, is not
            // read through again (a look opens a connection of its own).
            testing::SlowReadingFiles counted(std::chrono::milliseconds(0));
            EXPECT_THROW(service.query(request), SQLiteError);
            EXPECT_EQ(counted.reads(), 0);
        } else {
            EXPECT_EQ(service.query(request).size(), found);
            EXPECT_NO_THROW(database->queue().write([](SQLiteConnection& db) {
                db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
            }));
        }
        EXPECT_TRUE(notices.empty());
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++files;
        EXPECT_LE(files, 3u) << "only the file, its log and its index are there";
        EXPECT_TRUE(std::filesystem::exists(path));
    }
}

// On a thread that hands its looks on (the window's workers), a search that meets damage is
// refused at once while a thread of the database's own looks and mends: whoever is told of checks
// hears of this one before the refusal and of its end once the mend is made, and the search made
// again then answers. The look's reads wait at a gate the test opens.
TEST(SearchOnADamagedFileTest, OnAWorkerTheLookIsHandedOnAndTheSearchAnswersAfterIt) {
    testing::TemporaryFolder folder;
    const auto path = folder.path() / "local.sqlite";
    SearchRequest request;
    const std::size_t found = storeReports(path, request);
    ASSERT_GT(found, 0u);
    {
        testing::OtherConnection db(path.string());
        db.execute("UPDATE search_document_data SET block = x'A5A5A5A5A5A5A5A5' WHERE id = 10");
    }
    // Before the database, which goes first and joins the look's thread, whose handler may be
    // told once more after the test has heard the end of the check.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> told;
    const auto database = LocalDatabase::open(path);
    database->setCheckHandler([&](bool checking) {
        std::lock_guard lock(mutex);
        told.push_back(checking);
        changed.notify_all();
    });
    SQLiteSearchService service(database);
    testing::SlowReadingFiles gate(std::chrono::milliseconds(0));
    gate.hold();

    std::vector<bool> toldBeforeTheAnswer;
    auto first = std::async(std::launch::async, [&] {
        const bytegarden::LookOnAThreadOfItsOwn beside;
        std::string answer;
        try {
            answer = std::to_string(service.query(request).size()) + " found";
        } catch (const SQLiteRefusal&) {
            answer = "refused";
        } catch (const std::exception& error) {
            answer = error.what();
        }
        std::lock_guard lock(mutex);
        toldBeforeTheAnswer = told;
        return answer;
    });
    // Only a guard against a hang: a search that looked itself would wait at the gate until it
    // gives up.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    EXPECT_EQ(first.get(), "refused");
    // Told of the check before the refusal came back; the look's own thread may have said so again.
    ASSERT_FALSE(toldBeforeTheAnswer.empty());
    EXPECT_TRUE(std::all_of(toldBeforeTheAnswer.begin(), toldBeforeTheAnswer.end(), [](bool checking) { return checking; }));
    ASSERT_TRUE(gate.waitUntilHeld()) << "no look began";
    EXPECT_TRUE(database->isChecking());
    {
        // Another search meanwhile is refused too, and starts no look of its own.
        const bytegarden::LookOnAThreadOfItsOwn beside;
        EXPECT_THROW(service.query(request), SQLiteRefusal);
    }

    gate.letGo();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(90), [&] { return !told.empty() && !told.back(); }));
    }
    EXPECT_FALSE(gate.gaveUp());
    EXPECT_FALSE(database->isChecking());
    EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 1u);
    const bytegarden::LookOnAThreadOfItsOwn beside;
    EXPECT_EQ(service.query(request).size(), found);
    EXPECT_NO_THROW(database->queue().write([](SQLiteConnection& db) {
        db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
    }));
}

} // namespace
} // namespace bytegarden
