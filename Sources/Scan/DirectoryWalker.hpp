#pragma once
// One directory walker: takes a folder from the queue, lists it, reads, classifies and accounts every
// entry, appends the folder's records and counts in one step and queues its subfolders, until the
// queue says the walk is over.
#include "Accounting/AccountingPolicy.hpp"
#include "Accounting/HardLinkRegistry.hpp"
#include "Domain/ScanOptions.hpp"
#include "Scan/WalkCoordination.hpp"

#include <memory>

namespace bytegarden {

// A plain value: every walker thread runs its own copy; the copies share the components.
struct DirectoryWorker {
    ScanOptions options;
    std::shared_ptr<CancellationFlag> flag;
    std::shared_ptr<RecordStore> store;
    std::shared_ptr<DirectoryQueue> queue;
    std::shared_ptr<HardLinkRegistry> registry;
    std::shared_ptr<WarningEmitter> warnings;
    AccountingPolicy accounting;
    // Where this walker notes the folder it lists and each entry it reads; none when no one asks.
    std::shared_ptr<WalkActivity> activity = nullptr;
    std::size_t walkerIndex = 0;

    // Blocks until the walk is over. Throws only what running out of memory throws, after it
    // has ended the walk for the other walkers too.
    void run();

    // Walkers of every scan still running, those a cancelled run left waiting on a file system
    // among them.
    static std::int64_t running() noexcept;
};

} // namespace bytegarden
