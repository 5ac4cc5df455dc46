#pragma once
// Helpers for the coded (JSON) forms of domain records.
#include "Domain/Date.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bytegarden {

// A coded value that cannot be read back.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* oneKeyErrorText = "Invalid number of keys found, expected one.";

// Enumerations with a payload are coded as {"caseName": {payload}}. Returns the one known case
// member present; none or more than one fails with the one-key error. Other members are ignored.
std::string oneKeyCase(const nlohmann::json& j, std::initializer_list<std::string_view> knownCases);

// Missing and null keys read as absent; absent values are left out when writing.
template <class T>
std::optional<T> optionalField(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->template get<T>();
}

template <class T>
void putOptional(nlohmann::json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

// A required member; a missing one fails with a clear message.
const nlohmann::json& requiredField(const nlohmann::json& j, const char* key);

inline std::optional<Date> optionalDateField(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return CodedDate::decode(*it);
}

inline Date dateField(const nlohmann::json& j, const char* key) { return CodedDate::decode(requiredField(j, key)); }

inline void putOptionalDate(nlohmann::json& j, const char* key, const std::optional<Date>& value) {
    if (value) j[key] = CodedDate::encode(*value);
}

} // namespace bytegarden
