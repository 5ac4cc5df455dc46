/*
 * Checks a scan job's life: which status changes transition() accepts, what it stamps on the job,
 * how its counters add up and how the job survives JSON. The tables are read by index and so
 * depend on the order of allScanPhases and allScanStatuses. Jobs are built directly in the status
 * a test needs, and times are passed in as fixed dates, so results compare exactly.
 */
#include "Domain/DomainError.hpp"
#include "Domain/ScanJob.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace bytegarden;
using nlohmann::json;

namespace {

// Two different moments, 100 seconds apart, so a test can tell which transition left its stamp.
const Date t1 = dateFromUnixSeconds(1700000000);
const Date t2 = dateFromUnixSeconds(1700000100);

// Leaves both times empty whatever the status, even for a running or finished job: the constructor
// takes the fields as given. Only a later transition() fills them.
ScanJob makeJob(ScanStatus status, ScanPhase phase = ScanPhase::enumerating) {
    return ScanJob(JobID(), ScopeID(), std::nullopt, std::nullopt, phase, status, ScanCounters(),
                   "scan-engine-0.1.0", "none", std::nullopt);
}

} // namespace

TEST(ScanJob, EnumerationTextsAreExact) {
    const char* phases[] = {"queued", "enumerating", "aggregating", "committing", "finished"};
    // The expected texts are indexed by the size of the real list, so a new phase needs its text
    // added at the same position. The same goes for the statuses below.
    for (std::size_t i = 0; i < allScanPhases.size(); ++i) {
        EXPECT_EQ(toText(allScanPhases[i]), phases[i]);
        EXPECT_EQ(parseScanPhase(phases[i]), allScanPhases[i]);
    }
    const char* statuses[] = {"queued", "running", "paused", "cancelled", "failed", "completed"};
    for (std::size_t i = 0; i < allScanStatuses.size(); ++i) {
        EXPECT_EQ(toText(allScanStatuses[i]), statuses[i]);
        EXPECT_EQ(parseScanStatus(statuses[i]), allScanStatuses[i]);
    }
    for (const char* bad : {"Finished", "finish", ""}) EXPECT_EQ(parseScanPhase(bad), std::nullopt) << bad;
    EXPECT_EQ(parseScanStatus("Running"), std::nullopt);
}

TEST(ScanJob, TransitionTableAndTerminalStatuses) {
    using S = ScanStatus;
    // Rows are the old status and columns the new one, both in the order queued, running, paused,
    // cancelled, failed, completed. Row 0 lets a queued job go to running, cancelled or failed. A
    // paused job cannot complete without running again, no status may move to itself, and the last
    // three rows are empty because those statuses are terminal.
    const bool allowed[6][6] = {
        {false, true, false, true, true, false},  {false, false, true, true, true, true},
        {false, true, false, true, true, false},  {false, false, false, false, false, false},
        {false, false, false, false, false, false}, {false, false, false, false, false, false},
    };
    for (std::size_t f = 0; f < 6; ++f) {
        for (std::size_t t = 0; t < 6; ++t) {
            S from = allScanStatuses[f], to = allScanStatuses[t];
            EXPECT_EQ(canTransition(from, to), allowed[f][t]) << toText(from) << " -> " << toText(to);
            ScanJob job = makeJob(from);
            const ScanJob before = job;
            if (allowed[f][t]) {
                EXPECT_NO_THROW(job.transition(to, t1));
                EXPECT_EQ(job.status(), to);
            } else {
                // Caught by hand rather than with EXPECT_THROW, so that the error can be compared
                // with the exact pair of statuses it must name.
                try {
                    job.transition(to, t1);
                    ADD_FAILURE() << "accepted " << toText(from) << " -> " << toText(to);
                } catch (const DomainError& e) {
                    EXPECT_EQ(e, DomainError::invalidTransition(std::string(toText(from)), std::string(toText(to))));
                }
                // A refused move must leave every compared field alone, so the check has to come
                // before any stamping.
                EXPECT_EQ(job, before);
            }
        }
    }
    for (auto s : allScanStatuses)
        EXPECT_EQ(isTerminal(s), s == S::cancelled || s == S::failed || s == S::completed) << toText(s);
}

TEST(ScanJob, RefusedMoveDescribesBothStatuses) {
    ScanJob job = makeJob(ScanStatus::queued);
    try {
        job.transition(ScanStatus::completed, t1);
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_STREQ(e.what(), "invalid transition queued \u2192 completed");
    }
}

TEST(ScanJob, TransitionsStampTimesAndFinishThePhase) {
    ScanJob job = makeJob(ScanStatus::queued, ScanPhase::aggregating);
    job.transition(ScanStatus::running, t1);
    job.transition(ScanStatus::paused, t2);
    // Resuming passes t2, yet startedAt stays t1: the start is stamped on the first move to
    // running and kept. Neither pausing nor resuming touches the end time or the phase.
    job.transition(ScanStatus::running, t2);
    EXPECT_EQ(job.startedAt, t1);
    EXPECT_EQ(job.endedAt, std::nullopt);
    EXPECT_EQ(job.phase, ScanPhase::aggregating);

    // Cancelled straight from the queue, the job has an end but no start, and its phase still
    // jumps to finished.
    ScanJob cancelled = makeJob(ScanStatus::queued);
    cancelled.transition(ScanStatus::cancelled, t2);
    EXPECT_EQ(cancelled.startedAt, std::nullopt);
    EXPECT_EQ(cancelled.endedAt, t2);
    EXPECT_EQ(cancelled.phase, ScanPhase::finished);

    // Built with both times at t1 so that overwriting shows: the end must move to t2 while the
    // start stays. The message and the counters set beforehand must survive the move, as
    // transition() does not supply them.
    ScanJob failed(JobID(), ScopeID(), t1, t1, ScanPhase::committing, ScanStatus::running, ScanCounters(), "e", "none",
                   "storageFailure: disk full");
    failed.counters.visited = 9;
    failed.transition(ScanStatus::failed, t2);
    EXPECT_EQ(failed.endedAt, t2);
    EXPECT_EQ(failed.startedAt, t1);
    EXPECT_EQ(failed.failureMessage, "storageFailure: disk full");
    EXPECT_EQ(failed.counters.visited, 9);

    ScanJob completed = makeJob(ScanStatus::running, ScanPhase::enumerating);
    completed.transition(ScanStatus::completed, t2);
    EXPECT_EQ(completed.phase, ScanPhase::finished);
    EXPECT_EQ(completed.startedAt, std::nullopt); // built running without a start time; nothing back-fills it
}

TEST(ScanCounters, AddSumsEveryFieldAndSaturates) {
    ScanCounters a;
    a.visited = 2;
    a.logicalBytes = 50;
    ScanCounters zero;
    ScanCounters copy = a;
    copy.add(zero);
    EXPECT_EQ(copy, a);

    ScanCounters b;
    b.visited = 3;
    b.logicalBytes = 100;
    a.add(b);
    ScanCounters expected;
    expected.visited = 5;
    expected.logicalBytes = 150;
    EXPECT_EQ(a, expected);

    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    ScanCounters big;
    // Here max - 1 plus 10 must stop at max, and min + 1 minus 10 must stop at min. A plain signed
    // sum would overflow, which is undefined behaviour in C++.
    big.allocatedBytes = max - 1;
    big.files = min + 1;
    ScanCounters more;
    more.allocatedBytes = 10;
    more.files = -10;
    more.symlinks = 1;
    big.add(more);
    EXPECT_EQ(big.allocatedBytes, max);
    EXPECT_EQ(big.files, min);
    EXPECT_EQ(big.symlinks, 1);
}

TEST(ScanJob, CodedFormRoundTripsAndRejectsBadValues) {
    ScanJob bare = makeJob(ScanStatus::running);
    bare.counters.hardLinkAliases = 4;
    json j = bare;
    // Empty optional fields are left out of the JSON rather than written as null.
    for (const char* key : {"startedAt", "endedAt", "failureMessage"}) EXPECT_FALSE(j.contains(key)) << key;
    EXPECT_EQ(j["status"], "running");
    EXPECT_EQ(j["phase"], "enumerating");
    EXPECT_EQ(j["counters"]["hardLinkAliases"], 4);
    EXPECT_EQ(j.get<ScanJob>(), bare);

    ScanJob full(JobID(), ScopeID(), t1, t2, ScanPhase::finished, ScanStatus::failed, ScanCounters(), "e", "user-2",
                 "internalError: x");
    EXPECT_EQ(json(full).get<ScanJob>(), full);
    EXPECT_EQ(json(full)["startedAt"], referenceSeconds(t1));

    // These keys are required. The two times and the failure message are not in the list because a
    // job without them is valid.
    for (const char* key : {"id", "scopeID", "phase", "status", "counters", "engineVersion", "exclusionPolicyVersion"}) {
        json spoiled = j;
        spoiled.erase(key);
        EXPECT_ANY_THROW(spoiled.get<ScanJob>()) << key;
    }
    json badStatus = j;
    badStatus["status"] = "Running";
    EXPECT_ANY_THROW(badStatus.get<ScanJob>());
    json badCounter = j;
    badCounter["counters"].erase("visited");
    EXPECT_ANY_THROW(badCounter.get<ScanJob>());
    // Starts again from the good form: the previous copy already lacks "visited" and would throw
    // for that reason alone. The text "1" must not be converted to a number.
    badCounter = j;
    badCounter["counters"]["files"] = "1";
    EXPECT_ANY_THROW(badCounter.get<ScanJob>());
}

TEST(ScanJob, EqualityAndHashFollowAllFields) {
    ScanJob a = makeJob(ScanStatus::queued);
    ScanJob b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<ScanJob>{}(a), std::hash<ScanJob>{}(b));
    b.transition(ScanStatus::running, t1);
    EXPECT_NE(a, b);
    // Back to an equal copy, so that the one counter is the only difference left.
    b = a;
    b.counters.special = 1;
    EXPECT_NE(a, b);
}
