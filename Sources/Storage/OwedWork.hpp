#pragma once
// Work the file owes and that survives the process: the migrations that take as long as the
// history is large, and the rebuild a deletion owes so that its freed pages keep nothing of what
// it removed. What is owed is recorded in the file itself, so a start after any end does it.

#include "Storage/SQLiteQueue.hpp"
#include "Storage/SearchRowRenumbering.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace bytegarden {

// In the write transaction of a deletion whose freed pages keep their old content (secure
// deletion off): records in the file that the rebuild is owed. Should the process end before it
// has run, OwedWork::settle() runs it at the next start.
void recordReclaimOwed(SQLiteConnection& db);
// Whether the file records that the rebuild is owed (a clearing's, or a mend's that left pages of
// an index unused).
bool isReclaimOwed(SQLiteConnection& db);

class OwedWork {
public:
    // `fileBacked` says whether the queue works on a file now (a log to truncate).
    OwedWork(SQLiteQueue& queue, std::function<bool()> fileBacked);

    // The file rebuilt from what remains (VACUUM), so it gives the freed pages back to the file
    // system and no freed page keeps its old content, and the log truncated; then the record of
    // recordReclaimOwed() goes. Needs free space and memory for what remains only. Throws
    // SQLite's error (NoRoomError before it begins) when it fails; the record then stays. When
    // only the log cannot be truncated (another reader keeps it), the record says that only the
    // truncation is owed. Without `waitForOthers` another process's write lock fails it at once.
    void rebuild(bool waitForOthers = true);

    // Does what the opening left owed (the migrations that take as long as the history is large)
    // and what a rebuild cut short still owes: the rebuild, or only the log's truncation. Each
    // takes as long as the file is large. Another process holding the file leaves it owed,
    // without a wait; so does any failure. The search rows are renumbered in short steps, each a
    // write of its own that takes its turn after the writes asked for meanwhile (a save goes
    // first) and is kept when the quit ends the rest; they rest while a read left open keeps the
    // log from the file, so that the log does not grow by all they write.
    void settle();

    // Whether the search rows are being renumbered now. Any thread; never waits.
    bool renumbersSearchRows() const noexcept { return renumbering_.load(); }

    // For tests and measurements: the renumbering's share of a step, and `afterStep`, run at the
    // end of each step, in its transaction (the writer's turn held). A share set here stays;
    // otherwise each step's share is sized from the time the last one took. With `atMerge`, run
    // as each merge between steps begins (in its turn), a step or a merge gives way to a block
    // waiting for the writer at once rather than after a while.
    using AfterStep = std::function<void(SQLiteConnection&, const SearchRowRenumbering::Step&)>;
    using AtMerge = std::function<void(SQLiteConnection&)>;
    void setRenumbering(SearchRowRenumbering::Limits limits, AfterStep afterStep = {}, AtMerge atMerge = {});
    // For measurements: `afterTurn` hears how long each of the renumbering's turns on the writer
    // held it, from its beginning to its commit (for a step or a merge that gave way to a block
    // waiting for the writer, to its rollback), how long each copy of the log beside the
    // writer's turn took (it holds the writer for none of that), and each rest of the turns while
    // a read keeps the log from the file.
    enum class Turn { step, merge, gaveWay, logCopy, logCopyBeside, rested };
    using AfterTurn = std::function<void(Turn, std::chrono::steady_clock::duration)>;
    void watchRenumbering(AfterTurn afterTurn);

private:
    // The renumbering's steps until it is done (true), or until the quit or a failure ends them.
    bool renumberSearchRows();
    bool truncateLog();
    // After work that failed with `error`: its pages in the log given back to the disk.
    void giveBackLog(const std::exception_ptr& error) noexcept;
    // Records that only the log's truncation is owed (`to`), or that nothing is (0); false when
    // that could not be written or there was nothing to lower.
    bool lowerRecord(std::int64_t to, bool waitForOthers);

    SQLiteQueue& queue_;
    std::function<bool()> fileBacked_;
    std::atomic<bool> renumbering_{false};
    std::optional<SearchRowRenumbering::Limits> renumberingLimits_;
    AfterStep afterStep_;
    AtMerge atMerge_;
    AfterTurn afterTurn_;
};

} // namespace bytegarden
