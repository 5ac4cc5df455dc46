// Clearing the stored scans of a database file that holds two 1,000,000-node snapshots, as
// "Clear local scan data…" does: how long it takes, the largest the log grows meanwhile, how much
// the process's memory rises, the file's size before and after, and whether any name of the
// cleared scans is left in the file's bytes. Arg 0: the file as the application makes it (the
// clearing rebuilds it with VACUUM). Arg 1, for comparison: a file made with
// auto_vacuum=INCREMENTAL, given back by an incremental vacuum instead; its commit_s shows what
// keeping the pointer map costs every commit. Build with CMAKE_BUILD_TYPE=Release.

#include "Storage/ForeignKeySuspension.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Storage/Schema.hpp"
#include "Support/MachineLoad.hpp"
#include "Support/SyntheticSnapshots.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

using namespace bytegarden;
using namespace bytegarden::benchmarks;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* marker = "Marmalade";

// `folders` folders of `files` files each, in path order with ascending identifiers, as a scan
// hands them to the commit; every folder's name carries the marker.
std::vector<FileNode> makeTree(ScanSnapshot& snapshot, std::size_t folders, std::size_t files) {
    std::vector<FileNode> nodes;
    nodes.reserve(1 + folders * (files + 1));
    const auto& sid = snapshot.id;
    FileNode root(NodeID(), sid, std::nullopt, "1:1", "", "Home", FileKind::directory, 0, 0, now(), 0,
                  FileNodeFlags::scopeRoot, std::nullopt);
    snapshot.rootNodeID = root.id;
    nodes.push_back(root);
    for (std::size_t f = 0; f < folders; ++f) {
        const std::string folder = std::string(marker) + " photos " + std::to_string(1000 + f);
        nodes.emplace_back(NodeID(), sid, root.id, "1:" + std::to_string(nodes.size()), folder, folder,
                           FileKind::directory, 0, 0, now(), static_cast<std::int64_t>(files), FileNodeFlags(),
                           std::nullopt);
        const NodeID parent = nodes.back().id;
        for (std::size_t i = 0; i < files; ++i) {
            const std::string name = "IMG_" + std::to_string(10000 + i) + ".jpg";
            nodes.emplace_back(NodeID(), sid, parent, "1:" + std::to_string(nodes.size()), folder + "/" + name, name,
                               FileKind::regular, 4096, 4096, now(), 0, FileNodeFlags(), std::string("jpg"));
        }
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const FileNode& a, const FileNode& b) { return a.relativePath < b.relativePath; });
    snapshot.nodeCount = static_cast<std::int64_t>(nodes.size());
    return nodes;
}

std::int64_t sizeOf(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// A field of /proc/self/status, in KiB.
std::int64_t statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string wanted = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(wanted, 0) == 0) return std::stoll(line.substr(wanted.size()));
    return 0;
}

// The bytes the allocator has handed out and not taken back: a rise the allocator's kept pages
// would hide from the resident size.
std::int64_t heapInUse() {
    const auto info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

bool holds(const fs::path& path, const std::string& word) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto found = std::search(bytes.begin(), bytes.end(), word.begin(), word.end(),
                             [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    return found != bytes.end();
}

// The largest log and memory seen while it runs, every 2 ms.
class Sampler {
public:
    explicit Sampler(fs::path log)
        : log_(std::move(log)), baseRSS_(statusKiB("VmRSS")), baseAnon_(statusKiB("RssAnon")), baseHeap_(heapInUse()) {
        thread_ = std::thread([this] {
            while (!stop_) {
                maxHeap_ = std::max(maxHeap_.load(), heapInUse());
                maxLog_ = std::max(maxLog_.load(), sizeOf(log_));
                maxRSS_ = std::max(maxRSS_.load(), statusKiB("VmRSS"));
                maxAnon_ = std::max(maxAnon_.load(), statusKiB("RssAnon"));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void finish(benchmark::State& state) {
        stop_ = true;
        thread_.join();
        state.counters["log_max_MB"] = double(maxLog_) / 1e6;
        state.counters["rss_rise_MB"] = double(std::max<std::int64_t>(0, maxRSS_ - baseRSS_)) * 1024 / 1e6;
        state.counters["anon_rise_MB"] = double(std::max<std::int64_t>(0, maxAnon_ - baseAnon_)) * 1024 / 1e6;
        state.counters["heap_rise_MB"] = double(std::max<std::int64_t>(0, maxHeap_ - baseHeap_)) / 1e6;
    }

private:
    fs::path log_;
    std::int64_t baseRSS_;
    std::int64_t baseAnon_;
    std::int64_t baseHeap_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> maxHeap_{0};
    std::atomic<std::int64_t> maxLog_{0};
    std::atomic<std::int64_t> maxRSS_{0};
    std::atomic<std::int64_t> maxAnon_{0};
    std::thread thread_;
};

// The clearing with the pages given back by an incremental vacuum instead of the rebuild.
void clearIncrementally(LocalDatabase& database) {
    writeWithForeignKeysSuspended(database.queue(), [](SQLiteConnection& db) {
        db.execute("PRAGMA secure_delete = OFF; PRAGMA mmap_size = 0");
        db.execute("DROP TABLE search_document");
        db.execute(Migrations::searchDocumentTableStatement);
        db.execute("DELETE FROM search_document; DELETE FROM cleanup_action; DELETE FROM cleanup_plan; "
                   "DELETE FROM file_node; DELETE FROM scan_snapshot; DELETE FROM scan_job;");
    });
    database.queue().inDatabase([](SQLiteConnection& db) { db.execute("PRAGMA incremental_vacuum"); });
    database.truncateLog();
}

void BM_ClearTwoMillionNodeSnapshots(benchmark::State& state) {
    const bool incremental = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        TemporaryFolder folder;
        const auto path = folder.path() / "local.sqlite";
        if (incremental) {
            sqlite3* raw = nullptr;
            sqlite3_open(path.c_str(), &raw);
            sqlite3_exec(raw, "PRAGMA page_size = 16384; PRAGMA auto_vacuum = INCREMENTAL; CREATE TABLE made(x); "
                              "DROP TABLE made;",
                         nullptr, nullptr, nullptr);
            sqlite3_close(raw);
        }
        auto database = LocalDatabase::open(path);
        SQLiteSnapshotRepository repository(database);
        SQLiteLocalStore store(database);
        double commitSeconds = 0;
        for (int scan = 0; scan < 2; ++scan) {
            ScopeID scope;
            JobID job;
            insertScopeAndJob(*database, scope, job);
            auto snapshot = syntheticSnapshot(scope, job);
            auto nodes = makeTree(snapshot, 1000, 999);
            const auto began = Clock::now();
            repository.commit(snapshot, AsyncArray<FileNode>(std::move(nodes)));
            commitSeconds += std::chrono::duration<double>(Clock::now() - began).count();
            repository.checkpointAfterCommit();
        }
        const auto before = sizeOf(path);
        Sampler sampler(path.string() + "-wal");
        const auto began = Clock::now();
        state.ResumeTiming();

        if (incremental) clearIncrementally(*database);
        else store.clearScanData();

        state.PauseTiming();
        state.counters["clear_s"] = std::chrono::duration<double>(Clock::now() - began).count();
        sampler.finish(state);
        const auto after = sizeOf(path);
        state.counters["commit_s"] = commitSeconds / 2;
        state.counters["size_before_MB"] = double(before) / 1e6;
        state.counters["size_after_MB"] = double(after) / 1e6;
        state.counters["size_after_pct"] = 100.0 * double(after) / double(before);
        state.counters["names_left"] =
            holds(path, marker) || holds(path.string() + "-wal", marker) || holds(path.string() + "-shm", marker);
        recordLoad(state);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ClearTwoMillionNodeSnapshots)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
