#include "Storage/OwedWork.hpp"

#include "Platform/Memory.hpp"
#include "Storage/LogRoom.hpp"
#include "Storage/Migrations.hpp"
#include "Storage/Schema.hpp"
#include "Storage/SearchIndexMerges.hpp"
#include "Storage/TemporaryFiles.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace bytegarden {

namespace {

// The header's user version while a clearing's freed pages may still hold what it removed; 0
// otherwise. VACUUM keeps it, with the header's other fields.
constexpr std::int64_t reclaimOwed = 1;
// The file is rebuilt, but older frames of the log may still hold what the clearing removed.
constexpr std::int64_t logTruncationOwed = 2;

std::int64_t owedRecord(SQLiteConnection& db) { return db.fetchInteger("PRAGMA user_version").value_or(0); }

std::optional<std::chrono::milliseconds> lockWait(bool waitForOthers) {
    return waitForOthers ? std::nullopt : std::optional(std::chrono::milliseconds(0));
}

} // namespace

void recordReclaimOwed(SQLiteConnection& db) { db.execute("PRAGMA user_version = " + std::to_string(reclaimOwed)); }

bool isReclaimOwed(SQLiteConnection& db) { return owedRecord(db) == reclaimOwed; }

OwedWork::OwedWork(SQLiteQueue& queue, std::function<bool()> fileBacked)
    : queue_(queue), fileBacked_(std::move(fileBacked)) {}

bool OwedWork::truncateLog() {
    if (!fileBacked_()) return true;
    return queue_.inDatabase([](SQLiteConnection& db) { return LogRoom::truncate(db); });
}

void OwedWork::giveBackLog(const std::exception_ptr& error) noexcept {
    if (!fileBacked_()) return;
    try {
        queue_.inDatabase([&](SQLiteConnection& db) { LogRoom::giveBackLog(queue_, db, error); });
    } catch (...) {
        // The queue is gone or stopped: the quit gives the room back.
    }
}

void OwedWork::rebuild(bool waitForOthers) {
    const bool fileBacked = fileBacked_();
    queue_.inDatabase([&](SQLiteConnection& db) {
        // Neither waited for nor run to its end once the application quits: the rebuild rolls
        // back and is owed to the next start.
        const StoppableWork stoppable(db);
        const LockWait wait(db, lockWait(waitForOthers));
        if (fileBacked) LogRoom::makeRoomForLargeWrite(db);
        LogRoom::requireRoom(db, "rebuilding the database");
        // The whole file is read once and copied twice: neither its pages nor the copy are kept
        // in memory.
        const ScopedPragma unmapped(db, "mmap_size", 0);
        const TemporaryFiles::Beside temporary(db);
        try {
            db.execute("VACUUM");
        } catch (...) {
            if (fileBacked) LogRoom::giveBackLog(queue_, db, std::current_exception());
            throw;
        }
    });
    // The rebuild's pages and sorts went through the heap: given back, not kept for later.
    returnFreedMemory();
    // The log's older frames may hold what was removed as well: the record goes once it is
    // empty. Until then the log alone is owed; the rebuild is done. Copying the rebuilt file's
    // log back is as long as the rebuild, and left to the next start by a quit.
    const bool truncated = !fileBacked_() || queue_.inDatabase([](SQLiteConnection& db) {
        const StoppableWork stoppable(db);
        return LogRoom::truncate(db);
    });
    if (!truncated) {
        lowerRecord(logTruncationOwed, waitForOthers);
        return;
    }
    if (lowerRecord(0, waitForOthers)) truncateLog();
}

bool OwedWork::lowerRecord(std::int64_t to, bool waitForOthers) {
    try {
        return queue_.inDatabase([&](SQLiteConnection& db) {
            const auto owed = owedRecord(db);
            if (owed == 0 || owed == to) return false;
            const LockWait wait(db, lockWait(waitForOthers));
            db.execute("PRAGMA user_version = " + std::to_string(to));
            return true;
        });
    } catch (const SQLiteError&) {
        // The record stays as it was: the next start does what it says.
        return false;
    }
}

void OwedWork::setRenumbering(SearchRowRenumbering::Limits limits, AfterStep afterStep, AtMerge atMerge) {
    renumberingLimits_ = limits;
    afterStep_ = std::move(afterStep);
    atMerge_ = std::move(atMerge);
}

void OwedWork::watchRenumbering(AfterTurn afterTurn) { afterTurn_ = std::move(afterTurn); }

namespace {

using Clock = std::chrono::steady_clock;

// What a step, a merge between steps or a copy of the log aims to hold the writer for: well
// under what a save asked for meanwhile is to wait at most (100 ms), so that a slower disk or a
// busier processor leaves room.
constexpr auto turnAimed = std::chrono::milliseconds(25);

// The share of the first step: small enough for any history; the next ones are sized from the
// time each took.
constexpr SearchRowRenumbering::Limits firstShare{4096, 64};
constexpr std::int64_t fewestMoved = 8;
constexpr std::int64_t mostMoved = 8192;
// Rows read for every row moved: the rows before are read for the step's place only.
constexpr std::int64_t readPerMoved = 64;

// The next turn's share of work from the time the last one held the writer: in proportion, but
// at most twice as large at once, so that one quick turn (a cold cache warms) does not make the
// next one long.
std::int64_t nextShare(std::int64_t last, Clock::duration held, std::int64_t fewest, std::int64_t most) {
    const double took = std::chrono::duration<double>(held).count();
    const double aimed = std::chrono::duration<double>(turnAimed).count();
    const double scale = took > 0 ? std::min(2.0, aimed / took) : 2.0;
    return std::clamp(static_cast<std::int64_t>(static_cast<double>(last) * scale), fewest, most);
}

SearchRowRenumbering::Limits nextStep(SearchRowRenumbering::Limits last, Clock::duration held) {
    const auto moved = nextShare(last.moved, held, fewestMoved, mostMoved);
    return {moved * readPerMoved, moved};
}

// Pages of merged output one merge between steps aims to write, sized as the steps are. The
// merges take as many turns as the steps leave segments to merge.
constexpr std::int64_t mostMergedPages = 64;
constexpr std::int64_t fewestMergedPages = 2;
// A turn may hold the writer longer than it aimed: FTS5 ends a merge only between terms, so a
// common term's rows over the whole history are merged in one go (most of a second), and a step
// meets a slow moment. One that has held it this long while a block waits for the writer (a save)
// is cut short and rolled back, and made again after it; at most a few times in a row, so that
// blocks that keep coming do not keep the renumbering from ending.
constexpr auto turnGivesWayAfter = 2 * turnAimed;
constexpr int mostWaysGiven = 4;
// How often a turn looks whether to give way, in SQLite's steps: often enough that one cut short
// ends soon, seldom enough to cost nothing measurable.
constexpr int givingWayLookedForEvery = 100;
// Turns (steps, and the last step's merges) between two copies of the log into the file: a copy
// syncs the file, which costs about as much for one turn's pages as for a few turns'.
constexpr int turnsPerLogCopy = 4;
// Room on the disk under which each turn copies the log into the file before it writes: several
// times the most a turn writes (a common term's rows over a year of weekly scans, tens of MiB).
constexpr std::int64_t roomForTurns = std::int64_t{256} << 20;

} // namespace

bool OwedWork::renumberSearchRows() {
    struct Flag {
        std::atomic<bool>& flag;
        explicit Flag(std::atomic<bool>& f) : flag(f) { flag = true; }
        ~Flag() { flag = false; }
    } renumbering(renumbering_);
    SearchRowRenumbering steps(renumberingLimits_.value_or(firstShare));
    const std::function<bool()> never = [] { return false; };
    const bool fileBacked = fileBacked_();
    // Each turn takes its place on the writer after those asked for while the last one ran (a
    // save goes first). Another process's write lock is not waited for.
    const auto turn = [&](auto&& work) {
        Clock::time_point began;
        auto done = queue_.writeWithin(
            [&](SQLiteConnection& db) {
                began = Clock::now();
                // On a disk short of room, what the log holds goes into the file before the turn
                // adds to it: a turn the disk then has no room for leaves a log that can be given
                // back.
                if (fileBacked) LogRoom::makeRoomWhenShort(db, roomForTurns);
                // The log is copied into the file in turns of its own, not at a step's commit.
                return ScopedPragma(db, "wal_autocheckpoint", 0);
            },
            [&](SQLiteConnection& db) {
                auto result = work(db);
                if (fileBacked) LogRoom::requireRoomToCopy(db, "renumbering the search rows");
                return result;
            },
            std::chrono::milliseconds(0), never);
        return std::pair(std::move(done), began);
    };
    const auto timed = [&](Turn kind, Clock::time_point began) {
        const auto held = Clock::now() - began;
        if (afterTurn_) afterTurn_(kind, held);
        return held;
    };
    // A turn that gives way: once it has held the writer `givesWayAfter` while a block waits for
    // the writer, the statement the work runs under the StoppableWork it makes with `givesWay` is
    // cut short, the turn rolled back, and the work made again after that block (none, then).
    int waysGiven = 0;
    const auto givesWayAfter = atMerge_ ? Clock::duration::zero() : Clock::duration(turnGivesWayAfter);
    const auto givingWay = [&](Turn kind, auto&& work) {
        using Result = std::invoke_result_t<decltype(work)&, SQLiteConnection&, const std::function<bool()>&>;
        Clock::time_point started;
        bool gaveWay = false;
        const std::function<bool()> givesWay = [&] {
            if (!gaveWay)
                gaveWay = waysGiven < mostWaysGiven && Clock::now() - started >= givesWayAfter &&
                          queue_.writesWaiting() > 0;
            return gaveWay;
        };
        try {
            auto [done, began] = turn([&](SQLiteConnection& db) {
                started = Clock::now();
                return work(db, givesWay);
            });
            waysGiven = 0;
            return std::pair(std::optional<Result>(std::move(done)), timed(kind, began));
        } catch (const SQLiteError& error) {
            if (!gaveWay || error.primaryCode() != SQLITE_INTERRUPT || queue_.lockWaitsStopped()) throw;
            ++waysGiven;
            return std::pair(std::optional<Result>(), timed(Turn::gaveWay, started));
        }
    };
    // Merges in turns of their own, a bounded share each, while the steps leave segments to merge.
    std::int64_t mergedPages = mostMergedPages;
    const auto merge = [&]() -> bool {
        if (queue_.lockWaitsStopped()) return false;
        const auto [merged, held] =
            givingWay(Turn::merge, [&](SQLiteConnection& db, const std::function<bool()>& givesWay) {
                if (atMerge_) atMerge_(db);
                const StoppableWork stoppable(db, givingWayLookedForEvery, givesWay);
                const bool any = SearchIndexMerges::mergeStep(db, mergedPages);
                steps.keepPlace(db);
                return any;
            });
        if (!merged) return true;
        mergedPages = nextShare(mergedPages, held, fewestMergedPages, mostMergedPages);
        return *merged;
    };
    // The copy waits on the disk's sync: beside the writer's turn, so that a save asked for
    // meanwhile does not wait for it; in the writer's turn only when the file allows no other
    // connection. The bytes it left in the log; none when it copied nothing.
    const auto copyLog = [&]() -> std::optional<std::int64_t> {
        if (!fileBacked_()) return std::nullopt;
        return queue_.copyLog([&](bool inWritersTurn, Clock::duration took) {
            if (afterTurn_) afterTurn_(inWritersTurn ? Turn::logCopy : Turn::logCopyBeside, took);
        });
    };
    // A read left open (another program's, a backup's) keeps in the log every page written after
    // it began, and each turn would grow the log by what it writes for as long as the read lasts:
    // once the log keeps more than it is let keep, the turns rest until a copy leaves no more than
    // that. False when the quit ended the rest.
    const auto copyLogAndRest = [&] {
        return LogRoom::copiedWithinLimit(copyLog, [&](std::chrono::milliseconds rest) {
            const auto began = Clock::now();
            if (!queue_.restUnlessStopped(rest)) return false;
            if (afterTurn_) afterTurn_(Turn::rested, Clock::now() - began);
            return true;
        });
    };
    int turnsSinceLogCopy = 0;
    const auto turnTaken = [&] {
        if (++turnsSinceLogCopy < turnsPerLogCopy) return true;
        turnsSinceLogCopy = 0;
        return copyLogAndRest();
    };
    for (;;) {
        if (queue_.lockWaitsStopped()) return false;
        const auto [step, held] =
            givingWay(Turn::step, [&](SQLiteConnection& db, const std::function<bool()>& givesWay) {
                SearchRowRenumbering::Step done;
                {
                    const StoppableWork stoppable(db, givingWayLookedForEvery, givesWay);
                    // The rows moved leave a small segment in the index; none is merged inside the step.
                    SearchIndexMerges::BulkWrite noMerges(db);
                    done = steps.step(db);
                    noMerges.finish();
                }
                if (afterStep_) afterStep_(db, done);
                return done;
            });
        if (!step) continue;
        if (!renumberingLimits_) steps.setLimits(nextStep(steps.limits(), held));
        // The quit during a rest after the last step leaves only merges undone.
        if (!turnTaken()) return step->done;
        // As many merges as the step left segments for, and the last step's all of them: the
        // index ends merged as a save leaves it.
        bool merging = merge();
        while (merging && step->done) {
            if (!turnTaken()) return true;
            merging = merge();
        }
        if (step->done) {
            copyLog();
            return true;
        }
    }
}

void OwedWork::settle() {
    // Another instance holding the file leaves the work to a later start; this one does not
    // wait for it.
    try {
        const bool renumbered = queue_.inDatabase([](SQLiteConnection& db) {
            return Migrations::migrator().isCurrent(db) || Migrations::searchRowsNumberedAsNodes(db);
        });
        // Cut short, the steps done stay, and the rest is owed to the next start.
        if (!renumbered && !renumberSearchRows()) return;
        // The migrations the opening left owed but the renumbering, on the writer: a save
        // meanwhile waits for them there. The quit cuts them short; each rolls back and stays owed.
        queue_.inDatabase([](SQLiteConnection& db) {
            if (Migrations::migrator().isCurrent(db)) return;
            const StoppableWork stoppable(db);
            const LockWait wait(db, std::chrono::milliseconds(0));
            Migrations::migrator().migrateOwed(db);
        });
        returnFreedMemory();
    } catch (const SQLiteError&) {
        // A turn that failed (a disk that filled up) leaves its pages in the log, taking room the
        // disk may have no more of until the quit: given back now.
        giveBackLog(std::current_exception());
    }
    try {
        const auto owed = queue_.inDatabase(owedRecord);
        if (owed == reclaimOwed) {
            rebuild(false);
            return;
        }
        // A log left larger than it keeps (a process that ended in a large write) is given back.
        const bool large = queue_.inDatabase(
            [](SQLiteConnection& db) { return LogRoom::logSize(db).value_or(0) > LogRoom::sizeLimit; });
        if (owed != logTruncationOwed && !large) return;
        if (truncateLog() && lowerRecord(0, false)) truncateLog();
    } catch (const SQLiteError&) {
    }
}

} // namespace bytegarden
