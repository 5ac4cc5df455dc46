// The background checks work to a budget of the processor and then rest: each scan is read once
// until something calls for more, never more than their share of each minute of their own clock,
// and nothing at all once every scan is checked and nothing changed, while a scan runs or on
// battery. The clock, the processor time and the power supply are the fixture's: each read costs
// what the fixture says.
#include "Storage/IdleChecks.hpp"
#include "Storage/StorageDate.hpp"
#include "Storage/StorageError.hpp"
#include "StorageTests/LocalDatabaseTestSupport.hpp"
#include "StorageTests/ScanIntoDatabase.hpp"
#include "Support/OtherConnection.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = CheckPacing::Clock;

// The database's file as the checks see it, counting what they read and mark; each read takes
// `costOfARead` of the clock and of the processor, and SQLite's quick check of the whole file
// `costOfTheQuickCheck` more, a tenth of a second at a time, asking the check's `stop` after each.
class CountedFile final : public CheckedFile {
public:
    CountedFile(std::shared_ptr<LocalDatabase> database, Clock::time_point& now, std::chrono::nanoseconds& spent)
        : database_(std::move(database)), now_(now), spent_(spent) {}

    bool checksApply() const noexcept override { return true; }
    bool readsBeside() const noexcept override { return true; }
    bool stopped() const noexcept override { return false; }
    bool writesInBulk() const noexcept override { return renumbering; }
    // The fixture's log when it gives one, else the file's own.
    std::optional<LogRoom::LogWritten> logWritten() const noexcept override {
        if (log) return LogRoom::LogWritten{.round = 0, .bytes = log()};
        return LogRoom::logWritten(*database_->url());
    }
    void readBeside(const std::function<void(SQLiteConnection&)>& work, const std::function<bool()>& stop) override {
        charge(costOfARead);
        SQLiteConnection own(database_->url()->string(), SQLiteConnection::Mode::existing);
        sqlite3_db_config(own.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        const auto quickCheckRuns = [&] {
            for (auto* statement = sqlite3_next_stmt(own.handle(), nullptr); statement;
                 statement = sqlite3_next_stmt(own.handle(), statement)) {
                const char* sql = sqlite3_sql(statement);
                if (sqlite3_stmt_busy(statement) && sql &&
                    std::string_view(sql).find("quick_check") != std::string_view::npos)
                    return true;
            }
            return false;
        };
        bool quickCheckCharged = false;
        const std::function<bool()> quickCheckGoesOn = [&] {
            if (quickCheckCharged || !quickCheckRuns()) return true;
            quickCheckCharged = true;
            ++quickChecksBegun;
            for (std::chrono::nanoseconds charged{0}; charged < costOfTheQuickCheck; charged += 100ms) {
                if (duringTheQuickCheck) duringTheQuickCheck();
                charge(100ms);
                if (stop()) return false;
            }
            return true;
        };
        sqlite3_progress_handler(
            own.handle(), 100,
            [](void* goesOn) -> int { return (*static_cast<const std::function<bool()>*>(goesOn))() ? 0 : 1; },
            const_cast<std::function<bool()>*>(&quickCheckGoesOn));
        struct Told {
            const bool& charged;
            const std::function<void()>& after;
            ~Told() {
                if (charged && after) after();
            }
        } told{quickCheckCharged, afterTheQuickCheck};
        work(own);
        if (quickCheckCharged) ++quickChecksEnded;
    }
    void readOnQueue(const std::function<void(SQLiteConnection&)>& work) override {
        charge(costOfARead);
        database_->read(work);
    }
    void markChecked(std::int64_t snapshotSeq, const std::function<bool()>&) override {
        ++marks[snapshotSeq];
        database_->write([&](SQLiteConnection& db) {
            db.execute("UPDATE scan_snapshot SET checked_at = ? WHERE seq = ?",
                       {StorageDate::format(bytegarden::now()), snapshotSeq});
        });
        if (afterAMark) afterAMark();
    }

    std::chrono::nanoseconds costOfARead = 1s;
    std::chrono::nanoseconds costOfTheQuickCheck{0};
    bool renumbering = false;
    std::function<std::int64_t()> log;
    std::function<void()> duringTheQuickCheck;
    std::function<void()> afterTheQuickCheck; // ended or cut short
    std::function<void()> afterAMark;
    int reads = 0;
    int quickChecksBegun = 0;
    int quickChecksEnded = 0;
    std::map<std::int64_t, int> marks;
    // The processor time charged in each minute of the clock.
    std::map<std::int64_t, std::chrono::nanoseconds> spentInMinute;

private:
    void charge(std::chrono::nanoseconds cost) {
        if (cost == costOfARead) ++reads;
        spentInMinute[std::chrono::duration_cast<std::chrono::minutes>(now_.time_since_epoch()).count()] += cost;
        now_ += cost;
        spent_ += cost;
    }

    std::shared_ptr<LocalDatabase> database_;
    Clock::time_point& now_;
    std::chrono::nanoseconds& spent_;
};

// Every finding taken as mended, unless the fixture says what becomes of it.
class Findings final : public CheckFindings {
public:
    Seen seen() const noexcept override { return {}; }
    Outcome searchRowsAtFault() override { return ++found, outcome(); }
    Outcome faultFound(Seen) override { return ++found, outcome(); }
    std::function<Outcome()> outcome = [] { return Outcome{}; };
    void say(const std::string& words) override { said.push_back(words); }
    int found = 0;
    std::vector<std::string> said;
};

class IdleChecksTest : public ::testing::Test {
protected:
    static constexpr int scans = 4;

    void SetUp() override {
        makeTree(folder_.path() / "tree", 2, 3);
        database_ = LocalDatabase::open(folder_.path() / "data" / "local.sqlite");
        for (int n = 0; n < scans; ++n) ASSERT_TRUE(scan(database_, folder_.path() / "tree").snapshot);
        file_ = std::make_unique<CountedFile>(database_, now_, spent_);
    }

    std::unique_ptr<IdleChecks> checks(bool uncleanEnd = false) {
        CheckPacing pacing;
        pacing.now = [this] { return now_; };
        pacing.threadTime = [this] { return spent_; };
        pacing.onBattery = [this] { return onBattery_; };
        pacing.restUntil = [this](Clock::time_point until) { now_ = std::max(now_, until); };
        return std::make_unique<IdleChecks>(*file_, findings_, uncleanEnd, pacing);
    }

    void markEveryScanChecked(bool checked = true) {
        database_->write([&](SQLiteConnection& db) {
            db.execute("UPDATE scan_snapshot SET checked_at = ?",
                       {checked ? SQLiteValue(StorageDate::format(bytegarden::now())) : SQLiteValue()});
        });
    }

    std::int64_t uncheckedScans() {
        return database_->read([](SQLiteConnection& db) {
            return db.fetchInteger("SELECT count(*) FROM scan_snapshot WHERE checked_at IS NULL").value_or(-1);
        });
    }

    // Turns the checks as their thread would for `minutes` of the clock: to the next turn due, or
    // a minute on when none is. The processor time spent in each minute since the start.
    std::map<std::int64_t, std::chrono::nanoseconds> run(IdleChecks& checks, int minutes) {
        std::map<std::int64_t, std::chrono::nanoseconds> perMinute;
        const auto start = now_;
        while (now_ - start < std::chrono::minutes(minutes)) {
            const auto minute = std::chrono::duration_cast<std::chrono::minutes>(now_ - start).count();
            const auto before = spent_;
            const auto next = checks.turn();
            perMinute[minute] += spent_ - before;
            now_ = next ? std::max(now_ + 1ms, *next) : now_ + 1min;
        }
        return perMinute;
    }

    TemporaryFolder folder_;
    std::shared_ptr<LocalDatabase> database_;
    Clock::time_point now_{};
    std::chrono::nanoseconds spent_{0};
    bool onBattery_ = false;
    std::unique_ptr<CountedFile> file_;
    Findings findings_;
};

TEST_F(IdleChecksTest, AtRestNothingIsRead) {
    struct Case {
        const char* what;
        bool everyScanChecked;
        bool scanRuns;
        bool onBattery;
    };
    for (const auto& c : {Case{"every scan checked, nothing changed", true, false, false},
                          Case{"scans unchecked while a scan runs", false, true, false},
                          Case{"scans unchecked on battery", false, false, true}}) {
        SCOPED_TRACE(c.what);
        markEveryScanChecked(c.everyScanChecked);
        onBattery_ = c.onBattery;
        auto idle = checks();
        idle->scanRunning(c.scanRuns);
        ASSERT_TRUE(idle->checkAtStart());
        file_->reads = 0;
        run(*idle, 600);
        EXPECT_EQ(file_->reads, 0) << "read in ten hours of rest";
        EXPECT_EQ(idle->slicesMade(), 0u);
    }
}

// Reads of a second, and reads so long that a slice and the next, each rested for by its share,
// would fall in one minute.
TEST_F(IdleChecksTest, CatchingUpKeepsWithinItsShareOfEveryMinute) {
    for (const auto cost : {std::chrono::nanoseconds(1s), std::chrono::nanoseconds(1400ms)}) {
        SCOPED_TRACE(std::chrono::duration<double>(cost).count());
        markEveryScanChecked(false);
        file_->marks.clear();
        file_->costOfARead = cost;
        ASSERT_EQ(uncheckedScans(), scans);
        auto idle = checks();
        ASSERT_TRUE(idle->checkAtStart());
        const auto perMinute = run(*idle, 240);
        EXPECT_EQ(uncheckedScans(), 0) << "caught up";
        for (const auto& [minute, spent] : perMinute)
            EXPECT_LE(spent, 3s) << "more than 5% of one core in minute " << minute;
        EXPECT_GT(perMinute.size(), 1u);
        for (const auto& [scan, marks] : file_->marks) EXPECT_EQ(marks, 1) << "scan " << scan << " checked more than once";
        EXPECT_EQ(findings_.found, 0);
    }
}

TEST_F(IdleChecksTest, WhatMayHaveLeftAFaultBringsARecheck) {
    struct Case {
        const char* what;
        bool uncleanEnd;
        std::function<void(IdleChecks&)> news;
    };
    const std::vector<Case> cases = {
        {"an unclean end", true, [](IdleChecks&) {}},
        {"a failed write", false, [](IdleChecks& checks) { checks.writeFailed(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        markEveryScanChecked();
        file_->marks.clear();
        auto idle = checks(c.uncleanEnd);
        const auto spentBefore = spent_;
        ASSERT_TRUE(idle->checkAtStart());
        EXPECT_LE(spent_ - spentBefore, file_->costOfARead) << "the start's check reads only what does not grow";
        EXPECT_TRUE(file_->marks.empty());
        c.news(*idle);
        for (const auto& [minute, spent] : run(*idle, 120))
            EXPECT_LE(spent, 3s) << "more than 5% of one core in minute " << minute;
        EXPECT_EQ(file_->marks.size(), static_cast<std::size_t>(scans)) << "every scan checked again";
        const auto reads = file_->reads;
        run(*idle, 120);
        EXPECT_EQ(file_->reads, reads) << "and then at rest";
    }
}

// SQLite's quick check of the whole file cannot be split into slices: on a long history it takes
// seconds of the processor, more than a minute's share. It rests within itself instead, and a
// scan's start, the renumbering of the search rows or another program's saves, which would pile
// up in the log it keeps from starting over, cut it short, to be made again whole after.
TEST_F(IdleChecksTest, TheWholeFilesCheckRestsWithinItselfAndGivesWayToWrites) {
    markEveryScanChecked();
    file_->costOfTheQuickCheck = 20s;
    {
        SCOPED_TRACE("resting within itself");
        auto idle = checks(true);
        ASSERT_TRUE(idle->checkAtStart());
        file_->spentInMinute.clear();
        run(*idle, 240);
        EXPECT_EQ(idle->roundsMade(), 1u);
        EXPECT_EQ(file_->quickChecksEnded, 1);
        for (const auto& [minute, spent] : file_->spentInMinute)
            EXPECT_LE(spent, 3s) << "more than 5% of one core in minute " << minute;
    }
    struct Case {
        const char* what;
        std::function<void(IdleChecks&, bool)> writes;
    };
    // Another program's saves, 8 MiB of log a minute while they go on.
    constexpr std::int64_t perMinute = std::int64_t{8} << 20;
    std::int64_t logged = 0;
    std::optional<Clock::time_point> savingSince;
    file_->log = [&] {
        const auto saving = savingSince ? std::chrono::duration_cast<std::chrono::milliseconds>(now_ - *savingSince) : 0ms;
        return logged + perMinute * saving.count() / 60'000;
    };
    const std::vector<Case> cases = {
        {"a scan", [](IdleChecks& idle, bool on) { idle.scanRunning(on); }},
        {"the renumbering", [this](IdleChecks&, bool on) { file_->renumbering = on; }},
        {"another program's saves",
         [&](IdleChecks&, bool on) {
             logged = file_->log();
             savingSince = on ? std::optional(now_) : std::nullopt;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        file_->quickChecksBegun = file_->quickChecksEnded = 0;
        auto idle = checks(true);
        ASSERT_TRUE(idle->checkAtStart());
        std::int64_t logAtBegin = 0;
        file_->duringTheQuickCheck = [&, begun = 0]() mutable {
            if (begun != file_->quickChecksBegun) logAtBegin = file_->log();
            begun = file_->quickChecksBegun;
            if (file_->quickChecksBegun == 1) c.writes(*idle, true);
        };
        file_->afterTheQuickCheck = [&] {
            EXPECT_LE(file_->log() - logAtBegin, (std::int64_t{5} << 20)) << "the log piled up beside the check";
        };
        run(*idle, 240);
        EXPECT_EQ(file_->quickChecksBegun, 1);
        EXPECT_EQ(file_->quickChecksEnded, 0) << "the check went on beside the writes";
        EXPECT_EQ(idle->roundsMade(), 0u);
        run(*idle, 60);
        EXPECT_EQ(file_->quickChecksBegun, 1) << "begun again beside the writes";
        c.writes(*idle, false);
        run(*idle, 240);
        EXPECT_EQ(file_->quickChecksBegun, 2);
        EXPECT_EQ(file_->quickChecksEnded, 1) << "made again, whole";
        EXPECT_EQ(idle->roundsMade(), 1u);
        file_->duringTheQuickCheck = nullptr;
        file_->afterTheQuickCheck = nullptr;
    }
    file_->log = nullptr;
}

// A save's log copied whole into the file, and not started over yet, as the whole file's check
// begins: the check's read keeps anything written after it from being copied, while those writes
// start the log over within the space it has and cut it back, so that its size says nothing of
// what they leave in it. The check gives way once they leave more than its share all the same, by
// SQLite's own count of what a copy leaves.
TEST_F(IdleChecksTest, TheWholeFilesCheckGivesWayToWritesThatStartTheLogOver) {
    markEveryScanChecked();
    file_->costOfTheQuickCheck = 20s;
    OtherConnection other(database_->url()->string());
    // As the window's own writes keep it.
    other.execute("PRAGMA journal_size_limit = " + std::to_string(LogRoom::sizeLimit));
    other.execute("CREATE TABLE ballast (b BLOB)");
    const auto write = [&](std::int64_t kibibytes) {
        other.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                      "INSERT INTO ballast SELECT randomblob(1024) FROM n",
                      {kibibytes});
    };
    auto idle = checks(true);
    ASSERT_TRUE(idle->checkAtStart());
    file_->afterAMark = [&, saved = false]() mutable {
        if (saved || file_->marks.size() < static_cast<std::size_t>(scans)) return;
        saved = true;
        // The save, just before the check begins.
        write(16 << 10);
        ASSERT_EQ(other.copyLog(), std::optional<std::int64_t>(0));
    };
    std::int64_t mostKept = 0;
    file_->duringTheQuickCheck = [&] {
        if (file_->quickChecksBegun != 1) return;
        write(512);
        mostKept = std::max(mostKept, other.copyLog().value_or(0));
    };
    run(*idle, 240);
    EXPECT_GT(mostKept, LogRoom::sizeLimit) << "the writes went on beside the check";
    EXPECT_LE(mostKept, LogRoom::sizeLimit + (std::int64_t{2} << 20)) << "the log piled up beside the check";
    EXPECT_EQ(file_->quickChecksBegun, 2);
    EXPECT_EQ(file_->quickChecksEnded, 1) << "made again, whole, after the writes";
    EXPECT_EQ(idle->roundsMade(), 1u);
    EXPECT_EQ(other.copyLog(), std::optional<std::int64_t>(0));
    file_->duringTheQuickCheck = nullptr;
    file_->afterAMark = nullptr;
}

// On the checks' own thread and the steady clock, the check's rest would last days: a scan's start
// and the quit each end it at once.
TEST_F(IdleChecksTest, TheRestWithinTheWholeFilesCheckEndsAtAScansStartOrAtTheQuit) {
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "the quit" : "a scan's start");
        markEveryScanChecked();
        file_->costOfARead = 0s;
        file_->costOfTheQuickCheck = 1h;
        file_->quickChecksBegun = file_->quickChecksEnded = 0;
        std::promise<void> resting;
        std::promise<void> ended;
        file_->duringTheQuickCheck = [&, pieces = 0]() mutable {
            // The second piece charged rests after it.
            if (++pieces == 2) resting.set_value();
        };
        file_->afterTheQuickCheck = [&] { ended.set_value(); };
        CheckPacing pacing;
        pacing.threadTime = [this] { return spent_; };
        pacing.onBattery = [] { return false; };
        pacing.catchingUpShare = 1e-6;
        auto idle = std::make_unique<IdleChecks>(*file_, findings_, true, pacing);
        ASSERT_TRUE(idle->checkAtStart());
        idle->start(0ms, 0ms);
        resting.get_future().wait();
        if (quit) {
            idle.reset();
        } else {
            idle->scanRunning(true);
            ended.get_future().wait();
            idle.reset();
        }
        EXPECT_EQ(file_->quickChecksBegun, 1);
        EXPECT_EQ(file_->quickChecksEnded, 0);
        file_->duringTheQuickCheck = nullptr;
        file_->afterTheQuickCheck = nullptr;
    }
}

TEST_F(IdleChecksTest, AStoredScanIsCheckedOnceAndTheHistorySlowlyAfter) {
    markEveryScanChecked();
    auto idle = checks();
    ASSERT_TRUE(idle->checkAtStart());
    ASSERT_TRUE(scan(database_, folder_.path() / "tree").snapshot);
    idle->scanStored();
    const auto start = now_;
    const auto spentBefore = spent_;
    const auto newest = database_->read(
        [](SQLiteConnection& db) { return db.fetchInteger("SELECT max(seq) FROM scan_snapshot").value_or(0); });
    run(*idle, 10);
    EXPECT_EQ(uncheckedScans(), 0) << "the new scan checked within minutes";
    EXPECT_EQ(file_->marks[newest], 1);
    run(*idle, 24 * 60);
    EXPECT_EQ(file_->marks.size(), static_cast<std::size_t>(scans + 1)) << "the history checked again, slowly";
    const double share = std::chrono::duration<double>(spent_ - spentBefore).count() /
                         std::chrono::duration<double>(now_ - start).count();
    EXPECT_LE(share, 0.01 + 0.001) << "the slow round keeps to 1% of the life";
}

// A fault found and not mended is said, once, in words that name its cause, and never answered
// whole; the scan stays unchecked for a later try once the file changes.
TEST_F(IdleChecksTest, AFaultNotMendedIsSaidOnceAndTriedAgainLater) {
    struct Case {
        const char* what;
        std::function<CheckFindings::Outcome()> outcome;
        std::string words;
    };
    const NoRoomError noRoom("mending the database", 200'000'000, 1'000'000);
    const std::vector<Case> cases = {
        {"no room for the mend", [&]() -> CheckFindings::Outcome { throw noRoom; }, noRoom.what()},
        {"the rows damaged", [] { return CheckFindings::Outcome{.whole = false, .kept = "rows damaged"}; },
         "rows damaged"},
    };
    database_->write([](SQLiteConnection& db) {
        // One search row of the newest scan given the number of another node of it.
        db.execute("UPDATE search_document_content SET c2 = (SELECT max(seq) FROM file_node) WHERE c2 = "
                   "(SELECT min(seq) FROM file_node WHERE snapshot_seq = (SELECT max(seq) FROM scan_snapshot) "
                   "AND display_name = 'file 1')");
        ASSERT_EQ(db.changes(), 1);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        findings_.said.clear();
        markEveryScanChecked();
        database_->write([](SQLiteConnection& db) {
            db.execute("UPDATE scan_snapshot SET checked_at = NULL WHERE seq = (SELECT max(seq) FROM scan_snapshot)");
        });
        findings_.outcome = c.outcome;
        auto idle = checks();
        EXPECT_FALSE(idle->wholeRound()) << "answered whole";
        EXPECT_FALSE(idle->wholeRound());
        run(*idle, 120);
        EXPECT_EQ(findings_.said, std::vector{c.words}) << "said once, in its own words";
        EXPECT_EQ(uncheckedScans(), 1) << "kept for a later try";

        const auto tries = findings_.found;
        run(*idle, 120);
        EXPECT_EQ(findings_.found, tries) << "tried again while nothing changed";
        idle->scanStored();
        run(*idle, 120);
        EXPECT_GT(findings_.found, tries) << "not tried again once the file changed";
        EXPECT_EQ(findings_.said.size(), 2u) << "said again for the changed file";
    }
}

} // namespace
