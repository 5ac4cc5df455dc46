// Application model figures on a database file: the window's longest stall while the user works
// during a large commit, quitting during a large scan, the window's longest stall while the open
// folder's mount sleeps a second in every operation, quitting while it does not answer at all; opening a 1,000,000-node snapshot until its
// explore state stands at the root with the root's children sorted, its summary made and its
// scope's access and live readings renewed; and how long the GUI thread goes without an event
// loop turn while a 1,000,000-node snapshot commits and the model is navigated. Build with
// CMAKE_BUILD_TYPE=Release.

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUI/QuickLookController.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Support/MachineLoad.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Support/OpenSnapshot.hpp"
#include "Support/SyntheticSnapshots.hpp"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <optional>
#include <unordered_set>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace bytegarden;
using benchmarks::recordLoad;

namespace {

const char* const extensions[] = {"txt", "jpg", "png", "mov", "o", "swift", "json", "", "pdf", "zip", "dylib", "h"};

// A snapshot of `folders` folders under the root, each holding `filesPerFolder` files.
std::pair<ScanSnapshot, std::vector<FileNode>> makeSnapshot(const ScopeID& scope, const JobID& job,
                                                            std::size_t folders, std::size_t filesPerFolder) {
    ScanSnapshot snapshot = benchmarks::syntheticSnapshot(scope, job);
    std::mt19937_64 random(42);
    const auto& sid = snapshot.id;
    std::vector<FileNode> nodes;
    nodes.reserve(1 + folders * (filesPerFolder + 1));
    std::int64_t total = 0;
    FileNode root(NodeID(), sid, std::nullopt, "1:1", "", "Home", FileKind::directory, 0, 0, now(), 0,
                  FileNodeFlags::scopeRoot, std::nullopt);
    snapshot.rootNodeID = root.id;
    nodes.push_back(root);
    for (std::size_t f = 0; f < folders; ++f) {
        std::string folderName = (f % 7 == 0 ? "Résumés " : "Project-") + std::to_string(f);
        FileNode folder(NodeID(), sid, root.id, "1:" + std::to_string(10 + f), folderName, folderName,
                        FileKind::directory, 0, 0, now(), static_cast<std::int64_t>(filesPerFolder), FileNodeFlags(),
                        std::nullopt);
        std::size_t folderIndex = nodes.size();
        nodes.push_back(folder);
        std::int64_t folderBytes = 0;
        for (std::size_t i = 0; i < filesPerFolder; ++i) {
            const char* ext = extensions[random() % std::size(extensions)];
            std::string name = "file_" + std::to_string(i) + (*ext ? std::string(".") + ext : "");
            std::int64_t size = static_cast<std::int64_t>(random() % 10'000'000);
            folderBytes += size;
            nodes.emplace_back(NodeID(), sid, folder.id, "1:" + std::to_string(random()), folderName + "/" + name,
                               name, FileKind::regular, size, size, now(), 0, FileNodeFlags(), std::nullopt);
        }
        nodes[folderIndex].logicalBytes = nodes[folderIndex].allocatedBytes = folderBytes;
        total += folderBytes;
    }
    nodes[0].logicalBytes = nodes[0].allocatedBytes = total;
    nodes[0].descendantCount = static_cast<std::int64_t>(nodes.size() - 1);
    snapshot.logicalBytes = snapshot.allocatedBytes = total;
    snapshot.nodeCount = static_cast<std::int64_t>(nodes.size());
    return {snapshot, std::move(nodes)};
}

// A data folder with one scope (a real folder, so access and monitoring are taken as in use),
// a 1,000,000-node snapshot and a small one of the same scope, and a model over them.
struct Shared {
    benchmarks::TemporaryFolder folder;
    std::shared_ptr<AppServices> services;
    std::unique_ptr<AppModel> model;
    ScanSnapshot million;
    ScanSnapshot small;
    ScopeID scopeID;
    JobID jobID;

    Shared() {
        auto dataHome = folder.path() / "data";
        auto scanned = folder.path() / "scanned";
        std::filesystem::create_directories(dataHome);
        std::filesystem::create_directories(scanned);
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        services = AppServices::live({{"XDG_DATA_HOME", dataHome.string()}}, dataHome);

        auto scope = volumeScopeForSelectedURL(scanned.string(), std::nullopt, false);
        services->store()->save(scope);
        ScanJob job(JobID(), scope.id, now(), now(), ScanPhase::finished, ScanStatus::completed, ScanCounters(),
                    "engine-1", "none", std::nullopt);
        services->store()->save(job);
        scopeID = scope.id;
        jobID = job.id;

        auto [big, bigNodes] = makeSnapshot(scope.id, job.id, 1000, 999);
        million = big;
        services->repository()->commit(big, AsyncArray<FileNode>(std::move(bigNodes)));
        auto [little, littleNodes] = makeSnapshot(scope.id, job.id, 3, 3);
        small = little;
        services->repository()->commit(little, AsyncArray<FileNode>(std::move(littleNodes)));

        model = std::make_unique<AppModel>(services);
    }
};

bool sharedMade = false;

Shared& shared() {
    static Shared instance;
    sharedMade = true;
    return instance;
}

// The calling thread's own processor time so far.
std::chrono::nanoseconds threadTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// How long the calling thread has been ready to run but waited for a processor (the kernel's
// schedstat): a stall spent there is the machine's, not the program's.
std::chrono::nanoseconds queueTime() {
    std::ifstream in("/proc/thread-self/schedstat");
    std::int64_t running = 0, waiting = 0;
    in >> running >> waiting;
    return std::chrono::nanoseconds(waiting);
}

// When the window watched first hid, for the figures of quitting.
struct HideClock : QObject {
    std::optional<std::chrono::steady_clock::time_point> hidden;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide && !hidden) hidden = std::chrono::steady_clock::now();
        return QObject::eventFilter(watched, event);
    }
};

// After a figure: the preview window goes, and the model stops and is released.
void closePreviewAndRelease(std::unique_ptr<AppModel>& model) {
    if (auto* window = QuickLookController::shared().window()) window->close();
    model->shutdown();
    model.reset();
    QCoreApplication::processEvents();
}

// Each timed opening switches from the small snapshot to the large one, as choosing it in the
// history does.
void BM_OpenMillionNodeSnapshot(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) {
        state.PauseTiming();
        benchmarks::openAndWait(*s.model, s.small);
        QCoreApplication::processEvents();
        state.ResumeTiming();

        benchmarks::openAndWait(*s.model, s.million);
        benchmark::DoNotOptimize(s.model->explore()->children().data());

        state.PauseTiming();
        if (s.model->explore()->children().size() != 1000 || s.model->errorMessage()) {
            state.SkipWithError("the snapshot did not open at its root");
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenMillionNodeSnapshot)->Unit(benchmark::kMillisecond)->Iterations(20);

// The window's responsiveness while a scan's snapshot is stored. Another 1,000,000-node snapshot
// commits through the repository on a thread of its own; meanwhile a 1 ms timer on the GUI thread
// walks the model through the screens a user would visit, one operation every few turns: the
// history (with its reload), the settings, a search for a word in the open 1,000,000-node
// snapshot, opening the other stored snapshot (the small and the large one in turn) and back to
// explore. `max_stall_ms` is the longest gap between two turns beyond the timer's own interval,
// `max_idle_stall_ms` the same over turns that follow one without an operation (what the commit
// alone costs the GUI thread); `worst_*_ms` and `mean_*_ms` are each operation's slowest and
// mean run. With the argument 0 the same walk
// runs for as long without a commit, which separates the reads' own cost from any wait for the
// writer.
void BM_NavigateDuringMillionNodeCommit(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::duration<double, std::milli>;
    const bool committing = state.range(0) != 0;
    auto& s = shared();

    enum Operation { history, settings, search, openSmall, openMillion, explore, operationCount };
    static constexpr std::array<const char*, operationCount> names{"history", "settings", "search",
                                                                  "open_small",  "open_million", "explore"};
    std::array<Clock::duration, operationCount> worst{};
    std::array<std::int64_t, operationCount> runs{};
    std::array<Clock::duration, operationCount> total{};
    Clock::duration maxStall{};
    Clock::duration maxIdleStall{};
    Clock::duration committed{};
    std::int64_t turns = 0;
    constexpr auto interval = std::chrono::milliseconds(1);
    constexpr int turnsPerOperation = 10;
    constexpr auto idleWalk = std::chrono::seconds(8);

    for (auto _ : state) {
        state.PauseTiming();
        auto [snapshot, nodes] = makeSnapshot(s.scopeID, s.jobID, 1000, 999);
        AsyncArray<FileNode> batch(std::move(nodes));
        benchmarks::openAndWait(*s.model, s.million);
        s.model->setSearchText("résumés");
        QCoreApplication::processEvents();
        state.ResumeTiming();

        QEventLoop loop;
        std::atomic<bool> done{false};
        std::exception_ptr failure;
        Clock::duration commitTook{};
        std::thread committer;
        if (committing) {
            committer = std::thread([&] {
                const auto start = Clock::now();
                try {
                    s.services->repository()->commit(snapshot, batch);
                } catch (...) {
                    failure = std::current_exception();
                }
                commitTook = Clock::now() - start;
                done = true;
                QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
            });
        } else {
            QTimer::singleShot(idleWalk, &loop, [&] {
                done = true;
                loop.quit();
            });
        }

        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(interval);
        auto lastTurn = Clock::now();
        int turn = 0;
        int next = 0;
        bool lastRanOperation = false;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const auto began = Clock::now();
            const auto stall = began - lastTurn - std::chrono::duration_cast<Clock::duration>(interval);
            maxStall = std::max(maxStall, stall);
            if (!lastRanOperation) maxIdleStall = std::max(maxIdleStall, stall);
            lastRanOperation = false;
            ++turns;
            if (!done && ++turn % turnsPerOperation == 0) {
                const auto operation = static_cast<Operation>(next);
                next = (next + 1) % operationCount;
                const auto start = Clock::now();
                switch (operation) {
                case history:
                    s.model->showHistory();
                    break;
                case settings:
                    s.model->showSettings();
                    break;
                case search:
                    s.model->showSearch();
                    s.model->runSearch();
                    break;
                case openSmall:
                    s.model->open(s.small);
                    break;
                case openMillion:
                    s.model->open(s.million);
                    break;
                case explore:
                    s.model->backToExplore();
                    break;
                case operationCount:
                    break;
                }
                const auto took = Clock::now() - start;
                worst[operation] = std::max(worst[operation], took);
                total[operation] += took;
                ++runs[operation];
                lastRanOperation = true;
            }
            lastTurn = began;
        });
        ticker.start();
        loop.exec();
        ticker.stop();

        state.PauseTiming();
        if (committer.joinable()) committer.join();
        if (failure) {
            state.SkipWithError("the commit failed");
            break;
        }
        if (s.model->errorMessage() || s.model->searchError()) {
            state.SkipWithError("an operation failed");
            break;
        }
        committed += commitTook;
        if (committing) s.services->repository()->deleteSnapshot(snapshot.id);
        state.ResumeTiming();
    }

    for (int i = 0; i < operationCount; ++i) {
        state.counters[std::string("worst_") + names[i] + "_ms"] = Milliseconds(worst[i]).count();
        state.counters[std::string("mean_") + names[i] + "_ms"] =
            runs[i] ? Milliseconds(total[i]).count() / static_cast<double>(runs[i]) : 0.0;
        if (runs[i] == 0) state.SkipWithError("an operation never ran");
    }
    state.counters["max_stall_ms"] = Milliseconds(maxStall).count();
    state.counters["max_idle_stall_ms"] = Milliseconds(maxIdleStall).count();
    state.counters["turns"] = static_cast<double>(turns);
    state.counters["commit_ms"] = Milliseconds(committed).count() / std::max<std::int64_t>(state.iterations(), 1);
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
    recordLoad(state);
}
BENCHMARK(BM_NavigateDuringMillionNodeCommit)
    ->ArgName("commit")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// A settings switch flipped while a 1,000,000-node snapshot commits: the model stores the
// preference at once, on the GUI thread, so the time reported is how long the window stands
// still. The switch is flipped a few seconds into the commit, once its write has begun.
void BM_SettingSwitchDuringMillionNodeCommit(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto& s = shared();
    for (auto _ : state) {
        state.PauseTiming();
        auto [snapshot, nodes] = makeSnapshot(s.scopeID, s.jobID, 1000, 999);
        AsyncArray<FileNode> batch(std::move(nodes));
        std::atomic<bool> done{false};
        std::thread committer([&] {
            s.services->repository()->commit(snapshot, batch);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const bool during = !done;
        state.ResumeTiming();

        const auto start = Clock::now();
        s.model->setAnimationsEnabled(!s.model->animationsEnabled());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());

        state.PauseTiming();
        committer.join();
        s.services->repository()->deleteSnapshot(snapshot.id);
        if (!during) state.SkipWithError("the commit ended before the switch");
        state.ResumeTiming();
    }
    recordLoad(state);
}
BENCHMARK(BM_SettingSwitchDuringMillionNodeCommit)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

// The longest the GUI thread stands still while a 1,000,000-node snapshot commits and the user
// works on: edits the exclusions (adds one in the settings, excludes a name from the map, removes
// one), searches (Return, then a kind toggle), previews a 48-megapixel photo and, two seconds in,
// clears the local data. A 1 ms timer on the GUI thread runs one of them every 50 turns;
// `max_stall_ms` is the longest gap between two turns beyond the timer's interval (and
// `max_stall_at_ms` when it ended, beside `committed_at_ms` and `cleared_at_ms`), `worst_*_ms`
// each operation's slowest call (`first_preview_ms` the one that makes the preview window). The walk goes on after the commit until the clearing has been
// applied. The figures use a database of their own, since the clearing empties it.
void BM_UserWorkDuringMillionNodeCommit(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::duration<double, std::milli>;
    enum Operation { addRule, excludeName, removeRule, search, toggleKind, preview, operationCount };
    static constexpr std::array<const char*, operationCount> names{"add_rule", "exclude_name", "remove_rule",
                                                                  "search",   "toggle_kind",  "preview"};
    for (auto _ : state) {
        state.PauseTiming();
        benchmarks::TemporaryFolder folder;
        auto dataHome = folder.path() / "data";
        auto scanned = folder.path() / "scanned";
        std::filesystem::create_directories(dataHome);
        std::filesystem::create_directories(scanned);
        auto services = AppServices::live({{"XDG_DATA_HOME", dataHome.string()}}, dataHome);
        auto scope = volumeScopeForSelectedURL(scanned.string(), std::nullopt, false);
        services->store()->save(scope);
        ScanJob job(JobID(), scope.id, now(), now(), ScanPhase::finished, ScanStatus::completed, ScanCounters(),
                    "engine-1", "none", std::nullopt);
        services->store()->save(job);
        auto [opened, openNodes] = makeSnapshot(scope.id, job.id, 1000, 999);
        const FileNode named = openNodes[5];
        services->repository()->commit(opened, AsyncArray<FileNode>(std::move(openNodes)));
        auto [next, nextNodes] = makeSnapshot(scope.id, job.id, 1000, 999);
        AsyncArray<FileNode> batch(std::move(nextNodes));
        QImage photo(8000, 6000, QImage::Format_RGB32);
        std::mt19937 noise(7);
        for (int y = 0; y < photo.height(); y += 16)
            for (int x = 0; x < photo.width(); x += 16) photo.setPixel(x, y, noise());
        const auto photoPath = scanned / "photo.jpg";
        photo.save(QString::fromStdString(photoPath.string()), "JPG", 90);
        auto model = std::make_unique<AppModel>(services);
        benchmarks::openAndWait(*model, opened);
        QCoreApplication::processEvents();
        state.ResumeTiming();

        std::array<Clock::duration, operationCount> worst{};
        std::array<int, operationCount> runs{};
        Clock::duration maxStall{};
        Clock::duration clearCall{};
        Clock::duration maxStallAt{};
        std::optional<Clock::duration> committedAt;
        std::optional<Clock::duration> clearedAt;
        Clock::duration firstPreview{};
        std::atomic<bool> committed{false};
        bool clearAsked = false;
        QEventLoop loop;
        const auto began = Clock::now();
        std::thread committer([&] {
            services->repository()->commit(next, batch);
            committed = true;
        });
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        auto lastTurn = Clock::now();
        int turn = 0;
        int operation = 0;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            const auto stall = now - lastTurn - std::chrono::milliseconds(1);
            if (stall > maxStall) {
                maxStall = stall;
                maxStallAt = now - began;
            }
            if (committed && !committedAt) committedAt = now - began;
            if (!clearedAt && model->announcement() == "Local scan data cleared.") clearedAt = now - began;
            const bool everyRan = std::all_of(runs.begin(), runs.end(), [](int count) { return count > 0; });
            if (everyRan && clearAsked && committed && model->announcement() == "Local scan data cleared.") loop.quit();
            if (Clock::now() - began > std::chrono::seconds(600)) loop.quit();
            if (!clearAsked && now - began > std::chrono::seconds(2)) {
                clearAsked = true;
                const auto start = Clock::now();
                model->clearLocalData();
                clearCall = Clock::now() - start;
            } else if (++turn % 50 == 0) {
                const auto start = Clock::now();
                const int which = operation++ % operationCount;
                switch (which) {
                case addRule:
                    model->addExclusion("*.tmp" + std::to_string(turn));
                    break;
                case excludeName:
                    model->excludeName(named);
                    break;
                case removeRule:
                    if (!model->exclusionRules().empty()) model->removeExclusion(model->exclusionRules().front().id);
                    break;
                case search:
                    model->setSearchText("résumés");
                    model->runSearch();
                    break;
                case toggleKind:
                    model->includeSearchKind(FileKind::regular, model->searchKinds().empty());
                    model->runSearch();
                    break;
                case preview:
                    QuickLookController::shared().preview(photoPath.string());
                    break;
                }
                const auto took = Clock::now() - start;
                // The preview window is made by the first preview; the later ones reuse it.
                if (which == preview && runs[std::size_t(which)] == 0) firstPreview = took;
                else worst[std::size_t(which)] = std::max(worst[std::size_t(which)], took);
                ++runs[std::size_t(which)];
            }
            lastTurn = now;
        });
        ticker.start();
        loop.exec();
        ticker.stop();
        committer.join();

        state.PauseTiming();
        for (int i = 0; i < operationCount; ++i)
            state.counters[std::string("worst_") + names[std::size_t(i)] + "_ms"] = Milliseconds(worst[std::size_t(i)]).count();
        state.counters["clear_call_ms"] = Milliseconds(clearCall).count();
        state.counters["max_stall_ms"] = Milliseconds(maxStall).count();
        state.counters["max_stall_at_ms"] = Milliseconds(maxStallAt).count();
        state.counters["committed_at_ms"] = Milliseconds(committedAt.value_or(Clock::duration{})).count();
        state.counters["cleared_at_ms"] = Milliseconds(clearedAt.value_or(Clock::duration{})).count();
        state.counters["first_preview_ms"] = Milliseconds(firstPreview).count();
        if (model->announcement() != "Local scan data cleared.") std::fprintf(stderr, "the data was not cleared\n");
        closePreviewAndRelease(model);
        state.ResumeTiming();
    }
    recordLoad(state);
}
BENCHMARK(BM_UserWorkDuringMillionNodeCommit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Quitting while a scan of a large tree (200 folders of 1,000 files) runs, as the Quit command,
// closing the window or SIGTERM do: `windows_gone_ms` is how long after the quit the windows are
// hidden, `quit_ms` how long the process stays to save the partial snapshot; `partial_nodes` is
// what that snapshot holds.
void BM_QuitDuringLargeScan(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::duration<double, std::milli>;
    benchmarks::TemporaryFolder tree;
    for (int d = 0; d < 200; ++d) {
        auto folder = tree.path() / ("folder-" + std::to_string(d));
        std::filesystem::create_directories(folder);
        for (int f = 0; f < 1000; ++f) std::ofstream(folder / ("file-" + std::to_string(f)));
    }
    for (auto _ : state) {
        state.PauseTiming();
        benchmarks::TemporaryFolder data;
        auto services = AppServices::live({{"XDG_DATA_HOME", data.path().string()}}, data.path());
        std::weak_ptr<AppServices> left = services;
        auto app = std::make_unique<BytegardenApp>(std::make_unique<AppModel>(services));
        services.reset();
        app->showMainWindow();
        QCoreApplication::processEvents();
        app->model().startScan(tree.path());
        const auto scope = app->model().activeScope()->id;
        QEventLoop walking;
        QTimer::singleShot(1500, &walking, [&] { walking.quit(); });
        walking.exec();

        HideClock hideClock;
        app->mainWindow().installEventFilter(&hideClock);
        state.ResumeTiming();

        const auto start = Clock::now();
        app->shutdown();
        const auto saved = Clock::now();
        app.reset();
        const auto released = Clock::now();

        state.PauseTiming();
        const auto gone = hideClock.hidden.value_or(released);
        state.counters["windows_gone_ms"] = Milliseconds(gone - start).count();
        state.counters["quit_ms"] = Milliseconds(saved - start).count();
        auto database = LocalDatabase::open(data.path() / "Bytegarden" / "local.sqlite");
        SQLiteSnapshotRepository repository(database);
        auto snapshots = repository.snapshots(scope);
        state.counters["partial_nodes"] = snapshots.empty() ? 0.0 : double(snapshots.front().nodeCount);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_QuitDuringLargeScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Quitting 2 s after a start that scans a large tree (200 folders of 1,000 files, a folder given at
// launch) on a database file of about 650 MB; arg 1: a clearing owes that file its rebuild, which
// the start makes on a thread of its own. `quit_ms` is how long the model takes to stop,
// `owed_after` what the file's record still owes once the process's own work on it has ended
// (1: the rebuild, 2: the log's truncation, 0: nothing).
void BM_QuitDuringOwedRebuild(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::duration<double, std::milli>;
    const bool owed = state.range(0) == 1;
    static benchmarks::TemporaryFolder tree;
    static const bool planted = [] {
        for (int d = 0; d < 200; ++d) {
            auto folder = tree.path() / ("folder-" + std::to_string(d));
            std::filesystem::create_directories(folder);
            for (int f = 0; f < 1000; ++f) std::ofstream(folder / ("file-" + std::to_string(f)));
        }
        return true;
    }();
    (void)planted;
    for (auto _ : state) {
        state.PauseTiming();
        benchmarks::TemporaryFolder data;
        const std::map<std::string, std::string> environment{{"XDG_DATA_HOME", data.path().string()}};
        const auto file = data.path() / "Bytegarden" / "local.sqlite";
        {
            auto services = AppServices::live(environment, data.path());
            auto scope = volumeScopeForSelectedURL(tree.path().string(), std::nullopt, false);
            services->store()->save(scope);
            ScanJob job(JobID(), scope.id, now(), now(), ScanPhase::finished, ScanStatus::completed, ScanCounters(),
                        "engine-1", "none", std::nullopt);
            services->store()->save(job);
            while (std::filesystem::file_size(file) < 650'000'000) {
                auto [snapshot, nodes] = makeSnapshot(scope.id, job.id, 460, 999);
                services->repository()->commit(snapshot, AsyncArray<FileNode>(std::move(nodes)));
                services->database()->truncateLog();
            }
            if (owed) services->database()->write([](SQLiteConnection& db) { recordReclaimOwed(db); });
            services->database()->truncateLog();
        }
        state.counters["file_MB"] = double(std::filesystem::file_size(file)) / 1e6;

        auto services = AppServices::live(environment, data.path());
        std::weak_ptr<LocalDatabase> database = services->database();
        auto app = std::make_unique<BytegardenApp>(std::make_unique<AppModel>(services));
        services.reset();
        app->showMainWindow();
        QCoreApplication::processEvents();
        app->model().startScan(tree.path());
        QEventLoop walking;
        QTimer::singleShot(2000, &walking, [&] { walking.quit(); });
        walking.exec();
        state.ResumeTiming();

        const auto start = Clock::now();
        app->shutdown();
        const auto stopped = Clock::now();

        state.PauseTiming();
        state.counters["quit_ms"] = Milliseconds(stopped - start).count();
        app.reset();
        // The start's own thread lets the database go once its work has ended.
        while (!database.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SQLiteConnection after(file.string());
        state.counters["owed_after"] = double(after.fetchInteger("PRAGMA user_version").value_or(-1));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_QuitDuringOwedRebuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The longest the GUI thread stands still while a move to the Trash meets a mount that answers
// every operation a second late (a network share that stopped answering well): a file and a
// folder on a slow mount are reviewed, then Move is pressed from a 1 ms timer on the GUI thread.
// `max_stall_ms` is the longest gap between two turns beyond the timer's interval from that press
// until the receipt is in (`max_stall_at_ms` when it ended), `move_s` how long the move took, and
// `idle_max_stall_ms` the longest gap over the five seconds before the press (what a busy
// machine alone costs the timer). `max_work_ms` is the most processor time the GUI thread spent
// between two turns, and `max_stall_work_ms` what it spent within the longest gap,
// `max_stall_queued_ms` how long within it the thread was ready but waited for a processor: a long
// gap spent in the queue is the machine's, not the program's.
void BM_MoveToTrashOnSlowMount(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::duration<double, std::milli>;
    if (auto why = bytegarden::testing::SlowMount::unavailableReason(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        benchmarks::TemporaryFolder folder;
        const auto source = folder.path() / "source";
        const auto data = folder.path() / "data";
        std::filesystem::create_directories(source / "folder");
        std::filesystem::create_directories(data);
        std::ofstream(source / "file.txt") << "file";
        std::ofstream(source / "folder" / "inside.txt") << "inside";
        std::optional<bytegarden::testing::SlowMount> mount(source);
        auto services = AppServices::live({{"XDG_DATA_HOME", data.string()}}, data);
        auto scope = volumeScopeForSelectedURL(mount->path().string(), std::nullopt, false);
        ScanOptions options(2, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {});
        auto stream = services->coordinator()->start(scope, options);
        std::optional<SnapshotID> scanned;
        while (auto event = stream->next())
            if (auto* completed = event->as<ScanEvent::Completed>()) scanned = completed->snapshotID;
        auto snapshot = scanned ? services->repository()->snapshot(*scanned) : std::nullopt;
        if (!snapshot) {
            state.SkipWithError("the slow mount could not be scanned");
            return;
        }
        auto model = std::make_unique<AppModel>(services);
        benchmarks::openAndWait(*model, *snapshot);
        model->beginCleanup({services->repository()->node("file.txt", snapshot->id)->id,
                             services->repository()->node("folder", snapshot->id)->id});
        const auto asked = Clock::now();
        while (!model->cleanupFlow() && Clock::now() - asked < std::chrono::seconds(30))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!model->cleanupFlow()) {
            state.SkipWithError("the review did not open");
            return;
        }
        model->acknowledgeCleanup(true);
        mount->delay(std::chrono::milliseconds(1000));
        state.ResumeTiming();

        // Five seconds of the same timer before Move is pressed tell what the machine alone costs.
        Clock::duration idleStall{};
        Clock::duration maxStall{};
        Clock::duration maxStallAt{};
        // The GUI thread's own processor time between two turns: work of ours when a gap is spent
        // computing, the machine's when the thread merely waited for a processor.
        Clock::duration maxStallWork{};
        Clock::duration maxWork{};
        auto lastWork = threadTime();
        auto lastQueue = queueTime();
        Clock::duration maxStallQueued{};
        QEventLoop loop;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        const auto idleFrom = Clock::now();
        auto lastTurn = idleFrom;
        std::optional<Clock::time_point> pressedAt;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            const auto stall = now - lastTurn - std::chrono::milliseconds(1);
            const auto work = std::chrono::duration_cast<Clock::duration>(threadTime() - lastWork);
            const auto queued = std::chrono::duration_cast<Clock::duration>(queueTime() - lastQueue);
            if (!pressedAt) {
                idleStall = std::max(idleStall, stall);
                if (now - idleFrom > std::chrono::seconds(5)) {
                    pressedAt = Clock::now();
                    model->confirmCleanup();
                }
            } else {
                if (stall > maxStall) {
                    maxStall = stall;
                    maxStallAt = now - *pressedAt;
                    maxStallWork = work;
                    maxStallQueued = queued;
                }
                maxWork = std::max(maxWork, work);
                if (model->cleanupFlow()->stage == CleanupFlow::Stage::done || now - *pressedAt > std::chrono::seconds(300))
                    loop.quit();
            }
            lastTurn = Clock::now();
            lastWork = threadTime();
            lastQueue = queueTime();
        });
        ticker.start();
        loop.exec();
        ticker.stop();
        const auto moved = Clock::now() - *pressedAt;

        state.PauseTiming();
        state.counters["max_stall_ms"] = Milliseconds(maxStall).count();
        state.counters["max_stall_at_ms"] = Milliseconds(maxStallAt).count();
        state.counters["idle_max_stall_ms"] = Milliseconds(idleStall).count();
        state.counters["max_stall_work_ms"] = Milliseconds(maxStallWork).count();
        state.counters["max_work_ms"] = Milliseconds(maxWork).count();
        state.counters["max_stall_queued_ms"] = Milliseconds(maxStallQueued).count();
        state.counters["move_s"] = std::chrono::duration<double>(moved).count();
        if (!model->cleanupFlow()->receipt) state.SkipWithError("the move gave no receipt");
        else state.counters["moved"] = double(std::count_if(model->cleanupFlow()->receipt->actions.begin(),
                                                            model->cleanupFlow()->receipt->actions.end(),
                                                            [](const CleanupAction& a) { return a.result.isSucceeded(); }));
        mount->answer();
        model->shutdown();
        model.reset();
        services.reset();
        mount.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    recordLoad(state);
}
BENCHMARK(BM_MoveToTrashOnSlowMount)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A small tree mirrored through the slow file system of the tests: a file at the top, a folder
// `held` with a text file in it, and another folder.
struct SlowTree {
    benchmarks::TemporaryFolder data;
    benchmarks::TemporaryFolder source;
    std::unique_ptr<testing::SlowMount> mount;

    SlowTree() {
        for (const char* folder : {"held/inner", "other"}) std::filesystem::create_directories(source.path() / folder);
        std::ofstream(source.path() / "top.txt") << "top";
        std::ofstream(source.path() / "held" / "notes.txt") << "a text to preview\n";
        std::ofstream(source.path() / "other" / "y.txt") << "y";
        mount = std::make_unique<testing::SlowMount>(source.path());
    }
    std::filesystem::path path() const { return mount->path(); }
};

// Runs the event loop until `condition` holds or `timeout` passes; whether it held.
bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Scans the mount while it answers and waits until its snapshot is shown: the scope is then
// open, watched and read for its capacity, as in use.
bool scanToExplorer(AppModel& model, const std::filesystem::path& folder) {
    model.startScan(folder);
    return runUntil([&] { return !model.scan() && model.route().is<AppRoute::Explore>(); }, std::chrono::seconds(60));
}

// The window's longest stall while the open scope's folder sleeps a second in every operation
// and the user works on: opens the snapshot again (its access, watcher and capacity are renewed:
// the new watcher walks the sleeping folder, the old one is stopped), starts a scan of it,
// previews a file in it, and, once the scan's run walks the folder too, cancels the scan. A 1 ms
// timer on the GUI thread runs each operation at its turn (once it is ready) and goes on 3000
// turns after the last;
// `max_stall_ms` is the longest gap between two turns beyond the timer's interval (at turn
// `max_stall_turn`; `stalls_over_50ms` counts them), `worst_<operation>_ms` each operation's call,
// `cancel_returned_ms` how long after the cancel the scan had ended and its screen given way (the
// run goes on up to a minute for it, the mount still sleeping; `cancel_met_walk` 0 when the scan
// had ended before its walk was seen).
// `max_stall_work_ms` is the GUI thread's own processor time within the longest gap and
// `max_stall_queued_ms` how long it waited for a processor there; `max_work_ms` the most processor
// time between two turns. The table of operations is the place for others
// that meet the mount.
void BM_StallWhileAMountSleeps(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::duration<double, std::milli>;
    if (auto why = testing::SlowMount::unavailableReason(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        SlowTree tree;
        auto services = AppServices::live({{"XDG_DATA_HOME", tree.data.path().string()}}, tree.data.path());
        auto model = std::make_unique<AppModel>(services);
        if (!scanToExplorer(*model, tree.path())) {
            state.SkipWithError("the first scan did not end");
            break;
        }
        const ScanSnapshot snapshot = *model->snapshot();
        runUntil([&] { return model->isWatchingForChanges(); }, std::chrono::seconds(10));
        tree.mount->delay(std::chrono::milliseconds(1000));
        struct Operation {
            int turn;
            std::string name;
            std::function<void()> run;
            std::function<bool()> ready = [] { return true; };
        };
        // The run has reported progress: its walkers are inside the sleeping folder.
        const auto walking = [&] { return model->scan() && model->scan()->presentation && !model->scan()->isCancelling; };
        // Preparing the folder takes about eight operations, opening it for the run a few more.
        const std::vector<Operation> operations{
            {500, "reopen", [&] { model->open(snapshot); }},
            // A folder dropped on the window that is not yet a scope: it is asked whether it is a
            // folder, where it leads, and its bookmark and volume are made.
            {1000, "scan", [&] {
                 model->scanDroppedItems({QUrl::fromLocalFile(QString::fromStdString((tree.path() / "other").string()))});
             }},
            {1500, "preview", [&] { QuickLookController::shared().preview((tree.path() / "held" / "notes.txt").string()); }},
            {2000, "cancel", [&] { model->cancelScan(); }, [&] { return walking() || !model->scan(); }},
        };
        int lastTurn = std::numeric_limits<int>::max();
        bool cancelMetWalk = false;
        state.ResumeTiming();

        std::vector<Clock::duration> worst(operations.size());
        Clock::duration maxStall{};
        int maxStallTurn = 0;
        int stallsOver50 = 0;
        Clock::duration maxStallWork{};
        Clock::duration maxStallQueued{};
        Clock::duration maxWork{};
        auto lastWork = threadTime();
        auto lastQueue = queueTime();
        QEventLoop loop;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        auto previous = Clock::now();
        int turn = 0;
        std::size_t next = 0;
        std::optional<Clock::time_point> cancelledAt;
        std::optional<Clock::duration> cancelReturned;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            const auto stall = now - previous - std::chrono::milliseconds(1);
            if (cancelledAt && !cancelReturned && !model->scan() && !model->route().is<AppRoute::Scan>())
                cancelReturned = now - *cancelledAt;
            const auto workNow = threadTime();
            const auto queueNow = queueTime();
            const auto work = std::chrono::duration_cast<Clock::duration>(workNow - lastWork);
            const auto queued = std::chrono::duration_cast<Clock::duration>(queueNow - lastQueue);
            ++turn;
            if (stall > maxStall) {
                maxStall = stall;
                maxStallTurn = turn;
                maxStallWork = work;
                maxStallQueued = queued;
            }
            maxWork = std::max(maxWork, work);
            if (stall > std::chrono::milliseconds(50)) ++stallsOver50;
            if (next < operations.size() && turn >= operations[next].turn && operations[next].ready()) {
                if (operations[next].name == "cancel") cancelMetWalk = walking();
                const auto start = Clock::now();
                operations[next].run();
                worst[next] = std::max(worst[next], Clock::now() - start);
                if (operations[next].name == "cancel") cancelledAt = start;
                if (++next == operations.size()) lastTurn = turn + 3000;
            }
            if (turn >= lastTurn && (cancelReturned || now - cancelledAt.value_or(now) > std::chrono::seconds(60)))
                loop.quit();
            // From this turn's start: an operation that holds the thread shows in the next gap.
            previous = now;
            lastWork = workNow;
            lastQueue = queueNow;
        });
        ticker.start();
        loop.exec();
        ticker.stop();

        state.PauseTiming();
        for (std::size_t i = 0; i < operations.size(); ++i)
            state.counters["worst_" + operations[i].name + "_ms"] = Milliseconds(worst[i]).count();
        state.counters["max_stall_ms"] = Milliseconds(maxStall).count();
        state.counters["max_stall_turn"] = maxStallTurn;
        state.counters["max_stall_work_ms"] = Milliseconds(maxStallWork).count();
        state.counters["max_stall_queued_ms"] = Milliseconds(maxStallQueued).count();
        state.counters["max_work_ms"] = Milliseconds(maxWork).count();
        state.counters["stalls_over_50ms"] = stallsOver50;
        state.counters["turns"] = turn;
        state.counters["cancel_returned_ms"] = cancelReturned ? Milliseconds(*cancelReturned).count() : -1.0;
        state.counters["cancel_met_walk"] = cancelMetWalk ? 1 : 0;
        tree.mount->answer();
        runUntil([&] { return !model->scan(); }, std::chrono::seconds(60));
        closePreviewAndRelease(model);
        state.ResumeTiming();
    }
    recordLoad(state);
}
BENCHMARK(BM_StallWhileAMountSleeps)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Quitting while the open scope's folder does not answer at all and its watcher's first walk, a
// scan's walker and a preview each wait inside it: `windows_gone_ms` is how long after the quit
// the windows are hidden, `quit_ms` how long until the model has stopped and the database is
// closed (the service graph released). A quit that waits for the mount is cut short after 30 s,
// when the mount is made to answer (`waited_for_mount` 1).
void BM_QuitWithAHungMount(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::duration<double, std::milli>;
    if (auto why = testing::SlowMount::unavailableReason(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        SlowTree tree;
        auto services = AppServices::live({{"XDG_DATA_HOME", tree.data.path().string()}}, tree.data.path());
        std::weak_ptr<AppServices> left = services;
        auto app = std::make_unique<BytegardenApp>(std::make_unique<AppModel>(std::move(services)));
        app->showMainWindow();
        AppModel& model = app->model();
        if (!scanToExplorer(model, tree.path())) {
            state.SkipWithError("the first scan did not end");
            break;
        }
        const ScanSnapshot snapshot = *model.snapshot();
        tree.mount->hang("held");
        benchmarks::openAndWait(model, snapshot);
        model.startScan(tree.path());
        QuickLookController::shared().preview((tree.path() / "held" / "notes.txt").string());
        if (!runUntil([&] { return tree.mount->waiting() >= 3; }, std::chrono::seconds(30))) {
            state.SkipWithError("the watcher, the scan and the preview did not all reach the mount");
            break;
        }
        HideClock hideClock;
        app->mainWindow().installEventFilter(&hideClock);
        testing::MountWatchdog watchdog(*tree.mount, std::chrono::seconds(30));
        state.ResumeTiming();

        const auto start = Clock::now();
        app->shutdown();
        app.reset();
        const auto closed = Clock::now();

        state.PauseTiming();
        state.counters["windows_gone_ms"] = Milliseconds(hideClock.hidden.value_or(closed) - start).count();
        state.counters["quit_ms"] = Milliseconds(closed - start).count();
        state.counters["database_closed"] = left.expired() ? 1 : 0;
        state.counters["waited_for_mount"] = watchdog.fired() ? 1 : 0;
        watchdog.stop();
        tree.mount->answer();
        if (auto* window = QuickLookController::shared().window()) window->close();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    recordLoad(state);
}
BENCHMARK(BM_QuitWithAHungMount)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (sharedMade) shared().model->shutdown();
    return 0;
}
