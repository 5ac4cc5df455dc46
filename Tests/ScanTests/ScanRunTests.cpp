/*
 * Runs whole scans over small temporary trees and checks both what the event stream delivers and
 * what the storage keeps. A scan test writes its tree through a ScanHarness, starts the
 * coordinator on it and drains the stream into an Outcome, which holds the events and, apart from
 * them, the failure. The helpers at the top turn the events into ranks, so a stream's order can be
 * compared as numbers: 0, 3, 4, 5 is a completed scan without enumerating events. Hooks on the
 * harness's storage and resolver provoke failures and cancels at chosen moments, and have to be
 * set before the scan starts. The tests at the end check the ticker behind the progress events.
 */
#include "Scan/ScanRun.hpp"

#include "Support/ScanRunHarness.hpp"
#include "Support/Unprivileged.hpp"
#include "Platform/ThreadPriority.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace bytegarden {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::Outcome;
using testing::ScanHarness;
using testing::waitUntil;

// The place of an event in the stream's order; the ranks of a stream never go down.
int rank(const ScanEvent& event) {
    if (event.as<ScanEvent::Started>()) return 0;
    if (auto* progress = event.as<ScanProgress>()) {
        switch (progress->phase) {
        case ScanPhase::enumerating: return 1;
        // Rank 2 is left out here for the suppressed warning, which has to fall between the last
        // enumerating event and this one.
        case ScanPhase::aggregating: return 3;
        case ScanPhase::committing: return 4;
        // Below the 0 of Started, so a phase that should not be streamed breaks the sorted check
        // wherever it turns up.
        default: return -1;
        }
    }
    // Ordinary warnings share rank 1 with enumerating progress, because the two may mix in any
    // order during the walk.
    if (auto* warning = event.as<ScanWarning>()) return warning->as<ScanWarning::WarningsSuppressed>() ? 2 : 1;
    // What is left ends a stream, such as Completed or Cancelled.
    return 5;
}

// A failure is no event and gets no rank: a scan that fails right after Started gives {0}, one
// whose commit is refused ends in 4.
std::vector<int> ranks(const Outcome& outcome) {
    std::vector<int> out;
    for (const auto& e : outcome.events) out.push_back(rank(e));
    return out;
}

// Finds the first progress event of a phase, or null. The loop goes by reference because the
// pointer leads into the outcome, which must outlive it.
const ScanProgress* progressAt(const Outcome& outcome, ScanPhase phase) {
    for (const auto& e : outcome.events)
        if (auto* p = e.as<ScanProgress>(); p && p->phase == phase) return p;
    return nullptr;
}

void expectOrdered(const Outcome& outcome) {
    auto r = ranks(outcome);
    // In a helper this ends the helper alone; the calling test goes on after it.
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front(), 0);
    EXPECT_EQ(std::count(r.begin(), r.end(), 0), 1);
    // Sorted still allows repeats, so 0, 1, 1, 3, 4, 5 passes and 0, 1, 3, 1 does not. The counts
    // around it limit the repeats to rank 1, except for the end rank, which is not counted.
    EXPECT_TRUE(std::is_sorted(r.begin(), r.end()));
    EXPECT_LE(std::count(r.begin(), r.end(), 2), 1);
    EXPECT_LE(std::count(r.begin(), r.end(), 3), 1);
    EXPECT_LE(std::count(r.begin(), r.end(), 4), 1);
    // Progress counters and elapsed times never go down.
    const ScanProgress* previous = nullptr;
    for (const auto& e : outcome.events) {
        auto* p = e.as<ScanProgress>();
        // Warnings may stand between two progress events, so each progress is compared with the
        // last progress and not with its neighbour. The comparison also runs across phases.
        if (!p) continue;
        if (previous) {
            EXPECT_GE(p->elapsed, previous->elapsed);
            EXPECT_GE(p->counters.visited, previous->counters.visited);
        }
        previous = p;
    }
}

// Needs a stream that began with Started: neither an empty list nor another first event is checked
// for.
JobID startedJob(const Outcome& outcome) { return outcome.events.front().as<ScanEvent::Started>()->jobID; }

TEST(ScanRunTest, ACompletedScanStreamsEveryStepInOrderAndStoresItsSnapshot) {
    ScanHarness h;
    h.temp.writeFile("tree/a/one.txt", std::string(100, 'x'));
    h.temp.writeFile("tree/a/b/two.bin", std::string(5000, 'y'));
    h.temp.writeFile("tree/c", "c");
    h.temp.writeFile("tree/.hidden", "h");
    // Points at a folder inside the tree, so a walk that followed links would meet one.txt, b and
    // two.bin twice and miss the counts below.
    std::filesystem::create_symlink("a", h.temp.path() / "tree/link");
    auto scope = h.scopeOf(h.temp.path() / "tree", "My Tree");

    auto outcome = drain(h.coordinator->start(scope, ScanHarness::options(3, 1ms)));
    ASSERT_FALSE(outcome.failure);
    ASSERT_FALSE(outcome.endedWithOtherError);
    expectOrdered(outcome);

    auto r = ranks(outcome);
    // Four is the shortest completed stream: started, aggregating, committing, completed.
    ASSERT_GE(r.size(), 4u);
    // Counted from the end, because the number of enumerating events before it depends on how many
    // 1 ms intervals the walk lasts.
    EXPECT_EQ(r[r.size() - 3], 3);
    EXPECT_EQ(r[r.size() - 2], 4);
    auto* completed = outcome.events.back().as<ScanEvent::Completed>();
    ASSERT_TRUE(completed);

    auto snapshot = h.storage->snapshot(completed->snapshotID);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->completeness, SnapshotCompleteness::complete);
    EXPECT_EQ(snapshot->nodeCount, 8); // root, a, one.txt, b, two.bin, c, .hidden, link
    EXPECT_EQ(snapshot->scopeID, scope.id);
    EXPECT_EQ(snapshot->jobID, startedJob(outcome));
    EXPECT_EQ(snapshot->engineVersion, "scan-engine-0.1.0");
    EXPECT_EQ(snapshot->accountingPolicyVersion, "accounting-1");
    EXPECT_EQ(snapshot->exclusionPolicyVersion, "none");
    // The four files hold 100 + 5000 + 1 + 1 = 5102 bytes. It is a lower bound, since the link can
    // have a length of its own.
    EXPECT_GE(snapshot->logicalBytes, 5102);
    EXPECT_TRUE(h.storage->receivedFixedList());

    auto nodes = h.storage->nodesOf(snapshot->id);
    ASSERT_EQ(nodes.size(), 8u);
    // The root comes first among the nodes and takes its name from the scope, "My Tree", not from
    // the folder "tree".
    EXPECT_EQ(nodes.front().id, snapshot->rootNodeID);
    EXPECT_EQ(nodes.front().displayName, "My Tree");
    EXPECT_EQ(nodes.front().relativePath, "");
    EXPECT_EQ(nodes.front().flags, FileNodeFlags::scopeRoot);
    // The root's size is the sum for the whole tree, so it has to agree with the snapshot's.
    EXPECT_EQ(nodes.front().logicalBytes, snapshot->logicalBytes);

    // The job: stored running at the start, again with the walk's counters as the commit begins
    // (a process that ends right after the commit leaves them), and completed at the end.
    auto saves = h.storage->jobSaves();
    ASSERT_EQ(saves.size(), 3u);
    EXPECT_EQ(saves[0].status(), ScanStatus::running);
    EXPECT_EQ(saves[1].status(), ScanStatus::running);
    EXPECT_EQ(saves[1].phase, ScanPhase::committing);
    EXPECT_EQ(saves[1].counters, progressAt(outcome, ScanPhase::committing)->counters);
    const auto& final = saves[2];
    EXPECT_EQ(final.status(), ScanStatus::completed);
    EXPECT_EQ(final.phase, ScanPhase::finished);
    EXPECT_TRUE(final.endedAt);
    EXPECT_FALSE(final.failureMessage);
    // The walk is over once aggregating begins, so the counters stand still from there through the
    // commit to the stored job.
    EXPECT_EQ(final.counters, progressAt(outcome, ScanPhase::aggregating)->counters);
    EXPECT_EQ(final.counters, progressAt(outcome, ScanPhase::committing)->counters);
    EXPECT_EQ(final.counters.visited, 8);
    // Root, a and b. With the four files and the link, counted as itself, they make up the 8
    // visited.
    EXPECT_EQ(final.counters.directories, 3);
    EXPECT_EQ(final.counters.files, 4);
    EXPECT_EQ(final.counters.symlinks, 1);
    // The coordinator's own record of the job and the stored one have to agree in every compared
    // field.
    EXPECT_EQ(h.coordinator->job(final.id), final);

    // The access is released once, after the stream ended.
    EXPECT_TRUE(waitUntil([&] { return h.resolver->releases == 1; }));
    EXPECT_EQ(h.resolver->accesses, 1);
}

// The upkeep after the commit runs while the window opens the snapshot and answers its first
// clicks: below them, at idle priority.
// The upkeep holds the writer: below everything else, a busy machine would starve every save
// and move waiting behind it.
TEST(ScanRunTest, TheUpkeepAfterTheCommitHoldsTheWriterAtTheOrdinaryPriority) {
    ScanHarness h;
    h.temp.writeFile("tree/a.txt", "a");
    // A promise takes a single value, so a second checkpoint in the same scan would throw inside
    // the hook.
    std::promise<bool> upkeepIdle;
    // Asked inside the hook because the priority belongs to the thread that does the upkeep; the
    // test's own thread would say nothing about it.
    h.storage->onCheckpoint = [&] { upkeepIdle.set_value(ThreadPriority::isIdle()); };
    auto outcome = drain(h.coordinator->start(h.scopeOf(h.temp.path() / "tree", "Tree"), ScanHarness::options(1, 1ms)));
    ASSERT_TRUE(outcome.events.back().as<ScanEvent::Completed>());
    // Waits for the hook, so it makes no difference whether the upkeep runs before or after the
    // stream has ended.
    EXPECT_FALSE(upkeepIdle.get_future().get());
}

TEST(ScanRunTest, AnEmptyFolderShorterThanOneIntervalSendsNoEnumeratingProgress) {
    ScanHarness h;
    auto scope = h.scopeOf(h.temp.makeFolder("empty"));
    // With an interval of an hour the ticker has no chance to fire, which makes the exact list of
    // ranks below predictable.
    auto outcome = drain(h.coordinator->start(scope, ScanHarness::options(6, 1h)));
    ASSERT_FALSE(outcome.failure);
    EXPECT_EQ(ranks(outcome), (std::vector<int>{0, 3, 4, 5}));

    auto* completed = outcome.events.back().as<ScanEvent::Completed>();
    ASSERT_TRUE(completed);
    auto snapshot = h.storage->snapshot(completed->snapshotID);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->nodeCount, 1);
    EXPECT_EQ(snapshot->completeness, SnapshotCompleteness::complete);

    // Compared as a whole: the root counts as one visited folder, and the counters not set here,
    // logicalBytes among them, must keep their defaults.
    ScanCounters expected;
    expected.visited = 1;
    expected.directories = 1;
    EXPECT_EQ(h.storage->jobSaves().back().counters, expected);
}

TEST(ScanRunTest, HiddenRootAndBundleNamedRoot) {
    ScanHarness h;
    h.temp.writeFile(".config/settings");
    h.temp.writeFile("Tool.app/Contents/Info.plist");
    // A leading dot adds the hidden flag beside scopeRoot, while a name ending in .app changes
    // neither the kind nor the flags of a root.
    struct Case {
        const char* folder;
        FileKind kind;
        FileNodeFlags flags;
    } cases[] = {
        {".config", FileKind::directory, FileNodeFlags{FileNodeFlags::scopeRoot, FileNodeFlags::hidden}},
        {"Tool.app", FileKind::directory, FileNodeFlags::scopeRoot},
    };
    for (const auto& c : cases) {
        auto outcome = drain(h.coordinator->start(h.scopeOf(h.temp.path() / c.folder), ScanHarness::options()));
        ASSERT_FALSE(outcome.failure) << c.folder;
        auto* completed = outcome.events.back().as<ScanEvent::Completed>();
        ASSERT_TRUE(completed) << c.folder;
        // Both cases store into the same harness, so the nodes are looked up by the snapshot of
        // this very scan.
        auto nodes = h.storage->nodesOf(completed->snapshotID);
        // More than the root alone: the walk must have gone into the folder, the one named like a
        // bundle too.
        ASSERT_GE(nodes.size(), 2u) << c.folder;
        EXPECT_EQ(nodes.front().kind, c.kind) << c.folder;
        EXPECT_EQ(nodes.front().flags, c.flags) << c.folder;
    }
}

TEST(ScanRunTest, ACancelledScanCommitsAPartialSnapshot) {
    ScanHarness h;
    h.temp.writeFile("tree/a/file");
    h.temp.writeFile("tree/b/file");
    // Closed before the start, so the scan is held at the resolver and cannot walk the tree before
    // the cancel arrives.
    h.resolver->close();
    auto stream = h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), ScanHarness::options());
    ASSERT_TRUE(h.resolver->waitForHeldScan());
    // Started is sent before the scope resolves, so it can be read while the scan is held. It
    // carries the ID that the cancel needs.
    auto first = stream->next();
    ASSERT_TRUE(first && first->as<ScanEvent::Started>());
    auto jobID = first->as<ScanEvent::Started>()->jobID;

    // Cancelled before the first folder was listed: the snapshot holds the root alone.
    h.coordinator->cancel(jobID);
    // Opened after the cancel: the other way round, a tree this small could be finished first and
    // end as completed.
    h.resolver->open();
    auto rest = drain(stream);
    ASSERT_FALSE(rest.failure);
    ASSERT_FALSE(rest.events.empty());
    auto* cancelled = rest.events.back().as<ScanEvent::Cancelled>();
    ASSERT_TRUE(cancelled);
    // The ID is optional in a Cancelled event, so its presence is checked before it is used.
    ASSERT_TRUE(cancelled->snapshotID);
    auto snapshot = h.storage->snapshot(*cancelled->snapshotID);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->completeness, SnapshotCompleteness::partial);
    EXPECT_EQ(snapshot->nodeCount, 1);

    auto job = h.storage->job(jobID);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status(), ScanStatus::cancelled);
    // The phase says that the job is over, the status how it ended, so a cancelled job reaches the
    // finished phase as well.
    EXPECT_EQ(job->phase, ScanPhase::finished);
    EXPECT_TRUE(job->endedAt);
}

TEST(ScanRunTest, ACancelDuringTheCommitChangesNothing) {
    ScanHarness h;
    h.temp.writeFile("tree/file");
    // Runs in the middle of the commit, while drain still holds the events back from the test. The
    // job's ID therefore comes from the running job that was stored at the start.
    h.storage->onCommit = [&] { h.coordinator->cancel(h.storage->jobSaves().front().id); };
    auto outcome = drain(h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), ScanHarness::options()));
    ASSERT_FALSE(outcome.failure);
    auto* completed = outcome.events.back().as<ScanEvent::Completed>();
    ASSERT_TRUE(completed);
    // The walk was whole by the time of the cancel, so the snapshot must not be marked partial.
    EXPECT_EQ(h.storage->snapshot(completed->snapshotID)->completeness, SnapshotCompleteness::complete);
    EXPECT_EQ(h.storage->jobSaves().back().status(), ScanStatus::completed);
}

TEST(ScanRunTest, AScopeThatNoLongerResolvesFailsAfterStarted) {
    ScanHarness h;
    auto folder = h.temp.makeFolder("gone");
    auto scope = h.scopeOf(folder);
    // Removed after the scope was made from it, so that the scan itself, and not the set-up, finds
    // it missing.
    std::filesystem::remove(folder);

    auto outcome = drain(h.coordinator->start(scope, ScanHarness::options()));
    EXPECT_EQ(ranks(outcome), std::vector<int>{0});
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->code(), ScanFailureCode::scopeUnavailable);
    EXPECT_EQ(outcome.failure->message(), "The selected location could not be resolved.");

    auto job = h.storage->job(startedJob(outcome));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status(), ScanStatus::failed);
    // The stored text joins the code's name and the message with a colon, while the stream's
    // failure keeps the two apart.
    EXPECT_EQ(job->failureMessage, "scopeUnavailable: The selected location could not be resolved.");
    EXPECT_EQ(job->counters, ScanCounters());
    EXPECT_EQ(job->phase, ScanPhase::finished);
    EXPECT_TRUE(job->endedAt);
    EXPECT_EQ(h.storage->commitCount(), 0);
    // The resolver gave out no access, so there is none to give back. In the tests where resolving
    // works, a failed scan still releases once.
    EXPECT_EQ(h.resolver->releases, 0);
}

TEST(ScanRunTest, AnyOtherResolverErrorBecomesScopeUnavailable) {
    ScanHarness h;
    // Not the scan's own failure type: the coordinator has to turn it into one and keep its text
    // as the message.
    h.resolver->throwInstead = [] { throw std::runtime_error("no such volume"); };
    auto outcome = drain(h.coordinator->start(h.scopeOf(h.temp.makeFolder("x")), ScanHarness::options()));
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->code(), ScanFailureCode::scopeUnavailable);
    EXPECT_EQ(outcome.failure->message(), "no such volume");
}

TEST(ScanRunTest, AFolderThatBecameAFileIsNoReadableRoot) {
    ScanHarness h;
    auto folder = h.temp.makeFolder("was-folder");
    auto scope = h.scopeOf(folder);
    std::filesystem::remove(folder);
    // The same path exists again but is a file, so the scope still resolves and the scan fails one
    // step later, at its root, with a different code.
    h.temp.writeFile("was-folder", "now a file");

    auto outcome = drain(h.coordinator->start(scope, ScanHarness::options()));
    EXPECT_EQ(ranks(outcome), std::vector<int>{0});
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->code(), ScanFailureCode::rootInaccessible);
    EXPECT_EQ(outcome.failure->message(), "The selected location is not a readable folder.");
    EXPECT_EQ(h.storage->job(startedJob(outcome))->failureMessage,
              "rootInaccessible: The selected location is not a readable folder.");
    // The location had resolved, so its access must be released although no folder was ever
    // listed.
    EXPECT_TRUE(waitUntil([&] { return h.resolver->releases == 1; }));
}

TEST(ScanRunTest, ARefusedCommitFailsWithStorageFailureAndStoresNothing) {
    ScanHarness h;
    // Three entries to visit: tree, a and file. The walk is done before the commit is refused, so
    // the failed job can still report them.
    h.temp.writeFile("tree/a/file", "12345");
    h.storage->failCommit = true;
    auto outcome = drain(h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), ScanHarness::options()));
    expectOrdered(outcome);
    // The committing event goes out before the storage is asked, so the stream stops at 4 with no
    // end event after it.
    EXPECT_EQ(ranks(outcome).back(), 4);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->code(), ScanFailureCode::storageFailure);
    EXPECT_EQ(outcome.failure->message(), "commit refused by the test");
    EXPECT_EQ(h.storage->snapshotCount(), 0u);

    auto job = h.storage->job(startedJob(outcome));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status(), ScanStatus::failed);
    EXPECT_EQ(job->failureMessage, "storageFailure: commit refused by the test");
    // A failed job keeps the walkers' counts.
    EXPECT_EQ(job->counters.visited, 3);
    EXPECT_TRUE(waitUntil([&] { return h.resolver->releases == 1; }));
}

TEST(ScanRunTest, AFailingSaveOfTheFailedJobIsIgnored) {
    ScanHarness h;
    h.storage->failCommit = true;
    // Refuses just the save of the failed job. The earlier saves with status running go through,
    // which leaves the storage with one of those.
    h.storage->failJobSave = [](const ScanJob& job) { return job.status() == ScanStatus::failed; };
    auto outcome = drain(h.coordinator->start(h.scopeOf(h.temp.makeFolder("tree")), ScanHarness::options()));
    ASSERT_TRUE(outcome.failure);
    // The refused commit stays the reported reason; the second error, from saving the job, must
    // not replace it.
    EXPECT_EQ(outcome.failure->code(), ScanFailureCode::storageFailure);
    // Only the coordinator knows the failed job.
    auto id = startedJob(outcome);
    EXPECT_EQ(h.storage->job(id)->status(), ScanStatus::running);
    EXPECT_EQ(h.coordinator->job(id)->status(), ScanStatus::failed);
}

TEST(ScanRunTest, AFailingSaveOfTheFinishedJobEndsWithAnInternalError) {
    ScanHarness h;
    h.temp.writeFile("tree/file");
    // The commit succeeds and only the last save is refused, so the snapshot is already stored
    // when the scan fails.
    h.storage->failJobSave = [](const ScanJob& job) { return job.status() == ScanStatus::completed; };
    auto outcome = drain(h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), ScanHarness::options()));
    EXPECT_EQ(ranks(outcome), (std::vector<int>{0, 3, 4}));
    ASSERT_TRUE(outcome.failure);
    // Not storageFailure, the code a refused commit gives.
    EXPECT_EQ(outcome.failure->code(), ScanFailureCode::internalError);
    EXPECT_EQ(outcome.failure->message(), "job save refused by the test");

    auto id = startedJob(outcome);
    EXPECT_EQ(h.storage->snapshotCount(), 1u);
    // The storage still has the job as running from the save at the commit, while the coordinator
    // already counts it as completed.
    EXPECT_EQ(h.storage->job(id)->status(), ScanStatus::running);
    EXPECT_EQ(h.coordinator->job(id)->status(), ScanStatus::completed);
    EXPECT_TRUE(waitUntil([&] { return h.resolver->releases == 1; }));
}

TEST(ScanRunTest, WarningsBeyondTheMaximumAreCountedInOneSuppressedWarning) {
    ScanHarness h;
    // Each of these files matches the rule below and is worth one warning; kept.txt stays in the
    // scan.
    for (int i = 0; i < 250; ++i) h.temp.writeFile("tree/f" + std::to_string(i) + ".tmp");
    h.temp.writeFile("tree/kept.txt");
    ExclusionRule rule;
    rule.pattern = ExclusionPattern::nameGlob("*.tmp");
    rule.policyVersion = "rules-1";
    ExclusionPolicy policy{"rules-1", {rule}};

    // With 250 warnings due, a maximum of 200 sends 200 and counts 50, a maximum of 250 is just
    // enough, and a maximum of 0 sends none and counts all 250.
    struct Case {
        std::int64_t maxWarnings;
        std::size_t sent;
        std::optional<std::int64_t> suppressed;
    } cases[] = {{200, 200, 50}, {250, 250, std::nullopt}, {0, 0, 250}};
    for (const auto& c : cases) {
        auto outcome = drain(
            h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), ScanHarness::options(4, 1h, policy, c.maxWarnings)));
        ASSERT_FALSE(outcome.failure);
        expectOrdered(outcome);
        std::size_t excluded = 0;
        // Stays empty when no suppressed warning arrives, so a needless one with a count of 0
        // would fail the second case.
        std::optional<std::int64_t> suppressed;
        for (const auto& e : outcome.events) {
            auto* warning = e.as<ScanWarning>();
            if (!warning) continue;
            if (auto* s = warning->as<ScanWarning::WarningsSuppressed>()) suppressed = s->count;
            if (auto* x = warning->as<ScanWarning::Excluded>()) {
                ++excluded;
                EXPECT_EQ(x->ruleID, rule.id);
            }
        }
        EXPECT_EQ(excluded, c.sent) << c.maxWarnings;
        EXPECT_EQ(suppressed, c.suppressed) << c.maxWarnings;
        auto* completed = outcome.events.back().as<ScanEvent::Completed>();
        ASSERT_TRUE(completed);
        EXPECT_EQ(h.storage->snapshot(completed->snapshotID)->exclusionPolicyVersion, "rules-1");
        // The maximum limits the warnings sent and not the counting, so the job has all 250 in
        // each case.
        EXPECT_EQ(h.storage->jobSaves().back().counters.excludedCount, 250);
    }
}

TEST(ScanRunTest, ALimitedScanRecordsHowManyPathsLimitedIt) {
    ScanHarness h;
    h.temp.writeFile("tree/a/file");
    h.temp.writeFile("tree/b/c/file");
    h.temp.writeFile("tree/d/file");
    // Two of the folders' paths are listed and d is not. The 2 in the version text below is the
    // length of this list.
    auto outcome = drain(h.coordinator->start(
        h.scopeOf(h.temp.path() / "tree"), ScanHarness::options(2, 1h, ExclusionPolicy::empty(), 200, {"a", "b/c"})));
    ASSERT_FALSE(outcome.failure);
    auto* completed = outcome.events.back().as<ScanEvent::Completed>();
    ASSERT_TRUE(completed);
    EXPECT_EQ(h.storage->snapshot(completed->snapshotID)->exclusionPolicyVersion, "limited-to-2-paths");
    // The limit is noted on the snapshot alone; the job keeps the version of the policy it was
    // given.
    EXPECT_EQ(h.storage->job(startedJob(outcome))->exclusionPolicyVersion, "none");
}

TEST(ScanRunTest, AnUnreadableFolderIsAWarningNotAFailure) {
    // The whole scan runs as "nobody", in a tree that user made, so that the folder is really unreadable.
    auto report = test::asUnprivileged([] {
        ScanHarness h;
        h.temp.writeFile("tree/locked/secret");
        std::filesystem::permissions(h.temp.path() / "tree/locked", std::filesystem::perms::none);
        auto outcome = drain(h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), ScanHarness::options()));
        // Given back before the harness goes, since a folder without permissions could not be
        // emptied when the temporary tree is deleted.
        std::filesystem::permissions(h.temp.path() / "tree/locked", std::filesystem::perms::owner_all);
        // The body runs in a child process, where a failed expectation would not reach this test.
        // It returns its findings as text for the parent to compare.
        std::ostringstream out;
        out << (outcome.failure ? "failed" : "ok");
        for (const auto& e : outcome.events)
            if (auto* w = e.as<ScanWarning>())
                if (auto* i = w->as<ScanWarning::Inaccessible>()) out << " [" << i->relativePath << ':' << i->errorNumber << ']';
        auto* completed = outcome.events.empty() ? nullptr : outcome.events.back().as<ScanEvent::Completed>();
        if (completed) {
            auto snapshot = h.storage->snapshot(completed->snapshotID);
            out << ' ' << toText(snapshot->completeness) << ' ' << snapshot->inaccessibleCount;
        }
        return out.str();
    });
    if (!report) GTEST_SKIP() << "cannot drop privileges here";
    // One inaccessible folder is counted and named in a warning, yet the snapshot still counts as
    // complete.
    EXPECT_EQ(*report, "ok [locked:" + std::to_string(EACCES) + "] complete 1");
}

TEST(ProgressTickerTest, TicksOncePerIntervalAndNeverAtTheStart) {
    // The ticker calls back from its own thread while the test reads the list, so both sides take
    // this lock.
    std::mutex mutex;
    std::vector<BootClock::time_point> ticks;
    // Taken before the ticker exists, so the first tick must lie at least one whole interval after
    // it.
    auto started = BootClock::now();
    {
        ProgressTicker ticker(20ms, [&] {
            std::lock_guard lock(mutex);
            ticks.push_back(BootClock::now());
        });
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(mutex);
            return ticks.size() >= 3;
        }));
        ticker.stop();
    }
    std::lock_guard lock(mutex);
    auto count = ticks.size();
    EXPECT_GE(ticks[0] - started, 20ms);
    // A late tick must not be made up for by a shorter gap: 20 ms is the least between any two
    // neighbours.
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 20ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ticks.size(), count);
}

TEST(ProgressTickerTest, StoppingCutsTheSleepShortWithoutATick) {
    int ticks = 0;
    // No tick can fall due within an hour, so the callback never runs beside the test and the
    // plain int needs no lock. The test would last that hour if stop waited for the sleep to end.
    ProgressTicker ticker(1h, [&] { ++ticks; });
    ticker.stop();
    // Stopping again is allowed and changes nothing.
    ticker.stop();
    EXPECT_EQ(ticks, 0);
}

TEST(ProgressTickerTest, EnumeratingProgressDuringALongerWalk) {
    // A walk long enough to see the ticker: its events carry growing counters.
    ScanHarness h;
    // 60 folders with 20 files each, 1200 files in all, against an interval of 1 ms.
    for (int d = 0; d < 60; ++d)
        for (int f = 0; f < 20; ++f) h.temp.writeFile("tree/d" + std::to_string(d) + "/f" + std::to_string(f));
    auto outcome = drain(h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), ScanHarness::options(2, 1ms)));
    ASSERT_FALSE(outcome.failure);
    expectOrdered(outcome);
    for (const auto& e : outcome.events) {
        auto* p = e.as<ScanProgress>();
        // How many of these events arrive depends on the machine, so none is demanded; each one
        // that does arrive must be at least one interval old.
        if (p && p->phase == ScanPhase::enumerating) {
            EXPECT_GE(p->elapsed, 1ms);
        }
    }
}

} // namespace
} // namespace bytegarden
