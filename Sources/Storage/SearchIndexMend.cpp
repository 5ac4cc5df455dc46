#include "Storage/SearchIndexMend.hpp"

#include "Domain/ParallelFor.hpp"
#include "Domain/PathPolicy.hpp"
#include "Storage/Schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace bytegarden {

namespace {

constexpr std::array<std::string_view, 5> shadowTables = {
    "search_document_data", "search_document_idx", "search_document_content", "search_document_docsize",
    "search_document_config"};

// FTS5's own rows of its data table: the averages (the row total first) and the structure, which
// lists every segment; a segment's pages are keyed by its number shifted past the page's
// number, height and the doclist-index bit.
constexpr std::int64_t averagesRow = 1;
constexpr std::int64_t structureRow = 10;
constexpr int segmentShift = 37;
// Below the segment's number: the doclist-index bit, then the height (0 for a leaf), then the page.
constexpr std::int64_t maximumPage = (std::int64_t{1} << 31) - 1;

std::int64_t leafKey(std::int64_t segment, std::int64_t page) { return (segment << segmentShift) + page; }

SQLiteError unaccounted(const std::string& what) {
    return SQLiteError(SQLITE_CORRUPT_VTAB, "the search index does not account for " + what);
}

// A segment as the structure lists it: its leaves are its pages from `first` to `last`, none
// when `last` is 0. The pages before `first` have been merged into another segment.
struct Segment {
    std::int64_t id = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
};

struct Structure {
    enum class Form { known, otherFormat, malformed };
    Form form = Form::malformed;
    std::set<std::int64_t> segments;         // every segment it lists
    std::set<std::int64_t> segmentsWithPages; // those with at least one page written
    std::vector<Segment> withPages;           // the same, with their pages
    SQLiteBlob record;                        // as stored
};

// The structure record as this SQLite writes it: a cookie, the numbers of levels and segments, a
// write counter, then per level its merge state and its segments, each with its first and last
// page. A later form of the record begins with a marker after the cookie and is not read here.
Structure decodeStructure(std::span<const std::uint8_t> bytes) {
    Structure structure;
    if (bytes.size() < 4) return structure;
    static constexpr std::uint8_t laterForm[] = {0xff, 0x00, 0x00, 0x01};
    if (bytes.size() >= 8 && std::equal(std::begin(laterForm), std::end(laterForm), bytes.begin() + 4)) {
        structure.form = Structure::Form::otherFormat;
        return structure;
    }
    std::size_t at = 4;
    const auto levels = varint(bytes, at);
    const auto segments = varint(bytes, at);
    if (!levels || !segments || !varint(bytes, at)) return structure;
    std::uint64_t listed = 0;
    for (std::uint64_t level = 0; level < *levels; ++level) {
        const auto merging = varint(bytes, at);
        const auto count = varint(bytes, at);
        if (!merging || !count || *count > *segments) return structure;
        for (std::uint64_t s = 0; s < *count; ++s) {
            const auto id = varint(bytes, at);
            const auto first = varint(bytes, at);
            const auto last = varint(bytes, at);
            if (!id || !first || !last || *id == 0 || *id >= (1u << 16) || *last > maximumPage ||
                (*last > 0 && (*first == 0 || *first > *last)))
                return structure;
            structure.segments.insert(static_cast<std::int64_t>(*id));
            if (*last > 0) {
                structure.segmentsWithPages.insert(static_cast<std::int64_t>(*id));
                structure.withPages.push_back(Segment{static_cast<std::int64_t>(*id),
                                                      static_cast<std::int64_t>(*first),
                                                      static_cast<std::int64_t>(*last)});
            }
            ++listed;
        }
    }
    if (listed != *segments) return structure;
    structure.form = Structure::Form::known;
    return structure;
}

// The segments whose pages the data table holds: one lookup a segment.
std::set<std::int64_t> storedSegments(SQLiteConnection& db) {
    std::set<std::int64_t> segments;
    auto& next = db.cachedStatement("SELECT min(id) FROM search_document_data WHERE id >= ?");
    std::int64_t from = std::int64_t{1} << segmentShift;
    for (;;) {
        next.bindInteger(1, from);
        std::optional<std::int64_t> id;
        if (next.step() && next.row().storageClass(0) == SQLITE_INTEGER) id = next.row().integerAt(0);
        next.reset();
        if (!id) break;
        const std::int64_t segment = *id >> segmentShift;
        segments.insert(segment);
        if (segment >= (std::int64_t{1} << 16)) break;
        from = (segment + 1) << segmentShift;
    }
    return segments;
}

std::optional<SQLiteBlob> dataRow(SQLiteConnection& db, std::int64_t id) {
    std::optional<SQLiteBlob> block;
    db.forEachRow("SELECT block FROM search_document_data WHERE id = ?", {id}, [&](const SQLiteRow& row) {
        if (row.storageClass(0) == SQLITE_BLOB) block = SQLiteBlob(row.blobAt(0).begin(), row.blobAt(0).end());
        else block = SQLiteBlob{};
    });
    return block;
}

// Whether the segment's term index leads to every leaf that holds a term. A lookup of a term
// starts at the leaf of the last entry not after it: a leaf with terms but no entry is found by
// no lookup, and an index without entries finds nothing, both without an error. Every leaf that
// holds a term has its entry (the first leaf an empty one), so each leaf without one is read and
// must hold only the rest of a doclist: its header's end of data is the leaf's end, where a leaf
// with terms has its list of them. Pages before the first are merged away: their entries stay
// and lead to the first. Reads the entries and the leaves without an entry, no other; with
// `readThrough`, only the leaves after it, and it is moved past each leaf found whole.
void requireTermEntries(SQLiteConnection& db, const Segment& segment, std::int64_t* readThrough = nullptr) {
    const auto about = [&](const std::string& what) {
        return unaccounted("segment " + std::to_string(segment.id) + "'s terms: " + what);
    };
    std::vector<std::int64_t> entered;
    auto& entries = db.cachedStatement("SELECT pgno >> 1 FROM search_document_idx WHERE segid = ?");
    entries.bindInteger(1, segment.id);
    try {
        while (entries.step()) entered.push_back(entries.row().integerAt(0));
    } catch (...) {
        entries.reset();
        throw;
    }
    entries.reset();
    std::sort(entered.begin(), entered.end());
    if (entered.empty() || entered.front() > segment.first) throw about("its first page has no entry");
    if (entered.back() > segment.last) throw about("an entry names a page past its last");

    // Its leaves end at its last page: a structure that lost pages it wrote would have a merge
    // drop the terms on them for good.
    const auto lastStored = db.fetchInteger("SELECT max(id) FROM search_document_data WHERE id BETWEEN ? AND ?",
                                            {leafKey(segment.id, 1), leafKey(segment.id, maximumPage)});
    if (lastStored != leafKey(segment.id, segment.last)) throw about("its leaves do not end at its last page");

    auto& leaf = db.cachedStatement("SELECT block FROM search_document_data WHERE id = ?");
    const auto holdsTerms = [&](std::int64_t page) -> std::optional<bool> {
        leaf.bindInteger(1, leafKey(segment.id, page));
        std::optional<bool> terms;
        try {
            if (leaf.step() && leaf.row().storageClass(0) == SQLITE_BLOB) {
                const auto block = leaf.row().blobAt(0);
                // The header: the first rowid's offset, then where the leaf's data ends.
                if (block.size() >= 4) {
                    const std::size_t dataEnd = std::size_t{block[2]} << 8 | block[3];
                    if (dataEnd >= 4 && dataEnd <= block.size()) terms = block.size() > dataEnd;
                }
            }
        } catch (...) {
            leaf.reset();
            throw;
        }
        leaf.reset();
        return terms;
    };
    const std::int64_t from = std::max(segment.first, readThrough ? *readThrough : 0) + 1;
    auto next = std::upper_bound(entered.begin(), entered.end(), from - 1);
    for (std::int64_t page = from; page <= segment.last; ++page) {
        if (next != entered.end() && *next == page) {
            while (next != entered.end() && *next == page) ++next;
        } else {
            const auto terms = holdsTerms(page);
            if (!terms) throw about("page " + std::to_string(page) + " is gone or unreadable");
            if (*terms) throw about("page " + std::to_string(page) + " holds terms no entry leads to");
        }
        if (readThrough) *readThrough = page;
    }
    if (readThrough) *readThrough = segment.last;
}

} // namespace

bool namesSearchIndex(const SQLiteError& error) noexcept {
    switch (error.primaryCode()) {
    case SQLITE_ERROR:
    case SQLITE_CORRUPT:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE: break;
    default: return false;
    }
    std::string text = error.message();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("fts5") != std::string::npos || text.find("search_document") != std::string::npos ||
           text.find("search index") != std::string::npos;
}

bool isSearchIndexTable(std::string_view name) noexcept {
    return name == "search_document" || std::find(shadowTables.begin(), shadowTables.end(), name) != shadowTables.end();
}

namespace {

// The structure, read and checked against the segments stored.
Structure requireStructure(SQLiteConnection& db) {
    auto structureBytes = dataRow(db, structureRow);
    if (!structureBytes) throw unaccounted("its segments: its structure is gone");
    auto structure = decodeStructure(*structureBytes);
    if (structure.form == Structure::Form::malformed) throw unaccounted("its segments: its structure is unreadable");
    structure.record = std::move(*structureBytes);
    if (structure.form == Structure::Form::known) {
        const auto stored = storedSegments(db);
        for (const auto segment : stored)
            if (!structure.segments.contains(segment))
                throw unaccounted("segment " + std::to_string(segment) + ", which its structure does not list");
        for (const auto segment : structure.segmentsWithPages)
            if (!stored.contains(segment))
                throw unaccounted("segment " + std::to_string(segment) + ", whose pages are gone");
    }
    return structure;
}

// The row total the averages hold: the first number of their record, 0 when there is none.
std::int64_t countedRows(SQLiteConnection& db) {
    const auto averages = dataRow(db, averagesRow);
    if (!averages || averages->empty()) return 0;
    std::size_t at = 0;
    const auto rows = varint(*averages, at);
    if (!rows) throw unaccounted("its rows: its averages are unreadable");
    return static_cast<std::int64_t>(*rows);
}

} // namespace

void requireSearchIndexAccounts(SQLiteConnection& db, Accounts accounts, AccountsReadSoFar* soFar) {
    const auto structure = requireStructure(db);
    if (accounts == Accounts::segments) return;
    AccountsReadSoFar whole;
    if (!soFar) soFar = &whole;
    if (soFar->structure != structure.record) *soFar = AccountsReadSoFar{structure.record, {}, std::nullopt};
    for (const auto& segment : structure.withPages) {
        auto& readThrough = soFar->pagesRead[segment.id];
        if (readThrough < segment.last) requireTermEntries(db, segment, &readThrough);
    }
    // Last: SQLite counts a table in one step, which no progress handler can cut short, so a
    // write asked for as the read begins (a scan's job) is let go first by the lookups above.
    if (!soFar->sized) soFar->sized = db.fetchInteger("SELECT count(*) FROM search_document_docsize").value_or(0);
    const std::int64_t total = countedRows(db);
    const std::int64_t sized = *soFar->sized;
    if (total != sized)
        throw unaccounted("its rows: " + std::to_string(total) + " counted, " + std::to_string(sized) + " stored");
}

void SearchIndexAccountsRead::require(SQLiteConnection& db) {
    db.execute("BEGIN");
    try {
        requireWithin(db);
        db.execute("COMMIT");
    } catch (...) {
        if (db.inTransaction()) db.execute("ROLLBACK");
        throw;
    }
}

void SearchIndexAccountsRead::requireWithin(SQLiteConnection& db) {
    const auto now = db.fileSeen();
    // Set when they are to be read: how often forget() had been told by then.
    std::optional<std::uint64_t> forgotten;
    AccountsReadSoFar soFar;
    {
        std::lock_guard lock(mutex_);
        if (read_ != now) {
            read_.reset();
            forgotten = forgotten_;
            if (partly_ && partly_->seen == now) soFar = std::move(partly_->soFar);
            partly_.reset();
        }
    }
    if (!forgotten) return;
    wholeReads_.fetch_add(1);
    try {
        requireSearchIndexAccounts(db, Accounts::whole, &soFar);
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (forgotten_ == *forgotten) partly_ = Partly{now, std::move(soFar)};
        throw;
    }
    std::lock_guard lock(mutex_);
    // Told to forget while they were read: what was told of may have come after.
    if (forgotten_ == *forgotten) read_ = now;
}

void SearchIndexAccountsRead::forget() noexcept {
    std::lock_guard lock(mutex_);
    read_.reset();
    partly_.reset();
    ++forgotten_;
}

SearchIndexTally requireSearchIndexSegments(SQLiteConnection& db) {
    auto structure = requireStructure(db);
    return {std::move(structure.segments), countedRows(db)};
}

void requireAddedSearchIndexAccounts(SQLiteConnection& db, const SearchIndexTally& before, std::int64_t added) {
    const auto structure = requireStructure(db);
    for (const auto& segment : structure.withPages)
        if (!before.segments.contains(segment.id)) requireTermEntries(db, segment);
    const std::int64_t total = countedRows(db);
    if (total != before.rows + added)
        throw unaccounted("its rows: " + std::to_string(total) + " counted, " + std::to_string(before.rows) + " and " +
                          std::to_string(added) + " added");
}

void makeSearchIndexAnew(SQLiteConnection& db, bool unread) {
    // The index's own table leaves the schema without being opened: opening it reads its
    // configuration, which may be what is damaged. Its storage tables then are tables like any
    // other, dropped as such, or, when their pages are damaged, leave the schema unread too.
    std::string names = "'search_document'";
    if (unread)
        for (const auto table : shadowTables) names += ", '" + std::string(table) + "'";
    db.execute("PRAGMA writable_schema = ON");
    try {
        db.execute("DELETE FROM sqlite_master WHERE name IN (" + names + ")");
    } catch (...) {
        db.execute("PRAGMA writable_schema = RESET");
        throw;
    }
    db.execute("PRAGMA writable_schema = RESET");
    if (!unread)
        for (const auto table : shadowTables) db.execute("DROP TABLE IF EXISTS " + doubleQuoted(table));
    db.execute(Migrations::searchDocumentTableStatement);
}

void insertSearchRows(SQLiteConnection& db, std::optional<std::int64_t> snapshotSeq) {
    constexpr std::int64_t batchSize = 16384;
    struct Row {
        std::int64_t seq = 0;
        std::int64_t snapshotSeq = 0;
        std::string name;
        std::string path;
    };
    // A snapshot's nodes have consecutive numbers: read in number order from its first, without
    // its index on the snapshot (which would sort the whole snapshot for every batch).
    std::int64_t after = 0;
    std::string sql = "SELECT seq, snapshot_seq, display_name, relative_path FROM file_node WHERE seq > ?";
    if (snapshotSeq) {
        after = db.fetchInteger("SELECT min(seq) FROM file_node WHERE snapshot_seq = ?", {*snapshotSeq})
                    .value_or(1) -
                1;
        sql += " AND +snapshot_seq = ?";
    }
    sql += " ORDER BY seq LIMIT ?";
    // Every node's rows go into an index made anew; one snapshot's beside older rows take their
    // nodes' numbers only where no older row may hold them.
    const bool byNode = !snapshotSeq || Migrations::searchRowsNumberedAsNodes(db);
    auto& insert = db.cachedStatement(
        "INSERT INTO search_document (rowid, name, path, node_seq, snapshot_seq) VALUES (?, ?, ?, ?, ?)");
    std::vector<Row> rows;
    for (;;) {
        SQLiteArguments arguments{after};
        if (snapshotSeq) arguments.emplace_back(*snapshotSeq);
        arguments.emplace_back(batchSize);
        rows = db.fetchAll(sql, arguments, [](const SQLiteRow& row) {
            return Row{row.integer("seq"), row.integer("snapshot_seq"), row.text("display_name"),
                       row.text("relative_path")};
        });
        if (rows.empty()) return;
        parallelFor(rows.size(), 2048, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                rows[i].name = PathPolicy::normalizedForSearch(rows[i].name);
                rows[i].path = PathPolicy::normalizedForSearch(rows[i].path);
            }
        });
        for (const auto& row : rows) {
            if (byNode) insert.bindInteger(1, row.seq);
            else insert.bindNull(1);
            insert.bindText(2, row.name);
            insert.bindText(3, row.path);
            insert.bindInteger(4, row.seq);
            insert.bindInteger(5, row.snapshotSeq);
            insert.execute();
        }
        after = rows.back().seq;
        if (static_cast<std::int64_t>(rows.size()) < batchSize) return;
    }
}

void remakeSearchIndex(SQLiteConnection& db, bool unread) {
    makeSearchIndexAnew(db, unread);
    insertSearchRows(db);
}

std::optional<std::uint64_t> varint(std::span<const std::uint8_t> bytes, std::size_t& at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= bytes.size()) return std::nullopt;
        const std::uint8_t byte = bytes[at++];
        if (i == 8) return (value << 8) | byte;
        value = (value << 7) | (byte & 0x7f);
        if (!(byte & 0x80)) return value;
    }
    return value;
}

} // namespace bytegarden
