#include "Insights/InsightsEngine.hpp"

#include "Domain/Saturating.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace bytegarden {
namespace {

std::string nfc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString normalized = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string result;
    normalized.toUTF8String(result);
    return result;
}

// True when `path` lies below one of the retained paths (some "retained/" is its prefix).
bool liesInside(std::string_view path, const std::unordered_set<std::string_view>& retained) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        if (retained.contains(path.substr(0, slash))) return true;
    return false;
}

} // namespace

InsightsEngine::InsightsEngine(std::shared_ptr<SQLiteSnapshotRepository> repository)
    : repository_(std::move(repository)) {}

std::vector<FileNode> InsightsEngine::collapse(std::vector<FileNode> nodes) {
    if (nodes.empty()) return nodes;
    // Byte order puts every folder before the paths that begin with it.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const FileNode& a, const FileNode& b) { return a.relativePath < b.relativePath; });

    std::vector<FileNode> kept;
    kept.reserve(nodes.size());
    {
        std::unordered_set<std::string_view> retained;
        retained.reserve(nodes.size());
        std::vector<std::size_t> keptIndexes;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (liesInside(nodes[i].relativePath, retained)) continue;
            retained.insert(nodes[i].relativePath);
            keptIndexes.push_back(i);
        }
        for (auto i : keptIndexes) kept.push_back(std::move(nodes[i]));
    }

    struct Keyed {
        std::string key;
        FileNode node;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(kept.size());
    for (auto& node : kept) {
        std::string key = nfc(node.relativePath);
        keyed.push_back({std::move(key), std::move(node)});
    }
    // UTF-8 byte order of the composed form is code point order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.node.allocatedBytes != b.node.allocatedBytes) return a.node.allocatedBytes > b.node.allocatedBytes;
        return a.key < b.key;
    });

    std::vector<FileNode> result;
    result.reserve(keyed.size());
    for (auto& entry : keyed) result.push_back(std::move(entry.node));
    return result;
}

InsightsReport InsightsEngine::run(const SnapshotID& snapshotID, const std::vector<StorageDetector>& detectors) const {
    InsightsReport report;
    for (const auto& detector : detectors) {
        std::vector<FileNode> matches = repository_->nodes(snapshotID, detector.clauses, matchLimit);
        if (detector.collapseNested) matches = collapse(std::move(matches));
        if (matches.empty()) continue;

        InsightResult result;
        result.detector = detector;
        for (const auto& node : matches) {
            result.totalLogical = saturatingAdd(result.totalLogical, node.logicalBytes);
            result.totalAllocated = saturatingAdd(result.totalAllocated, node.allocatedBytes);
        }
        result.matches = std::move(matches);
        report.results.push_back(std::move(result));
    }
    std::stable_sort(report.results.begin(), report.results.end(),
                     [](const InsightResult& a, const InsightResult& b) { return a.totalAllocated > b.totalAllocated; });
    report.kinds = repository_->kindBreakdown(snapshotID);
    report.extensions = repository_->extensionBreakdown(snapshotID, extensionLimit);
    return report;
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::InsightResult>::operator()(const bytegarden::InsightResult& r) const noexcept {
    using bytegarden::mixHash;
    std::size_t seed = std::hash<bytegarden::StorageDetector>{}(r.detector);
    for (const auto& node : r.matches) seed = mixHash(seed, std::hash<bytegarden::FileNode>{}(node));
    seed = mixHash(seed, r.matches.size());
    seed = mixHash(seed, std::hash<std::int64_t>{}(r.totalLogical));
    return mixHash(seed, std::hash<std::int64_t>{}(r.totalAllocated));
}

std::size_t std::hash<bytegarden::InsightsReport>::operator()(const bytegarden::InsightsReport& r) const noexcept {
    using bytegarden::mixHash;
    std::size_t seed = 0;
    for (const auto& result : r.results) seed = mixHash(seed, std::hash<bytegarden::InsightResult>{}(result));
    seed = mixHash(seed, r.results.size());
    for (const auto& entry : r.kinds) seed = mixHash(seed, std::hash<bytegarden::BreakdownEntry>{}(entry));
    seed = mixHash(seed, r.kinds.size());
    for (const auto& entry : r.extensions) seed = mixHash(seed, std::hash<bytegarden::BreakdownEntry>{}(entry));
    return mixHash(seed, r.extensions.size());
}
