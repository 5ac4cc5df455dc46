/*
 * Gives a snapshot header its text, JSON and hash forms. Completeness is stored as a word, and the
 * parser finds it by comparing with what toText writes, so both directions share one spelling.
 * Decoding fills a local header and replaces the target last, so a field that throws leaves the
 * target as it was. The hash takes in the same fourteen fields that the defaulted equality
 * compares, so equal headers hash equally.
 */
#include "Domain/ScanSnapshot.hpp"

#include "Domain/Coding.hpp"
#include "Domain/FileNode.hpp"

namespace bytegarden {

std::string_view toText(SnapshotCompleteness completeness) noexcept {
    return completeness == SnapshotCompleteness::complete ? "complete" : "partial";
}

// The match is exact, so "Complete" gives none. A new enumerator needs its own word in toText,
// which writes "partial" for whatever is not complete.
std::optional<SnapshotCompleteness> parseSnapshotCompleteness(std::string_view text) noexcept {
    for (auto value : allSnapshotCompleteness)
        if (toText(value) == text) return value;
    return std::nullopt;
}

void to_json(nlohmann::json& j, SnapshotCompleteness completeness) { j = std::string(toText(completeness)); }

// A value that is not a text throws the JSON library's own type error out of get; an unknown word
// throws DecodingError. Neither changes the target.
void from_json(const nlohmann::json& j, SnapshotCompleteness& completeness) {
    auto parsed = parseSnapshotCompleteness(j.get<std::string>());
    if (!parsed)
        throw DecodingError("Cannot initialize SnapshotCompleteness from invalid String value " + j.get<std::string>());
    completeness = *parsed;
}

void to_json(nlohmann::json& j, const ScanSnapshot& s) {
    j = nlohmann::json::object();
    j["id"] = s.id;
    j["scopeID"] = s.scopeID;
    j["jobID"] = s.jobID;
    j["createdAt"] = CodedDate::encode(s.createdAt);
    j["completeness"] = s.completeness;
    j["logicalBytes"] = s.logicalBytes;
    j["allocatedBytes"] = s.allocatedBytes;
    j["inaccessibleBytes"] = s.inaccessibleBytes;
    j["inaccessibleCount"] = s.inaccessibleCount;
    j["nodeCount"] = s.nodeCount;
    putOptional(j, "rootNodeID", s.rootNodeID);
    j["engineVersion"] = s.engineVersion;
    j["accountingPolicyVersion"] = s.accountingPolicyVersion;
    j["exclusionPolicyVersion"] = s.exclusionPolicyVersion;
}

void from_json(const nlohmann::json& j, ScanSnapshot& s) {
    ScanSnapshot out;
    out.id = requiredField(j, "id").get<SnapshotID>();
    out.scopeID = requiredField(j, "scopeID").get<ScopeID>();
    out.jobID = requiredField(j, "jobID").get<JobID>();
    out.createdAt = dateField(j, "createdAt");
    out.completeness = requiredField(j, "completeness").get<SnapshotCompleteness>();
    out.logicalBytes = integerFromJSON(requiredField(j, "logicalBytes"));
    out.allocatedBytes = integerFromJSON(requiredField(j, "allocatedBytes"));
    out.inaccessibleBytes = integerFromJSON(requiredField(j, "inaccessibleBytes"));
    out.inaccessibleCount = integerFromJSON(requiredField(j, "inaccessibleCount"));
    out.nodeCount = integerFromJSON(requiredField(j, "nodeCount"));
    // The writer leaves this key out when there is no root, so its absence is a valid state here
    // and not an error as it is for the fields read with requiredField.
    out.rootNodeID = optionalField<NodeID>(j, "rootNodeID");
    out.engineVersion = requiredField(j, "engineVersion").get<std::string>();
    out.accountingPolicyVersion = requiredField(j, "accountingPolicyVersion").get<std::string>();
    out.exclusionPolicyVersion = requiredField(j, "exclusionPolicyVersion").get<std::string>();
    s = std::move(out);
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::ScanSnapshot>::operator()(const bytegarden::ScanSnapshot& s) const noexcept {
    using namespace bytegarden;
    std::hash<std::int64_t> i;
    std::size_t h = std::hash<SnapshotID>{}(s.id);
    h = mixHash(h, std::hash<ScopeID>{}(s.scopeID));
    h = mixHash(h, std::hash<JobID>{}(s.jobID));
    h = mixHash(h, i(s.createdAt.time_since_epoch().count()));
    h = mixHash(h, std::hash<std::string_view>{}(toText(s.completeness)));
    // The braced list compiles only while all five members have one type; a counter of another
    // width would need its own line.
    for (auto v : {s.logicalBytes, s.allocatedBytes, s.inaccessibleBytes, s.inaccessibleCount, s.nodeCount})
        h = mixHash(h, i(v));
    // No root mixes in 0, while a root's hash is first mixed with 1, which marks it as present.
    h = mixHash(h, s.rootNodeID ? mixHash(1, std::hash<NodeID>{}(*s.rootNodeID)) : 0);
    h = mixHash(h, std::hash<std::string>{}(s.engineVersion));
    h = mixHash(h, std::hash<std::string>{}(s.accountingPolicyVersion));
    return mixHash(h, std::hash<std::string>{}(s.exclusionPolicyVersion));
}
