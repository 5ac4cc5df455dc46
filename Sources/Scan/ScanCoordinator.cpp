#include "Scan/ScanCoordinator.hpp"

#include "Scan/ScanRun.hpp"

namespace bytegarden {

ScanCoordinator::ScanCoordinator(std::shared_ptr<SnapshotRepository> repository, std::shared_ptr<ScanJobStore> jobs,
                                 std::shared_ptr<VolumeScopeStore> scopes,
                                 std::shared_ptr<const ScopeResolver> resolver, AccountingPolicy accounting)
    : repository_(std::move(repository)), jobs_(std::move(jobs)), scopes_(std::move(scopes)),
      resolver_(std::move(resolver)), accounting_(std::move(accounting)) {}

ScanCoordinator::~ScanCoordinator() {
    {
        std::lock_guard lock(context_);
        for (auto& [id, flag] : flags_) flag->cancel();
    }
    std::list<RunThread> runs;
    {
        std::lock_guard lock(runsMutex_);
        runs.swap(runs_);
    }
    for (auto& run : runs)
        if (run.thread.joinable()) run.thread.join();
}

ScanEventStream ScanCoordinator::start(const VolumeScope& scope, const ScanOptions& options) {
    joinFinishedRuns();
    std::lock_guard lock(context_);

    ScanJob job(JobID(), scope.id, std::nullopt, std::nullopt, ScanPhase::queued, ScanStatus::queued, ScanCounters(),
                engineVersion, options.exclusionPolicy.version, std::nullopt);
    job.transition(ScanStatus::running, now());
    job.phase = ScanPhase::enumerating;

    // The job's row refers to the scope's row, so the scope goes first.
    scopes_->save(scope);
    jobs_->save(job);

    auto flag = std::make_shared<CancellationFlag>();
    flags_.insert_or_assign(job.id, flag);
    jobStates_.insert_or_assign(job.id, job);

    auto stream = AsyncChannel<ScanEvent>::make();
    ScanRun run{job, scope, options, flag, repository_, resolver_, accounting_, stream};

    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([this, run = std::move(run), done] {
            run.execute(*this);
            done->store(true);
        });
        std::lock_guard runsLock(runsMutex_);
        runs_.push_back({std::move(thread), done});
    } catch (...) {
        // No thread for the run: take the registration back, so nothing waits for a scan that
        // never began, and report the error to the caller.
        flags_.erase(job.id);
        jobStates_.erase(job.id);
        throw;
    }
    return stream;
}

void ScanCoordinator::cancel(const JobID& jobID) {
    std::lock_guard lock(context_);
    auto it = flags_.find(jobID);
    if (it != flags_.end()) it->second->cancel();
}

std::optional<ScanJob> ScanCoordinator::job(const JobID& id) const {
    std::lock_guard lock(context_);
    auto it = jobStates_.find(id);
    if (it == jobStates_.end()) return std::nullopt;
    return it->second;
}

void ScanCoordinator::finish(const ScanJob& job) {
    std::lock_guard lock(context_);
    jobStates_.insert_or_assign(job.id, job);
    flags_.erase(job.id);
    jobs_->save(job);
}

void ScanCoordinator::joinFinishedRuns() {
    std::list<RunThread> finished;
    {
        std::lock_guard lock(runsMutex_);
        for (auto it = runs_.begin(); it != runs_.end();) {
            if (it->done->load()) {
                auto next = std::next(it);
                finished.splice(finished.end(), runs_, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (auto& run : finished) run.thread.join();
}

} // namespace bytegarden
