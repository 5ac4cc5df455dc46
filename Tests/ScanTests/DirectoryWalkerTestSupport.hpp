/*
 * Builds real trees on disk and runs the directory workers over them, so that a test can compare
 * what was created with what was recorded. The walk seeds the store with the root's record and the
 * queue with the root's item before any thread starts. The threads then share both until they are
 * joined, and only after that are the records taken and aggregated. Warnings take a separate path,
 * through the channel into the result while the walk is still running.
 */
#pragma once
// Real folder trees in a temporary folder, and a walk run the way the scan run runs it.
#include "Accounting/TreeAggregator.hpp"
#include "Scan/DirectoryReader.hpp"
#include "Scan/DirectoryWalker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bytegarden::walktest {

// A temporary folder that every user can enter (so a walk with dropped privileges can read it),
// removed with everything in it, whatever permissions a test took away.
class TempTree {
public:
    TempTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bg-walk-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // writable buffer, which then holds the folder's path.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        ::chmod(root_.c_str(), 0755);
    }
    // Each folder gets its permissions back while the iterator stands on it, before the increment
    // goes into it, so even a folder of mode 0 can be emptied. Links are passed over because chmod
    // would change their target. File-system errors go into the error code, as a destructor must
    // not throw.
    ~TempTree() {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root_, std::filesystem::directory_options::skip_permission_denied, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->is_directory(error) && !it->is_symlink(error)) ::chmod(it->path().c_str(), 0755);
        std::filesystem::remove_all(root_, error);
    }
    // A copy would remove the same folder a second time, possibly while the other owner still uses
    // it.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    void folder(const std::string& relative) const { std::filesystem::create_directories(path(relative)); }
    // Missing parent folders are created too. The default content is one byte, which counts in the
    // size totals. The temporary stream closes at the end of its statement, so the content is
    // written when the call returns.
    void file(const std::string& relative, const std::string& contents = "x") const {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        std::ofstream(path(relative), std::ios::binary) << contents;
    }
    // ftruncate sets the length without writing data, so the logical size is large while little or
    // nothing is allocated. The parent folder must already exist.
    void sparse(const std::string& relative, off_t length) const {
        int fd = ::open(path(relative).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, length) != 0) throw std::runtime_error("sparse file");
        ::close(fd);
    }
    void hardLink(const std::string& existing, const std::string& relative) const {
        std::filesystem::create_hard_link(path(existing), path(relative));
    }
    // The target is stored as given and not resolved within the tree: "docs" is relative to the
    // link's own folder, and its text length becomes the link's size.
    void symlink(const std::string& target, const std::string& relative) const {
        std::filesystem::create_symlink(target, path(relative));
    }

private:
    std::string root_;
};

struct WalkResult {
    // As the store held them, rolled up, one ScanRecord each.
    std::vector<ScanRecord> records;
    // Kept by the store while the workers run, whereas the totals are computed from the finished
    // records; tests compare the two.
    ScanCounters counters;
    std::vector<ScanWarning> warnings;
    AggregateTotals totals;

    // The pointer leads into `records`, so it is valid only while this result lives and its vector
    // is unchanged. It is null when no record has the path.
    const ScanRecord* find(std::string_view relativePath) const {
        for (const auto& r : records)
            if (r.relativePath == relativePath) return &r;
        return nullptr;
    }
    std::size_t countPath(std::string_view relativePath) const {
        std::size_t n = 0;
        for (const auto& r : records) n += r.relativePath == relativePath;
        return n;
    }
    std::vector<ScanWarning::Inaccessible> inaccessibleWarnings() const {
        std::vector<ScanWarning::Inaccessible> out;
        for (const auto& w : warnings)
            if (auto i = w.as<ScanWarning::Inaccessible>()) out.push_back(*i);
        return out;
    }
    std::vector<ScanWarning::Excluded> excludedWarnings() const {
        std::vector<ScanWarning::Excluded> out;
        for (const auto& w : warnings)
            if (auto e = w.as<ScanWarning::Excluded>()) out.push_back(*e);
        return out;
    }
};

// No exclusion rules and no included paths, so the whole tree is in scope.
inline ScanOptions plainOptions(int walkers = 4) {
    return ScanOptions(walkers, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 1000, {});
}

// The scan run's walk: the root's record and item, `maxConcurrency` walker threads, then the roll-up.
// The warnings are taken with an executor that runs each delivery at once, so `onWarning` runs on
// the walker's thread as each sent warning arrives.
inline WalkResult walk(const std::string& rootPath, const ScanOptions& options,
                       std::shared_ptr<CancellationFlag> flag = std::make_shared<CancellationFlag>(),
                       std::function<void(const ScanWarning&)> onWarning = {}) {
    auto store = std::make_shared<RecordStore>();
    auto queue = std::make_shared<DirectoryQueue>();
    auto registry = std::make_shared<HardLinkRegistry>();
    auto channel = AsyncChannel<ScanEvent>::make();
    auto emitter = std::make_shared<WarningEmitter>(channel, options.maxWarnings);
    std::mutex mutex;
    WalkResult result;
    auto subscription = channel->subscribe([](std::function<void()> task) { task(); }, [&](ScanEvent event) {
        auto w = event.as<ScanWarning>();
        if (!w) return;
        if (onWarning) onWarning(*w);
        // Several walkers may deliver warnings, so the vector needs the lock. `onWarning` has
        // already run outside it.
        std::lock_guard lock(mutex);
        result.warnings.push_back(*w);
    });

    auto root = DirectoryReader::metadata(rootPath, "");
    if (!root) throw root.error();
    ScanRecord record;
    record.stableFileID = stableFileID(root->device, root->inode);
    // The relative path stays empty, so the paths of the root's children begin with their own
    // names and not with "Scope".
    record.displayName = "Scope";
    record.kind = root->kind;
    record.modifiedAt = root->modifiedAt;
    record.flags = FileNodeFlags::scopeRoot | FileNodeFlags::notRead;
    ScanCounters counters;
    // No worker meets the root as an entry of a folder, so it is counted here; otherwise `visited`
    // would be one less than the number of records.
    counters.visited = 1;
    counters.directories = 1;
    store->append(std::vector<ScanRecord>{std::move(record)}, counters);
    WorkItem item(0, rootPath, "");
    // Lets the worker notice when the path leads to another folder by the time it is opened.
    item.identity = HardLinkKey{root->device, root->inode};
    std::vector<WorkItem> first;
    first.push_back(std::move(item));
    queue->push(std::move(first));

    const DirectoryWorker worker{options, flag, store, queue, registry, emitter, AccountingPolicy::v1};
    std::vector<std::thread> threads;
    // Every thread runs its own copy of the worker, and all copies work on the same store and
    // queue.
    for (std::int64_t i = 0; i < options.maxConcurrency; ++i) threads.emplace_back([copy = worker]() mutable { copy.run(); });
    for (auto& t : threads) t.join();
    // After the join no walker can add a warning, and the channel must still be open for what the
    // emitter sends now.
    emitter->flushSuppressed();
    channel->close();

    auto contents = store->takeWithCounters();
    result.counters = contents.counters;
    // Works on the records in place, so it has to come before they are moved into the result.
    result.totals = TreeAggregator::aggregate(contents.records);
    result.records = std::move(contents.records).toVector();
    return result;
}

} // namespace bytegarden::walktest
