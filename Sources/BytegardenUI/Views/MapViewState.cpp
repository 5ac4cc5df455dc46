/*
 * Decides which nodes can be entered from the treemap, and which words stand in for the map when
 * it has no cell to draw. The words follow from the current folder's flags first and the number of
 * its listed children second.
 */
#include "BytegardenUI/Views/MapViewState.hpp"

#include "Presentation/ExploreModel.hpp"
#include "Presentation/Format.hpp"

#include <cstdint>

namespace bytegarden {

bool MapViewState::openable(const FileNode& node) {
    return (node.kind == FileKind::directory || node.kind == FileKind::package) && node.isUsable();
}

MapViewState::EmptyTexts MapViewState::emptyTexts(const ExploreModel& explore) {
    // A folder with nothing listed says why: not read, or not listed at all, is not empty.
    const FileNodeFlags flags = explore.current().flags;
    if (flags.contains(FileNodeFlags::inaccessible))
        return {QStringLiteral("This folder could not be read."),
                QStringLiteral("Its contents are unknown, not empty.")};
    if (flags.contains(FileNodeFlags::notListed))
        return {QStringLiteral("This folder is not listed."),
                QStringLiteral("It lies on a kernel file system, which holds no disk space.")};
    // The two flags above decide whatever the list holds, while notRead counts only when there are
    // no children. A partly read folder with 3 children therefore reaches the last text, where
    // count is at least 1.
    const auto count = static_cast<std::int64_t>(explore.children().size());
    if (count == 0 && flags.contains(FileNodeFlags::notRead))
        return {QStringLiteral("This folder was not read."),
                QStringLiteral("The scan stopped before reading it. Its contents are unknown, not empty.")};
    if (count == 0) return {QStringLiteral("This folder is empty."), QString()};
    return {QStringLiteral("Nothing here has a size to draw."),
            QStringLiteral("Switch to the list to see ") + QString::fromStdString(Format::items(count)) +
                QStringLiteral(".")};
}

} // namespace bytegarden
