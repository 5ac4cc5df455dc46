// The re-check of a staged folder before it moves walks the whole folder on disk and matches every
// entry with the snapshot: it must stay quick for a folder of 100,000 entries (a node_modules, a
// build tree), so that a review of a large folder is not held up by its own safety check. It is the
// move's last step before the rename, so its time is the moment in which a change can slip by.
//
// The move of many small files into the Trash costs the same whatever the number of mounts the
// system lists: run it in a private mount namespace (unshare -m) with thousands of mounts, and with
// /proc unmounted, to compare.
//
// BG_BENCH_RECHECK_FOLDER names a folder of one's own for the last walk (e.g. a tree made by
// Benchmarks/Support/make-tree.py); it is scanned as it is and left in place.
//
// Where folders report times that never move (some network and user-space file systems), the look
// after the rename lists every folder again: its cost is measured on the project's slow pass-through
// (Tests/SlowFuse, answering at once) with folder times kept fixed.
#include "Accounting/AccountingPolicy.hpp"
#include "Accounting/ScanRecord.hpp"
#include "Cleanup/DiskCheck.hpp"
#include "Platform/Trash.hpp"
#include "Platform/VolumeInfo.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Scan/ScanCoordinator.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace {

using namespace bytegarden;
namespace fs = std::filesystem;

// A folder of 1,000 subfolders holding `filesPerFolder` files each (of one byte, or empty), scanned
// into a database file, both in a temporary folder removed at exit; or a given folder, scanned whole
// as it is.
struct ScannedFolder {
    fs::path workspace;
    fs::path path; // the folder re-checked
    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<SQLiteSnapshotRepository> repository;
    std::optional<FileNode> folder;

    explicit ScannedFolder(const fs::path& folderPath) : path(folderPath) {
        std::string pattern = (fs::temp_directory_path() / "bg-recheck-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        workspace = pattern;
        auto id = scan(path);
        folder = repository->node("", id);
        if (!folder) throw std::runtime_error("unexpected snapshot");
    }

    ScannedFolder(int filesPerFolder, bool empty) {
        std::string pattern = (fs::temp_directory_path() / "bg-recheck-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        workspace = pattern;
        const fs::path big = workspace / "scope" / "node_modules";
        for (int d = 0; d < 1000; ++d) {
            const fs::path sub = big / ("package-" + std::to_string(d));
            fs::create_directories(sub);
            for (int f = 0; f < filesPerFolder; ++f) {
                int fd = ::open((sub / ("file-" + std::to_string(f) + ".js")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0 || (!empty && ::write(fd, "x", 1) != 1)) throw std::runtime_error("write");
                ::close(fd);
            }
        }
        path = big;
        auto id = scan(workspace / "scope");
        auto node = repository->node("node_modules", id);
        if (!node || node->descendantCount != 1000 * (filesPerFolder + 1)) throw std::runtime_error("unexpected snapshot");
        folder = node;
    }
    // The workspace holds the database only, for a given folder.
    ~ScannedFolder() {
        repository.reset();
        database.reset();
        std::error_code ignored;
        fs::remove_all(workspace, ignored);
    }

private:
    SnapshotID scan(const fs::path& scopePath) {
        database = LocalDatabase::open(workspace / "local.sqlite");
        repository = std::make_shared<SQLiteSnapshotRepository>(database);
        auto store = std::make_shared<SQLiteLocalStore>(database);
        ScanCoordinator coordinator(repository, store, store, std::make_shared<BookmarkScopeResolver>(false),
                                    AccountingPolicy::v1);
        auto scope = volumeScopeForSelectedURL(scopePath.string(), std::nullopt, false);
        ScanOptions options(6, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {});
        auto stream = coordinator.start(scope, options);
        std::optional<SnapshotID> id;
        while (auto event = stream->next())
            if (auto* completed = event->as<ScanEvent::Completed>()) id = completed->snapshotID;
        if (!id) throw std::runtime_error("the scan did not complete");
        return *id;
    }
};

// 100,000 entries below the folder.
ScannedFolder& scanned() {
    static ScannedFolder instance(99, false);
    return instance;
}

// 1,000,000 entries below the folder, the files empty so that they take no blocks: made only when a
// benchmark that needs it runs.
ScannedFolder& scannedMillion() {
    static ScannedFolder instance(999, true);
    return instance;
}

// Bytes the allocator hands out now, large blocks (mapped one by one) included. The work measured
// runs on the calling thread, whose allocations the main arena serves.
std::size_t heapInUse() {
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// What the executor holds of what the snapshot recorded below one folder.
RecordedContent readRecorded(ScannedFolder& fixture) {
    RecordedContent recorded(*fixture.folder);
    fixture.repository->forEachDescendant(*fixture.folder, [&](FileNode&& node) { recorded.add(node); });
    return recorded;
}

// What the executor does for one staged folder: read what the snapshot holds below it, then walk it.
void BM_RecheckFolderOf100000Entries(benchmark::State& state) {
    auto& fixture = scanned();
    FolderHandle handle;
    if (FolderHandle::open(AT_FDCWD, (fixture.workspace / "scope" / "node_modules").c_str(), handle) != 0)
        throw std::runtime_error("open");
    for (auto _ : state) {
        auto recorded = readRecorded(fixture);
        auto result = FolderRecheck::compare(handle.fd(), *fixture.folder, recorded);
        if (result.outcome != FolderRecheck::Outcome::unchanged) state.SkipWithError("the folder differs");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_RecheckFolderOf100000Entries)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves apart: the read of the recorded subtree and the walk on disk.
void BM_ReadRecordedSubtreeOf100000Entries(benchmark::State& state) {
    auto& fixture = scanned();
    for (auto _ : state) benchmark::DoNotOptimize(readRecorded(fixture));
}
BENCHMARK(BM_ReadRecordedSubtreeOf100000Entries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalkFolderOf100000Entries(benchmark::State& state) {
    auto& fixture = scanned();
    FolderHandle handle;
    if (FolderHandle::open(AT_FDCWD, (fixture.workspace / "scope" / "node_modules").c_str(), handle) != 0)
        throw std::runtime_error("open");
    const auto recorded = readRecorded(fixture);
    for (auto _ : state) benchmark::DoNotOptimize(FolderRecheck::compare(handle.fd(), *fixture.folder, recorded));
}
BENCHMARK(BM_WalkFolderOf100000Entries)->Unit(benchmark::kMillisecond)->UseRealTime();

// The memory the re-check of a folder of 1,000,000 entries holds for what the snapshot recorded
// below it, as a counter (the heap in use while it is held, less the heap before).
void BM_RecheckFolderOf1000000Entries(benchmark::State& state) {
    auto& fixture = scannedMillion();
    FolderHandle handle;
    if (FolderHandle::open(AT_FDCWD, (fixture.workspace / "scope" / "node_modules").c_str(), handle) != 0)
        throw std::runtime_error("open");
    std::size_t held = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse();
        auto recorded = readRecorded(fixture);
        held = heapInUse() - before;
        auto result = FolderRecheck::compare(handle.fd(), *fixture.folder, recorded);
        if (result.outcome != FolderRecheck::Outcome::unchanged) state.SkipWithError("the folder differs");
        benchmark::DoNotOptimize(result);
    }
    state.counters["recorded_MB"] = static_cast<double>(held) / 1e6;
    // What the scan's own compact records of the same entries take at least: one list entry each
    // and every name once (the paths' shared folder parts come on top).
    std::size_t names = 0;
    fixture.repository->forEachDescendant(*fixture.folder, [&](FileNode&& node) { names += node.displayName.size(); });
    state.counters["scan_records_MB"] =
        static_cast<double>(1'000'000 * sizeof(ScanRecordList::Entry) + names) / 1e6;
    state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_RecheckFolderOf1000000Entries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What a move does last for a staged folder, after it was logged as begun and its Trash information
// was written: right before the rename the folder opened again, the mounts below it looked up, and
// the whole folder walked against what the snapshot recorded (read before the move was logged);
// right after it, every folder the walk read found again and its stamp compared, and the folder
// itself listed again (here in place: a rename changes neither the cost nor the stamps compared).
void lastWalk(benchmark::State& state, ScannedFolder& fixture) {
    const auto recorded = readRecorded(fixture);
    std::chrono::steady_clock::duration afterRename{};
    for (auto _ : state) {
        FolderHandle handle;
        if (FolderHandle::open(AT_FDCWD, fixture.path.c_str(), handle) != 0) throw std::runtime_error("open");
        if (VolumeInfo::mountsBelow(handle.fd()) != VolumeInfo::MountsBelow::none)
            state.SkipWithError("a mount below the folder, or none known");
        auto result = FolderRecheck::compare(handle.fd(), *fixture.folder, recorded);
        if (result.outcome != FolderRecheck::Outcome::unchanged) state.SkipWithError("the folder differs");
        const auto renamed = std::chrono::steady_clock::now();
        FolderHandle moved;
        if (FolderHandle::open(AT_FDCWD, fixture.path.c_str(), moved) != 0) throw std::runtime_error("open");
        if (FolderRecheck::confirm(moved.fd(), *fixture.folder, recorded, result) != FolderRecheck::Outcome::unchanged)
            state.SkipWithError("the folder changed after its walk");
        afterRename += std::chrono::steady_clock::now() - renamed;
        benchmark::DoNotOptimize(result);
    }
    // The look after the rename alone, in milliseconds a move.
    state.counters["after_rename_ms"] =
        std::chrono::duration<double, std::milli>(afterRename).count() / static_cast<double>(state.iterations());
    state.counters["entries"] = static_cast<double>(recorded.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(recorded.size()));
}

void BM_LastWalkOfFolderOf1000000Entries(benchmark::State& state) { lastWalk(state, scannedMillion()); }
BENCHMARK(BM_LastWalkOfFolderOf1000000Entries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 100,000 entries below a folder on the slow pass-through whose folders report fixed times: made
// and scanned beside it, then scanned again through the mount.
struct ScannedOnFixedFolderTimes {
    ScannedFolder made{99, true};
    bytegarden::testing::SlowMount mount{made.workspace / "scope", bytegarden::testing::SlowMount::FolderTimes::fixed};
    ScannedFolder throughMount{mount.path() / "node_modules"};
};

void BM_LastWalkOfFolderOf100000EntriesWhereFolderTimesStandStill(benchmark::State& state) {
    if (auto why = bytegarden::testing::SlowMount::unavailableReason(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    static ScannedOnFixedFolderTimes fixture;
    lastWalk(state, fixture.throughMount);
}
BENCHMARK(BM_LastWalkOfFolderOf100000EntriesWhereFolderTimesStandStill)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_LastWalkOfGivenFolder(benchmark::State& state) {
    const char* given = std::getenv("BG_BENCH_RECHECK_FOLDER");
    if (!given) {
        state.SkipWithError("BG_BENCH_RECHECK_FOLDER names no folder");
        return;
    }
    static ScannedFolder fixture{fs::path(given)};
    lastWalk(state, fixture);
}
BENCHMARK(BM_LastWalkOfGivenFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 2,000 small files moved one by one into a home Trash of their own, as a plan of files moves them
// after its checks; the number of mounts the process sees is a counter.
void BM_MoveOf2000FilesToTheTrash(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "bg-move-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    const fs::path workspace = pattern;
    const fs::path folder = workspace / "files";
    ::setenv("XDG_DATA_HOME", (workspace / "data").c_str(), 1);
    constexpr int count = 2000;
    std::int64_t refused = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ignored;
        fs::remove_all(workspace / "data", ignored);
        fs::remove_all(folder, ignored);
        fs::create_directories(folder);
        for (int i = 0; i < count; ++i) {
            int fd = ::open((folder / ("file-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, "x", 1) != 1) throw std::runtime_error("write");
            ::close(fd);
        }
        const int parent = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) throw std::runtime_error("open");
        state.ResumeTiming();
        for (int i = 0; i < count; ++i) {
            const std::string name = "file-" + std::to_string(i);
            try {
                benchmark::DoNotOptimize(Trash::moveToTrash(parent, name, (folder / name).string()));
            } catch (const TrashError&) {
                ++refused;
            }
        }
        state.PauseTiming();
        ::close(parent);
        state.ResumeTiming();
    }
    ::unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    fs::remove_all(workspace, ignored);
    state.counters["mounts"] = static_cast<double>(VolumeInfo::currentMounts().size());
    state.counters["refused"] = static_cast<double>(refused);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_MoveOf2000FilesToTheTrash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One look for mounts below a folder, as a folder's move makes before its walk and after its rename,
// beside the whole table parsed into entries (the way every moved item once looked).
void BM_LookUpMountsBelowAFolder(benchmark::State& state) {
    const int folder = ::open(fs::temp_directory_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throw std::runtime_error("open");
    for (auto _ : state) benchmark::DoNotOptimize(VolumeInfo::mountsBelow(folder, "bg-no-such-entry"));
    ::close(folder);
    state.counters["mounts"] = static_cast<double>(VolumeInfo::currentMounts().size());
}
BENCHMARK(BM_LookUpMountsBelowAFolder)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ParseMountTable(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(VolumeInfo::currentMounts());
    state.counters["mounts"] = static_cast<double>(VolumeInfo::currentMounts().size());
}
BENCHMARK(BM_ParseMountTable)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
