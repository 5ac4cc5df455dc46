#include "Scan/ScanRun.hpp"

#include "Accounting/HardLinkRegistry.hpp"
#include "Accounting/TreeAggregator.hpp"
#include "Platform/Memory.hpp"
#include "Scan/DirectoryReader.hpp"
#include "Scan/DirectoryWalker.hpp"
#include "Scan/ScanCoordinator.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace bytegarden {
namespace {

// A non-positive interval would make the ticker send without pause into the unbounded
// stream; a millisecond keeps it bounded.
constexpr BootClock::duration minimumProgressInterval = std::chrono::milliseconds(1);

std::string snapshotExclusionVersion(const ScanOptions& options) {
    if (options.isLimited()) return "limited-to-" + std::to_string(options.includeOnly.size()) + "-paths";
    return options.exclusionPolicy.version;
}

using SteadyClock = std::chrono::steady_clock;

// How long a cancelled run still waits for its walkers, or for the scope's folder, before it
// leaves them behind: a folder that answers in time still reaches the partial snapshot, one that
// does not answer holds nothing up.
constexpr auto cancelGrace = std::chrono::milliseconds(400);
// How often the run looks at its walkers (or its preparation) while it waits for them.
constexpr auto lookInterval = std::chrono::milliseconds(25);

// The walkers of one run, each counted out as it ends. The run waits for them, or, once
// cancelled, leaves behind those still waiting on a file system; each keeps what it uses alive.
struct WalkerThreads {
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t running = 0;
    std::exception_ptr failure;

    // Whether every walker has ended within `timeout`.
    bool waitFor(SteadyClock::duration timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return running == 0; });
    }
    void ended(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex);
            if (error && !failure) failure = error;
            --running;
        }
        changed.notify_all();
    }
};

// The scope opened and its root read, on a thread of its own: the folder may lie on a mount that
// does not answer, and a cancelled run does not wait for it. Left behind, the thread releases
// what it opened itself.
struct Preparation {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool abandoned = false;
    std::optional<ScopeAccess> access;
    std::optional<ListingResult<EntryMetadata>> root;
    std::exception_ptr error;

    static void run(const std::shared_ptr<Preparation>& self, const ScopeResolver& resolver, const VolumeScope& scope) {
        std::optional<ScopeAccess> access;
        std::optional<ListingResult<EntryMetadata>> root;
        std::exception_ptr error;
        try {
            access.emplace(resolver.access(scope));
            root.emplace(DirectoryReader::metadata(access->url(), access->lastPathComponent()));
        } catch (...) {
            error = std::current_exception();
        }
        std::unique_lock lock(self->mutex);
        if (self->abandoned) {
            lock.unlock();
            if (access) access->release();
            return;
        }
        self->access = std::move(access);
        self->root = std::move(root);
        self->error = error;
        self->done = true;
        lock.unlock();
        self->changed.notify_all();
    }
};

// The counts of the latest progress report, which the scan screen shows. Set once the report is
// sent, so that whatever the run sends on seeing them comes after it.
class ShownCounts {
public:
    void set(const ScanCounters& counters) {
        std::lock_guard lock(mutex_);
        counters_ = counters;
    }
    ScanCounters get() const {
        std::lock_guard lock(mutex_);
        return counters_;
    }

private:
    mutable std::mutex mutex_;
    ScanCounters counters_;
};

// The absolute path of a folder of the walk, for naming it.
std::string folderPath(const std::string& rootPath, const std::string& relativePath) {
    if (relativePath.empty()) return rootPath;
    if (!rootPath.empty() && rootPath.back() == '/') return rootPath + relativePath;
    return rootPath + "/" + relativePath;
}

} // namespace

ProgressTicker::ProgressTicker(BootClock::duration interval, std::function<void()> tick) {
    if (interval < minimumProgressInterval) interval = minimumProgressInterval;
    thread_ = std::thread([this, interval, tick = std::move(tick)] {
        try {
            while (sleeper_.sleepFor(interval)) tick();
        } catch (...) {
            // Out of memory while sending: no more ticks, and the run fails the scan.
            failure_ = std::current_exception();
        }
    });
}

ProgressTicker::~ProgressTicker() { stop(); }

void ProgressTicker::stop() {
    sleeper_.interrupt();
    if (thread_.joinable()) thread_.join();
}

std::exception_ptr ProgressTicker::failure() const {
    // Written by the ticker's thread before it ends; read once stop() has joined it.
    return thread_.joinable() ? nullptr : failure_;
}

void ScanRun::execute(ScanCoordinator& coordinator) const {
    // Last of all, once everything the scan held is freed (its records go with the commit): the
    // freed heap goes back to the system rather than staying with the walkers' arenas.
    struct FreedMemoryReturn {
        ~FreedMemoryReturn() { returnFreedMemory(); }
    } freedMemoryReturn;

    // 1. The run's own copy of the job, and the instant the run began.
    ScanJob current = job;
    const auto began = BootClock::now();
    auto elapsed = [&] { return std::chrono::duration_cast<Duration>(BootClock::now() - began); };
    auto sendProgress = [&](ScanPhase phase, const ScanCounters& counters) {
        continuation->push(ScanEvent::progress(ScanProgress{phase, counters, elapsed()}));
    };

    std::optional<ScopeAccess> access;
    auto releaseAccess = [&] {
        if (access) access->release();
        access.reset();
    };

    // The failure ending: the job is moved to failed and handed back (a refusal or a failed save
    // changes nothing), then the stream ends with the failure, then the access is released.
    auto fail = [&](const ScanFailure& failure) {
        current.failureMessage = failure.description();
        try {
            current.transition(ScanStatus::failed, now());
        } catch (const DomainError&) {
        }
        try {
            coordinator.finish(current);
        } catch (...) {
        }
        continuation->fail(failure);
        releaseAccess();
    };

    // Waits for the scope to be opened and its root read. After waitingNotice it says which
    // folder it waits on; once cancelled it waits cancelGrace more, then leaves the preparation
    // behind and returns false.
    auto awaitPreparation = [&](Preparation& preparation) {
        const auto began = BootClock::now();
        std::optional<BootClock::time_point> cancelledAt;
        bool waitingShown = false;
        std::unique_lock lock(preparation.mutex);
        while (!preparation.changed.wait_for(lock, lookInterval, [&] { return preparation.done; })) {
            const auto at = BootClock::now();
            if (!waitingShown && at - began >= options.waitingNotice) {
                waitingShown = true;
                continuation->push(ScanEvent::waiting(resolver->location(scope).value_or(scope.displayName)));
            }
            if (!flag->isCancelled()) continue;
            if (!cancelledAt) cancelledAt = at;
            if (at - *cancelledAt < cancelGrace) continue;
            preparation.abandoned = true;
            return false;
        }
        lock.unlock();
        if (waitingShown) continuation->push(ScanEvent::waiting(std::nullopt));
        return true;
    };

    // Waits for the walkers to end. While the counts shown stand still for waitingNotice it says
    // which folder the walk waits on; once cancelled it waits cancelGrace more for the walkers,
    // then leaves those still out behind.
    auto awaitWalk = [&](WalkerThreads& walkers, const WalkActivity& activity, const ShownCounts& counts,
                         const RecordStore& store, const std::string& rootPath) {
        WaitWatch watch(options.waitingNotice, BootClock::now());
        std::optional<std::string> shown;
        std::optional<BootClock::time_point> cancelledAt;
        while (!walkers.waitFor(lookInterval)) {
            const auto at = BootClock::now();
            auto folder = watch.sample(activity, counts.get(), store, at);
            if (folder != shown) {
                shown = folder;
                continuation->push(ScanEvent::waiting(folder ? std::optional(folderPath(rootPath, *folder)) : std::nullopt));
            }
            if (!flag->isCancelled()) continue;
            if (!cancelledAt) cancelledAt = at;
            if (at - *cancelledAt >= cancelGrace) break;
        }
        if (shown) continuation->push(ScanEvent::waiting(std::nullopt));
    };

    try {
        // 2. Always the first event, before the scope is opened.
        continuation->push(ScanEvent::started(current.id));

        // 3.–4. Open the scope and read its root, on a thread that a cancel does not wait for.
        auto preparation = std::make_shared<Preparation>();
        try {
            std::thread([preparation, resolver = resolver, scope = scope] {
                Preparation::run(preparation, *resolver, scope);
            }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: asked here, where a folder that does not answer is waited for.
            Preparation::run(preparation, *resolver, scope);
        }
        if (!awaitPreparation(*preparation)) {
            // Cancelled while the scope's folder did not answer: nothing was read, nothing is stored.
            try {
                current.transition(ScanStatus::cancelled, now());
                coordinator.finish(current);
            } catch (const std::exception& error) {
                continuation->fail(ScanFailure(ScanFailureCode::internalError, error.what()));
                return;
            }
            continuation->push(ScanEvent::cancelled(std::nullopt));
            continuation->close();
            return;
        }
        try {
            if (preparation->error) std::rethrow_exception(preparation->error);
        } catch (const ScanFailure& failure) {
            fail(failure);
            return;
        } catch (const std::exception& error) {
            fail(ScanFailure(ScanFailureCode::scopeUnavailable, error.what()));
            return;
        } catch (...) {
            fail(ScanFailure(ScanFailureCode::scopeUnavailable, "The selected location could not be resolved."));
            return;
        }
        access = std::move(preparation->access);

        // 4. The root must be a folder (or a package) that can be read.
        const std::string rootPath = access->url();
        const ListingResult<EntryMetadata>& root = *preparation->root;
        if (!root || (root->kind != FileKind::directory && root->kind != FileKind::package)) {
            fail(ScanFailure(ScanFailureCode::rootInaccessible, "The selected location is not a readable folder."));
            return;
        }

        // 5. The per-scan components.
        auto store = std::make_shared<RecordStore>();
        auto queue = std::make_shared<DirectoryQueue>();
        auto registry = std::make_shared<HardLinkRegistry>();
        auto emitter = std::make_shared<WarningEmitter>(continuation, options.maxWarnings);

        // 6.–7. The root's record, counted as one visited folder even when it is a package.
        HardLinkKey rootKey{root->device, root->inode};
        ScanRecord rootRecord;
        rootRecord.id = NodeID();
        rootRecord.stableFileID = rootKey.stableFileID();
        rootRecord.relativePath = "";
        rootRecord.displayName = scope.displayName;
        rootRecord.kind = root->kind;
        rootRecord.modifiedAt = root->modifiedAt;
        rootRecord.flags = FileNodeFlags::scopeRoot | FileNodeFlags::notRead; // until its listing is whole
        if (root->isHidden) rootRecord.flags.insert(FileNodeFlags::hidden);
        ScanCounters rootCounters;
        rootCounters.visited = 1;
        rootCounters.directories = 1;
        std::int64_t rootIndex = store->append(std::vector<ScanRecord>{std::move(rootRecord)}, rootCounters);

        // 8. The first folder to list; the walkers check it is still the folder just read.
        WorkItem rootItem(rootIndex, rootPath, "");
        rootItem.identity = rootKey;
        std::vector<WorkItem> firstItems;
        firstItems.push_back(std::move(rootItem));
        queue->push(std::move(firstItems));

        std::exception_ptr walkFailure;
        {
            // 9. The ticker: one enumerating progress event per interval, none at its start.
            ShownCounts shownCounts;
            ProgressTicker ticker(std::chrono::duration_cast<BootClock::duration>(options.progressInterval), [&] {
                const ScanCounters counters = store->currentCounters();
                sendProgress(ScanPhase::enumerating, counters);
                shownCounts.set(counters);
            });

            // 10. The walk: maxConcurrency walkers sharing the queue, store, registry and emitter.
            // Options changed after their creation may say 0: one walker still lists the tree,
            // or the snapshot would be only the root yet marked complete.
            const std::int64_t walkerCount = std::max<std::int64_t>(options.maxConcurrency, 1);
            auto activity = std::make_shared<WalkActivity>(static_cast<std::size_t>(walkerCount));
            const DirectoryWorker worker{options, flag, store, queue, registry, emitter, accounting, activity, 0};
            auto walkers = std::make_shared<WalkerThreads>();
            std::int64_t started = 0;
            for (std::int64_t i = 0; i < walkerCount; ++i) {
                DirectoryWorker copy = worker;
                copy.walkerIndex = static_cast<std::size_t>(i);
                {
                    std::lock_guard lock(walkers->mutex);
                    ++walkers->running;
                }
                try {
                    std::thread([walkers, copy = std::move(copy)]() mutable {
                        std::exception_ptr failure;
                        try {
                            copy.run();
                        } catch (...) {
                            failure = std::current_exception();
                        }
                        walkers->ended(failure);
                    }).detach();
                    ++started;
                } catch (...) {
                    // Out of threads or memory: walk with those that started.
                    walkers->ended(nullptr);
                    break;
                }
            }
            if (started == 0) {
                // Not one thread: the walk runs here, and a cancel waits for it.
                try {
                    DirectoryWorker(worker).run();
                } catch (...) {
                    walkFailure = std::current_exception();
                }
            } else {
                awaitWalk(*walkers, *activity, shownCounts, *store, rootPath);
            }
            // Walkers still out wait on a file system that does not answer: whatever they find
            // later is dropped, and nothing of theirs reaches this scan after it moved on.
            queue->abandon();
            emitter->close();
            store->close();
            {
                std::lock_guard lock(walkers->mutex);
                if (!walkFailure) walkFailure = walkers->failure;
            }

            // 11. No enumerating progress follows the walk.
            ticker.stop();
            if (!walkFailure) walkFailure = ticker.failure();
        }
        if (walkFailure) std::rethrow_exception(walkFailure);

        // 12. At most one warningsSuppressed, after the walk's own warnings.
        emitter->flushSuppressed();

        // 13.–15. The job's counters are the walkers' running counts.
        current.phase = ScanPhase::aggregating;
        auto contents = store->takeWithCounters();
        current.counters = contents.counters;
        sendProgress(ScanPhase::aggregating, current.counters);

        // 16. Roll the sizes up.
        AggregateTotals totals;
        try {
            totals = TreeAggregator::aggregate(contents.records);
        } catch (const std::exception& error) {
            fail(ScanFailure(ScanFailureCode::internalError, error.what()));
            return;
        }

        // Path order makes the commit append to its B-trees rather than write all over them;
        // identifiers ascending in that order fill the unique identifier index at its end too.
        TreeAggregator::orderByPathIssuingIdentifiers(contents.records);

        // 17. The one reading of the flag that decides the outcome.
        const bool cancelled = flag->isCancelled();

        // 18. The snapshot.
        ScanSnapshot snapshot;
        snapshot.id = SnapshotID();
        snapshot.scopeID = scope.id;
        snapshot.jobID = current.id;
        snapshot.createdAt = now();
        snapshot.completeness = cancelled ? SnapshotCompleteness::partial : SnapshotCompleteness::complete;
        snapshot.logicalBytes = totals.logicalBytes;
        snapshot.allocatedBytes = totals.allocatedBytes;
        snapshot.inaccessibleBytes = totals.inaccessibleBytes;
        snapshot.inaccessibleCount = totals.inaccessibleCount;
        snapshot.nodeCount = static_cast<std::int64_t>(contents.records.size());
        if (!contents.records.empty()) snapshot.rootNodeID = contents.records.entry(0).id;
        snapshot.engineVersion = ScanCoordinator::engineVersion;
        snapshot.accountingPolicyVersion = accounting.version;
        snapshot.exclusionPolicyVersion = snapshotExclusionVersion(options);

        // 19. The nodes, each made from its record only as the commit reads it; the records go
        // with the source, which can be read again should the commit have to start over.
        const std::shared_ptr<const NodeSource> nodes =
            TreeAggregator::nodeSource(std::move(contents.records), snapshot.id);

        // The upkeep the commit leaves for later, once the outcome is out: no one waits for it.
        // A failed commit may have grown the log as much as a whole one. The stream has ended,
        // so the coordinator may be gone: only the shared flag says whether it closes.
        auto checkpointAfterCommit = [&] {
            // At the ordinary priority: it holds the writer, and a save or a move's log waiting
            // behind a thread that runs only when nothing else wants the processor could wait for
            // as long as the machine stays busy.
            try {
                repository->checkpointAfterCommit([closing = closing] { return closing && closing->load(); });
            } catch (...) {
                // The next checkpoint copies what this one did not.
            }
        };

        // 20.–21. Commit. The job is saved first with its counts, so that a process that ends
        // right after the commit leaves a job that the next start can complete from its snapshot.
        current.phase = ScanPhase::committing;
        sendProgress(ScanPhase::committing, current.counters);
        const auto restore = [&] { coordinator.restore(scope, current); };
        try {
            try {
                coordinator.update(current);
            } catch (const std::exception&) {
                // A store started anew, or one that holds neither the scope nor the job any more
                // (a file opened in place of the one the scan began in, waited for meanwhile): both go in.
                restore();
            }
        } catch (...) {
            // The commit meets the same trouble and says so.
        }
        try {
            try {
                repository->commit(snapshot, AsyncSequence<FileNode>(nodes));
            } catch (const StoreReplaced&) {
                // The database was started anew (the file was damaged, or deleted under us):
                // the snapshot's scope and job go into the new one, then the snapshot.
                restore();
                repository->commit(snapshot, AsyncSequence<FileNode>(nodes));
            }
        } catch (const std::exception& error) {
            ScanFailure failure(ScanFailureCode::storageFailure, error.what());
            failure.setCause(std::current_exception());
            fail(failure);
            checkpointAfterCommit();
            return;
        }

        // 22. End the job.
        try {
            current.transition(cancelled ? ScanStatus::cancelled : ScanStatus::completed, now());
        } catch (const DomainError& error) {
            continuation->fail(ScanFailure(ScanFailureCode::internalError, error.description()));
            releaseAccess();
            checkpointAfterCommit();
            return;
        }

        // 23. Hand it back; a failed save ends the stream in place of the last event.
        try {
            coordinator.finish(current);
        } catch (const std::exception& error) {
            continuation->fail(ScanFailure(ScanFailureCode::internalError, error.what()));
            releaseAccess();
            checkpointAfterCommit();
            return;
        }

        // 24.–25.
        continuation->push(cancelled ? ScanEvent::cancelled(snapshot.id) : ScanEvent::completed(snapshot.id));
        continuation->close();
        releaseAccess();
        checkpointAfterCommit();
    } catch (const std::exception& error) {
        // Nothing above is expected to throw past its own handling (memory aside); the stream
        // still ends, once.
        if (!continuation->isClosed())
            fail(ScanFailure(ScanFailureCode::internalError, error.what()));
        else
            releaseAccess();
    } catch (...) {
        if (!continuation->isClosed())
            fail(ScanFailure(ScanFailureCode::internalError, "unknown error"));
        else
            releaseAccess();
    }
}

} // namespace bytegarden
