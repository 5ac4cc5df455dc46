/*
 * Turns scan figures into finished display texts. Each constructor formats its numbers through
 * Format once, then adds optional sentences for unreadable or excluded items, so readers of these
 * objects need no counting logic. The hashes cover the same fields as the defaulted comparisons.
 */
#include "Presentation/ScanTexts.hpp"

#include "Presentation/Format.hpp"
#include "Presentation/Hashing.hpp"

namespace bytegarden {

// checkingHistory matters only while committing; the other phases ignore it.
std::string phaseLabel(ScanPhase phase, bool checkingHistory) {
    switch (phase) {
    case ScanPhase::queued: return "Preparing\u2026";
    case ScanPhase::enumerating: return "Reading folders\u2026";
    case ScanPhase::aggregating: return "Adding up sizes\u2026";
    case ScanPhase::committing: return checkingHistory ? "Checking the history for damage\u2026" : "Saving snapshot\u2026";
    case ScanPhase::finished: return "Finished";
    }
    return "Finished";
}

// The free function needs its namespace here because the member phaseLabel hides it. It is called
// without checkingHistory, so a committing scan reads "Saving snapshot…".
ScanProgressPresentation::ScanProgressPresentation(const ScanProgress& progress)
    : phaseLabel(bytegarden::phaseLabel(progress.phase)),
      itemsLabel(Format::items(progress.counters.visited)),
      bytesLabel(Format::bytes(progress.counters.logicalBytes)),
      elapsedLabel(Format::elapsed(progress.elapsed)) {
    if (progress.counters.inaccessibleCount > 0)
        inaccessibleLabel = Format::items(progress.counters.inaccessibleCount) + " could not be read";
    if (progress.counters.excludedCount > 0)
        excludedLabel = Format::items(progress.counters.excludedCount) + " excluded by your rules";
    // Built last, from labels that are already set. Three unreadable items append " 3 items could
    // not be read."; the excluded count appears only in its own label.
    announcement = phaseLabel + " " + itemsLabel + ", " + bytesLabel + ", " + elapsedLabel + " elapsed.";
    if (inaccessibleLabel) announcement += " " + *inaccessibleLabel + ".";
}

SnapshotSummary::SnapshotSummary(const ScanSnapshot& snapshot)
    : totalLogical(Format::bytes(snapshot.logicalBytes)),
      totalAllocated(Format::bytes(snapshot.allocatedBytes)),
      itemCount(Format::items(snapshot.nodeCount)),
      isPartial(snapshot.completeness == SnapshotCompleteness::partial) {
    const auto n = snapshot.inaccessibleCount;
    // Has no closing full stop because one of two endings follows: a plain stop, or the clause
    // about unreadable items.
    static const std::string stoppedEarly = "The scan stopped early. Totals cover only what was read";
    // The detail stays empty only for a complete scan without gaps. With n = 3 a complete scan
    // becomes "Complete with gaps" and its totals are called a lower bound.
    if (!isPartial) {
        completenessLabel = n > 0 ? "Complete with gaps" : "Complete";
        if (n > 0) completenessDetail = Format::items(n) + " could not be read, so totals are a lower bound.";
    } else {
        completenessLabel = "Partial";
        completenessDetail = n > 0 ? stoppedEarly + ", and " + Format::items(n) + " could not be read."
                                   : stoppedEarly + ".";
    }
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::ScanProgressPresentation>::operator()(
    const bytegarden::ScanProgressPresentation& t) const noexcept {
    return bytegarden::presentation_hash::fields(t.phaseLabel, t.itemsLabel, t.bytesLabel, t.elapsedLabel,
                                                 t.inaccessibleLabel, t.excludedLabel, t.announcement);
}

std::size_t std::hash<bytegarden::SnapshotSummary>::operator()(const bytegarden::SnapshotSummary& s) const noexcept {
    return bytegarden::presentation_hash::fields(s.totalLogical, s.totalAllocated, s.itemCount, s.completenessLabel,
                                                 s.completenessDetail, s.isPartial);
}
