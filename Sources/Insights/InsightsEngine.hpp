#pragma once
// Explains one stored snapshot: which storage-sink detectors find what, and how the
// snapshot's files split by kind and by extension. Reads only.
#include "Domain/Breakdowns.hpp"
#include "Domain/CleanupRecords.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/Identifiers.hpp"
#include "Insights/StorageDetector.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bytegarden {

struct InsightResult {
    StorageDetector detector;
    std::vector<FileNode> matches;  // never empty in a report
    std::int64_t totalLogical = 0;
    std::int64_t totalAllocated = 0;
    // The matches a cleanup review would keep, each with its reason, in the matches' order. The
    // engine leaves it empty; the application fills it from the cleanup planner's rules.
    std::vector<CleanupProtection> protections{};

    const std::string& id() const noexcept { return detector.id; }
    std::size_t count() const noexcept { return matches.size(); }
    // The reason a review would keep the match, or none.
    std::optional<ProtectionReason> protection(const NodeID& match) const;
    // The on-disk bytes of the protected matches.
    std::int64_t protectedAllocated() const;

    bool operator==(const InsightResult&) const = default;
};

struct InsightsReport {
    std::vector<InsightResult> results;      // detectors that found something, largest on disk first
    std::vector<BreakdownEntry> kinds;       // regular files, symbolic links, special files
    std::vector<BreakdownEntry> extensions;  // regular files by extension, at most 20

    bool operator==(const InsightsReport&) const = default;
};

// A plain value: copies share the repository and may be used from any thread.
class InsightsEngine {
public:
    static constexpr std::int64_t matchLimit = 5000;
    static constexpr std::int64_t extensionLimit = 20;

    explicit InsightsEngine(std::shared_ptr<SQLiteSnapshotRepository> repository);

    // Synchronous: one read transaction on the repository's database that passes over the
    // snapshot's rows once for every detector and both breakdowns, then reads the kept matches
    // (at most 5000 per detector, before collapsing). The first database error ends the run and
    // reaches the caller unchanged; an unknown snapshot gives an empty report.
    InsightsReport run(const SnapshotID& snapshotID, const std::vector<StorageDetector>& detectors) const;

    const std::shared_ptr<SQLiteSnapshotRepository>& repository() const noexcept { return repository_; }

private:
    // Keeps only matches not inside another match; largest on disk first, then by path.
    static std::vector<FileNode> collapse(std::vector<FileNode> nodes);

    std::shared_ptr<SQLiteSnapshotRepository> repository_;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::InsightResult> {
    std::size_t operator()(const bytegarden::InsightResult& result) const noexcept;
};

template <>
struct std::hash<bytegarden::InsightsReport> {
    std::size_t operator()(const bytegarden::InsightsReport& report) const noexcept;
};
