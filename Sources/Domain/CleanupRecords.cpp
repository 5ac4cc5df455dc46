/*
 * Converts the cleanup records to JSON and back, maps operations and results to stored text, and
 * hashes the records. Writing and reading nest: a receipt codes its actions, an action codes its
 * result and file identities, and the JSON library finds the matching to_json or from_json for
 * each. Each record reader fills a local value through the checked field helpers and assigns it to
 * the output last, so a throw part way leaves the caller's record as it was. The hash operators
 * nest the same way and have to agree with operator== of the records.
 */
#include "Domain/CleanupRecords.hpp"

#include "Domain/Coding.hpp"

#include <limits>

namespace bytegarden {

namespace {

// Accepts integers only; a number with a fraction part, even 5.0, is stored as a float by the
// library and is refused.
std::int64_t int64Field(const nlohmann::json& j, const char* key) {
    const auto& value = requiredField(j, key);
    // This check comes first because is_number_integer is also true for unsigned numbers. Without
    // it 9223372036854775808, one above the Int64 maximum, would pass the next test and turn
    // negative in the conversion; 9223372036854775807 is accepted.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw DecodingError("Number does not fit in Int64 for \"" + std::string(key) + "\".");
    if (!value.is_number_integer()) throw DecodingError("Expected to decode Int64 for \"" + std::string(key) + "\".");
    return value.get<std::int64_t>();
}

std::string textField(const nlohmann::json& j, const char* key) {
    const auto& value = requiredField(j, key);
    if (!value.is_string()) throw DecodingError("Expected to decode String for \"" + std::string(key) + "\".");
    return value.get<std::string>();
}

// Missing and null both read as none, but a present value of another type throws instead of being
// taken as absent.
std::optional<std::string> optionalTextField(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DecodingError("Expected to decode String for \"" + std::string(key) + "\".");
    return it->get<std::string>();
}

// Returns a reference into j, so callers loop over the elements without copying the array, and j
// has to outlive the loop.
const nlohmann::json& arrayField(const nlohmann::json& j, const char* key) {
    const auto& value = requiredField(j, key);
    if (!value.is_array()) throw DecodingError("Expected to decode Array for \"" + std::string(key) + "\".");
    return value;
}

// Names the record in the error. Without it a wrong shape would be reported only by the first
// required field that is read.
void requireObject(const nlohmann::json& j, const char* what) {
    if (!j.is_object()) throw DecodingError(std::string("Expected an object for ") + what + ".");
}

// Hashes the raw tick count, so two dates that compare equal hash alike.
std::size_t hashDate(const Date& date) noexcept { return std::hash<std::int64_t>{}(date.time_since_epoch().count()); }

} // namespace

// The argument is ignored because trash is the sole operation. Adding another means changing this
// and parseCleanupOperation together, or the new one would be written as "trash".
std::string_view toText(CleanupOperation) noexcept { return "trash"; }

std::optional<CleanupOperation> parseCleanupOperation(std::string_view text) noexcept {
    if (text == "trash") return CleanupOperation::trash;
    return std::nullopt;
}

std::optional<std::string> CleanupResult::reasonText() const {
    // Drops whatever the field holds on a success, in line with operator==, which ignores the
    // reason there too.
    if (outcome == Case::succeeded) return std::nullopt;
    return reason;
}

std::string_view CleanupResult::caseName() const noexcept {
    switch (outcome) {
    case Case::succeeded: return "succeeded";
    case Case::failed: return "failed";
    case Case::skipped: return "skipped";
    }
    // Reached only if outcome holds a number outside the enumeration; the switch covers each named
    // case.
    return "succeeded";
}

std::optional<CleanupResult> CleanupResult::fromStored(std::string_view caseName, const std::optional<std::string>& reason) {
    if (caseName == "succeeded") return succeeded();
    // Placed after the success test, so a success needs no reason and one that is given is
    // ignored. For the other names it guards the dereferences below; an empty string still counts
    // as a reason.
    if (!reason) return std::nullopt;
    if (caseName == "failed") return failed(*reason);
    if (caseName == "skipped") return skipped(*reason);
    return std::nullopt;
}

void to_json(nlohmann::json& j, CleanupOperation operation) { j = std::string(toText(operation)); }

void from_json(const nlohmann::json& j, CleanupOperation& operation) {
    // Has to precede get_ref, which on another type would throw the library's own type error
    // instead of a DecodingError.
    if (!j.is_string()) throw DecodingError("Expected a text for a cleanup operation.");
    auto parsed = parseCleanupOperation(j.get_ref<const std::string&>());
    if (!parsed)
        throw DecodingError("Cannot initialize CleanupOperation from invalid String value " + j.get<std::string>());
    operation = *parsed;
}

void to_json(nlohmann::json& j, const FileIdentity& identity) {
    j = nlohmann::json::object();
    putOptional(j, "stableFileID", identity.stableFileID);
    j["kind"] = identity.kind;
    j["logicalBytes"] = identity.logicalBytes;
    putOptionalDate(j, "modifiedAt", identity.modifiedAt);
}

void from_json(const nlohmann::json& j, FileIdentity& identity) {
    requireObject(j, "a file identity");
    FileIdentity read;
    read.stableFileID = optionalTextField(j, "stableFileID");
    read.kind = requiredField(j, "kind").get<FileKind>();
    read.logicalBytes = int64Field(j, "logicalBytes");
    // A missing or null date stays none, which the writer in turn leaves out, so absence survives
    // a round trip.
    read.modifiedAt = optionalDateField(j, "modifiedAt");
    identity = std::move(read);
}

void to_json(nlohmann::json& j, const CleanupProtection& protection) {
    j = nlohmann::json::object();
    j["nodeID"] = protection.nodeID;
    j["reason"] = protection.reason;
}

void from_json(const nlohmann::json& j, CleanupProtection& protection) {
    requireObject(j, "a cleanup protection");
    CleanupProtection read;
    read.nodeID = requiredField(j, "nodeID").get<NodeID>();
    read.reason = requiredField(j, "reason").get<ProtectionReason>();
    protection = read;
}

void to_json(nlohmann::json& j, const CleanupPlan& plan) {
    j = nlohmann::json::object();
    j["id"] = plan.id;
    j["snapshotID"] = plan.snapshotID;
    // Created as an array before the loop so that an empty selection is written as []. Without
    // this the key would be missing, and arrayField would refuse the plan when it is read back.
    j["selectedNodeIDs"] = nlohmann::json::array();
    for (const auto& id : plan.selectedNodeIDs) j["selectedNodeIDs"].push_back(id);
    j["estimatedBytes"] = plan.estimatedBytes;
    j["protections"] = nlohmann::json::array();
    for (const auto& p : plan.protections) j["protections"].push_back(p);
    j["createdAt"] = CodedDate::encode(plan.createdAt);
    putOptionalDate(j, "confirmedAt", plan.confirmedAt);
}

void from_json(const nlohmann::json& j, CleanupPlan& plan) {
    requireObject(j, "a cleanup plan");
    CleanupPlan read;
    read.id = requiredField(j, "id").get<PlanID>();
    read.snapshotID = requiredField(j, "snapshotID").get<SnapshotID>();
    // Order and duplicates are kept as stored. Both matter to equality, since the vectors are
    // compared element by element.
    for (const auto& id : arrayField(j, "selectedNodeIDs")) read.selectedNodeIDs.push_back(id.get<NodeID>());
    read.estimatedBytes = int64Field(j, "estimatedBytes");
    for (const auto& p : arrayField(j, "protections")) read.protections.push_back(p.get<CleanupProtection>());
    read.createdAt = dateField(j, "createdAt");
    read.confirmedAt = optionalDateField(j, "confirmedAt");
    plan = std::move(read);
}

void to_json(nlohmann::json& j, const CleanupResult& result) {
    j = nlohmann::json::object();
    nlohmann::json payload = nlohmann::json::object();
    // A success is written as {"succeeded":{}} even if its reason field holds text. The value read
    // back still compares equal, because equality skips the reason of a success.
    if (result.outcome != CleanupResult::Case::succeeded) payload["reason"] = result.reason;
    j[std::string(result.caseName())] = std::move(payload);
}

void from_json(const nlohmann::json& j, CleanupResult& result) {
    // Also proves that j is an object with exactly one known case, so the lookup on the next line
    // cannot fail.
    auto name = oneKeyCase(j, {"succeeded", "failed", "skipped"});
    const auto& payload = j.at(name);
    // A null payload is refused as well: {"succeeded":null} throws, while {"succeeded":{}} is
    // read.
    if (!payload.is_object()) throw DecodingError("Expected an object under \"" + name + "\".");
    if (name == "succeeded") {
        result = CleanupResult::succeeded();
        return;
    }
    // Failed and skipped both need a reason that is a string; a missing or null one throws, an
    // empty one is accepted.
    auto reason = textField(payload, "reason");
    // Only "failed" and "skipped" can get this far, so anything that is not "failed" is skipped.
    result = name == "failed" ? CleanupResult::failed(std::move(reason)) : CleanupResult::skipped(std::move(reason));
}

void to_json(nlohmann::json& j, const CleanupAction& action) {
    j = nlohmann::json::object();
    j["id"] = action.id;
    j["planID"] = action.planID;
    j["nodeID"] = action.nodeID;
    j["operation"] = action.operation;
    j["result"] = action.result;
    // Each identity is written only when present, so an action may carry both, one or neither.
    putOptional(j, "preMetadata", action.preMetadata);
    putOptional(j, "postMetadata", action.postMetadata);
    j["recordedAt"] = CodedDate::encode(action.recordedAt);
}

void from_json(const nlohmann::json& j, CleanupAction& action) {
    requireObject(j, "a cleanup action");
    CleanupAction read;
    read.id = requiredField(j, "id").get<ActionID>();
    read.planID = requiredField(j, "planID").get<PlanID>();
    read.nodeID = requiredField(j, "nodeID").get<NodeID>();
    read.operation = requiredField(j, "operation").get<CleanupOperation>();
    read.result = requiredField(j, "result").get<CleanupResult>();
    // A present identity goes through the FileIdentity reader, so a malformed one fails the whole
    // action rather than reading as absent.
    read.preMetadata = optionalField<FileIdentity>(j, "preMetadata");
    read.postMetadata = optionalField<FileIdentity>(j, "postMetadata");
    read.recordedAt = dateField(j, "recordedAt");
    action = std::move(read);
}

void to_json(nlohmann::json& j, const CleanupReceipt& receipt) {
    j = nlohmann::json::object();
    j["planID"] = receipt.planID;
    j["actions"] = nlohmann::json::array();
    for (const auto& a : receipt.actions) j["actions"].push_back(a);
    j["estimatedBytesFreed"] = receipt.estimatedBytesFreed;
    j["startedAt"] = CodedDate::encode(receipt.startedAt);
    j["endedAt"] = CodedDate::encode(receipt.endedAt);
}

void from_json(const nlohmann::json& j, CleanupReceipt& receipt) {
    requireObject(j, "a cleanup receipt");
    CleanupReceipt read;
    read.planID = requiredField(j, "planID").get<PlanID>();
    // Each element runs the full action reader; one bad action throws and the entire receipt is
    // rejected.
    for (const auto& a : arrayField(j, "actions")) read.actions.push_back(a.get<CleanupAction>());
    read.estimatedBytesFreed = int64Field(j, "estimatedBytesFreed");
    read.startedAt = dateField(j, "startedAt");
    read.endedAt = dateField(j, "endedAt");
    receipt = std::move(read);
}

} // namespace bytegarden

using bytegarden::mixHash;

// Covers the same four fields that the defaulted operator== compares. A field added to the record
// may be left out here without breaking lookups, but a value that equality ignores must never be
// mixed in.
std::size_t std::hash<bytegarden::FileIdentity>::operator()(const bytegarden::FileIdentity& v) const noexcept {
    // An absent ID counts as 0. A present one that happens to hash to 0 merely collides, and
    // equality still tells the two apart.
    std::size_t seed = v.stableFileID ? std::hash<std::string>{}(*v.stableFileID) : 0;
    seed = mixHash(seed, std::hash<bytegarden::FileKind>{}(v.kind));
    seed = mixHash(seed, std::hash<std::int64_t>{}(v.logicalBytes));
    return mixHash(seed, v.modifiedAt ? bytegarden::hashDate(*v.modifiedAt) : 0);
}

std::size_t std::hash<bytegarden::CleanupProtection>::operator()(const bytegarden::CleanupProtection& v) const noexcept {
    return mixHash(std::hash<bytegarden::NodeID>{}(v.nodeID), static_cast<std::size_t>(v.reason));
}

std::size_t std::hash<bytegarden::CleanupPlan>::operator()(const bytegarden::CleanupPlan& v) const noexcept {
    std::size_t seed = std::hash<bytegarden::PlanID>{}(v.id);
    seed = mixHash(seed, std::hash<bytegarden::SnapshotID>{}(v.snapshotID));
    for (const auto& id : v.selectedNodeIDs) seed = mixHash(seed, std::hash<bytegarden::NodeID>{}(id));
    // The length marks where the list ends, so its elements and the fields that follow do not
    // simply run together. The protections below get the same treatment.
    seed = mixHash(seed, v.selectedNodeIDs.size());
    seed = mixHash(seed, std::hash<std::int64_t>{}(v.estimatedBytes));
    for (const auto& p : v.protections) seed = mixHash(seed, std::hash<bytegarden::CleanupProtection>{}(p));
    seed = mixHash(seed, v.protections.size());
    seed = mixHash(seed, bytegarden::hashDate(v.createdAt));
    return mixHash(seed, v.confirmedAt ? bytegarden::hashDate(*v.confirmedAt) : 0);
}

std::size_t std::hash<bytegarden::CleanupResult>::operator()(const bytegarden::CleanupResult& v) const noexcept {
    std::size_t seed = static_cast<std::size_t>(v.outcome);
    // Stops before the reason because two successes compare equal whatever their reason fields
    // hold, and equal values must have equal hashes. Mixing the reason in here would break lookups
    // in unordered containers.
    if (v.outcome == bytegarden::CleanupResult::Case::succeeded) return seed;
    return mixHash(seed, std::hash<std::string>{}(v.reason));
}

std::size_t std::hash<bytegarden::CleanupAction>::operator()(const bytegarden::CleanupAction& v) const noexcept {
    std::hash<bytegarden::FileIdentity> identity;
    std::size_t seed = std::hash<bytegarden::ActionID>{}(v.id);
    seed = mixHash(seed, std::hash<bytegarden::PlanID>{}(v.planID));
    seed = mixHash(seed, std::hash<bytegarden::NodeID>{}(v.nodeID));
    seed = mixHash(seed, static_cast<std::size_t>(v.operation));
    seed = mixHash(seed, std::hash<bytegarden::CleanupResult>{}(v.result));
    // Absent metadata still mixes in a 0, so each field keeps its fixed place in the sequence.
    seed = mixHash(seed, v.preMetadata ? identity(*v.preMetadata) : 0);
    seed = mixHash(seed, v.postMetadata ? identity(*v.postMetadata) : 0);
    return mixHash(seed, bytegarden::hashDate(v.recordedAt));
}

std::size_t std::hash<bytegarden::CleanupReceipt>::operator()(const bytegarden::CleanupReceipt& v) const noexcept {
    std::size_t seed = std::hash<bytegarden::PlanID>{}(v.planID);
    // Walks the actions in order and reuses their hash, which in turn covers their results and
    // identities, so the cost grows with the whole receipt.
    for (const auto& a : v.actions) seed = mixHash(seed, std::hash<bytegarden::CleanupAction>{}(a));
    seed = mixHash(seed, v.actions.size());
    seed = mixHash(seed, std::hash<std::int64_t>{}(v.estimatedBytesFreed));
    seed = mixHash(seed, bytegarden::hashDate(v.startedAt));
    return mixHash(seed, bytegarden::hashDate(v.endedAt));
}
