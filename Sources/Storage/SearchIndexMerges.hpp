#pragma once
// The search index's merges kept out of large writes. By default the index writes its pending
// terms as a new segment every megabyte and merges segments as they pile up, inside the write that
// made them: a large write rewrites older segments as it goes, for longer the larger the index.
// Here a write merges nothing (but when its segments would crowd the index), and the segments are
// merged afterwards, a bounded share at a time, each in a write transaction of its own.

#include "Storage/SQLiteConnection.hpp"

#include <cstdint>
#include <optional>

namespace bytegarden::SearchIndexMerges {

// Pages of merged output a step after a scan's commit writes at most.
inline constexpr std::int64_t pagesAfterCommit = 500;

// The index's own merge settings while a write adds and removes search rows, and the stored
// settings put back before the transaction ends. The pending terms keep the index's own size:
// larger ones leave fewer segments but cost more per row on large snapshots than they save.
class BulkWrite {
public:
    explicit BulkWrite(SQLiteConnection& db);
    BulkWrite(const BulkWrite&) = delete;
    BulkWrite& operator=(const BulkWrite&) = delete;

    // After the last search row: the pending terms are written under these settings (a
    // savepoint makes the index write them), and the stored settings come back.
    void finish();

private:
    struct Setting {
        const char* key;
        std::int64_t standard; // the index's own default
        std::optional<std::int64_t> stored;
    };

    void set(const char* key, std::int64_t value);

    SQLiteConnection& db_;
    Setting settings_[2] = {{"automerge", 4, std::nullopt}, {"crisismerge", 16, std::nullopt}};
};

// One step of merging the index's segments, in the caller's write transaction: up to `pages`
// pages of merged output, only on a level with several segments (as a bulk write leaves them).
// Whether it merged anything.
bool mergeStep(SQLiteConnection& db, std::int64_t pages);

} // namespace bytegarden::SearchIndexMerges
