// Clearing the stored scans of a database file keeps its word: afterwards the file holds no name
// of the cleared scans in any of its bytes (nor in its search index), gives its space back, and
// works on as before with its scopes, rules and preferences.
#include "Storage/SQLiteLocalStore.hpp"
#include "StorageTests/SQLiteLocalStoreTestSupport.hpp"
#include "StorageTests/SQLiteSnapshotRepositoryTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

// Whether `word` occurs in the file's bytes, ASCII letters compared without case.
bool holds(const fs::path& path, const std::string& word) {
    const auto bytes = fileBytes(path);
    auto found = std::search(bytes.begin(), bytes.end(), word.begin(), word.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return found != bytes.end();
}

TEST(ClearingTest, TheFileKeepsNoNameOfTheClearedScansAndGivesItsSpaceBack) {
    RepositoryFixture fixture(true);
    const auto path = *fixture.database->url();
    SQLiteLocalStore store(fixture.database);
    for (int scan = 0; scan < 2; ++scan) {
        TreeBuilder tree;
        for (int d = 0; d < 40; ++d) {
            const auto folder = "Marmalade Quokka folder " + std::to_string(d);
            tree.add(folder, FileKind::directory, 0);
            for (int f = 0; f < 250; ++f)
                tree.add(folder + "/Marmalade Quokka notes " + std::to_string(f) + ".txt", FileKind::regular, f);
        }
        fixture.commit(tree);
        fixture.repository->checkpointAfterCommit();
    }
    auto scope = makeScope("Kept scope");
    store.save(scope);
    UserPreference preference{PreferenceKey::accentTheme, PreferenceValue::fromString("ember"), millisecondsDate(1'000)};
    store.setPreference(preference);
    const auto indexTable = [&] {
        return fixture.database->read([](SQLiteConnection& db) {
            return db.fetchText("SELECT sql FROM sqlite_master WHERE name = 'search_document'");
        });
    };
    const auto indexBefore = indexTable();
    ASSERT_TRUE(fixture.database->truncateLog());
    const auto before = fileSize(path);
    ASSERT_TRUE(holds(path, "quokka"));

    store.clearScanData();

    for (const char* table : {"search_document", "file_node", "scan_snapshot", "scan_job"})
        EXPECT_EQ(fixture.count(table), 0) << table;
    // As small as a new database (a page for each table and index) with a row or two more.
    RepositoryFixture empty(true);
    ASSERT_TRUE(empty.database->truncateLog());
    const auto after = fileSize(path);
    EXPECT_LE(after, fileSize(*empty.database->url()) + 2 * 16384) << "before " << before << ", after " << after;
    EXPECT_EQ(fileSize(path.string() + "-wal"), 0u);
    for (const auto& file : {path.string(), path.string() + "-wal", path.string() + "-shm"})
        EXPECT_FALSE(holds(file, "quokka")) << file;

    // The rest is kept, the index is the schema's own, and the file works on.
    EXPECT_EQ(indexTable(), indexBefore);
    EXPECT_EQ(store.scope(scope.id), scope);
    EXPECT_EQ(store.preference(PreferenceKey::accentTheme), preference);
    EXPECT_EQ(fixture.database->integrityCheck(), std::vector<std::string>{"ok"});
    TreeBuilder next;
    next.add("Later", FileKind::directory, 0);
    fixture.commit(next);
    EXPECT_EQ(fixture.count("search_document"), 2);
    EXPECT_NO_THROW(fixture.database->write([](SQLiteConnection& db) {
        db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
    }));
}

} // namespace
