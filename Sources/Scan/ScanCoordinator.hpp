#pragma once
// The scan engine's entry point: starts one independent run per scan and hands back its event
// stream at once.
#include "Accounting/AccountingPolicy.hpp"
#include "Domain/ScanJob.hpp"
#include "Domain/ScanOptions.hpp"
#include "Domain/ScanPorts.hpp"
#include "Domain/VolumeScope.hpp"
#include "Scan/ScopeResolver.hpp"
#include "Scan/WalkCoordination.hpp"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace bytegarden {

// A serialized component: start, cancel, job and finish change its state one at a time under one
// lock, in the order callers reach it. The saves of start and finish run outside that lock, so a
// cancel never waits for the database. Each scan runs on a thread of its own, with its walkers
// on further threads; the job's cancellation flag is the only state shared with a run.
class ScanCoordinator final : public Scanner {
public:
    // The version of the scan engine, recorded in every job and snapshot.
    static constexpr const char* engineVersion = "scan-engine-0.1.0";

    ScanCoordinator(std::shared_ptr<SnapshotRepository> repository, std::shared_ptr<ScanJobStore> jobs,
                    std::shared_ptr<VolumeScopeStore> scopes, std::shared_ptr<const ScopeResolver> resolver,
                    AccountingPolicy accounting);
    // Cancels the scans still running and waits for their runs to end (each still commits its
    // partial snapshot). It may be called from a run's own thread after its stream has ended.
    ~ScanCoordinator() override;
    ScanCoordinator(const ScanCoordinator&) = delete;
    ScanCoordinator& operator=(const ScanCoordinator&) = delete;

    // Stores the scope, then the new running job, and starts the scan; a failure of either save
    // is thrown unchanged and starts nothing. The stream's first event is `started`. When the
    // scan's thread cannot start, the stream ends with an internal error and the job is failed.
    ScanEventStream start(const VolumeScope& scope, const ScanOptions& options) override;
    // Sets the job's cancellation flag; unknown and finished jobs are ignored.
    void cancel(const JobID& jobID) override;
    // Cancels every scan still running and waits for their runs to end: each has committed its
    // partial snapshot, stored its job and ended its stream on return. For the owner's quit,
    // when it starts no more scans; not from a run's own thread.
    void cancelAllAndWait();
    // The last state known of a job started here.
    std::optional<ScanJob> job(const JobID& id) const;
    // Called once by a run with its final job: records it, forgets the flag, stores the job
    // (throwing the store's error).
    void finish(const ScanJob& job);
    // Called by a run as its job changes on the way: records it and stores it (throwing the
    // store's error).
    void update(const ScanJob& job);
    // Stores the scope and then the job again, after the store started anew (StoreReplaced):
    // the run's snapshot refers to both.
    void restore(const VolumeScope& scope, const ScanJob& job);

private:
    struct RunThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void joinFinishedRuns();

    const std::shared_ptr<SnapshotRepository> repository_;
    const std::shared_ptr<ScanJobStore> jobs_;
    const std::shared_ptr<VolumeScopeStore> scopes_;
    const std::shared_ptr<const ScopeResolver> resolver_;
    const AccountingPolicy accounting_;

    // Set once cancelAllAndWait() has begun: a run's upkeep after its commit stops then. Shared
    // with the runs, which may outlive the coordinator (released from a run's own thread).
    const std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex context_;
    std::unordered_map<JobID, std::shared_ptr<CancellationFlag>> flags_;
    std::unordered_map<JobID, ScanJob> jobStates_;

    // The threads of the runs, joined once done and at teardown; never waited for otherwise.
    std::mutex runsMutex_;
    std::list<RunThread> runs_;
};

} // namespace bytegarden
