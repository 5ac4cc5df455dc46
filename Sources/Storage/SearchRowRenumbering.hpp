#pragma once
// The search rows of a file written before they were numbered as their nodes, numbered so a short
// write at a time: each step is its own transaction, which keeps what it did when the application
// quits, so the next start goes on where this one stopped. What is left is told by the rows
// themselves (a row is done once its number is its node's), never by a record of its own. Until
// the last step records "0004-search-rows-numbered-as-nodes", searches read the whole index, as
// ever, and each row is found under one number or the other.
//
// Rows are read in the order of their numbers, from where the steps of this process got to; every
// row before that point is numbered as its node. A row moves to its node's number; a row that
// holds that number already goes on to its own node's number in the same step (or, past the
// step's share, above every number in use, to be moved when the steps come to it), and a second
// row of a node that has its row goes. Moved rows are made from `file_node`, as the mend makes
// them. Any other write in between (a save numbers its rows as the index chooses, maybe below
// that point) has the steps start again from the first row; rows already numbered cost only
// their reading then.

#include "Storage/SQLiteConnection.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace bytegarden {

class SearchRowRenumbering {
public:
    // At most this many rows read, and this many moved, in one step: a step holds the writer for
    // as long as that takes.
    struct Limits {
        std::int64_t read = 16384;
        std::int64_t moved = 256;
    };

    struct Step {
        bool done = false;      // every row numbered as its node, and the migration recorded
        std::int64_t read = 0;  // rows looked at, up to where the step ended
        std::int64_t moved = 0; // rows taken out and written again under another number
    };

    SearchRowRenumbering() : limits_() {}
    explicit SearchRowRenumbering(Limits limits) : limits_(limits) {}

    // One step, in the caller's write transaction, on the writer's connection (whose writes in
    // between it notices). A step that fails or rolls back must be followed by a new renumbering.
    Step step(SQLiteConnection& db);

    // In the caller's own write between two steps that moves no row (a merge of the index's
    // segments): the next step goes on from where the last one ended, unless another write came
    // in between. Should that write roll back, the next step starts from the first row.
    void keepPlace(SQLiteConnection& db);

    const Limits& limits() const noexcept { return limits_; }
    // The share of the steps from the next one on.
    void setLimits(Limits limits) noexcept { limits_ = limits; }

private:
    // Whether nothing else wrote since the last step ended.
    bool placeKept(const SQLiteConnection::FileSeen& seen, std::uint64_t commits) const;

    Limits limits_;
    // Every row numbered up to here is numbered as its node. Row numbers may be 0 or below.
    static constexpr std::int64_t beforeAll = std::numeric_limits<std::int64_t>::min();
    std::int64_t after_ = beforeAll;
    // The file as the connection saw it, and its count of commits once the last step's own, at
    // the end of the last step.
    std::optional<SQLiteConnection::FileSeen> seenAfterLast_;
    std::uint64_t commitsAfterLast_ = 0;
};

} // namespace bytegarden
