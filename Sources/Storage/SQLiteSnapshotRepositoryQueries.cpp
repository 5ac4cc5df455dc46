/*
 * Runs the snapshot store's set and range reads, its stale marking, and its size rankings over
 * stored file nodes. Each query first turns the snapshot's ID into its row number inside a read or
 * write on the shared database, and an ID that is not stored gives an empty result, not an error.
 * Whole nodes come back as rows of the shared node query, while the two breakdowns and the path
 * search step cached statements over a few columns. Subtree work rests on one rule: everything
 * below a folder is a contiguous byte range of relative paths. The clause query assembles its SQL
 * and its arguments side by side, so both must stay in the same order.
 */
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Storage/SQLiteSnapshotRepositoryDetail.hpp"
#include "Storage/UUIDBlob.hpp"

#include "Domain/Saturating.hpp"
#include "Platform/Bookmark.hpp"
#include "Storage/StorageError.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

namespace bytegarden {

namespace {

// Bounds how many parameters one IN list binds: 1000 IDs run as statements of 400, 400 and 200.
constexpr std::size_t idChunkSize = 400;
// Limits the climb through parent links, so that a chain which loops back on itself still ends.
constexpr int ancestorBudget = 4096;
// A single bit (1 << 8) of file_node.flags. It is set with OR, so the other flags survive and
// marking a node twice changes nothing.
constexpr std::int64_t staleBit = 256;

// IDs must be bound as blobs to match the uuid column: SQLite never finds a blob equal to a text,
// even when both spell the same identifier.
SQLiteValue blob(const NodeID& id) {
    auto bytes = UUIDBlob::encode(id.rawValue);
    return SQLiteBlob(bytes.begin(), bytes.end());
}

// The half-open range of texts that begin with `folder` + "/": from folder + "/" up to
// folder + "0" ("0" follows "/" in byte order). Compared with SQLite's binary collation this
// is an exact, case-sensitive prefix test that the (snapshot_seq, relative_path) index serves.
std::pair<std::string, std::string> descendantRange(std::string_view folder) {
    // For "src" the range runs from "src/" up to "src0": "src/main.c" is inside, while "src",
    // "src-old" and "src2" are outside. An empty folder would give "/" to "0", which is not the
    // whole tree, so callers that can be handed the root treat it separately.
    std::string low(folder), high(folder);
    low += '/';
    high += '0';
    return {low, high};
}

// A count of 3 gives "?, ?, ?" and 0 gives an empty text. The caller must bind exactly as many
// values, in the same order.
std::string placeholders(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
    return text;
}

// Folds A to Z only and leaves every other byte as it is, so UTF-8 sequences pass through whole
// and the locale plays no part.
std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

// An ID repeated within one chunk yields its node once, since IN tests each row a single time;
// repeated across two chunks, it yields the node twice.
std::vector<FileNode> SQLiteSnapshotRepository::nodes(const std::vector<NodeID>& ids) {
    if (ids.empty()) return {};
    return database_->read([&](SQLiteConnection& db) {
        std::vector<FileNode> result;
        for (std::size_t start = 0; start < ids.size(); start += idChunkSize) {
            std::size_t end = std::min(ids.size(), start + idChunkSize);
            SQLiteArguments arguments;
            arguments.reserve(end - start);
            for (std::size_t i = start; i < end; ++i) arguments.push_back(blob(ids[i]));
            auto chunk = fetchNodes(db, nodeQuery + " WHERE n.uuid IN (" + placeholders(end - start) + ")", arguments);
            std::move(chunk.begin(), chunk.end(), std::back_inserter(result));
        }
        return result;
    });
}

// Climbs from the node by looking up one parent at a time, so the list grows from the direct
// parent upwards and is reversed at the end. The node itself is not included. An unknown ID and a
// root both give an empty list.
std::vector<FileNode> SQLiteSnapshotRepository::ancestors(const NodeID& id) {
    auto current = node(id);
    if (!current) return {};
    std::vector<FileNode> collected;
    int budget = ancestorBudget;
    while (current->parentID) {
        // When the budget runs out, the ancestors nearest the node are the ones kept, and the
        // first element is then not the root.
        if (budget-- <= 0) break;
        auto parent = node(*current->parentID);
        // A parent ID without a stored node ends the climb, and what was collected so far is
        // returned.
        if (!parent) break;
        // Copied here because the next line moves the same node into `current`, whose parent link
        // drives the loop.
        collected.push_back(*parent);
        current = std::move(parent);
    }
    std::reverse(collected.begin(), collected.end());
    return collected;
}

std::vector<FileNode> SQLiteSnapshotRepository::descendants(const FileNode& folder) {
    std::vector<FileNode> nodes;
    // The stored count only sizes the allocation and does not limit the result. Without the clamp,
    // a negative count would turn into a huge unsigned size and make reserve throw.
    nodes.reserve(static_cast<std::size_t>(std::max<std::int64_t>(folder.descendantCount, 0)));
    forEachDescendant(folder, [&](FileNode&& node) { nodes.push_back(std::move(node)); });
    return nodes;
}

// The visitor runs inside the read, between two steps of an open statement, so a slow visitor
// keeps the read open for that long. An exception from it ends the walk and reaches the caller.
void SQLiteSnapshotRepository::forEachDescendant(const FileNode& folder, const std::function<void(FileNode&&)>& visit) {
    database_->read([&](SQLiteConnection& db) {
        auto seq = snapshotSeq(folder.snapshotID, db);
        if (!seq) return;
        std::string sql = nodeQuery;
        SQLiteArguments arguments{*seq};
        // The root's relative path is empty, so its contents are all the other rows of the
        // snapshot, and the test against '' leaves out the root's own row.
        if (folder.relativePath.empty()) {
            sql += " WHERE n.snapshot_seq = ? AND n.relative_path <> '' ORDER BY n.relative_path";
        } else {
            auto [low, high] = descendantRange(folder.relativePath);
            sql += " WHERE n.snapshot_seq = ? AND n.relative_path >= ? AND n.relative_path < ? ORDER BY n.relative_path";
            arguments.push_back(low);
            arguments.push_back(high);
        }
        // One decoder serves the whole loop, because it looks up the column positions once per
        // statement and must not be shared with a different one.
        snapshotdetail::NodeDecoder decoder;
        SQLiteStatement statement(db.handle(), sql);
        statement.bind(arguments);
        while (statement.step()) visit(decoder.decode(statement.row()));
    });
}

bool SQLiteSnapshotRepository::anyPathBelow(const FileNode& folder, std::string_view text,
                                            const std::function<bool(std::string_view path)>& accept) {
    return database_->read([&](SQLiteConnection& db) {
        auto seq = snapshotSeq(folder.snapshotID, db);
        if (!seq) return false;
        // No stored path ends in "/", and no UTF-8 text holds the byte 0xFF.
        auto [low, high] = folder.relativePath.empty() ? std::pair<std::string, std::string>("", "\xFF")
                                                       : descendantRange(folder.relativePath);
        // instr looks for the text literally and by case, so "%" and "_" need no escaping as they
        // would with LIKE. The strict lower bound also drops the root's own empty path when the
        // range starts at "".
        auto& statement = db.cachedStatement(
            "SELECT relative_path FROM file_node INDEXED BY file_node_snapshot_path WHERE snapshot_seq = ? AND "
            "relative_path > ? AND relative_path < ? AND instr(relative_path, ?) > 0 ORDER BY relative_path");
        statement.bind({*seq, low, high, std::string(text)});
        // Stepping stops at the first path taken, so the rest of the range is not read. The view
        // handed to `accept` belongs to the current row and must not be kept after the call.
        bool found = false;
        try {
            while (!found && statement.step()) found = accept(statement.row().textAt(0));
        } catch (...) {
            // The cached statement outlives this call. Left unreset after an exception, it would
            // keep its cursor, and with it the read transaction, open.
            statement.reset();
            throw;
        }
        statement.reset();
        return found;
    });
}

void SQLiteSnapshotRepository::markStale(const std::vector<NodeID>& nodeIDs) {
    if (nodeIDs.empty()) return;
    // The kind and path of each node are read before the write begins, and IDs without a stored
    // node drop out here.
    auto found = nodes(nodeIDs);
    if (found.empty()) return;
    // One write covers the whole list. Where the list names both a folder and something below it,
    // rows are updated twice, which is harmless because the flag is ORed in.
    database_->write([&](SQLiteConnection& db) {
        for (const auto& node : found) {
            auto seq = snapshotSeq(node.snapshotID, db);
            // The snapshot may have been deleted between the read above and this write; its nodes
            // are then passed over.
            if (!seq) continue;
            db.execute("UPDATE file_node SET flags = flags | ? WHERE snapshot_seq = ? AND uuid = ?",
                       {staleBit, *seq, blob(node.id)});
            // Only directories and packages have contents to mark; for any other kind the node's
            // own row is enough.
            if ((node.kind == FileKind::directory || node.kind == FileKind::package) && !node.relativePath.empty()) {
                // Byte-exact: a sibling that differs only in letter case is another folder here.
                auto [low, high] = descendantRange(node.relativePath);
                db.execute("UPDATE file_node SET flags = flags | ? WHERE snapshot_seq = ? AND relative_path >= ? "
                           "AND relative_path < ?",
                           {staleBit, *seq, low, high});
            }
        }
    });
}

// "50%_a" becomes "50\%\_a". The backslash is escaped too, or one in the text would alter the
// meaning of the character after it. Going byte by byte suits UTF-8, whose multi-byte sequences
// contain none of these three ASCII characters.
std::string SQLiteSnapshotRepository::escapeLike(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

std::vector<FileNode> SQLiteSnapshotRepository::largestFiles(const SnapshotID& snapshotID, std::int64_t limit,
                                                             std::int64_t minBytes) {
    return database_->read([&](SQLiteConnection& db) -> std::vector<FileNode> {
        auto seq = snapshotSeq(snapshotID, db);
        if (!seq) return {};
        // The arguments follow the question marks in order. The size bound is inclusive, and
        // SQLite takes a negative limit as no limit.
        return fetchNodes(db,
                          nodeQuery + " WHERE n.snapshot_seq = ? AND n.kind = 'regular' AND n.logical_bytes >= ?\n"
                                      " ORDER BY n.logical_bytes DESC, n.relative_path ASC LIMIT ?",
                          {*seq, minBytes, limit});
    });
}

// Both breakdowns read the snapshot's rows through the (snapshot, parent) index, whose order
// follows the commit's own, and sum them here: asking the planner for GROUP BY makes it walk
// the size index and fetch rows in random order, and sort every row to group them.
namespace {

// Running sum for one label. The byte sum saturates instead of overflowing, while the count goes
// up by one per row.
struct Totals {
    std::int64_t bytes = 0;
    std::int64_t count = 0;

    void add(std::int64_t more) {
        bytes = saturatingAdd(bytes, more);
        count += 1;
    }
};

// The transparent hash, together with equal_to<>, lets the map be searched with a string_view, so
// no string is built for a row whose label is already known. This works because a string and a
// view of the same text hash alike.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

using TotalsByLabel = std::unordered_map<std::string, Totals, TextHash, std::equal_to<>>;

// Largest total first; equal totals by label, so the order does not depend on the scan.
std::vector<BreakdownEntry> ranked(TotalsByLabel totals, std::int64_t limit) {
    std::vector<BreakdownEntry> entries;
    entries.reserve(totals.size());
    for (auto& [label, total] : totals) entries.push_back(BreakdownEntry{label, total.bytes, total.count});
    // Labels are unique map keys, so this comparison never leaves two entries tied and the order
    // is fully determined.
    std::sort(entries.begin(), entries.end(), [](const BreakdownEntry& a, const BreakdownEntry& b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        return a.label < b.label;
    });
    // A negative limit is no limit, as in SQL.
    if (limit >= 0 && entries.size() > static_cast<std::size_t>(limit)) entries.resize(static_cast<std::size_t>(limit));
    return entries;
}

// Calls add(row) for each row of the snapshot, in storage order. `columns` and `filter` are this file's own SQL.
template <class Add>
void forEachSnapshotRow(SQLiteConnection& db, std::string_view columns, std::string_view filter,
                        std::int64_t snapshotSeq, Add&& add) {
    std::string sql = "SELECT ";
    sql += columns;
    // INDEXED BY is a demand, not a hint: SQLite refuses to prepare the statement if this index is
    // missing or unusable, so renaming the index breaks both breakdowns.
    sql += " FROM file_node INDEXED BY file_node_snapshot_parent WHERE snapshot_seq = ?";
    sql += filter;
    auto& statement = db.cachedStatement(sql);
    // The row number is the only parameter bound, so `columns` and `filter` must not contain
    // question marks. The filter is appended directly and has to begin with " AND" or be empty.
    statement.bindInteger(1, snapshotSeq);
    try {
        while (statement.step()) add(statement.row());
    } catch (...) {
        // `add` may throw, as it does for a corrupt row, and the cached statement must be reset
        // before the exception leaves.
        statement.reset();
        throw;
    }
    statement.reset();
}

// Every column is NOT NULL in the schema; anything else is no row of ours.
std::int64_t bytesOf(const SQLiteRow& row) {
    // Callers must select logical_bytes as the second column. Without this check SQLite would
    // quietly convert a text or NULL to a number, and the sum would be wrong without notice.
    if (row.storageClass(1) != SQLITE_INTEGER) throw StorageError::corruptRow("file_node");
    return row.integerAt(1);
}

} // namespace

std::vector<BreakdownEntry> SQLiteSnapshotRepository::extensionBreakdown(const SnapshotID& snapshotID,
                                                                         std::int64_t limit) {
    auto totals = database_->read([&](SQLiteConnection& db) -> TotalsByLabel {
        auto seq = snapshotSeq(snapshotID, db);
        if (!seq) return {};
        TotalsByLabel totals;
        forEachSnapshotRow(db, "extension, logical_bytes", " AND kind = 'regular'", *seq, [&](const SQLiteRow& row) {
            if (row.storageClass(0) != SQLITE_TEXT) throw StorageError::corruptRow("file_node");
            // The view is good only until the statement steps again, so the extension is copied
            // into a key string when it is first seen.
            const std::string_view extension = row.textAt(0);
            auto found = totals.find(extension);
            if (found == totals.end()) found = totals.emplace(std::string(extension), Totals{}).first;
            found->second.add(bytesOf(row));
        });
        return totals;
    });
    // Ranking happens after the read has ended and still uses the empty label, so on equal totals
    // files without an extension come first. The readable label is put in afterwards.
    auto entries = ranked(std::move(totals), limit);
    for (auto& entry : entries)
        if (entry.label.empty()) entry.label = "(no extension)";
    return entries;
}

std::vector<BreakdownEntry> SQLiteSnapshotRepository::kindBreakdown(const SnapshotID& snapshotID) {
    auto totals = database_->read([&](SQLiteConnection& db) -> TotalsByLabel {
        auto seq = snapshotSeq(snapshotID, db);
        if (!seq) return {};
        // Every row is read and sorted by kind here: a list of kinds in the SQL is a look-up in
        // a temporary index per row.
        std::array<Totals, allFileKinds.size()> byKind{};
        // Keeps a kind that has rows but a total of zero bytes apart from one with no rows: three
        // empty regular files still give an entry with count 3.
        std::array<bool, allFileKinds.size()> seen{};
        forEachSnapshotRow(db, "kind, logical_bytes", "", *seq, [&](const SQLiteRow& row) {
            // Only the three counted kinds are rows of this breakdown.
            if (row.storageClass(0) != SQLITE_TEXT) return;
            auto kind = parseFileKind(row.textAt(0));
            // An unknown kind parses to an empty optional, which differs from all three values, so
            // it returns here and the dereference below always has a value.
            if (kind != FileKind::regular && kind != FileKind::symlink && kind != FileKind::special) return;
            auto index = static_cast<std::size_t>(*kind);
            byKind[index].add(bytesOf(row));
            seen[index] = true;
        });
        TotalsByLabel totals;
        // Array slots are enum values, so only kinds that were seen get a text label, and the
        // ranking then sorts them without a limit.
        for (FileKind kind : {FileKind::regular, FileKind::symlink, FileKind::special}) {
            auto index = static_cast<std::size_t>(kind);
            if (seen[index]) totals.emplace(std::string(toText(kind)), byKind[index]);
        }
        return totals;
    });
    return ranked(std::move(totals), -1);
}

std::optional<std::string> SQLiteSnapshotRepository::scannedFolder(SQLiteConnection& db, std::int64_t snapshotSeq) {
    auto bookmark = db.fetchOne(
        "SELECT v.bookmark FROM scan_snapshot s JOIN volume_scope v ON v.id = s.scope_id WHERE s.seq = ?",
        {snapshotSeq}, [](const SQLiteRow& row) { return row.optionalBlob("bookmark"); });
    // Two layers of optional: the outer is empty when no row joins, the inner when the bookmark
    // column is NULL.
    if (!bookmark || !*bookmark) return std::nullopt;
    return Bookmark::storedPath(**bookmark);
}

std::vector<FileNode> SQLiteSnapshotRepository::nodes(const SnapshotID& snapshotID,
                                                      const std::vector<PathClause>& matching, std::int64_t limit) {
    // Without clauses the SQL would hold an empty "()" and fail to parse; no clause also means
    // that nothing can match.
    if (matching.empty()) return {};
    std::string fragments;
    SQLiteArguments clauseArguments;
    // The relative paths of the FolderAt clauses are known once the scanned folder is read: their
    // argument slots are filled in then.
    std::vector<std::pair<std::size_t, const PathClause::FolderAt*>> folderSlots;
    for (const auto& clause : matching) {
        if (!fragments.empty()) fragments += " OR ";
        // Each branch appends its condition and then its arguments in the order of its question
        // marks. A new clause type must do the same, or every later value binds to the wrong
        // place.
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, PathClause::NameEquals>) {
                    if (c.kind) {
                        fragments += "(n.display_name = ? AND n.kind = ?)";
                        clauseArguments.push_back(c.name);
                        clauseArguments.push_back(std::string(toText(*c.kind)));
                    } else {
                        fragments += "n.display_name = ?";
                        clauseArguments.push_back(c.name);
                    }
                } else if constexpr (std::is_same_v<C, PathClause::PathSuffix>) {
                    // The suffix matches whole path components: "lib/a_b" becomes the pattern
                    // "%/lib/a\_b", which takes "x/lib/a_b" but not "xlib/a_b". The equality
                    // covers a path that is the suffix itself, with no "/" before it.
                    fragments += "(n.relative_path = ? OR n.relative_path LIKE ? ESCAPE '\\')";
                    clauseArguments.push_back(c.suffix);
                    std::string pattern = "%/";
                    pattern += escapeLike(c.suffix);
                    clauseArguments.push_back(std::move(pattern));
                } else if constexpr (std::is_same_v<C, PathClause::PathContains>) {
                    fragments += "n.relative_path LIKE ? ESCAPE '\\'";
                    std::string pattern = "%";
                    pattern += escapeLike(c.text);
                    pattern += '%';
                    clauseArguments.push_back(std::move(pattern));
                } else if constexpr (std::is_same_v<C, PathClause::ExtensionIn>) {
                    // An empty extension list gives "IN ()", which SQLite accepts and which
                    // matches nothing. The wanted extensions are lower-cased before binding, while
                    // the stored column is compared as it stands.
                    fragments += "(n.kind = 'regular' AND n.extension IN (" + placeholders(c.extensions.size()) +
                                 ") AND n.logical_bytes >= ?)";
                    for (const auto& extension : c.extensions) clauseArguments.push_back(asciiLowercased(extension));
                    clauseArguments.push_back(c.minBytes);
                } else if constexpr (std::is_same_v<C, PathClause::FolderAt>) {
                    // NULL, where the scan does not hold the folder, equals nothing.
                    fragments += "(n.relative_path = ? AND n.kind = 'directory')";
                    // Remembers the index the placeholder is about to take: after a name clause
                    // with a kind, which adds two arguments, the slot is 2. The pointer refers
                    // into `matching`, which outlives the read below.
                    folderSlots.emplace_back(clauseArguments.size(), &c);
                    clauseArguments.push_back(nullptr);
                } else {
                    // Below a folder: byte-exact, like the stale marks.
                    auto [low, high] = descendantRange(c.prefix);
                    fragments += "(n.kind = 'regular' AND n.relative_path >= ? AND n.relative_path < ? AND "
                                 "n.logical_bytes >= ?)";
                    clauseArguments.push_back(low);
                    clauseArguments.push_back(high);
                    clauseArguments.push_back(c.minBytes);
                }
            },
            clause.payload);
    }
    // Clauses usually match few rows: walking the size index would fetch every row of the
    // snapshot in random order before the limit is reached, the (snapshot, parent) index
    // reads them in stored order and only the matches are sorted.
    static const std::string query = snapshotdetail::nodeQueryIndexedBy("file_node_snapshot_parent");
    // The parentheses are needed because AND binds tighter than OR: without them, only the first
    // clause would be confined to this snapshot. A node that matches several clauses still appears
    // once.
    const std::string sql = query + " WHERE n.snapshot_seq = ? AND (" + fragments +
                            ") ORDER BY n.logical_bytes DESC, n.relative_path ASC LIMIT ?";
    return database_->read([&](SQLiteConnection& db) -> std::vector<FileNode> {
        auto seq = snapshotSeq(snapshotID, db);
        if (!seq) return {};
        // The scanned folder is fetched only when a FolderAt clause needs it. A slot whose folder
        // has no relative path stays NULL, and that clause then matches no row.
        if (!folderSlots.empty()) {
            const auto scanned = scannedFolder(db, *seq);
            for (const auto& [slot, folder] : folderSlots)
                if (auto relative = scanned ? folder->relativeTo(*scanned) : std::nullopt)
                    clauseArguments[slot] = std::move(*relative);
        }
        // The slots count from the start of clauseArguments, so they are filled before the
        // snapshot's number goes in front. The final order mirrors the SQL: snapshot, clauses,
        // limit.
        SQLiteArguments arguments;
        arguments.reserve(clauseArguments.size() + 2);
        arguments.push_back(*seq);
        arguments.insert(arguments.end(), clauseArguments.begin(), clauseArguments.end());
        arguments.push_back(limit);
        return fetchNodes(db, sql, arguments);
    });
}

} // namespace bytegarden
