#pragma once
// The folder or volume the user chose to scan, kept to find and open it again.
#include "Domain/Date.hpp"
#include "Domain/Identifiers.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden {

enum class PermissionState { granted, denied, partial, unknown };

inline constexpr std::array<PermissionState, 4> allPermissionStates{PermissionState::granted, PermissionState::denied,
                                                                    PermissionState::partial, PermissionState::unknown};

std::string_view toText(PermissionState state) noexcept;
std::optional<PermissionState> parsePermissionState(std::string_view text) noexcept;

void to_json(nlohmann::json& j, PermissionState state);
void from_json(const nlohmann::json& j, PermissionState& state);

struct VolumeScope {
    ScopeID id;
    std::string volumeUUID;
    std::vector<std::uint8_t> bookmark;
    std::string displayName;
    std::optional<std::string> filesystem;
    std::optional<std::int64_t> capacityBytes;
    PermissionState permissionState = PermissionState::granted;
    Date createdAt{};
    Date updatedAt{};

    bool operator==(const VolumeScope&) const = default;
};

// Coded form: the nine field names as keys; the bookmark as Base64 text, dates as seconds since 2001;
// filesystem and capacityBytes left out when absent.
void to_json(nlohmann::json& j, const VolumeScope& scope);
void from_json(const nlohmann::json& j, VolumeScope& scope);

} // namespace bytegarden

template <>
struct std::hash<bytegarden::VolumeScope> {
    std::size_t operator()(const bytegarden::VolumeScope& scope) const noexcept;
};
