#include "Storage/SearchRowRenumbering.hpp"

#include "Domain/PathPolicy.hpp"
#include "Storage/Schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace bytegarden {

namespace {

// A row as read: its number and its node's, none when the row names no node.
struct Numbered {
    std::int64_t number = 0;
    std::optional<std::int64_t> node;
};

std::optional<std::int64_t> nodeOfRow(SQLiteConnection& db, std::int64_t number) {
    auto& read = db.cachedStatement("SELECT node_seq FROM search_document WHERE rowid = ?");
    read.bindInteger(1, number);
    std::optional<std::int64_t> node;
    bool found = false;
    try {
        found = read.step();
        if (found && read.row().storageClass(0) == SQLITE_INTEGER) node = read.row().integerAt(0);
    } catch (...) {
        read.reset();
        throw;
    }
    read.reset();
    // A row whose node is unreadable is told from no row at all: it is taken out as any other.
    if (found && !node) node = -1;
    return node;
}

void removeRow(SQLiteConnection& db, std::int64_t number) {
    auto& remove = db.cachedStatement("DELETE FROM search_document WHERE rowid = ?");
    remove.bindInteger(1, number);
    remove.execute();
}

// The node's search row under `number`, made from its stored row; nothing when the node is gone.
void writeRowOf(SQLiteConnection& db, std::int64_t node, std::int64_t number) {
    auto& read = db.cachedStatement("SELECT snapshot_seq, display_name, relative_path FROM file_node WHERE seq = ?");
    read.bindInteger(1, node);
    std::optional<std::int64_t> snapshot;
    std::string name;
    std::string path;
    try {
        if (read.step()) {
            const auto row = read.row();
            snapshot = row.integerAt(0);
            name = PathPolicy::normalizedForSearch(row.textAt(1));
            path = PathPolicy::normalizedForSearch(row.textAt(2));
        }
    } catch (...) {
        read.reset();
        throw;
    }
    read.reset();
    if (!snapshot) return;
    auto& insert = db.cachedStatement(
        "INSERT INTO search_document (rowid, name, path, node_seq, snapshot_seq) VALUES (?, ?, ?, ?, ?)");
    insert.bindInteger(1, number);
    insert.bindText(2, name);
    insert.bindText(3, path);
    insert.bindInteger(4, node);
    insert.bindInteger(5, *snapshot);
    insert.execute();
}

} // namespace

SearchRowRenumbering::Step SearchRowRenumbering::step(SQLiteConnection& db) {
    Step step;
    // A write in between may have put rows numbered by the index below where the steps got to:
    // from the first row again.
    const auto seen = db.fileSeen();
    const auto commits = db.commitsMade();
    if (!placeKept(seen, commits)) after_ = beforeAll;

    const auto rows = db.fetchAll("SELECT rowid, node_seq FROM search_document WHERE rowid > ? ORDER BY rowid LIMIT ?",
                                  {after_, limits_.read}, [](const SQLiteRow& row) {
                                      Numbered read{row.integerAt(0), std::nullopt};
                                      if (row.storageClass(1) == SQLITE_INTEGER) read.node = row.integerAt(1);
                                      return read;
                                  });
    step.read = static_cast<std::int64_t>(rows.size());
    if (rows.empty()) {
        Migrations::recordSearchRowsNumberedAsNodes(db);
        step.done = true;
        return step;
    }

    // The rows to move, up to the step's share; the step ends after the last of them.
    std::vector<Numbered> moving;
    std::int64_t through = rows.back().number;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (row.node == row.number) continue;
        if (static_cast<std::int64_t>(moving.size()) == limits_.moved) {
            through = moving.back().number;
            step.read = static_cast<std::int64_t>(i);
            break;
        }
        moving.push_back(row);
    }
    for (const auto& row : moving) removeRow(db, row.number);

    // Above every number in use and every node's: a row put there takes no node's number.
    std::optional<std::int64_t> above;
    const auto aboveAll = [&] {
        if (!above)
            above = std::max({db.fetchInteger("SELECT max(id) FROM search_document_content").value_or(0),
                              db.fetchInteger("SELECT max(seq) FROM file_node").value_or(0), through});
        return ++*above;
    };
    std::deque<std::int64_t> toPlace;
    for (const auto& row : moving)
        if (row.node && *row.node > 0) toPlace.push_back(*row.node);
    std::vector<std::int64_t> putAbove;
    while (!toPlace.empty()) {
        const std::int64_t node = toPlace.front();
        toPlace.pop_front();
        if (const auto holder = nodeOfRow(db, node)) {
            // The node has its row: this one was a second.
            if (*holder == node) continue;
            removeRow(db, node);
            if (*holder > 0) {
                if (step.moved < limits_.moved) toPlace.push_back(*holder);
                else putAbove.push_back(*holder);
            }
        }
        writeRowOf(db, node, node);
        ++step.moved;
    }
    for (const auto node : putAbove) writeRowOf(db, node, aboveAll());
    step.moved += static_cast<std::int64_t>(putAbove.size());

    after_ = through;
    seenAfterLast_ = seen;
    commitsAfterLast_ = commits + 1;
    return step;
}

void SearchRowRenumbering::keepPlace(SQLiteConnection& db) {
    const auto commits = db.commitsMade();
    if (placeKept(db.fileSeen(), commits)) commitsAfterLast_ = commits + 1;
}

bool SearchRowRenumbering::placeKept(const SQLiteConnection::FileSeen& seen, std::uint64_t commits) const {
    return seenAfterLast_ == seen && commitsAfterLast_ == commits;
}

} // namespace bytegarden
