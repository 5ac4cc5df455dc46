// Opening a snapshot that lists many applications: how long the opening takes until its catalog is
// in, read on a worker from the snapshot's records. What only the applications' files tell
// (identifiers, owners, running state, desktop entries) is read on a thread of its own and merged
// when it comes. Build with CMAKE_BUILD_TYPE=Release.

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "Support/MachineLoad.hpp"
#include "Support/SyntheticSnapshots.hpp"
#include "Support/OpenSnapshot.hpp"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

using namespace bytegarden;

namespace {

void executable(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Lets the model take every answer its readings of the applications post.
void settle(const AppModel& model) {
    do QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    while (model.isReadingApplications());
}

// 20 bundles in Applications, each with its Info.plist, and 20 folders in opt with a program each;
// the timed opening switches to their snapshot from a plain one, as choosing it in the history does.
void BM_OpenSnapshotWithFortyApplications(benchmark::State& state) {
    benchmarks::TemporaryFolder folder;
    const auto data = folder.path() / "data";
    const auto apps = folder.path() / "apps";
    const auto plain = folder.path() / "plain";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(plain);
    std::ofstream(plain / "notes.txt") << "x";
    for (int i = 0; i < 20; ++i) {
        const auto bundle = apps / "Applications" / ("App" + std::to_string(i) + ".app");
        executable(bundle / "Contents" / "MacOS" / ("app" + std::to_string(i)));
        std::ofstream(bundle / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>org.example.app"
            << i << "</string></dict></plist>";
        executable(apps / "opt" / ("tool" + std::to_string(i)) / "bin" / ("tool" + std::to_string(i)));
    }
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    auto services = AppServices::live({{"XDG_DATA_HOME", data.string()}}, data);
    const ScanSnapshot withApps = bytegarden::testing::scanToEnd(*services, apps);
    const ScanSnapshot without = bytegarden::testing::scanToEnd(*services, plain);
    auto model = std::make_unique<AppModel>(services);

    for (auto _ : state) {
        benchmarks::openAndWait(*model, without);
        settle(*model);
        const auto start = std::chrono::steady_clock::now();
        benchmarks::openAndWait(*model, withApps);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        settle(*model);
        if (!model->applications() || model->applications()->apps.size() != 40) {
            state.SkipWithError("the catalog does not list the 40 applications");
            break;
        }
    }
    benchmarks::recordLoad(state);
    model->shutdown();
}
BENCHMARK(BM_OpenSnapshotWithFortyApplications)->Unit(benchmark::kMillisecond)->Iterations(30)->UseManualTime();

} // namespace
