// The start's check and the idle check's slices: what is derived from the stored rows checked
// against them, a stored scan at a time, beside the writer and without its lock.

#include "Storage/LocalDatabase.hpp"

#include "Domain/Date.hpp"
#include "Platform/Memory.hpp"
#include "Storage/DamageLook.hpp"
#include "Storage/DerivedDataCheck.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Storage/StorageDate.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <optional>
#include <utility>

namespace bytegarden {

namespace {

// Where the idle check is in its round through the history.
enum class Step { begin, smallTables, scans, quickCheck };

// The longest a mark of a checked scan waits for another program's write lock: it is written
// again after the next check.
constexpr std::chrono::milliseconds markWait{250};

} // namespace

struct LocalDatabase::DerivedChecks {
    std::mutex running; // one slice, or one scan's check, at a time
    Step step = Step::begin;
    std::vector<std::int64_t> scans; // the round's, in the order checked
    std::size_t next = 0;
    int part = 0;
    bool scanFault = false; // a part of the scan under way found something
    std::atomic<std::uint64_t> slices{0};
    std::atomic<std::uint64_t> rounds{0};

    std::mutex waiting;
    std::condition_variable wake;
    std::atomic<bool> ending{false};
    bool scanStored = false; // under `waiting`
    std::thread thread;
};

void LocalDatabase::DerivedChecksEnd::operator()(DerivedChecks* checks) const noexcept { delete checks; }

void LocalDatabase::makeDerivedChecks() { derivedChecks_.reset(new DerivedChecks); }

bool LocalDatabase::checksApply() const noexcept {
    return url_ && !readOnly_ && !inMemoryNow_.load() && derivedChecks_ && !queue_->lockWaitsStopped();
}

bool LocalDatabase::checkWholeRound() const {
    bool whole = true;
    const auto rounds = idleRoundsMade();
    while (idleRoundsMade() == rounds && checksApply()) whole = checkIdleSlice() && whole;
    return whole;
}

namespace {

// Runs `work` in one read transaction on a connection of its own to the file, which only reads
// and leaves the log as it is when it closes; cut short (SQLITE_INTERRUPT) once `stopped` says so.
template <class Work>
auto onOwnConnection(const std::filesystem::path& file, const std::function<bool()>& stopped, Work&& work) {
    SQLiteConnection own(file.string(), SQLiteConnection::Mode::existing);
    sqlite3_db_config(own.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    own.execute("PRAGMA busy_timeout = 5000");
    own.execute("PRAGMA query_only = 1");
    sqlite3_progress_handler(
        own.handle(), 1000, [](void* stop) -> int { return (*static_cast<const std::function<bool()>*>(stop))() ? 1 : 0; },
        const_cast<std::function<bool()>*>(&stopped));
    own.execute("BEGIN");
    try {
        auto result = work(own);
        own.execute("COMMIT");
        return result;
    } catch (...) {
        if (own.inTransaction()) own.execute("ROLLBACK");
        throw;
    }
}

} // namespace

std::uint64_t LocalDatabase::idleSlicesMade() const noexcept {
    return derivedChecks_ ? derivedChecks_->slices.load() : 0;
}

std::uint64_t LocalDatabase::idleRoundsMade() const noexcept {
    return derivedChecks_ ? derivedChecks_->rounds.load() : 0;
}

bool LocalDatabase::afterFinding(bool whole, Seen seen) const {
    if (whole) return true;
    try {
        return recover(seen, {.mend = true, .setAside = false}) != Recovery::none;
    } catch (const SQLiteRefusal&) {
        // Another thread looks or mends now: what it finds stands.
        return true;
    } catch (const NoRoomError&) {
        // Left as it is for the save that meets it, which says so.
        return false;
    }
}

bool LocalDatabase::mendSearchRows() const {
    std::lock_guard one(replacing_);
    const CheckUnderWay checking(*this);
    DamageFinding finding(DamageFinding::Kind::derivedDamaged);
    finding.searchIndex = true;
    if (mendDerived(finding) != Mend::done) return false;
    mends_.fetch_add(1);
    returnFreedMemory();
    return true;
}

bool LocalDatabase::checkAtStart() const {
    struct Counted {
        std::atomic<std::uint64_t>& checks;
        ~Counted() { checks.fetch_add(1); }
    } counted{idleChecks_};
    if (!url_ || readOnly_ || inMemoryNow_.load()) return true;
    const Seen seen = seenNow();
    const std::function<bool()> stopped = [this] { return queue_->lockWaitsStopped(); };
    try {
        // The term index and the row total, which grow with the history, are read before each
        // save and in the idle check's round.
        if (queue_->hasReadConnection())
            onOwnConnection(*url_, stopped, [](SQLiteConnection& db) {
                requireSearchIndexAccounts(db, Accounts::segments);
                return true;
            });
        else
            queue_->read([](SQLiteConnection& db) { requireSearchIndexAccounts(db, Accounts::segments); });
    } catch (const SQLiteError& error) {
        if (stopped() || !mayBeDamage(error)) return true;
        return afterFinding(false, seen);
    }
    if (!uncleanEnd_) return true;
    // What the last process was writing when it ended may be anywhere: the whole round, now.
    return checkWholeRound();
}

bool LocalDatabase::checkSearchIndex() const {
    const bool whole = checkAtStart();
    if (!checksApply()) return whole;
    {
        std::lock_guard one(derivedChecks_->running);
        derivedChecks_->step = Step::begin;
    }
    return checkWholeRound() && whole;
}

bool LocalDatabase::checkIdleSlice() const {
    if (!checksApply()) return true;
    auto& checks = *derivedChecks_;
    std::lock_guard one(checks.running);
    struct Counted {
        std::atomic<std::uint64_t>& slices;
        ~Counted() { slices.fetch_add(1); }
    } counted{checks.slices};
    const Seen seen = seenNow();
    try {
        return runSlice(seen);
    } catch (const SQLiteRefusal&) {
        return true;
    } catch (const SQLiteError& error) {
        if (queue_->lockWaitsStopped() || !mayBeDamage(error)) return true;
        return afterFinding(false, seen);
    }
}

bool LocalDatabase::runSlice(Seen seen) const {
    auto& checks = *derivedChecks_;
    const std::function<bool()> stopped = [&] { return queue_->lockWaitsStopped() || checks.ending.load(); };
    // Held alone, the file takes no connection beside the writer's, and reads queue on it: the
    // slices are passed over, and the look that damage met calls for reads what they would.
    const bool beside = queue_->hasReadConnection();
    if (checks.step == Step::begin) {
        checks.scans = queue_->read([](SQLiteConnection& db) {
            return db.fetchAll("SELECT seq FROM scan_snapshot ORDER BY checked_at IS NOT NULL, checked_at, seq DESC",
                               {}, [](const SQLiteRow& row) { return row.integerAt(0); });
        });
        checks.next = 0;
        checks.part = 0;
        checks.scanFault = false;
        checks.step = Step::smallTables;
    }
    switch (checks.step) {
    case Step::begin:
    case Step::smallTables: {
        checks.step = Step::scans;
        if (!beside) {
            // The index's whole accounts take moments: on the writer, as a save reads them.
            queue_->read([](SQLiteConnection& db) { requireSearchIndexAccounts(db); });
            return true;
        }
        return afterFinding(onOwnConnection(*url_, stopped,
                                            [](SQLiteConnection& db) {
                                                // The search index's whole accounts too, as a save
                                                // reads them.
                                                requireSearchIndexAccounts(db);
                                                return smallTablesWhole(db);
                                            }),
                            seen);
    }
    case Step::scans:
        if (checks.next < checks.scans.size()) {
            const auto scan = checks.scans[checks.next];
            const auto part = static_cast<DerivedPart>(checks.part);
            if (++checks.part == derivedPartCount) {
                checks.part = 0;
                ++checks.next;
            }
            if (!beside) return true;
            const auto finding = onOwnConnection(
                *url_, stopped, [&](SQLiteConnection& db) { return checkDerivedPart(db, scan, part); });
            checks.scanFault = checks.scanFault || finding.any();
            if (checks.part == 0) {
                if (!checks.scanFault) markChecked(scan);
                checks.scanFault = false;
            }
            if (finding.searchRows) return mendSearchRows();
            return afterFinding(!finding.indexes, seen);
        }
        [[fallthrough]];
    case Step::quickCheck: {
        checks.step = Step::begin;
        checks.rounds.fetch_add(1);
        if (!beside) return true;
        // Damage no part above reads (a page no scan's rows lead to, the free list) is found
        // before saves write over it.
        const bool whole = onOwnConnection(*url_, stopped, [](SQLiteConnection& db) {
            return db.fetchTexts("PRAGMA quick_check") == std::vector<std::string>{"ok"};
        });
        return afterFinding(whole, seen);
    }
    }
    return true;
}

void LocalDatabase::markChecked(std::int64_t snapshotSeq) const {
    const std::function<bool()> stop = [this] {
        return queue_->lockWaitsStopped() || (derivedChecks_ && derivedChecks_->ending.load());
    };
    try {
        queue_->write(
            [&](SQLiteConnection& db) {
                // On a disk nearly full the room goes to the saves: the scan stays unchecked.
                if (!roomToCheckpoint(db)) return;
                db.execute("UPDATE scan_snapshot SET checked_at = ? WHERE seq = ?",
                           {StorageDate::format(now()), snapshotSeq});
            },
            markWait, stop);
    } catch (const SQLiteError&) {
        // Not marked: checked again in a later round, first among the unchecked.
    }
}

void LocalDatabase::checkNewestScan(const std::function<bool()>& stop) const {
    if (!checksApply() || !queue_->hasReadConnection()) return;
    auto& checks = *derivedChecks_;
    std::lock_guard one(checks.running);
    const std::function<bool()> stopped = [&] {
        return queue_->lockWaitsStopped() || checks.ending.load() || (stop && stop());
    };
    const Seen seen = seenNow();
    try {
        // One read of the file as the commit left it, on a connection that is closed at its end:
        // neither of the queue's connections keeps a page of it.
        const auto checked = onOwnConnection(*url_, stopped, [&](SQLiteConnection& db) {
            std::pair<std::optional<std::int64_t>, DerivedFinding> result;
            result.first =
                db.fetchInteger("SELECT seq FROM scan_snapshot WHERE checked_at IS NULL ORDER BY seq DESC LIMIT 1");
            if (!result.first) return result;
            for (int part = 0; part < derivedPartCount && !result.second.any(); ++part)
                result.second = checkDerivedPart(db, *result.first, static_cast<DerivedPart>(part));
            return result;
        });
        const auto& [scan, finding] = checked;
        if (!scan) return;
        if (finding.searchRows)
            mendSearchRows();
        else if (finding.indexes)
            afterFinding(false, seen);
        else
            markChecked(*scan);
    } catch (const SQLiteError& error) {
        if (!stopped() && mayBeDamage(error)) afterFinding(false, seen);
    }
}

void LocalDatabase::startIdleChecks(std::chrono::milliseconds first, std::chrono::milliseconds every) const {
    if (!derivedChecks_) return;
    auto& checks = *derivedChecks_;
    std::lock_guard lock(checks.waiting);
    if (checks.thread.joinable() || checks.ending.load()) return;
    try {
        checks.thread = std::thread([this, &checks, first, every] {
            const auto ended = [&] { return checks.ending.load() || queue_->lockWaitsStopped(); };
            auto next = std::chrono::steady_clock::now() + first;
            std::unique_lock lock(checks.waiting);
            for (;;) {
                checks.wake.wait_until(lock, next, [&] { return ended() || checks.scanStored; });
                if (ended()) return;
                const bool stored = std::exchange(checks.scanStored, false);
                lock.unlock();
                try {
                    if (stored)
                        checkNewestScan();
                    else
                        checkIdleSlice();
                } catch (...) {
                    // The next slice tries again.
                }
                lock.lock();
                if (!stored) next = std::chrono::steady_clock::now() + every;
            }
        });
    } catch (const std::system_error&) {
        // No thread: the start's check and the checks after each save still run.
    }
}

void LocalDatabase::scanStored() const {
    if (!derivedChecks_) return;
    {
        std::lock_guard lock(derivedChecks_->waiting);
        derivedChecks_->scanStored = true;
    }
    derivedChecks_->wake.notify_all();
}

void LocalDatabase::stopIdleChecks() const noexcept {
    if (!derivedChecks_) return;
    auto& checks = *derivedChecks_;
    {
        std::lock_guard lock(checks.waiting);
        checks.ending.store(true);
    }
    checks.wake.notify_all();
    if (checks.thread.joinable()) checks.thread.join();
}

} // namespace bytegarden
