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

    // Blocks until the walk is over. Throws only what running out of memory throws, after it
    // has ended the walk for the other walkers too.
    void run();
};

} // namespace bytegarden
