#pragma once
// One scan, from its first event to the end of its event stream: open the scope, walk it with
// several walkers while a ticker reports progress, roll the sizes up, commit the snapshot, end
// the job and hand it back to the coordinator.
#include "Accounting/AccountingPolicy.hpp"
#include "Domain/ScanJob.hpp"
#include "Domain/ScanOptions.hpp"
#include "Domain/ScanPorts.hpp"
#include "Domain/VolumeScope.hpp"
#include "Platform/Clock.hpp"
#include "Scan/ScopeResolver.hpp"
#include "Scan/WalkCoordination.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace bytegarden {

class ScanCoordinator;

struct ScanRun {
    // The job as stored when the scan started (running, enumerating); the run works on a copy.
    ScanJob job;
    VolumeScope scope;
    ScanOptions options;
    // Shared with the coordinator and the walkers.
    std::shared_ptr<CancellationFlag> flag;
    std::shared_ptr<SnapshotRepository> repository;
    std::shared_ptr<const ScopeResolver> resolver;
    AccountingPolicy accounting;
    // The writing end of the scan's event stream.
    ScanEventStream continuation;
    // Set once the coordinator closes: the upkeep after the commit stops then. Held here because
    // the coordinator may be gone by then (released when the stream ended).
    std::shared_ptr<const std::atomic<bool>> closing;

    // Runs the scan to its end on the calling thread. Never throws: every outcome reaches the
    // stream, which is ended exactly once; after that the coordinator is not touched.
    void execute(ScanCoordinator& coordinator) const;
};

// Calls `tick` once every `interval` on BootClock until stopped; nothing at the start, and each
// interval begins after the previous tick returned. Runs on a thread of its own.
class ProgressTicker {
public:
    ProgressTicker(BootClock::duration interval, std::function<void()> tick);
    // Stops the ticker and waits for its thread.
    ~ProgressTicker();
    ProgressTicker(const ProgressTicker&) = delete;
    ProgressTicker& operator=(const ProgressTicker&) = delete;

    // Ends the ticker: a sleep is cut short with no tick, and the thread has ended on return.
    void stop();
    // What a tick threw (it ended the ticker), once stopped; none otherwise.
    std::exception_ptr failure() const;

private:
    InterruptibleSleeper sleeper_;
    std::exception_ptr failure_;
    std::thread thread_;
};

} // namespace bytegarden
