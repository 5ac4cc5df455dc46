#pragma once
// The main of a benchmark that shows widgets: the registered benchmarks run inside one offscreen
// QApplication.

#include <QApplication>

#include <benchmark/benchmark.h>

#include <functional>

namespace bytegarden::benchmarks {

// `beforeQuit` lets go of what must not outlive the application, such as shared widgets.
inline int runOffscreenBenchmarks(int argc, char** argv, const std::function<void()>& beforeQuit = {}) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (beforeQuit) beforeQuit();
    return 0;
}

} // namespace bytegarden::benchmarks
