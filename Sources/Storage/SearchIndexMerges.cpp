#include "Storage/SearchIndexMerges.hpp"

#include <sqlite3.h>

#include <string>

namespace bytegarden::SearchIndexMerges {

namespace {

// Segments on the first level at which the index merges them even so (the index refuses more
// than 2000 in all). A commit writes a segment for about every 7,000 rows of a system disk, so
// one of up to 10,000,000 entries is written without a merge inside it (at 500, a disk of more
// than 3,400,000 entries had all its segments merged once inside its commit).
constexpr std::int64_t crowdedSegments = 1500;

} // namespace

BulkWrite::BulkWrite(SQLiteConnection& db) : db_(db) {
    db_.forEachRow("SELECT k, v FROM search_document_config WHERE k IN ('automerge', 'crisismerge')", {},
                   [&](const SQLiteRow& row) {
                       const std::string key = row.text("k");
                       for (auto& setting : settings_)
                           if (key == setting.key && row.storageClass(1) == SQLITE_INTEGER)
                               setting.stored = row.integerAt(1);
                   });
    set("automerge", 0);
    set("crisismerge", crowdedSegments);
}

void BulkWrite::finish() {
    db_.execute("SAVEPOINT search_rows_written");
    db_.execute("RELEASE search_rows_written");
    for (const auto& setting : settings_) {
        set(setting.key, setting.stored.value_or(setting.standard));
        if (!setting.stored) db_.execute("DELETE FROM search_document_config WHERE k = ?", {std::string(setting.key)});
    }
}

void BulkWrite::set(const char* key, std::int64_t value) {
    db_.execute("INSERT INTO search_document (search_document, rank) VALUES (?, ?)", {std::string(key), value});
}

bool mergeStep(SQLiteConnection& db, std::int64_t pages) {
    const auto before = sqlite3_total_changes64(db.handle());
    db.execute("INSERT INTO search_document (search_document, rank) VALUES ('merge', ?)", {pages});
    // SQLite counts at least two changes when the step merged something.
    return sqlite3_total_changes64(db.handle()) - before >= 2;
}

} // namespace bytegarden::SearchIndexMerges
