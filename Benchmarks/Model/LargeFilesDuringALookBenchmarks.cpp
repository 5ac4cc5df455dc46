// The longest wait of a Large Files load while the database looks at its whole file for damage,
// with ten searches typed just before: each meets the damaged search index (its structure record
// overwritten), the first looks at the file and the rest are not to hold the model's workers
// meanwhile. The load is asked for again and again until the look ends (five at most a round);
// `during_look` is the share of loads that ended while it was still under way. Build with
// CMAKE_BUILD_TYPE=Release.
//
// The history is made once per process in a temporary data folder, and removed at the end; with
// BG_LOOK_DATA_HOME=/path the database is made at /path/Bytegarden/local.sqlite when missing and
// kept, so that two builds can be measured on the same file. BG_LOOK_DATABASE_BYTES sets its size
// (2,000,000,000). Each round overwrites the structure record again, so the file's search index is
// left damaged: only a mend that ran to its end makes it whole.

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Support/OffscreenBenchmarks.hpp"
#include "Support/OpenSnapshot.hpp"
#include "Support/SyntheticSnapshots.hpp"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace bytegarden;
using namespace bytegarden::benchmarks;

namespace {

using Clock = std::chrono::steady_clock;

struct History {
    std::unique_ptr<TemporaryFolder> folder; // none when the data home is the caller's
    std::filesystem::path dataHome;
    SnapshotID newest;
};

// Commits snapshots of 112,001 nodes until the file is as large as asked.
History& history() {
    static History made = [] {
        History history;
        if (const char* given = std::getenv("BG_LOOK_DATA_HOME")) {
            history.dataHome = given;
        } else {
            history.folder = std::make_unique<TemporaryFolder>();
            history.dataHome = history.folder->path();
        }
        std::uintmax_t wanted = 2'000'000'000;
        if (const char* bytes = std::getenv("BG_LOOK_DATABASE_BYTES")) wanted = std::strtoull(bytes, nullptr, 10);
        const auto services = AppServices::live({}, history.dataHome);
        const auto& database = *services->database();
        const auto path = *database.url();
        const auto size = [&] {
            std::error_code ignored;
            return std::filesystem::file_size(path, ignored);
        };
        while (size() < wanted) {
            commitWideFolder(*services->database(), *services->repository());
            services->database()->truncateLog();
        }
        history.newest = database.read([](SQLiteConnection& db) {
            return SnapshotID::fromStorageValue(
                       db.fetchText("SELECT id FROM scan_snapshot ORDER BY seq DESC LIMIT 1").value_or(""))
                .value_or(SnapshotID());
        });
        return history;
    }();
    return made;
}

// Runs the event loop until `condition` holds or `longest` has passed; whether it holds.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds longest) {
    const auto until = Clock::now() + longest;
    while (!condition()) {
        if (Clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void BM_LargeFilesDuringALook(benchmark::State& state) {
    History& made = history();
    Clock::duration worst{};
    int loads = 0;
    int duringLook = 0;
    for (auto _ : state) {
        const auto services = AppServices::live({}, made.dataHome);
        const auto database = services->database();
        database->queue().write([](SQLiteConnection& db) {
            db.execute("UPDATE search_document_data SET block = x'A5A5A5A5A5A5A5A5' WHERE id = 10");
        });
        const auto snapshot = services->repository()->snapshot(made.newest);
        if (!snapshot) {
            state.SkipWithError("the file holds no snapshot");
            break;
        }
        auto model = std::make_unique<AppModel>(services);
        openAndWait(*model, *snapshot);
        model->showSearch();
        const std::string word = "part-1.bin";
        for (std::size_t typed = 1; typed <= word.size(); ++typed) {
            model->setSearchText(word.substr(0, typed));
            model->runSearch();
        }
        if (!waitFor([&] { return database->isChecking(); }, std::chrono::seconds(60))) {
            state.SkipWithError("no look at the file began");
            break;
        }
        Clock::duration longest{};
        for (int round = 0; round < 5 && database->isChecking(); ++round) {
            const auto start = Clock::now();
            model->loadLargeFiles();
            waitFor([&] { return !model->isLoadingLargeFiles(); }, std::chrono::seconds(1800));
            longest = std::max(longest, Clock::now() - start);
            ++loads;
            if (database->isChecking()) ++duringLook;
        }
        state.SetIterationTime(std::chrono::duration<double>(longest).count());
        worst = std::max(worst, longest);
        // The quit cuts the look (or the mend) short; the file stays as it was.
        model->shutdown();
        model.reset();
    }
    std::error_code ignored;
    state.counters["file_gb"] =
        static_cast<double>(std::filesystem::file_size(made.dataHome / "Bytegarden" / "local.sqlite", ignored)) / 1e9;
    state.counters["longest_load_ms"] = std::chrono::duration<double, std::milli>(worst).count();
    state.counters["loads"] = loads;
    state.counters["during_look"] = loads ? static_cast<double>(duringLook) / loads : 0.0;
}
BENCHMARK(BM_LargeFilesDuringALook)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    return runOffscreenBenchmarks(argc, argv, [] { history().folder.reset(); });
}
