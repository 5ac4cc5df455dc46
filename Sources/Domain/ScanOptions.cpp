/*
 * Cleans the options a scan is given, decides which paths a limited scan covers, and supplies the
 * texts and hashes of the types passed around a scan. The constructor filters the included paths
 * once, and isOnIncludedPath then compares against what was kept. A ScanFailure keeps its full
 * description ready, rebuilt whenever its code or message changes.
 */
#include "Domain/ScanOptions.hpp"

#include "Domain/Coding.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/PathPolicy.hpp"

namespace bytegarden {

namespace {
// Read by the enumerator's numeric value, so the order must follow the ScanFailureCode
// declaration.
constexpr std::array<std::string_view, 4> failureCodeTexts{"scopeUnavailable", "rootInaccessible", "storageFailure",
                                                           "internalError"};
constexpr std::array<ScanFailureCode, 4> allFailureCodes{ScanFailureCode::scopeUnavailable,
                                                         ScanFailureCode::rootInaccessible,
                                                         ScanFailureCode::storageFailure, ScanFailureCode::internalError};

// The prefix must end at a "/" in the text: "a/b" starts with the piece "a", but "ab" does not.
// Equal texts give false, as something must follow the prefix. The length test comes first and
// keeps the index within the text.
bool startsWithPiece(std::string_view text, std::string_view prefix) {
    return text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix && text[prefix.size()] == '/';
}
} // namespace

ScanOptions::ScanOptions(std::int64_t maxConcurrency, Duration progressInterval, ExclusionPolicy exclusionPolicy,
                         std::int64_t maxWarnings, std::vector<std::string> includeOnly)
    : maxConcurrency(maxConcurrency < 1 ? 1 : maxConcurrency), progressInterval(progressInterval),
      exclusionPolicy(std::move(exclusionPolicy)), maxWarnings(maxWarnings) {
    // The parameter hides the member of the same name, hence this->. Unsuitable entries are
    // dropped without an error; if none remain, isLimited() is false.
    for (auto& entry : includeOnly)
        if (!entry.empty() && PathPolicy::isSafeRelativePath(entry)) this->includeOnly.push_back(std::move(entry));
}

bool ScanOptions::isOnIncludedPath(std::string_view path) const {
    for (const auto& entry : includeOnly) {
        // With the entry "docs/api", "docs" matches as a folder on the way, "docs/api/x" as
        // something below, and "docs2" not at all. An empty list matches nothing, so ask
        // isLimited() first.
        if (path == entry || startsWithPiece(entry, path) || startsWithPiece(path, entry)) return true;
    }
    return false;
}

std::string_view toText(ScanFailureCode code) noexcept { return failureCodeTexts[static_cast<std::size_t>(code)]; }

std::optional<ScanFailureCode> parseScanFailureCode(std::string_view text) noexcept {
    for (auto code : allFailureCodes)
        if (toText(code) == text) return code;
    return std::nullopt;
}

void to_json(nlohmann::json& j, ScanFailureCode code) { j = std::string(toText(code)); }

void from_json(const nlohmann::json& j, ScanFailureCode& code) {
    auto parsed = parseScanFailureCode(j.get<std::string>());
    if (!parsed)
        throw DecodingError("Cannot initialize ScanFailureCode from invalid String value " + j.get<std::string>());
    code = *parsed;
}

ScanFailure::ScanFailure(ScanFailureCode code, std::string message) : code_(code), message_(std::move(message)) {
    // Stored as a member because what() returns a pointer into it and must not throw. With
    // storageFailure and "disk full" it reads "storageFailure: disk full".
    description_ = std::string(toText(code_)) + ": " + message_;
}

void ScanFailure::setCode(ScanFailureCode code) {
    code_ = code;
    // Replaces the text what() points to, so a pointer obtained earlier must not be used after a
    // setter call.
    description_ = std::string(toText(code_)) + ": " + message_;
}

void ScanFailure::setMessage(std::string message) {
    message_ = std::move(message);
    description_ = std::string(toText(code_)) + ": " + message_;
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::ScanWarning>::operator()(const bytegarden::ScanWarning& w) const noexcept {
    using namespace bytegarden;
    // Starts from the position of the held case, so that the kind of warning counts as well as its
    // contents.
    std::size_t h = w.value.index();
    if (auto* c = w.as<ScanWarning::Inaccessible>()) {
        h = mixHash(h, std::hash<std::string>{}(c->relativePath));
        return mixHash(h, std::hash<std::int32_t>{}(c->errorNumber));
    }
    if (auto* c = w.as<ScanWarning::Excluded>()) {
        h = mixHash(h, std::hash<std::string>{}(c->relativePath));
        return mixHash(h, std::hash<RuleID>{}(c->ruleID));
    }
    // Only WarningsSuppressed is left here, so the pointer is not null. A further case in the
    // variant needs its own branch above.
    return mixHash(h, std::hash<std::int64_t>{}(w.as<ScanWarning::WarningsSuppressed>()->count));
}

std::size_t std::hash<bytegarden::ScanProgress>::operator()(const bytegarden::ScanProgress& p) const noexcept {
    using namespace bytegarden;
    std::size_t h = std::hash<std::string_view>{}(toText(p.phase));
    h = mixHash(h, std::hash<ScanCounters>{}(p.counters));
    return mixHash(h, std::hash<std::int64_t>{}(p.elapsed.count()));
}

std::size_t std::hash<bytegarden::ScanFailure>::operator()(const bytegarden::ScanFailure& f) const noexcept {
    using namespace bytegarden;
    // Uses just code and message, as operator== does. Mixing in the cause would let equal failures
    // hash differently.
    return mixHash(std::hash<std::string_view>{}(toText(f.code())), std::hash<std::string>{}(f.message()));
}

std::size_t std::hash<bytegarden::ScanOptions>::operator()(const bytegarden::ScanOptions& o) const noexcept {
    using namespace bytegarden;
    std::size_t h = std::hash<std::int64_t>{}(o.maxConcurrency);
    h = mixHash(h, std::hash<std::int64_t>{}(o.progressInterval.count()));
    h = mixHash(h, std::hash<ExclusionPolicy>{}(o.exclusionPolicy));
    h = mixHash(h, std::hash<std::int64_t>{}(o.maxWarnings));
    // Entries are mixed in list order, since equality also compares the lists position by
    // position.
    for (const auto& entry : o.includeOnly) h = mixHash(h, std::hash<std::string>{}(entry));
    return h;
}
