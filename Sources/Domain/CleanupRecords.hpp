#pragma once
// The records that carry one cleanup from the reviewed selection to its logged outcome.
// They hold values only: no rules, no derived values, no validation.
#include "Domain/Date.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/Identifiers.hpp"
#include "Domain/ProtectedPaths.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden {

enum class CleanupOperation { trash };

std::string_view toText(CleanupOperation operation) noexcept;
std::optional<CleanupOperation> parseCleanupOperation(std::string_view text) noexcept;

// The fingerprint of an item as the scan recorded it.
struct FileIdentity {
    std::optional<std::string> stableFileID;
    FileKind kind = FileKind::unknown;
    std::int64_t logicalBytes = 0;
    std::optional<Date> modifiedAt;

    bool operator==(const FileIdentity&) const = default;
};

struct CleanupProtection {
    NodeID nodeID;
    ProtectionReason reason = ProtectionReason::systemPath;

    bool operator==(const CleanupProtection&) const = default;
};

struct CleanupPlan {
    PlanID id;
    SnapshotID snapshotID;
    std::vector<NodeID> selectedNodeIDs;
    std::int64_t estimatedBytes = 0;
    std::vector<CleanupProtection> protections;
    Date createdAt;
    std::optional<Date> confirmedAt;

    bool operator==(const CleanupPlan&) const = default;
};

// succeeded, failed(reason:) or skipped(reason:).
struct CleanupResult {
    enum class Case { succeeded, failed, skipped };

    Case outcome = Case::succeeded;
    std::string reason;  // empty for succeeded

    static CleanupResult succeeded() { return {Case::succeeded, {}}; }
    static CleanupResult failed(std::string reason) { return {Case::failed, std::move(reason)}; }
    static CleanupResult skipped(std::string reason) { return {Case::skipped, std::move(reason)}; }

    bool isSucceeded() const noexcept { return outcome == Case::succeeded; }
    // The reason of failed and skipped; none for succeeded.
    std::optional<std::string> reasonText() const;

    // The case name as stored: "succeeded", "failed" or "skipped".
    std::string_view caseName() const noexcept;
    // Rebuilds a result from its stored case name and reason; none for an unknown case name or a
    // failed/skipped result without a reason.
    static std::optional<CleanupResult> fromStored(std::string_view caseName, const std::optional<std::string>& reason);

    // A success carries no reason, whatever is in the field.
    bool operator==(const CleanupResult& other) const {
        return outcome == other.outcome && (outcome == Case::succeeded || reason == other.reason);
    }
};

struct CleanupAction {
    ActionID id;
    PlanID planID;
    NodeID nodeID;
    CleanupOperation operation = CleanupOperation::trash;
    CleanupResult result;
    std::optional<FileIdentity> preMetadata;
    std::optional<FileIdentity> postMetadata;
    Date recordedAt;

    bool operator==(const CleanupAction&) const = default;
};

struct CleanupReceipt {
    PlanID planID;
    std::vector<CleanupAction> actions;
    std::int64_t estimatedBytesFreed = 0;
    Date startedAt;
    Date endedAt;

    bool operator==(const CleanupReceipt&) const = default;
};

// Coded forms: objects keyed by the field names; absent optionals left out; dates as seconds since
// 2001; a result as {"succeeded":{}}, {"failed":{"reason":…}} or {"skipped":{"reason":…}}.
void to_json(nlohmann::json& j, CleanupOperation operation);
void from_json(const nlohmann::json& j, CleanupOperation& operation);
void to_json(nlohmann::json& j, const FileIdentity& identity);
void from_json(const nlohmann::json& j, FileIdentity& identity);
void to_json(nlohmann::json& j, const CleanupProtection& protection);
void from_json(const nlohmann::json& j, CleanupProtection& protection);
void to_json(nlohmann::json& j, const CleanupPlan& plan);
void from_json(const nlohmann::json& j, CleanupPlan& plan);
void to_json(nlohmann::json& j, const CleanupResult& result);
void from_json(const nlohmann::json& j, CleanupResult& result);
void to_json(nlohmann::json& j, const CleanupAction& action);
void from_json(const nlohmann::json& j, CleanupAction& action);
void to_json(nlohmann::json& j, const CleanupReceipt& receipt);
void from_json(const nlohmann::json& j, CleanupReceipt& receipt);

} // namespace bytegarden

template <>
struct std::hash<bytegarden::FileIdentity> {
    std::size_t operator()(const bytegarden::FileIdentity& value) const noexcept;
};
template <>
struct std::hash<bytegarden::CleanupProtection> {
    std::size_t operator()(const bytegarden::CleanupProtection& value) const noexcept;
};
template <>
struct std::hash<bytegarden::CleanupPlan> {
    std::size_t operator()(const bytegarden::CleanupPlan& value) const noexcept;
};
template <>
struct std::hash<bytegarden::CleanupResult> {
    std::size_t operator()(const bytegarden::CleanupResult& value) const noexcept;
};
template <>
struct std::hash<bytegarden::CleanupAction> {
    std::size_t operator()(const bytegarden::CleanupAction& value) const noexcept;
};
template <>
struct std::hash<bytegarden::CleanupReceipt> {
    std::size_t operator()(const bytegarden::CleanupReceipt& value) const noexcept;
};
