#pragma once
// The background checks of what is derived from the stored rows against them, on a thread of
// their own and to a budget of the processor: each scan once after it is stored (or once when
// found unchecked), the whole history again only after an unclean end or a failed write, or
// slowly while the file changes; at rest nothing is read. The checks see the file and the
// recovery only through the two interfaces below.

#include "Storage/DerivedDataCheck.hpp"
#include "Storage/LogRoom.hpp"
#include "Storage/SQLiteConnection.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bytegarden {

// What the checks read and mark.
class CheckedFile {
public:
    // Whether the checks apply now: a file of ours, written, not quitting.
    virtual bool checksApply() const noexcept = 0;
    // Whether reads may have a connection of their own beside the writer: a file held alone
    // has none, and the checks are passed over.
    virtual bool readsBeside() const noexcept = 0;
    // Whether the quit has begun.
    virtual bool stopped() const noexcept = 0;
    // Whether a read kept open for minutes would have the file's writes pile up in its log: the
    // history's search rows are renumbered now, a write at a time.
    virtual bool writesInBulk() const noexcept = 0;
    // What the file's log holds since it last started over; none when it cannot be told. A read
    // kept open keeps in the log whatever is written meanwhile, by us or another program.
    virtual std::optional<LogRoom::LogWritten> logWritten() const noexcept = 0;
    // Runs `work` in one read transaction on a connection of its own that only reads and takes no
    // lock of the file's, cut short (SQLITE_INTERRUPT) once `stop` says so. `stop` is asked between
    // SQLite's steps and as pages are read, within its long ones (PacedReads), and may rest.
    virtual void readBeside(const std::function<void(SQLiteConnection&)>& work, const std::function<bool()>& stop) = 0;
    // Runs `work` as a read of the queue.
    virtual void readOnQueue(const std::function<void(SQLiteConnection&)>& work) = 0;
    // Records that the scan was checked whole now; one not recorded stays among the unchecked.
    virtual void markChecked(std::int64_t snapshotSeq, const std::function<bool()>& stop) = 0;

protected:
    ~CheckedFile() = default;
};

// Where the checks say what they found.
class CheckFindings {
public:
    // What the file had been through as a read began, for faultFound().
    struct Seen {
        std::uint64_t generation = 0;
        std::uint64_t mends = 0;
    };
    virtual Seen seen() const noexcept = 0;
    // What became of a fault: whether the file is whole now (or mended, or the fault another's to
    // find now), and for one left as it is, words that say what it is and why.
    struct Outcome {
        bool whole = true;
        std::string kept;
    };
    // A scan's search rows disagree with its nodes: the search index made anew. Throws NoRoomError
    // when the disk has no room for it.
    virtual Outcome searchRowsAtFault() = 0;
    // Anything else found at fault, or damage met by a read begun when the file was `seen`:
    // looked at as a write's damage is, and mended, never set aside. Throws NoRoomError as above.
    virtual Outcome faultFound(Seen seen) = 0;
    // Says a fault kept as it is (a notice).
    virtual void say(const std::string& words) = 0;

protected:
    ~CheckFindings() = default;
};

// The clock and the processor time the checks are paced by; a test gives its own.
struct CheckPacing {
    using Clock = std::chrono::steady_clock;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // The processor time the calling thread has used.
    std::function<std::chrono::nanoseconds()> threadTime;
    std::function<bool()> onBattery;
    // Of one core, averaged from a slice's start to the next: while scans wait for their first
    // check or a re-check after an unclean end or a failed write.
    double catchingUpShare = 0.05;
    // Of one core, averaged over the checks' whole life: the slow round through the history that
    // follows a change of the file once every scan is checked.
    double slowShare = 0.01;
    // How long the checks rest before a look at the power supply again, on battery, or at the
    // file's writes in bulk, which the check of the whole file waits for.
    std::chrono::seconds batteryLook{60};
    std::chrono::seconds writesLook{60};
    // How much the log may grow beside the check of the whole file before the check gives way to
    // the writes, and how little in a look before it begins again: the log's size once it starts
    // over.
    std::int64_t logGrowth = LogRoom::sizeLimit;
    // How often that check looks at the log and at writes in bulk while it rests.
    std::chrono::seconds restLook{1};
    // Rests the calling thread until then, in the middle of a long read; none: the thread waits
    // for the time, the quit or a scan's start. A test moves its clock.
    std::function<void(Clock::time_point)> restUntil;

    // The steady clock, this thread's processor time and the computer's power supply.
    static CheckPacing ofThisComputer();
};

class IdleChecks {
public:
    // `uncleanEnd`: the last process to have the file open left its log behind.
    IdleChecks(CheckedFile& file, CheckFindings& findings, bool uncleanEnd, CheckPacing pacing);
    ~IdleChecks();
    IdleChecks(const IdleChecks&) = delete;
    IdleChecks& operator=(const IdleChecks&) = delete;

    // The start's check, at a cost that does not grow with the history: the search index's
    // structure against the segments its tables hold. After an unclean end every scan is checked
    // again, paced as the scans not checked yet are. False when something was found damaged and
    // is still.
    bool checkAtStart();
    // After a scan's commit: every part of the newest scan not checked yet, then it is marked
    // checked. Stops between parts once `stop` says so.
    void checkNewestScan(const std::function<bool()>& stop = {});
    // One slice of a round through the whole history: the small tables and the search index's
    // accounts, then each stored scan part by part, the scans never checked first, newest first,
    // then the one checked longest ago, each marked checked once whole; then SQLite's quick check
    // of the whole file. False when something was found damaged and is still.
    bool slice();
    // Slices until a round through the history has ended.
    bool wholeRound();

    // Runs the paced checks on a thread of their own, the first slice after `first` and none
    // sooner than `every` after the one before, until the quit or the end.
    void start(std::chrono::milliseconds first, std::chrono::milliseconds every);
    // One turn of that thread, for it and for a test: a slice when work is due and the budget
    // allows. When the next turn is due; none when only news (a scan stored, a failed write, a
    // scan's end) brings work.
    std::optional<CheckPacing::Clock::time_point> turn();

    // News from the database and the window.
    void scanStored();
    void writeFailed();
    void scanRunning(bool running);

    // Counters, for tests and measurements.
    std::uint64_t startChecksMade() const noexcept { return startChecks_.load(); }
    std::uint64_t slicesMade() const noexcept { return slices_.load(); }
    std::uint64_t roundsMade() const noexcept { return rounds_.load(); }
    // Whether every scan is owed a check again (an unclean end, a failed write) not yet begun.
    bool everyScanOwed() noexcept {
        std::lock_guard lock(waiting_);
        return recheckAll_;
    }

private:
    enum class Step { begin, smallTables, scans, quickCheck };
    // A round through the history, or through the scans not checked yet only.
    struct Round {
        bool everyScan = true;
        Step step = Step::begin;
        std::vector<std::int64_t> scans;
        std::size_t next = 0;
        int part = 0;
        bool scanFault = false;
    };
    // One slice of `round` under `running_`; `ended` set when it ended the round.
    bool sliceOf(Round& round, bool& ended);
    bool runSlice(Round& round, bool& ended, CheckFindings::Seen seen);
    // The end of the rest owed by processor time `spent` from `start` on, in the paced round: the
    // slow round's share of the life, or the catching-up share of every minute.
    CheckPacing::Clock::time_point restAfter(CheckPacing::Clock::time_point start, std::chrono::nanoseconds spent);
    // The earliest start of the next catching-up slice after one that began at `start` and took
    // `spent`, such that no minute holds more than the share, the next as long as the longest.
    CheckPacing::Clock::time_point withinTheMinute(CheckPacing::Clock::time_point start, std::chrono::nanoseconds spent);
    // Asked by a read no slice can split (SQLite's quick check of the whole file) as it goes,
    // under `running_`: in a paced turn, it rests as the turns would once it has used a slice's
    // worth of the processor. False once it is to be cut short: the quit, a scan's start, writes
    // in bulk, or the log grown by more than its share since the read began, which would otherwise
    // pile up beside a read kept open for minutes.
    bool longReadGoesOn();
    // Whether the log took in more than its share since `since`; when it did, `since` is now.
    bool logGrew(std::optional<LogRoom::LogWritten>& since);
    // `said`: the fault in the user's words, said should nothing mend it.
    bool afterFinding(bool whole, CheckFindings::Seen seen, const std::string& said = {});
    bool mendSearchRows();
    // The outcome's words said once until the file changes; whether it is whole.
    bool told(const CheckFindings::Outcome& outcome);
    bool ending() const noexcept { return ending_.load() || file_.stopped(); }
    void recheckEverything();
    void stop() noexcept;

    CheckedFile& file_;
    CheckFindings& findings_;
    bool uncleanEnd_;
    CheckPacing pacing_;

    std::mutex running_; // one slice, or one scan's check, at a time
    Round round_;        // of slice()
    Round paced_;        // of turn()
    bool pacedUnderWay_ = false;
    // The paced turn under way: where its processor time not yet rested for began.
    struct Spending {
        CheckPacing::Clock::time_point since;
        std::chrono::nanoseconds threadTimeThen{0};
    };
    std::optional<Spending> spending_;
    std::atomic<std::uint64_t> startChecks_{0};
    std::atomic<std::uint64_t> slices_{0};
    std::atomic<std::uint64_t> rounds_{0};

    // The pacing, under `running_`.
    CheckPacing::Clock::time_point life_{};
    CheckPacing::Clock::time_point restUntil_{};
    std::chrono::nanoseconds every_{0};
    std::chrono::nanoseconds slowTime_{0};
    bool slowRound_ = false;
    // The catching-up slices of the last minute (their starts and processor times), and the
    // longest yet: what the next may cost.
    std::deque<std::pair<CheckPacing::Clock::time_point, std::chrono::nanoseconds>> lastMinute_;
    std::chrono::nanoseconds longestSlice_{0};
    // The log as the whole file's check began; and as it last gave way to what the log took in,
    // until a look finds the writes gone.
    std::optional<LogRoom::LogWritten> logAtCheck_;
    std::optional<LogRoom::LogWritten> logAtLook_;

    // News, under `waiting_`.
    std::mutex waiting_;
    std::condition_variable wake_;
    std::atomic<bool> ending_{false};
    bool listStale_ = true;   // scans may wait for their first check: the list is read again
    bool recheckAll_ = false; // every scan checked again, at the catching-up pace
    bool changed_ = false;    // the file changed since the last round through the history
    bool scanRunning_ = false;
    std::uint64_t news_ = 0;
    std::set<std::string> said_; // the faults kept that were said, until the file changes
    std::thread thread_;
};

} // namespace bytegarden
