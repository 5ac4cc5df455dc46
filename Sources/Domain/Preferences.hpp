#pragma once
// User settings as stored in the local database, one row per key.
#include "Domain/Date.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bytegarden {

enum class PreferenceKey {
    theme,
    animationsEnabled,
    diagnosticsConsentVersion,
    snapshotRetentionCount,
    defaultScanConcurrency,
    language,
    accentTheme,
};

inline constexpr std::array<PreferenceKey, 7> allPreferenceKeys{
    PreferenceKey::theme,
    PreferenceKey::animationsEnabled,
    PreferenceKey::diagnosticsConsentVersion,
    PreferenceKey::snapshotRetentionCount,
    PreferenceKey::defaultScanConcurrency,
    PreferenceKey::language,
    PreferenceKey::accentTheme,
};

std::string_view toText(PreferenceKey key);
std::optional<PreferenceKey> parsePreferenceKey(std::string_view text);

// A text, a flag or an integer. Values of different cases never compare equal,
// so the integer 1, the flag true and the text "1" are three distinct values.
struct PreferenceValue {
    enum class Case { string, boolean, integer };

    std::variant<std::string, bool, std::int64_t> payload;

    static PreferenceValue fromString(std::string text) { return {std::move(text)}; }
    static PreferenceValue fromBool(bool flag) { return {flag}; }
    static PreferenceValue fromInt(std::int64_t number) { return {number}; }

    Case valueCase() const noexcept { return static_cast<Case>(payload.index()); }
    std::optional<std::string> stringValue() const;
    std::optional<bool> boolValue() const;
    std::optional<std::int64_t> intValue() const;

    bool operator==(const PreferenceValue&) const = default;
};

struct UserPreference {
    // Version of the stored form of a preference; not part of a record.
    static constexpr std::int64_t schemaVersion = 1;

    PreferenceKey key = PreferenceKey::theme;
    PreferenceValue value;
    Date updatedAt;

    bool operator==(const UserPreference&) const = default;
};

// Coded forms: the key as its raw text; a value as {"string"|"bool"|"int": {"_0": payload}};
// a preference as {"key", "value", "updatedAt"}.
void to_json(nlohmann::json& j, PreferenceKey key);
void from_json(const nlohmann::json& j, PreferenceKey& key);
void to_json(nlohmann::json& j, const PreferenceValue& value);
void from_json(const nlohmann::json& j, PreferenceValue& value);
void to_json(nlohmann::json& j, const UserPreference& preference);
void from_json(const nlohmann::json& j, UserPreference& preference);

} // namespace bytegarden

template <>
struct std::hash<bytegarden::PreferenceValue> {
    std::size_t operator()(const bytegarden::PreferenceValue& value) const noexcept;
};

template <>
struct std::hash<bytegarden::UserPreference> {
    std::size_t operator()(const bytegarden::UserPreference& preference) const noexcept;
};
