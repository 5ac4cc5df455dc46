// A search's time against the number of snapshots the file holds: histories of the same generated
// tree scanned again and again (new nodes each time, as a weekly scan of one disk makes them), the
// newest snapshot searched as the window asks (largest first, 200 rows, with and without the
// kind and size filters), and by relevance. Each query is timed through the service and through
// the index over all its rows, in one run. Goal: at every history size, within 1.2x of the
// service's time on a history of one snapshot.
//
// Settings (environment):
//   BYTEGARDEN_HISTORY_BENCH_ENTRIES  entries of the tree (default 180000)
//   BYTEGARDEN_HISTORY_BENCH_SCANS    history sizes, comma-separated (default 1,10,25,52)
//   BYTEGARDEN_HISTORY_BENCH_DIR      where the histories are kept between runs (default: the build tree)
// FirstOpeningAfterUpdate times, once per history, the first opening of an older file (a copy of
// the history, made outside the time), which leaves the renumbering of its search rows owed;
// OwedRenumbering times that renumbering, done once by the start's own work after the opening.
// A history is made once, by copying the next smaller one and committing the scans it lacks.
#include "Search/SQLiteSearchService.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Storage/Schema.hpp"
#include "Support/CompletedScans.hpp"
#include "Support/GeneratedHistory.hpp"
#include "Support/MachineLoad.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace bytegarden;
using bytegarden::benchmarks::entryCount;
using bytegarden::benchmarks::GeneratedTree;
using bytegarden::benchmarks::historySizes;

namespace {

std::filesystem::path fixtureFolder() {
    if (const char* text = std::getenv("BYTEGARDEN_HISTORY_BENCH_DIR")) return text;
    return BYTEGARDEN_HISTORY_FIXTURES;
}

std::filesystem::path historyFile(int scans) {
    return fixtureFolder() / ("history-" + std::to_string(entryCount()) + "-" + std::to_string(scans) + ".sqlite");
}

std::int64_t storedScans(const std::shared_ptr<LocalDatabase>& database) {
    return database->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM scan_snapshot"); })
        .value_or(0);
}

// Commits scans of the tree until the file holds `scans` of them.
void fill(const std::shared_ptr<LocalDatabase>& database, int scans) {
    static const GeneratedTree tree(entryCount());
    auto repository = std::make_shared<SQLiteSnapshotRepository>(database);
    SQLiteLocalStore store(database);
    auto scopes = store.scopes();
    const VolumeScope scope = scopes.empty() ? benchmarks::savedScope(store) : scopes.front();
    for (auto have = storedScans(database); have < scans; ++have) {
        ScanSnapshot snapshot = benchmarks::completedScanSnapshot(store, scope);
        auto nodes = tree.scan(snapshot, static_cast<std::uint64_t>(have) + 1);
        repository->commit(snapshot, AsyncArray<FileNode>(std::move(nodes)));
        repository->checkpointAfterCommit({});
        std::fprintf(stderr, "history of %d: %lld scans stored\n", scans, static_cast<long long>(have + 1));
    }
}

struct History {
    std::shared_ptr<LocalDatabase> database;
    SnapshotID newest;
};

History& history(int scans) {
    static std::map<int, History> open;
    if (auto found = open.find(scans); found != open.end()) return found->second;
    // Only one history is open at a time: the page cache serves the one measured.
    open.clear();
    const auto file = historyFile(scans);
    if (!std::filesystem::exists(file)) {
        std::filesystem::create_directories(file.parent_path());
        // The largest smaller history is the start of this one.
        for (int smaller = scans - 1; smaller > 0; --smaller) {
            if (std::filesystem::exists(historyFile(smaller))) {
                std::filesystem::copy_file(historyFile(smaller), file.string() + ".part");
                break;
            }
        }
        {
            auto database = LocalDatabase::open(file.string() + ".part");
            fill(database, scans);
        }
        std::filesystem::rename(file.string() + ".part", file);
    }
    History opened;
    opened.database = LocalDatabase::open(file);
    const auto id = opened.database->read(
        [](SQLiteConnection& db) { return db.fetchText("SELECT id FROM scan_snapshot ORDER BY seq DESC LIMIT 1"); });
    opened.newest = *SnapshotID::fromStorageValue(*id);
    // The newest snapshot's rows read once, so that the first case measured does not pay for
    // bringing the file's pages in.
    SearchRequest all;
    all.snapshotID = opened.newest;
    all.limit = 1;
    SQLiteSearchService(opened.database).query(all);
    return open.emplace(scans, std::move(opened)).first->second;
}

// One timed request: the words, and how the window or a caller asks for them.
struct Case {
    const char* name;
    const char* text;
    SearchSort sort;
    bool filtered;
};

// The window's request: largest first, the first 200 rows, with or without the kind and minimum
// size the user picked.
SearchRequest windowRequest(const History& h, const Case& c) {
    SearchRequest request;
    request.snapshotID = h.newest;
    request.text = c.text;
    request.field = SearchField::nameAndPath;
    request.sort = c.sort;
    if (c.filtered) {
        request.kinds = std::set<FileKind>{FileKind::regular};
        request.minBytes = 4'000'000;
    }
    request.limit = 200;
    request.offset = 0;
    return request;
}

void serviceSearch(benchmark::State& state, int scans, Case c) {
    auto& h = history(scans);
    SQLiteSearchService service(h.database);
    const auto request = windowRequest(h, c);
    std::size_t found = 0;
    for (auto _ : state) {
        auto results = service.query(request);
        found = results.size();
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["results"] = static_cast<double>(found);
    benchmarks::recordLoad(state);
}

void wholeIndexSearch(benchmark::State& state, int scans, Case c) {
    auto& h = history(scans);
    const auto request = windowRequest(h, c);
    const auto words = SQLiteSearchService::tokens(c.text);
    std::size_t found = 0;
    for (auto _ : state) {
        auto results = h.database->read(
            [&](SQLiteConnection& db) { return SQLiteSearchService::wholeIndexQuery(db, request, words); });
        found = results.size();
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["results"] = static_cast<double>(found);
    benchmarks::recordLoad(state);
}

// The first start after the update that numbers search rows as their nodes, of a history stored
// before it: a copy of the history with one search row numbered otherwise and the update not
// recorded, opened as the application opens its file (the window waits for that), then, with
// `owedWork`, the renumbering the start does after it (on a thread of its own) timed instead.
void firstStartAfterUpdate(benchmark::State& state, int scans, bool owedWork) {
    history(scans);
    const auto copy = fixtureFolder() / ("before-update-" + std::to_string(scans) + ".sqlite");
    const auto removeCopy = [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy.string() + suffix);
    };
    for (auto _ : state) {
        state.PauseTiming();
        removeCopy();
        std::filesystem::copy_file(historyFile(scans), copy);
        LocalDatabase::open(copy)->write([](SQLiteConnection& db) {
            db.execute("UPDATE search_document SET rowid = (SELECT max(rowid) + 1 FROM search_document) "
                       "WHERE rowid = (SELECT max(rowid) FROM search_document)");
            db.execute("DELETE FROM schema_migrations WHERE identifier = ?",
                       {std::string(Migrations::searchRowNumbersIdentifier)});
        });
        if (!owedWork) state.ResumeTiming();
        auto opened = LocalDatabase::open(copy);
        benchmark::DoNotOptimize(opened.get());
        if (owedWork) {
            state.ResumeTiming();
            opened->settleOwedWork();
        }
        state.PauseTiming();
        if (owedWork) {
            const auto applied = appliedMigrations(*opened);
            if (std::find(applied.begin(), applied.end(), Migrations::searchRowNumbersIdentifier) == applied.end())
                state.SkipWithError("the renumbering was left owed");
        }
        opened.reset();
        state.ResumeTiming();
    }
    removeCopy();
}

} // namespace

int main(int argc, char** argv) {
    // "lib" and "index" are in a large share of every scan's rows, "quokka" in a few, "zyzzyva" in
    // none; "ind" is a prefix of many words.
    const std::pair<const char*, const char*> words[] = {
        {"oneWord", "lib"},       {"twoWords", "lib index"}, {"threeWords", "lib index js"},
        {"prefix", "ind"},        {"rareWord", "quokka"},    {"absentWord", "zyzzyva"},
    };
    std::vector<Case> cases;
    for (const bool filtered : {false, true})
        for (const auto& [name, text] : words) cases.push_back(Case{name, text, SearchSort::bytesDescending, filtered});
    for (const bool filtered : {false, true}) {
        cases.push_back(Case{"twoWordsByRelevance", "lib index", SearchSort::relevance, filtered});
        cases.push_back(Case{"threeWordsByRelevance", "lib index js", SearchSort::relevance, filtered});
    }
    for (const int scans : historySizes()) {
        for (const auto& c : cases) {
            const std::string suffix =
                std::string(c.name) + (c.filtered ? "/filtered" : "/all") + "/scans:" + std::to_string(scans);
            benchmark::RegisterBenchmark(("Service/" + suffix).c_str(), serviceSearch, scans, c)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("WholeIndex/" + suffix).c_str(), wholeIndexSearch, scans, c)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const int scans : historySizes())
        for (const bool owedWork : {false, true})
            benchmark::RegisterBenchmark(
                ((owedWork ? "OwedRenumbering/scans:" : "FirstOpeningAfterUpdate/scans:") + std::to_string(scans)).c_str(),
                firstStartAfterUpdate, scans, owedWork)
                ->Unit(benchmark::kSecond)
                ->Iterations(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
