// The walk, the roll-up and the path order over a warm synthetic tree of about a million entries.
//
// The tree is built once under /tmp and reused: 100 project folders of 100 module folders, each module
// holding 97 files, one hard link to one of them and one symbolic link (1,000,100 entries below the
// root, about 100 a folder). Reported: entries per second and the peak resident memory per entry
// while walking with 6 walkers and rolling the sizes up; the time the records then take to be put
// in path order and given ordered identifiers, the one after the other (second argument 0) or at
// once (1).
#include "Accounting/TreeAggregator.hpp"
#include "Scan/DirectoryReader.hpp"
#include "Scan/DirectoryWalker.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

using namespace bytegarden;

namespace {

constexpr int projects = 100;
constexpr int modules = 100;
constexpr int filesPerModule = 97;
const std::string treeRoot = "/tmp/bytegarden-scan-benchmark-tree-v1";

std::string two(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

void buildModule(const std::string& folder) {
    std::filesystem::create_directories(folder);
    for (int f = 0; f < filesPerModule; ++f) {
        std::string path = folder + "/file-" + two(f) + (f % 3 == 0 ? ".txt" : f % 3 == 1 ? ".json" : ".o");
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + path);
        // Mostly small files with real blocks, a few longer ones.
        std::string contents(static_cast<std::size_t>(f % 10 == 0 ? 6000 : 40 + f), 'x');
        if (::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
            throw std::runtime_error("cannot write " + path);
        ::close(fd);
    }
    std::filesystem::create_hard_link(folder + "/file-00.txt", folder + "/hardlink-00.txt");
    std::filesystem::create_symlink("file-01.json", folder + "/latest.json");
}

void ensureTree() {
    const std::string marker = treeRoot + "/.complete";
    if (std::filesystem::exists(marker)) return;
    std::filesystem::remove_all(treeRoot);
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency()); ++t)
        threads.emplace_back([&] {
            for (int p; (p = next++) < projects;)
                for (int m = 0; m < modules; ++m)
                    buildModule(treeRoot + "/project-" + two(p) + "/module-" + two(m));
        });
    for (auto& t : threads) t.join();
    std::ofstream(marker) << "complete\n";
}

// The process's peak resident memory, in bytes.
std::int64_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

struct WalkOutcome {
    ScanRecordList records;
    AggregateTotals totals;
    double rollUpSeconds = 0;
    double orderSeconds = 0;
};

WalkOutcome walkAndRollUp(int walkers, bool orderAtOnce) {
    auto store = std::make_shared<RecordStore>();
    auto queue = std::make_shared<DirectoryQueue>();
    auto emitter = std::make_shared<WarningEmitter>(AsyncChannel<ScanEvent>::make(), 200);
    auto root = DirectoryReader::metadata(treeRoot, "");
    ScanRecord record;
    record.stableFileID = stableFileID(root->device, root->inode);
    record.displayName = "Benchmark";
    record.kind = root->kind;
    record.flags = FileNodeFlags::scopeRoot | FileNodeFlags::notRead; // as the scan run's root
    ScanCounters counters;
    counters.visited = counters.directories = 1;
    store->append(std::vector<ScanRecord>{std::move(record)}, counters);
    WorkItem item(0, treeRoot, "");
    item.identity = HardLinkKey{root->device, root->inode};
    std::vector<WorkItem> first;
    first.push_back(std::move(item));
    queue->push(std::move(first));

    // Each walker notes its folders and entries, as in a scan, for naming a folder that does not answer.
    const DirectoryWorker worker{ScanOptions(walkers, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {}),
                                 std::make_shared<CancellationFlag>(), store, queue,
                                 std::make_shared<HardLinkRegistry>(), emitter, AccountingPolicy::v1,
                                 std::make_shared<WalkActivity>(static_cast<std::size_t>(walkers))};
    std::vector<std::thread> threads;
    for (int i = 0; i < walkers; ++i) {
        DirectoryWorker copy = worker;
        copy.walkerIndex = static_cast<std::size_t>(i);
        threads.emplace_back([copy = std::move(copy)]() mutable { copy.run(); });
    }
    for (auto& t : threads) t.join();

    WalkOutcome outcome;
    outcome.records = store->take();
    auto start = std::chrono::steady_clock::now();
    outcome.totals = TreeAggregator::aggregate(outcome.records);
    outcome.rollUpSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    if (orderAtOnce) {
        TreeAggregator::orderByPathIssuingIdentifiers(outcome.records);
    } else {
        TreeAggregator::orderByPath(outcome.records);
        TreeAggregator::issueOrderedIdentifiers(outcome.records);
    }
    outcome.orderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

void BM_WalkAndRollUp(benchmark::State& state) {
    ensureTree();
    const int walkers = static_cast<int>(state.range(0));
    const bool orderAtOnce = state.range(1) != 0;
    const std::int64_t before = peakResidentBytes();
    // The first walk warms the caches; the process's peak right after it is one walk's and roll-up's
    // peak, start-up and the benchmark library included. (Later walks reuse memory the allocator
    // kept from earlier ones, which says more about the allocator than about the walk.)
    std::int64_t peak = 0;
    {
        auto first = walkAndRollUp(walkers, orderAtOnce);
        peak = peakResidentBytes();
    }
    std::int64_t entries = 0;
    double rollUp = 0;
    double order = 0;
    for (auto _ : state) {
        auto outcome = walkAndRollUp(walkers, orderAtOnce);
        state.PauseTiming();
        entries = static_cast<std::int64_t>(outcome.records.size());
        rollUp += outcome.rollUpSeconds;
        order += outcome.orderSeconds;
        benchmark::DoNotOptimize(outcome.totals);
        outcome.records.clear(); // freeing the records is not part of the walk
        state.ResumeTiming();
    }
    state.SetItemsProcessed(entries * static_cast<std::int64_t>(state.iterations()));
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peak_rss_bytes_per_entry"] = static_cast<double>(peak) / static_cast<double>(entries);
    state.counters["rss_before_walks_bytes"] = static_cast<double>(before);
    state.counters["roll_up_ms"] = rollUp * 1000 / static_cast<double>(state.iterations());
    state.counters["path_order_ms"] = order * 1000 / static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK(BM_WalkAndRollUp)->Args({6, 0})->Args({6, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
