#pragma once
// Opening a snapshot as a figure needs it: what the model shows of it is read on a worker.

#include "BytegardenUI/AppModel.hpp"

#include <QCoreApplication>
#include <QEventLoop>

#include <optional>

namespace bytegarden::benchmarks {

// Opens `snapshot` at `at` and runs the event loop until the opening is applied.
inline void openAndWait(AppModel& model, const ScanSnapshot& snapshot, const std::optional<NodeID>& at = std::nullopt) {
    model.open(snapshot, at);
    while (model.isOpeningSnapshot()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace bytegarden::benchmarks
