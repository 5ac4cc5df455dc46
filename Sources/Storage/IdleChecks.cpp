#include "Storage/IdleChecks.hpp"

#include "Platform/PowerSupply.hpp"
#include "Storage/SQLiteQueue.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Storage/StorageError.hpp"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace bytegarden {

namespace {

using Clock = CheckPacing::Clock;

std::chrono::nanoseconds threadTimeNow() {
    timespec spent{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent) != 0) return {};
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

std::vector<std::int64_t> scansToCheck(SQLiteConnection& db, bool everyScan) {
    const char* sql = everyScan ? "SELECT seq FROM scan_snapshot ORDER BY checked_at IS NOT NULL, checked_at, seq DESC"
                                : "SELECT seq FROM scan_snapshot WHERE checked_at IS NULL ORDER BY seq DESC";
    return db.fetchAll(sql, {}, [](const SQLiteRow& row) { return row.integerAt(0); });
}

} // namespace

CheckPacing CheckPacing::ofThisComputer() {
    CheckPacing pacing;
    pacing.threadTime = threadTimeNow;
    pacing.onBattery = [] { return bytegarden::onBattery(); };
    return pacing;
}

IdleChecks::IdleChecks(CheckedFile& file, CheckFindings& findings, bool uncleanEnd, CheckPacing pacing)
    : file_(file), findings_(findings), uncleanEnd_(uncleanEnd), pacing_(std::move(pacing)) {
    if (!pacing_.now) pacing_.now = [] { return Clock::now(); };
    if (!pacing_.threadTime) pacing_.threadTime = threadTimeNow;
    if (!pacing_.onBattery) pacing_.onBattery = [] { return false; };
    life_ = pacing_.now();
    restUntil_ = life_;
}

IdleChecks::~IdleChecks() { stop(); }

void IdleChecks::stop() noexcept {
    {
        std::lock_guard lock(waiting_);
        ending_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool IdleChecks::told(const CheckFindings::Outcome& outcome) {
    if (outcome.kept.empty()) return outcome.whole;
    bool first = false;
    {
        std::lock_guard lock(waiting_);
        first = said_.insert(outcome.kept).second;
    }
    if (first) findings_.say(outcome.kept);
    return outcome.whole;
}

bool IdleChecks::afterFinding(bool whole, CheckFindings::Seen seen, const std::string& said) {
    if (whole) return true;
    try {
        auto outcome = findings_.faultFound(seen);
        if (!outcome.whole && outcome.kept.empty()) outcome.kept = said;
        return told(outcome);
    } catch (const SQLiteRefusal&) {
        // Another thread looks or mends now: what it finds stands.
        return true;
    } catch (const NoRoomError& error) {
        // Rolled back: kept as it is, said, and tried again once the file changes.
        return told({.whole = false, .kept = error.what()});
    }
}

bool IdleChecks::mendSearchRows() {
    try {
        return told(findings_.searchRowsAtFault());
    } catch (const NoRoomError& error) {
        return told({.whole = false, .kept = error.what()});
    }
}

bool IdleChecks::checkAtStart() {
    struct Counted {
        std::atomic<std::uint64_t>& checks;
        ~Counted() { checks.fetch_add(1); }
    } counted{startChecks_};
    if (!file_.checksApply()) return true;
    const auto seen = findings_.seen();
    const std::function<bool()> stopped = [this] { return file_.stopped(); };
    bool unchecked = true;
    try {
        // The term index and the row total, which grow with the history, are read before each
        // save and in the round through the history. Which scans wait for their first check is
        // read with it, so that a history checked whole is not read again.
        const auto read = [&](SQLiteConnection& db) {
            requireSearchIndexAccounts(db, Accounts::segments);
            unchecked = !scansToCheck(db, false).empty();
        };
        if (file_.readsBeside())
            file_.readBeside(read, stopped);
        else
            file_.readOnQueue(read);
    } catch (const SQLiteError& error) {
        if (stopped() || !mayBeDamage(error)) return true;
        return afterFinding(false, seen);
    }
    if (!unchecked) {
        std::lock_guard lock(waiting_);
        listStale_ = false;
    }
    // What the last process was writing when it ended may be anywhere: every scan is checked
    // again, as after a failed write, at the pace of catching up. At once, the round would hold a
    // core for minutes on a long history as the window opens.
    if (uncleanEnd_) recheckEverything();
    return true;
}

bool IdleChecks::wholeRound() {
    {
        std::lock_guard one(running_);
        round_ = Round{};
    }
    bool whole = true;
    for (bool ended = false; !ended && file_.checksApply();) {
        std::lock_guard one(running_);
        whole = sliceOf(round_, ended) && whole;
    }
    return whole;
}

bool IdleChecks::slice() {
    if (!file_.checksApply()) return true;
    std::lock_guard one(running_);
    bool ended = false;
    return sliceOf(round_, ended);
}

bool IdleChecks::sliceOf(Round& round, bool& ended) {
    struct Counted {
        std::atomic<std::uint64_t>& slices;
        ~Counted() { slices.fetch_add(1); }
    } counted{slices_};
    const auto seen = findings_.seen();
    try {
        return runSlice(round, ended, seen);
    } catch (const SQLiteRefusal&) {
        return true;
    } catch (const SQLiteError& error) {
        if (file_.stopped() || !mayBeDamage(error)) return true;
        return afterFinding(false, seen);
    }
}

bool IdleChecks::runSlice(Round& round, bool& ended, CheckFindings::Seen seen) {
    const std::function<bool()> stopped = [this] { return ending(); };
    // Held alone, the file takes no connection beside the writer's, and reads queue on it: the
    // slices are passed over, and the look that damage met calls for reads what they would.
    const bool beside = file_.readsBeside();
    if (round.step == Step::begin) {
        file_.readOnQueue([&](SQLiteConnection& db) { round.scans = scansToCheck(db, round.everyScan); });
        round.next = 0;
        round.part = 0;
        round.scanFault = false;
        round.step = round.everyScan ? Step::smallTables : Step::scans;
    }
    switch (round.step) {
    case Step::begin:
    case Step::smallTables: {
        round.step = Step::scans;
        if (!beside) {
            // The index's whole accounts take moments: on the writer, as a save reads them.
            file_.readOnQueue([](SQLiteConnection& db) { requireSearchIndexAccounts(db); });
            return true;
        }
        bool whole = true;
        file_.readBeside(
            [&](SQLiteConnection& db) {
                // The search index's whole accounts too, as a save reads them.
                requireSearchIndexAccounts(db);
                whole = smallTablesWhole(db);
            },
            stopped);
        return afterFinding(whole, seen);
    }
    case Step::scans:
        if (round.next < round.scans.size()) {
            const auto scan = round.scans[round.next];
            const auto part = static_cast<DerivedPart>(round.part);
            if (++round.part == derivedPartCount) {
                round.part = 0;
                ++round.next;
            }
            if (!beside) return true;
            DerivedFinding finding;
            file_.readBeside([&](SQLiteConnection& db) { finding = checkDerivedPart(db, scan, part); }, stopped);
            round.scanFault = round.scanFault || finding.any();
            if (round.part == 0) {
                if (!round.scanFault) file_.markChecked(scan, stopped);
                round.scanFault = false;
            }
            if (finding.searchRows) return mendSearchRows();
            return afterFinding(!finding.indexes, seen, finding.said);
        }
        [[fallthrough]];
    case Step::quickCheck: {
        const auto end = [&] {
            round.step = Step::begin;
            ended = true;
            if (round.everyScan) rounds_.fetch_add(1);
        };
        if (!round.everyScan || !beside) {
            end();
            return true;
        }
        // Damage no part above reads (a page no scan's rows lead to, the free list) is found
        // before saves write over it. Seconds of the processor on a long history, which SQLite
        // cannot split: the check rests within itself, and waits for writes in bulk to end. Its
        // read keeps the log from starting over: given way to writes that grew the log, it begins
        // again after a look in which the log grew less.
        round.step = Step::quickCheck;
        if (spending_ && file_.writesInBulk()) return true;
        if (spending_ && logAtLook_ && logGrew(logAtLook_)) return true;
        logAtLook_.reset();
        logAtCheck_ = file_.logWritten();
        bool whole = true;
        try {
            file_.readBeside(
                [&](SQLiteConnection& db) {
                    whole = db.fetchTexts("PRAGMA quick_check") == std::vector<std::string>{"ok"};
                },
                [this] { return !longReadGoesOn(); });
        } catch (const SQLiteError& error) {
            // Cut short by a scan's start or writes: made again, whole, after them.
            if (error.primaryCode() == SQLITE_INTERRUPT && !ending()) return true;
            end();
            throw;
        }
        end();
        return afterFinding(whole, seen);
    }
    }
    return true;
}

void IdleChecks::checkNewestScan(const std::function<bool()>& stop) {
    if (!file_.checksApply() || !file_.readsBeside()) return;
    std::lock_guard one(running_);
    const std::function<bool()> stopped = [&] { return ending() || (stop && stop()); };
    const auto seen = findings_.seen();
    try {
        // One read of the file as the commit left it, on a connection that is closed at its end:
        // neither of the queue's connections keeps a page of it.
        std::optional<std::int64_t> scan;
        DerivedFinding finding;
        file_.readBeside(
            [&](SQLiteConnection& db) {
                scan = db.fetchInteger("SELECT seq FROM scan_snapshot WHERE checked_at IS NULL ORDER BY seq DESC LIMIT 1");
                if (!scan) return;
                for (int part = 0; part < derivedPartCount && !finding.any(); ++part)
                    finding = checkDerivedPart(db, *scan, static_cast<DerivedPart>(part));
            },
            stopped);
        if (!scan) return;
        if (finding.searchRows)
            mendSearchRows();
        else if (finding.indexes)
            afterFinding(false, seen, finding.said);
        else
            file_.markChecked(*scan, stopped);
    } catch (const SQLiteError& error) {
        if (!stopped() && mayBeDamage(error)) afterFinding(false, seen);
    }
}

std::optional<Clock::time_point> IdleChecks::turn() {
    if (!file_.checksApply()) return std::nullopt;
    bool stale = false;
    bool recheck = false;
    bool changed = false;
    {
        std::lock_guard lock(waiting_);
        if (scanRunning_) return std::nullopt;
        stale = listStale_;
        recheck = recheckAll_;
        changed = changed_;
    }
    const auto now = pacing_.now();
    if (pacing_.onBattery()) return now + pacing_.batteryLook;
    std::lock_guard one(running_);
    if (now < restUntil_) return restUntil_;
    if (!pacedUnderWay_) {
        // What is owed first: a re-check of everything, then the scans never checked; the slow
        // round through the history last, only once the file changed and within its share.
        if (recheck || stale) {
            paced_ = Round();
            paced_.everyScan = recheck;
            slowRound_ = false;
        } else if (changed) {
            const auto due = life_ + std::chrono::duration_cast<std::chrono::nanoseconds>(slowTime_ / pacing_.slowShare);
            if (now < due) return due;
            paced_ = Round();
            slowRound_ = true;
        } else {
            return std::nullopt;
        }
        std::lock_guard lock(waiting_);
        if (recheck) recheckAll_ = false;
        else if (stale) listStale_ = false;
        if (paced_.everyScan) changed_ = false;
        pacedUnderWay_ = true;
    }
    spending_ = Spending{now, pacing_.threadTime()};
    bool ended = false;
    sliceOf(paced_, ended);
    // What a long read of the slice has not rested for already.
    const auto [since, then] = *spending_;
    spending_.reset();
    const auto spent = std::max(pacing_.threadTime() - then, std::chrono::nanoseconds(0));
    if (ended) pacedUnderWay_ = false;
    restUntil_ = restAfter(since, spent);
    // The check of the whole file left for writes: looked at again once in a while.
    // From the slice's end: a check cut short may have rested for minutes.
    if (pacedUnderWay_ && paced_.step == Step::quickCheck && (file_.writesInBulk() || logAtLook_))
        restUntil_ = std::max(restUntil_, pacing_.now() + pacing_.writesLook);
    return restUntil_;
}

Clock::time_point IdleChecks::restAfter(Clock::time_point start, std::chrono::nanoseconds spent) {
    // The time spread over its rest: within the share from its start to the next.
    if (slowRound_) {
        slowTime_ += spent;
        return std::max(start + every_,
                        life_ + std::chrono::duration_cast<std::chrono::nanoseconds>(slowTime_ / pacing_.slowShare));
    }
    return std::max(start + std::max(every_, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  spent / pacing_.catchingUpShare)),
                    withinTheMinute(start, spent));
}

bool IdleChecks::longReadGoesOn() {
    // About what one part of a scan's check takes: the minute's budget holds a good many.
    constexpr std::chrono::milliseconds portion{200};
    if (ending()) return false;
    if (!spending_) return true;
    const auto cutShort = [this] {
        if (file_.writesInBulk()) return true;
        std::lock_guard lock(waiting_);
        return ending() || scanRunning_;
    };
    if (cutShort()) return false;
    const auto spent = pacing_.threadTime() - spending_->threadTimeThen;
    if (spent < portion) return true;
    // The log is looked at between portions and through the rest, not as each page is read.
    const auto logGrewBeside = [this] {
        if (!logGrew(logAtCheck_)) return false;
        logAtLook_ = logAtCheck_;
        return true;
    };
    const auto until = restAfter(spending_->since, spent);
    for (;;) {
        if (logGrewBeside()) return false;
        const auto now = pacing_.now();
        if (now >= until) break;
        const auto next = std::min(until, now + pacing_.restLook);
        if (pacing_.restUntil) {
            pacing_.restUntil(next);
        } else {
            std::unique_lock lock(waiting_);
            wake_.wait_for(lock, next - now, [&] { return ending() || scanRunning_; });
        }
        if (cutShort()) return false;
    }
    spending_ = Spending{pacing_.now(), pacing_.threadTime()};
    return true;
}

bool IdleChecks::logGrew(std::optional<LogRoom::LogWritten>& since) {
    const auto now = file_.logWritten();
    if (!since || !now || LogRoom::writtenSince(*since, *now) <= pacing_.logGrowth) return false;
    since = now;
    return true;
}

Clock::time_point IdleChecks::withinTheMinute(Clock::time_point start, std::chrono::nanoseconds spent) {
    // A slice's rest alone keeps the share on average, yet two slices of a few seconds each could
    // fall in one minute.
    constexpr auto minute = std::chrono::minutes(1);
    const auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(minute * pacing_.catchingUpShare);
    lastMinute_.emplace_back(start, spent);
    longestSlice_ = std::max(longestSlice_, spent);
    for (auto next = start;;) {
        while (!lastMinute_.empty() && lastMinute_.front().first <= next - minute) lastMinute_.pop_front();
        auto within = longestSlice_;
        for (const auto& slice : lastMinute_) within += slice.second;
        if (lastMinute_.empty() || within <= budget) return next;
        next = lastMinute_.front().first + minute;
    }
}

void IdleChecks::start(std::chrono::milliseconds first, std::chrono::milliseconds every) {
    // The pacing first, apart: a slice holds `running_` and then takes `waiting_`, never the other
    // way round.
    {
        std::lock_guard lock(waiting_);
        if (thread_.joinable() || ending_.load()) return;
    }
    {
        std::lock_guard one(running_);
        every_ = every;
        restUntil_ = std::max(restUntil_, pacing_.now() + first);
    }
    std::lock_guard lock(waiting_);
    if (thread_.joinable() || ending_.load()) return;
    try {
        thread_ = std::thread([this] {
            std::unique_lock lock(waiting_);
            for (;;) {
                const auto heard = news_;
                lock.unlock();
                std::optional<Clock::time_point> next;
                try {
                    next = turn();
                } catch (...) {
                    // The next turn tries again.
                    next = pacing_.now() + every_;
                }
                lock.lock();
                if (next) {
                    // The pacing's clock is the steady one unless a test gives its own.
                    const auto wait = std::max(*next - pacing_.now(), Clock::duration::zero());
                    wake_.wait_for(lock, wait, [&] { return ending(); });
                } else {
                    wake_.wait(lock, [&] { return ending() || news_ != heard; });
                }
                if (ending()) return;
            }
        });
    } catch (const std::system_error&) {
        // No thread: the start's check and the checks after each save still run.
    }
}

void IdleChecks::scanStored() {
    {
        std::lock_guard lock(waiting_);
        listStale_ = true;
        changed_ = true;
        said_.clear();
        ++news_;
    }
    wake_.notify_all();
}

void IdleChecks::writeFailed() { recheckEverything(); }

void IdleChecks::recheckEverything() {
    {
        std::lock_guard lock(waiting_);
        recheckAll_ = true;
        changed_ = true;
        said_.clear();
        ++news_;
    }
    wake_.notify_all();
}

void IdleChecks::scanRunning(bool running) {
    {
        std::lock_guard lock(waiting_);
        scanRunning_ = running;
        ++news_;
    }
    wake_.notify_all();
}

} // namespace bytegarden
