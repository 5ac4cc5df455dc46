#include "Scan/ScanCoordinator.hpp"

#include "Domain/DomainError.hpp"
#include "Scan/ScanRun.hpp"

namespace bytegarden {

ScanCoordinator::ScanCoordinator(std::shared_ptr<SnapshotRepository> repository, std::shared_ptr<ScanJobStore> jobs,
                                 std::shared_ptr<VolumeScopeStore> scopes,
                                 std::shared_ptr<const ScopeResolver> resolver, AccountingPolicy accounting)
    : repository_(std::move(repository)), jobs_(std::move(jobs)), scopes_(std::move(scopes)),
      resolver_(std::move(resolver)), accounting_(std::move(accounting)) {}

ScanCoordinator::~ScanCoordinator() { cancelAllAndWait(); }

void ScanCoordinator::cancelAllAndWait() {
    closing_->store(true);
    {
        std::lock_guard lock(context_);
        for (auto& [id, flag] : flags_) flag->cancel();
    }
    std::list<RunThread> runs;
    {
        std::lock_guard lock(runsMutex_);
        runs.swap(runs_);
    }
    for (auto& run : runs) {
        if (!run.thread.joinable()) continue;
        // Released from its own run (a handler of the stream's end on that thread): the run
        // touches nothing of the coordinator after its stream has ended (its upkeep reads the
        // shared closing flag), so it may finish alone.
        if (run.thread.get_id() == std::this_thread::get_id())
            run.thread.detach();
        else
            run.thread.join();
    }
}

ScanEventStream ScanCoordinator::start(const VolumeScope& scope, const ScanOptions& options) {
    joinFinishedRuns();

    ScanJob job(JobID(), scope.id, std::nullopt, std::nullopt, ScanPhase::queued, ScanStatus::queued, ScanCounters(),
                engineVersion, options.exclusionPolicy.version, std::nullopt);
    job.transition(ScanStatus::running, now());
    job.phase = ScanPhase::enumerating;

    // Outside the context: a save waits for the database, which may be busy with another scan's
    // long commit, and cancel() must not wait for that. The job's row refers to the scope's row,
    // so the scope goes first; a store that started anew on the way gets both once more.
    try {
        restore(scope, job);
    } catch (const std::exception&) {
        // Started anew, or a file opened in place of the store between the two (one waited for
        // meanwhile) that holds the job but not its scope: both once more.
        restore(scope, job);
    }

    auto flag = std::make_shared<CancellationFlag>();
    {
        std::lock_guard lock(context_);
        flags_.insert_or_assign(job.id, flag);
        jobStates_.insert_or_assign(job.id, job);
    }

    auto stream = AsyncChannel<ScanEvent>::make();
    try {
        ScanRun run{job, scope, options, flag, repository_, resolver_, accounting_, stream, closing_};
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard runsLock(runsMutex_);
        // The slot first, so that a thread once started always has its place to be joined from.
        runs_.emplace_back();
        try {
            runs_.back().done = done;
            runs_.back().thread = std::thread([this, run = std::move(run), done] {
                run.execute(*this);
                done->store(true);
            });
        } catch (...) {
            runs_.pop_back();
            throw;
        }
    } catch (const std::exception& error) {
        // No thread for the run (or no memory for it): the scan fails as a run would, on its
        // stream, and the stored job is moved to failed.
        ScanFailure failure(ScanFailureCode::internalError, error.what());
        stream->push(ScanEvent::started(job.id));
        job.failureMessage = failure.description();
        try {
            job.transition(ScanStatus::failed, now());
        } catch (const DomainError&) {
        }
        try {
            finish(job);
        } catch (...) {
        }
        stream->fail(failure);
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
    {
        std::lock_guard lock(context_);
        jobStates_.insert_or_assign(job.id, job);
        flags_.erase(job.id);
    }
    // Outside the context, like the saves in start().
    jobs_->save(job);
}

void ScanCoordinator::update(const ScanJob& job) {
    {
        std::lock_guard lock(context_);
        jobStates_.insert_or_assign(job.id, job);
    }
    jobs_->save(job);
}

void ScanCoordinator::restore(const VolumeScope& scope, const ScanJob& job) {
    scopes_->save(scope);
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
