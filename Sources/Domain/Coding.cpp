/*
 * Shape checks shared by the JSON readers, reporting a wrong shape as a DecodingError.
 */
#include "Domain/Coding.hpp"

namespace bytegarden {

std::string oneKeyCase(const nlohmann::json& j, std::initializer_list<std::string_view> knownCases) {
    if (!j.is_object()) throw DecodingError(oneKeyErrorText);
    std::string found;
    int count = 0;
    for (auto name : knownCases) {
        if (j.contains(std::string(name))) {
            found = std::string(name);
            ++count;
        }
    }
    // {"failed":{},"skipped":{}} counts 2 and throws; {} counts 0 and throws too.
    if (count != 1) throw DecodingError(oneKeyErrorText);
    return found;
}

// Null counts as missing. The reference points into j, which must outlive it.
const nlohmann::json& requiredField(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) throw DecodingError("Expected an object holding \"" + std::string(key) + "\".");
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) throw DecodingError("No value associated with key \"" + std::string(key) + "\".");
    return *it;
}

} // namespace bytegarden
