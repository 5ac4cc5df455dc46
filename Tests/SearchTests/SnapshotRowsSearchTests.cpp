// A search reads only its snapshot's own search rows; it must answer as the index does over all its
// rows, for every word, field, order, filter and page, on a history of several snapshots.
#include "Search/IndexWords.hpp"
#include "Search/SQLiteSearchService.hpp"
#include "Storage/Schema.hpp"

#include "StorageTests/LocalDatabaseTestSupport.hpp"
#include "Support/SearchInsightsSnapshots.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden {
namespace {

using testing::SnapshotEntry;
using testing::StoredSnapshots;

// Every entry has a size of its own no other sum of sizes makes, so that no two rows tie on size
// (or on relevance then size), and each name is used once in a snapshot: the order is then the
// same row for row whichever rows the database meets first.
std::vector<SnapshotEntry> entries(const std::vector<std::pair<std::string, FileKind>>& list) {
    std::vector<SnapshotEntry> out;
    int bit = 1;
    for (const auto& [path, kind] : list) {
        const std::int64_t bytes = std::int64_t{1} << bit;
        std::optional<Date> modified;
        if (bit % 4 != 0) modified = dateFromUnixSeconds(1000.0 * bit);
        out.emplace_back(path, kind, bytes, std::nullopt, modified);
        ++bit;
    }
    return out;
}

const std::vector<std::pair<std::string, FileKind>> firstTree = {
    {"Docs", FileKind::directory},
    {"Docs/Report.pdf", FileKind::regular},
    {"Docs/Reports", FileKind::directory},
    {"Docs/Reports/q1 report report.txt", FileKind::regular},
    {"Docs/Résumé.doc", FileKind::regular},
    {"Docs/CAFÉ crème", FileKind::regular},
    {"Music", FileKind::directory},
    {"Music/near and far.mp3", FileKind::regular},
    {"Music/link", FileKind::symlink},
};

const std::vector<std::pair<std::string, FileKind>> laterTree = {
    {"Docs", FileKind::directory},
    {"Docs/Report.pdf", FileKind::regular},
    {"Docs/Reports", FileKind::directory},
    {"Docs/Reports/q1.txt", FileKind::regular},
    {"Docs/Reports/report-2024_final.v2.txt", FileKind::regular},
    {"Docs/Résumé.doc", FileKind::regular},
    {"Docs/resume old", FileKind::directory},
    {"Docs/resume old/Café", FileKind::regular},
    {"Docs/\xEF\xBC\xB2\xEF\xBC\xA5\xEF\xBC\xB0 wide.txt", FileKind::regular}, // fullwidth "REP"
    {"Docs/Stra\xC3\x9F" "e.txt", FileKind::regular},                          // "Straße"
    {"Docs/bad\xFF\xFEname.txt", FileKind::regular},                             // not UTF-8
    {"Docs/say \"hi\" or not", FileKind::regular},
    {"Docs/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", FileKind::regular},         // "日本語"
    {"Docs/nai\xCC\x88ve e\xCC\x81t\xC3\xA9", FileKind::regular},                  // combining marks
    {"Docs/Ελληνικά Кириллица", FileKind::regular},
    {"Code", FileKind::directory},
    {"Code/a-b_c.d.txt", FileKind::regular},
    {"Code/B.txt", FileKind::regular},
    {"Code/app.app", FileKind::package},
    {"Code/rep rep rep", FileKind::regular},
    {"Code/reporter", FileKind::directory},
    {"Code/reporter/report.c", FileKind::regular},
    {"Music", FileKind::directory},
    {"Music/near and far.mp3", FileKind::regular},
};

class SnapshotRowsSearchTests : public ::testing::Test {
protected:
    StoredSnapshots stored;
    std::vector<SnapshotID> snapshots;

    void SetUp() override {
        snapshots.push_back(stored.commit(entries(firstTree)));
        snapshots.push_back(stored.commit(entries(laterTree)));
        snapshots.push_back(stored.commit(entries(firstTree), true));
    }

    struct Answers {
        std::optional<std::vector<SearchResult>> ownRows;
        std::vector<SearchResult> wholeIndex;
    };
    Answers answers(const SearchRequest& request,
                    SQLiteSearchService::Reading reading = SQLiteSearchService::Reading::snapshotRows) {
        const auto words = SQLiteSearchService::tokens(request.text);
        return stored.database->read([&](SQLiteConnection& db) {
            return Answers{SQLiteSearchService::snapshotRowsQuery(db, request, words, reading),
                           SQLiteSearchService::wholeIndexQuery(db, request, words)};
        });
    }
};

std::vector<std::string> pathsOf(const std::vector<SearchResult>& results) {
    std::vector<std::string> paths;
    for (const auto& result : results) paths.push_back(result.relativePath);
    return paths;
}

TEST_F(SnapshotRowsSearchTests, TheSnapshotsOwnRowsAnswerAsTheWholeIndexDoes) {
    const std::vector<std::string> texts = {
        "",          "r",        "rep",      "report",  "REPORT", "reports", "docs rep", "docs/reports q1",
        "report rep", "cafe",    "CAFÉ",     "café crè", "resume", "résumé",  "ｒｅｐ",  "wide rep",
        "e",          "a-b",     "b_c.d",    "c.d",     "2024 fin", "v2",    "\"hi\"",   "or",
        "near and",   "strasse", "straße",   "stra",    "bad",    "name",    "日本",     "naive",
        "ete",        "ελλ",     "кир",      "q1",      "nothing", "eport",  "x-",       "txt",
        "rep-20",     "q-rep",   "rep.rep",  "report.p",
    };
    struct Filter {
        const char* what;
        std::optional<std::set<FileKind>> kinds;
        std::optional<std::int64_t> minBytes, maxBytes;
        std::optional<double> after, before;
        std::int64_t limit, offset;
    };
    const Filter filters[] = {
        {"all", std::nullopt, {}, {}, {}, {}, 200, 0},
        {"files", std::set<FileKind>{FileKind::regular, FileKind::package}, {}, {}, {}, {}, 200, 0},
        {"sizes", std::set<FileKind>{}, std::int64_t{1} << 4, std::int64_t{1} << 20, {}, {}, 200, 0},
        {"dates", std::nullopt, {}, {}, 5000.0, 17000.0, 200, 0},
        {"page", std::nullopt, {}, {}, {}, {}, 3, 2},
        {"past the end", std::nullopt, {}, {}, {}, {}, 5, 100},
        {"negative", std::nullopt, {}, {}, {}, {}, -1, -4},
    };
    std::size_t answered = 0;
    // The last snapshot was handed over children first; one field is enough to see its numbering,
    // and to see the index bounded to the snapshot's rows.
    using Reading = SQLiteSearchService::Reading;
    struct Searched {
        SnapshotID snapshot;
        std::vector<SearchField> fields;
        Reading reading;
    };
    const Searched searched[] = {
        {snapshots[1], {SearchField::nameAndPath, SearchField::name, SearchField::path}, Reading::snapshotRows},
        {snapshots[2], {SearchField::nameAndPath}, Reading::snapshotRows},
        {snapshots[1], {SearchField::nameAndPath}, Reading::indexTerms},
        {snapshots[2], {SearchField::path}, Reading::indexTerms},
    };
    for (const auto& [snapshot, fields, reading] : searched) {
        for (const auto& text : texts) {
            for (auto field : fields) {
                for (auto sort : {SearchSort::bytesDescending, SearchSort::relevance, SearchSort::name}) {
                    for (const auto& filter : filters) {
                        SearchRequest request;
                        request.snapshotID = snapshot;
                        request.text = text;
                        request.field = field;
                        request.sort = sort;
                        request.kinds = filter.kinds;
                        request.minBytes = filter.minBytes;
                        request.maxBytes = filter.maxBytes;
                        if (filter.after) request.modifiedAfter = dateFromUnixSeconds(*filter.after);
                        if (filter.before) request.modifiedBefore = dateFromUnixSeconds(*filter.before);
                        request.limit = filter.limit;
                        request.offset = filter.offset;
                        SCOPED_TRACE(text + " / " + std::string(toText(field)) + " / " +
                                     std::to_string(static_cast<int>(sort)) + " / " + filter.what + " / " +
                                     std::to_string(static_cast<int>(reading)));
                        const auto got = answers(request, reading);
                        ASSERT_TRUE(got.ownRows.has_value());
                        EXPECT_EQ(pathsOf(*got.ownRows), pathsOf(got.wholeIndex));
                        EXPECT_EQ(*got.ownRows, got.wholeIndex);
                        answered += got.wholeIndex.size();
                    }
                }
            }
        }
    }
    EXPECT_GT(answered, 1000u); // the table finds rows, not only empty pages
}

// Equal sizes are ordered by name, also where a page ends among them (the nodes are numbered in
// path order, which is not their names' order).
TEST_F(SnapshotRowsSearchTests, EqualSizesAreOrderedByNameAcrossAPage) {
    std::vector<SnapshotEntry> tied;
    for (const char* name : {"Ties/1/tie-e", "Ties/2/tie-b", "Ties/3/tie-g", "Ties/4/tie-a", "Ties/5/tie-f",
                             "Ties/6/tie-c"})
        tied.emplace_back(name, FileKind::regular, 100);
    tied.emplace_back("Ties/tie-big", FileKind::regular, 500);
    tied.emplace_back("Ties/small", FileKind::regular, 7);
    const auto snapshot = stored.commit(tied);
    for (const std::string text : {"", "tie", "t"}) {
        for (const auto& [limit, offset] : {std::pair{3, 2}, std::pair{1, 3}, std::pair{4, 0}, std::pair{200, 0}}) {
            SCOPED_TRACE(text + " " + std::to_string(limit) + "/" + std::to_string(offset));
            SearchRequest request;
            request.snapshotID = snapshot;
            request.text = text;
            request.limit = limit;
            request.offset = offset;
            const auto got = answers(request);
            ASSERT_TRUE(got.ownRows.has_value());
            EXPECT_EQ(pathsOf(*got.ownRows), pathsOf(got.wholeIndex));
        }
    }
}

TEST_F(SnapshotRowsSearchTests, AWordWithoutTokensIsLeftToTheWholeIndex) {
    for (const std::string text : {"-", "rep -", "\"\"", "…"}) {
        SCOPED_TRACE(text);
        SearchRequest request;
        request.snapshotID = snapshots[1];
        request.text = text;
        request.limit = 200;
        EXPECT_FALSE(answers(request).ownRows.has_value());
        SQLiteSearchService service(stored.database);
        EXPECT_EQ(service.query(request), answers(request).wholeIndex);
    }
}

// Search rows numbered otherwise (by a version before the numbering) are searched over the whole
// index until the history is renumbered, once: not by the opening, which returns at once, but by
// the start's owed work after it. A save meanwhile has its rows numbered by the index (the old
// rows hold its nodes' numbers) and is found before and after; a quit during the renumbering
// rolls back the step it cuts short and leaves the rest to the next start. A file that may not be
// written is searched so for good.
TEST_F(SnapshotRowsSearchTests, RowsNumberedOtherwiseAreSearchedWholeUntilTheOwedWorkRenumbersThem) {
    testing::TemporaryFolder folder;
    const auto path = folder.path() / "local.sqlite";
    const std::string renumbering(Migrations::searchRowNumbersIdentifier);
    SearchRequest request;
    request.text = "rep";
    request.limit = 200;
    std::vector<SearchResult> expected;
    {
        StoredSnapshots onFile(LocalDatabase::open(path));
        onFile.commit(entries(firstTree));
        request.snapshotID = onFile.commit(entries(laterTree));
        SQLiteSearchService service(onFile.database);
        expected = service.query(request);
        ASSERT_FALSE(expected.empty());
        // As an earlier version left them: numbered in the order written, after a first row gone,
        // so that the next nodes' numbers are those of rows already there.
        onFile.database->write([&](SQLiteConnection& db) {
            db.execute("CREATE TEMP TABLE rows AS SELECT name, path, node_seq, snapshot_seq FROM search_document");
            db.execute("DELETE FROM search_document");
            db.execute("INSERT INTO search_document (rowid, name, path, node_seq, snapshot_seq) VALUES (1, 'x', '', 0, 0)");
            db.execute("INSERT INTO search_document (name, path, node_seq, snapshot_seq) SELECT * FROM temp.rows");
            db.execute("DELETE FROM search_document WHERE rowid = 1");
            db.execute("DROP TABLE temp.rows");
            db.execute("DELETE FROM schema_migrations WHERE identifier = ?", {renumbering});
        });
        const auto words = SQLiteSearchService::tokens(request.text);
        onFile.database->read([&](SQLiteConnection& db) {
            EXPECT_FALSE(SQLiteSearchService::snapshotRowsQuery(db, request, words).has_value());
        });
        EXPECT_EQ(service.query(request), expected);
    }
    // A file that may not be written is read as it is.
    const auto unwritable = folder.path() / "unwritable.sqlite";
    std::filesystem::copy_file(path, unwritable);
    {
        auto readOnly = LocalDatabase::openReadOnly(unwritable);
        EXPECT_EQ(SQLiteSearchService(readOnly).query(request), expected);
    }
    const auto owed = [&](LocalDatabase& database) {
        const auto applied = appliedMigrations(database);
        return std::find(applied.begin(), applied.end(), renumbering) == applied.end();
    };
    const auto count = [](LocalDatabase& database, const char* sql) {
        return database.read([&](SQLiteConnection& db) { return db.fetchInteger(sql).value_or(-1); });
    };
    SearchRequest saved = request;
    {
        auto reopened = LocalDatabase::open(path);
        EXPECT_TRUE(owed(*reopened));
        const auto applied = appliedMigrations(*reopened);
        EXPECT_NE(std::find(applied.begin(), applied.end(), std::string(Migrations::snapshotCheckIdentifier)),
                  applied.end());
        EXPECT_GT(count(*reopened, "SELECT count(*) FROM search_document WHERE rowid <> node_seq"), 0);
        EXPECT_EQ(SQLiteSearchService(reopened).query(request), expected);

        StoredSnapshots more(reopened);
        saved.snapshotID = more.commit(entries(laterTree));
        const auto found = SQLiteSearchService(reopened).query(saved);
        EXPECT_EQ(pathsOf(found), pathsOf(expected));
        EXPECT_EQ(count(*reopened, "SELECT count(*) FROM search_document"), count(*reopened, "SELECT count(*) FROM file_node"));

        // The quit comes once the renumbering has begun (its first row about to be taken out).
        reopened->queue().inDatabase([&](SQLiteConnection& db) {
            sqlite3_set_authorizer(
                db.handle(),
                [](void* queue, int action, const char* table, const char*, const char*, const char*) {
                    if (action == SQLITE_DELETE && table && std::string_view(table) == "search_document")
                        static_cast<SQLiteQueue*>(queue)->stopLockWaits();
                    return SQLITE_OK;
                },
                &reopened->queue());
        });
        reopened->settleOwedWork();
        EXPECT_TRUE(reopened->queue().lockWaitsStopped());
        reopened->queue().inDatabase([](SQLiteConnection& db) { sqlite3_set_authorizer(db.handle(), nullptr, nullptr); });
        EXPECT_TRUE(owed(*reopened));
        EXPECT_GT(count(*reopened, "SELECT count(*) FROM search_document WHERE rowid <> node_seq"), 0);
        EXPECT_EQ(SQLiteSearchService(reopened).query(request), expected);
        EXPECT_EQ(SQLiteSearchService(reopened).query(saved), found);
    }
    auto next = LocalDatabase::open(path);
    EXPECT_TRUE(owed(*next));
    next->settleOwedWork();
    EXPECT_FALSE(owed(*next));
    EXPECT_EQ(count(*next, "SELECT count(*) FROM search_document WHERE rowid <> node_seq"), 0);
    EXPECT_EQ(count(*next, "SELECT count(*) FROM search_document"), count(*next, "SELECT count(*) FROM file_node"));
    next->read([&](SQLiteConnection& db) {
        for (const auto& [asked, answer] : {std::pair{request, expected}, std::pair{saved, expected}}) {
            const auto own = SQLiteSearchService::snapshotRowsQuery(db, asked, SQLiteSearchService::tokens(asked.text));
            ASSERT_TRUE(own.has_value());
            EXPECT_EQ(pathsOf(*own), pathsOf(answer));
        }
        EXPECT_EQ(*SQLiteSearchService::snapshotRowsQuery(db, request, SQLiteSearchService::tokens(request.text)),
                  expected);
    });
    // A save from then on numbers its rows as its nodes.
    StoredSnapshots last(next);
    SearchRequest newest = request;
    newest.snapshotID = last.commit(entries(laterTree));
    next->read([&](SQLiteConnection& db) {
        const auto own = SQLiteSearchService::snapshotRowsQuery(db, newest, SQLiteSearchService::tokens(newest.text));
        ASSERT_TRUE(own.has_value());
        EXPECT_EQ(pathsOf(*own), pathsOf(expected));
    });
}

// Each word's cost is told by the index itself: words whose terms are few are looked for in the
// snapshot's range of the index, however common they are in every scan of the history, and a
// word that begins a thousand terms leaves the search to the snapshot's rows. Either way, and
// on either path forced, the answer is the whole index's.
TEST(SnapshotRowsPathTests, EachWordsCostChoosesThePath) {
    StoredSnapshots stored;
    // Ten folders "alpha-k" of 120 files "beta nI.txt": alpha and beta are in every file of every
    // scan, each file's number is a term of its own. Beside them, gamma twice with delta once, the
    // other way round, and gamma alone: by relevance, the rarer delta weighs more and puts its
    // doubles first. Sizes differ, so no two rows tie.
    std::vector<SnapshotEntry> scan;
    for (int folder = 0; folder < 10; ++folder) {
        const std::string name = "alpha-" + std::to_string(folder);
        scan.emplace_back(name, FileKind::directory);
        for (int file = 0; file < 120; ++file) {
            const int number = folder * 120 + file;
            scan.emplace_back(name + "/beta n" + std::to_string(number) + ".txt", FileKind::regular,
                              1000 + 7 * number);
        }
        const std::string k = std::to_string(folder);
        scan.emplace_back(name + "/gamma gamma delta " + k + "a.txt", FileKind::regular, 100'001 + 10 * folder);
        scan.emplace_back(name + "/delta delta gamma " + k + "b.txt", FileKind::regular, 100'002 + 10 * folder);
        for (int more = 0; more < 5; ++more)
            scan.emplace_back(name + "/gamma " + k + "c" + std::to_string(more), FileKind::regular,
                              100'003 + 10 * folder + more);
    }
    SnapshotID newest;
    for (int n = 0; n < 4; ++n) newest = stored.commit(scan);

    using Reading = SQLiteSearchService::Reading;
    const struct {
        const char* text;
        Reading expected;
    } cases[] = {
        {"alpha beta", Reading::indexTerms}, // two common words, a term each
        {"alp be", Reading::indexTerms},     // as prefixes
        {"n", Reading::snapshotRows},        // begins 1,200 terms
        {"n12 alpha", Reading::indexTerms},  // alpha looked for, n12 matched on its rows
        {"n1.txt alpha", Reading::indexTerms},
        {"zyzzyva", Reading::indexTerms},    // in no row
        {"gamma delta", Reading::indexTerms},
        {"gam del", Reading::indexTerms},
    };
    std::size_t answered = 0;
    for (const auto& c : cases) {
        for (const auto sort : {SearchSort::bytesDescending, SearchSort::relevance}) {
            for (const bool filtered : {false, true}) {
                SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(static_cast<int>(sort)) + " / " +
                             std::to_string(filtered));
                SearchRequest request;
                request.snapshotID = newest;
                request.text = c.text;
                request.sort = sort;
                request.limit = 200;
                if (filtered) {
                    request.kinds = std::set<FileKind>{FileKind::regular};
                    request.minBytes = 5000;
                }
                const auto words = SQLiteSearchService::tokens(request.text);
                stored.database->read([&](SQLiteConnection& db) {
                    Reading used = Reading::chosen;
                    const auto chosen = SQLiteSearchService::snapshotRowsQuery(db, request, words, Reading::chosen, &used);
                    EXPECT_EQ(used, c.expected);
                    const auto whole = SQLiteSearchService::wholeIndexQuery(db, request, words);
                    ASSERT_TRUE(chosen.has_value());
                    EXPECT_EQ(*chosen, whole);
                    for (const auto forced : {Reading::indexTerms, Reading::snapshotRows}) {
                        const auto got = SQLiteSearchService::snapshotRowsQuery(db, request, words, forced, &used);
                        EXPECT_EQ(used, forced);
                        ASSERT_TRUE(got.has_value());
                        EXPECT_EQ(*got, whole);
                    }
                    answered += whole.size();
                });
            }
        }
    }
    EXPECT_GT(answered, 1000u);
}

// The terms read from the index's pages are the index's own: as its vocabulary lists them, across
// several segments and pages, and none besides.
TEST(IndexTermsTests, ListsTheTermsThatBeginWithAPrefixAsTheIndexHoldsThem) {
    auto database = LocalDatabase::inMemory();
    // Three segments, one a transaction; long shared beginnings, so that terms are written as
    // their differences, and enough of them to fill several pages.
    for (int batch = 0; batch < 3; ++batch) {
        database->write([&](SQLiteConnection& db) {
            for (int i = 0; i < 1500; ++i) {
                const std::string name = "report" + std::to_string(i * 3 + batch) + " rep" +
                                         std::to_string(i % 40) + " caf\xC3\xA9 zz" + std::to_string(batch);
                db.execute("INSERT INTO search_document (name, path, node_seq, snapshot_seq) VALUES (?, '', 0, 0)",
                           {name});
            }
        });
    }
    // The rows are committed, so none is left in the index's memory.
    database->write([&](SQLiteConnection& db) {
        db.execute("CREATE VIRTUAL TABLE temp.vocabulary USING fts5vocab(main, search_document, row)");
        IndexTerms index(db);
        EXPECT_GE(index.segmentCount(), 2u);
        for (const std::string prefix : {"r", "rep", "report1", "report4499", "cafe", "caf", "zz1", "z", "q", "a"}) {
            SCOPED_TRACE(prefix);
            const auto expected = db.fetchTexts(
                "SELECT term FROM temp.vocabulary WHERE term >= ? AND substr(term, 1, length(?)) = ? ORDER BY term",
                {prefix, prefix, prefix});
            const auto found = index.beginningWith(prefix);
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(*found, expected);
            EXPECT_GE(index.pagesSpanned(prefix, IndexTerms::pastPrefix(prefix)), 1);
        }
    });
}

// The tokens split here are the index's own, character for character.
TEST(IndexTokenizerTests, SplitsAsTheIndexDoes) {
    auto database = LocalDatabase::inMemory();
    std::vector<std::string> texts = {
        "Report-2024_final.v2.TXT", "CAFÉ crème", "Stra\xC3\x9F" "e", "\xEF\xBC\xB2\xEF\xBC\xA5\xEF\xBC\xB0",
        "nai\xCC\x88ve", "日本語 テキスト", "Ελληνικά Кириллица", "bad\xFF\xFEname", "a\"b'c(d)e*f:g^h",
        "  leading and trailing  ", "",
    };
    std::string everyASCII;
    for (int c = 1; c < 128; ++c) everyASCII += static_cast<char>(c);
    texts.push_back(everyASCII);
    for (int c = 1; c < 128; ++c) texts.push_back(std::string("x") + static_cast<char>(c) + "y");
    database->write([&](SQLiteConnection& db) {
        db.execute("CREATE VIRTUAL TABLE temp.words USING fts5(t, tokenize = 'unicode61 remove_diacritics 2')");
        db.execute("CREATE VIRTUAL TABLE temp.words_instances USING fts5vocab(temp, words, instance)");
        auto tokenizer = IndexTokenizer::make(db.handle());
        ASSERT_NE(tokenizer, nullptr);
        std::vector<std::string_view> tokens;
        IndexTokenizer::Buffer buffer;
        for (const auto& text : texts) {
            SCOPED_TRACE(text);
            db.execute("DELETE FROM temp.words");
            db.execute("INSERT INTO temp.words (t) VALUES (?)", {text});
            const auto expected = db.fetchTexts("SELECT term FROM temp.words_instances ORDER BY offset");
            tokenizer->split(text, tokens, buffer);
            EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.end()), expected);
        }
    });
}

} // namespace
} // namespace bytegarden
