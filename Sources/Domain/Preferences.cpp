/*
 * Names, reads, writes and hashes user preferences. The JSON functions build on each other: a
 * preference is coded through its key and its value, and malformed input is reported as
 * DecodingError. Reading and writing share the key texts of toText and the case names "string",
 * "bool" and "int", so the two directions have to change together.
 */
#include "Domain/Preferences.hpp"

#include "Domain/Coding.hpp"

#include <limits>

namespace bytegarden {

namespace {

std::size_t mix(std::size_t seed, std::size_t value) noexcept {
    // Shifted copies of the seed enter the sum, so the order in which values are mixed matters.
    // The arithmetic is unsigned and simply wraps on overflow.
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

const nlohmann::json& payloadOf(const nlohmann::json& inner) {
    // A bare payload such as {"int": 5} is refused here, before the field is looked up.
    if (!inner.is_object()) throw DecodingError("Expected an object holding \"_0\".");
    return requiredField(inner, "_0");
}

} // namespace

// These texts are the coded form of the keys: after a change to one, from_json would refuse data
// written with the old text.
std::string_view toText(PreferenceKey key) {
    switch (key) {
    case PreferenceKey::theme: return "theme";
    case PreferenceKey::animationsEnabled: return "animationsEnabled";
    case PreferenceKey::diagnosticsConsentVersion: return "diagnosticsConsentVersion";
    case PreferenceKey::snapshotRetentionCount: return "snapshotRetentionCount";
    case PreferenceKey::defaultScanConcurrency: return "defaultScanConcurrency";
    case PreferenceKey::language: return "language";
    case PreferenceKey::accentTheme: return "accentTheme";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "theme";
}

std::optional<PreferenceKey> parsePreferenceKey(std::string_view text) {
    // A new key must be added to allPreferenceKeys too; otherwise it could be written but not read
    // back.
    for (auto key : allPreferenceKeys)
        if (toText(key) == text) return key;
    return std::nullopt;
}

std::optional<std::string> PreferenceValue::stringValue() const {
    // Nothing is converted between cases: the flag true gives no integer, and the integer 1 gives
    // no flag.
    if (auto* text = std::get_if<std::string>(&payload)) return *text;
    return std::nullopt;
}

std::optional<bool> PreferenceValue::boolValue() const {
    if (auto* flag = std::get_if<bool>(&payload)) return *flag;
    return std::nullopt;
}

std::optional<std::int64_t> PreferenceValue::intValue() const {
    if (auto* number = std::get_if<std::int64_t>(&payload)) return *number;
    return std::nullopt;
}

void to_json(nlohmann::json& j, PreferenceKey key) { j = std::string(toText(key)); }

void from_json(const nlohmann::json& j, PreferenceKey& key) {
    // Checked first so that a wrong type is reported as DecodingError and not as the JSON
    // library's own exception.
    if (!j.is_string()) throw DecodingError("Expected a text for a preference key.");
    auto parsed = parsePreferenceKey(j.get_ref<const std::string&>());
    if (!parsed)
        throw DecodingError("Cannot initialize PreferenceKey from invalid String value " + j.get<std::string>());
    key = *parsed;
}

void to_json(nlohmann::json& j, const PreferenceValue& value) {
    j = nlohmann::json::object();
    // valueCase casts the variant's index, so the enumerators of Case must stay in the order of
    // the variant's alternatives.
    switch (value.valueCase()) {
    case PreferenceValue::Case::string: j["string"] = {{"_0", std::get<std::string>(value.payload)}}; break;
    case PreferenceValue::Case::boolean: j["bool"] = {{"_0", std::get<bool>(value.payload)}}; break;
    case PreferenceValue::Case::integer: j["int"] = {{"_0", std::get<std::int64_t>(value.payload)}}; break;
    }
}

void from_json(const nlohmann::json& j, PreferenceValue& value) {
    // The last branch below takes any remaining name as "int", so it relies on this call letting
    // through just the three names listed.
    auto name = oneKeyCase(j, {"string", "bool", "int"});
    const auto& payload = payloadOf(j.at(name));
    if (name == "string") {
        if (!payload.is_string()) throw DecodingError("Expected to decode String for \"_0\".");
        value = PreferenceValue::fromString(payload.get<std::string>());
    } else if (name == "bool") {
        if (!payload.is_boolean()) throw DecodingError("Expected to decode Bool for \"_0\".");
        value = PreferenceValue::fromBool(payload.get<bool>());
    } else {
        // The JSON library keeps parsed non-negative integers as unsigned 64-bit numbers.
        // 9223372036854775807 still fits, but one more would turn negative in the conversion, so
        // it's refused. A number with a fraction part, even 1.0, is refused by the other branch.
        if (payload.is_number_unsigned()) {
            if (payload.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw DecodingError("Number does not fit in Int64 for \"_0\".");
        } else if (!payload.is_number_integer()) {
            throw DecodingError("Expected to decode Int64 for \"_0\".");
        }
        value = PreferenceValue::fromInt(payload.get<std::int64_t>());
    }
}

void to_json(nlohmann::json& j, const UserPreference& preference) {
    j = nlohmann::json::object();
    j["key"] = preference.key;
    j["value"] = preference.value;
    j["updatedAt"] = CodedDate::encode(preference.updatedAt);
}

void from_json(const nlohmann::json& j, UserPreference& preference) {
    // Fields are read into a local object, so a missing or malformed one throws before the
    // caller's preference is touched.
    UserPreference read;
    read.key = requiredField(j, "key").get<PreferenceKey>();
    read.value = requiredField(j, "value").get<PreferenceValue>();
    read.updatedAt = dateField(j, "updatedAt");
    preference = std::move(read);
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::PreferenceValue>::operator()(const bytegarden::PreferenceValue& value) const noexcept {
    // Starting from the case index lets the flag true and the integer 1 hash differently even if
    // their inner hashes agree.
    std::size_t seed = value.payload.index();
    std::size_t inner = std::visit([](const auto& v) { return std::hash<std::decay_t<decltype(v)>>{}(v); }, value.payload);
    return bytegarden::mix(seed, inner);
}

std::size_t std::hash<bytegarden::UserPreference>::operator()(const bytegarden::UserPreference& preference) const noexcept {
    // Key, value and time all take part, the same fields that equality compares.
    std::size_t seed = static_cast<std::size_t>(preference.key);
    seed = bytegarden::mix(seed, std::hash<bytegarden::PreferenceValue>{}(preference.value));
    return bytegarden::mix(seed, std::hash<std::int64_t>{}(preference.updatedAt.time_since_epoch().count()));
}
