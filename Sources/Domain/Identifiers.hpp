/*
 * Gives each kind of entity its own identifier type around a UUID, with conversion to and from
 * text and JSON, ordering and hashing. JSON decoding goes through fromStorageValue(), turning its
 * empty result into an exception.
 */
#pragma once
#include "Domain/UUID.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace bytegarden {

// One identifier type per entity; the tag keeps them from being interchangeable.
template <class Tag>
struct TypedIdentifier {
    UUID rawValue;

    // A default-made identifier takes a fresh UUID; there is no empty state, so absence needs
    // std::optional.
    TypedIdentifier() : rawValue(UUID::fresh()) {}
    explicit TypedIdentifier(const UUID& raw) : rawValue(raw) {}

    static std::optional<TypedIdentifier> fromStorageValue(std::string_view text) {
        if (auto u = UUID::parse(text)) return TypedIdentifier(*u);
        return std::nullopt;
    }
    std::string storageValue() const { return rawValue.text(); }
    std::string description() const { return rawValue.text(); }

    bool operator==(const TypedIdentifier&) const = default;
    auto operator<=>(const TypedIdentifier&) const = default;
};

// The tags are only declared: they serve as template arguments and are never instantiated.
struct ScopeIDTag;
struct JobIDTag;
struct SnapshotIDTag;
struct NodeIDTag;
struct PlanIDTag;
struct ActionIDTag;
struct RuleIDTag;

using ScopeID = TypedIdentifier<ScopeIDTag>;
using JobID = TypedIdentifier<JobIDTag>;
using SnapshotID = TypedIdentifier<SnapshotIDTag>;
using NodeID = TypedIdentifier<NodeIDTag>;
using PlanID = TypedIdentifier<PlanIDTag>;
using ActionID = TypedIdentifier<ActionIDTag>;
using RuleID = TypedIdentifier<RuleIDTag>;

// Coded form: the upper-case text; decoding takes either case.
template <class Tag>
void to_json(nlohmann::json& j, const TypedIdentifier<Tag>& id) {
    j = id.storageValue();
}

template <class Tag>
void from_json(const nlohmann::json& j, TypedIdentifier<Tag>& id) {
    // Checked ahead of get_ref, so that the error names the type found.
    if (!j.is_string())
        throw nlohmann::json::type_error::create(302, "type must be string, but is " + std::string(j.type_name()), &j);
    auto parsed = TypedIdentifier<Tag>::fromStorageValue(j.get_ref<const std::string&>());
    if (!parsed)
        throw nlohmann::json::other_error::create(501, "Attempted to decode UUID from invalid UUID string.", &j);
    // Reached only after a successful parse; a failed decode leaves `id` as it was.
    id = *parsed;
}

} // namespace bytegarden

// Hashes the UUID alone, in step with operator==. The tag plays no part, so a NodeID and a JobID
// of equal UUID hash alike.
template <class Tag>
struct std::hash<bytegarden::TypedIdentifier<Tag>> {
    std::size_t operator()(const bytegarden::TypedIdentifier<Tag>& id) const noexcept {
        return std::hash<bytegarden::UUID>{}(id.rawValue);
    }
};
