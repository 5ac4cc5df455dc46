#include "Storage/OwedWork.hpp"

#include "Platform/Memory.hpp"
#include "Storage/LogRoom.hpp"
#include "Storage/Migrations.hpp"
#include "Storage/Schema.hpp"
#include "Storage/TemporaryFiles.hpp"

#include <chrono>
#include <optional>
#include <string>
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

void OwedWork::setRenumbering(SearchRowRenumbering::Limits limits, AfterStep afterStep) {
    renumberingLimits_ = limits;
    afterStep_ = std::move(afterStep);
}

bool OwedWork::renumberSearchRows() {
    struct Flag {
        std::atomic<bool>& flag;
        explicit Flag(std::atomic<bool>& f) : flag(f) { flag = true; }
        ~Flag() { flag = false; }
    } renumbering(renumbering_);
    SearchRowRenumbering steps(renumberingLimits_);
    const std::function<bool()> never = [] { return false; };
    for (;;) {
        if (queue_.lockWaitsStopped()) return false;
        // Each step takes a turn of its own on the writer, after those asked for while the last
        // one ran. Another process's write lock is not waited for.
        const auto step = queue_.write(
            [&](SQLiteConnection& db) {
                SearchRowRenumbering::Step done;
                {
                    const StoppableWork stoppable(db);
                    done = steps.step(db);
                }
                if (afterStep_) afterStep_(db, done);
                return done;
            },
            std::chrono::milliseconds(0), never);
        if (step.done) return true;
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
