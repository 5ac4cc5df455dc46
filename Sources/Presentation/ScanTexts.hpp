#pragma once
#include "Domain/ScanOptions.hpp"
#include "Domain/ScanSnapshot.hpp"

#include <optional>
#include <string>

namespace bytegarden {

// The texts of a running scan, rebuilt from each progress report.
struct ScanProgressPresentation {
    std::string phaseLabel;
    std::string itemsLabel;
    std::string bytesLabel;
    std::string elapsedLabel;
    std::optional<std::string> inaccessibleLabel;
    std::optional<std::string> excludedLabel;
    std::string announcement;

    explicit ScanProgressPresentation(const ScanProgress& progress);
    bool operator==(const ScanProgressPresentation&) const = default;
};

// The texts of a stored snapshot.
struct SnapshotSummary {
    std::string totalLogical;
    std::string totalAllocated;
    std::string itemCount;
    std::string completenessLabel;
    std::optional<std::string> completenessDetail;
    bool isPartial = false;

    explicit SnapshotSummary(const ScanSnapshot& snapshot);
    bool operator==(const SnapshotSummary&) const = default;
};

// With `checkingHistory`: the label of a save that waits while the stored history is checked for
// damage (and mended), which takes as long as the history is large.
std::string phaseLabel(ScanPhase phase, bool checkingHistory = false);

} // namespace bytegarden

template <>
struct std::hash<bytegarden::ScanProgressPresentation> {
    std::size_t operator()(const bytegarden::ScanProgressPresentation& texts) const noexcept;
};

template <>
struct std::hash<bytegarden::SnapshotSummary> {
    std::size_t operator()(const bytegarden::SnapshotSummary& summary) const noexcept;
};
