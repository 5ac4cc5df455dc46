/*
 * Decides whether a scanned entry is excluded, and converts patterns and rules to and from JSON. A
 * policy walks its rules in order and asks each enabled rule's pattern to match; the pattern then
 * compares by glob, path prefix or kind. Decoding rebuilds patterns through the same factories
 * that other callers use. The hash functions build on one another, from pattern to rule to policy.
 */
#include "Domain/Exclusion.hpp"

#include "Domain/Coding.hpp"

#include <fnmatch.h>

namespace bytegarden {

namespace {

bool globMatches(const std::string& glob, std::string_view name) {
    // fnmatch needs a null-terminated string, which a string_view does not guarantee, hence the
    // copy.
    std::string subject(name);
    // fnmatch returns zero only for a match. An error result is also non-zero and so counts as no
    // match.
    return ::fnmatch(glob.c_str(), subject.c_str(), 0) == 0;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::string escapeGlob(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // The backslash must be quoted too, or it would quote the character after it. A closing
        // bracket needs no quoting, because without an active opening one it is plain: "a[1]*"
        // becomes "a\[1]\*".
        if (c == '\\' || c == '*' || c == '?' || c == '[') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

ExclusionPattern ExclusionPattern::nameGlob(std::string glob) { return {Case::nameGlob, std::move(glob), FileKind::directory}; }

ExclusionPattern ExclusionPattern::pathPrefix(std::string prefix) {
    return {Case::pathPrefix, std::move(prefix), FileKind::directory};
}

ExclusionPattern ExclusionPattern::kind(FileKind kind) { return {Case::kind, std::string(), kind}; }

std::optional<ExclusionPattern> ExclusionPattern::fromTypeName(std::string_view typeName, std::string_view value) {
    if (typeName == "nameGlob") return nameGlob(std::string(value));
    if (typeName == "pathPrefix") return pathPrefix(std::string(value));
    if (typeName == "kind") {
        // An unknown kind text falls through to the empty result. The two text patterns accept any
        // value, including an empty one.
        if (auto k = parseFileKind(value)) return kind(*k);
    }
    return std::nullopt;
}

std::string ExclusionPattern::typeName() const {
    switch (case_) {
    case Case::nameGlob: return "nameGlob";
    case Case::pathPrefix: return "pathPrefix";
    case Case::kind: return "kind";
    }
    return "nameGlob";
}

std::string ExclusionPattern::value() const { return case_ == Case::kind ? std::string(toText(kind_)) : text_; }

std::optional<FileKind> ExclusionPattern::fileKind() const noexcept {
    if (case_ == Case::kind) return kind_;
    return std::nullopt;
}

bool ExclusionPattern::matches(std::string_view relativePath, std::string_view name, FileKind kind) const {
    switch (case_) {
    case Case::nameGlob: return globMatches(text_, name);
    case Case::pathPrefix: {
        std::string_view prefix = text_;
        // Makes "build/" and "build" equivalent. Only one trailing slash is dropped, and the
        // stored text keeps it, so the two patterns still compare as different.
        if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
        // Bytes compared exactly: a prefix never matches a sibling that only shares its start.
        if (relativePath == prefix) return true;
        // The size test comes first so that the index below stays in range. With prefix "build",
        // "build/a.o" has a slash at index 5 and matches, while "builder" has an "e" there and
        // does not.
        return relativePath.size() > prefix.size() && startsWith(relativePath, prefix) &&
               relativePath[prefix.size()] == '/';
    }
    case Case::kind: return kind == kind_;
    }
    return false;
}

const ExclusionPolicy& ExclusionPolicy::empty() {
    // Created on first use and shared by all callers, so the returned reference stays valid after
    // the call.
    static const ExclusionPolicy policy{"none", {}};
    return policy;
}

std::optional<ExclusionRule> ExclusionPolicy::firstMatch(std::string_view relativePath, std::string_view name,
                                                         FileKind kind) const {
    // This guard must come before the rules, because a glob "*", a prefix "/" or a kind pattern
    // for directories could otherwise match the root and exclude the whole scan.
    if (relativePath.empty()) return std::nullopt;
    for (const auto& rule : rules)
        if (rule.enabled && rule.pattern.matches(relativePath, name, kind)) return rule;
    return std::nullopt;
}

void to_json(nlohmann::json& j, const ExclusionPattern& pattern) {
    j = nlohmann::json::object();
    j[pattern.typeName()] = {{"_0", pattern.value()}};
}

ExclusionPattern exclusionPatternFromJSON(const nlohmann::json& j) {
    auto name = oneKeyCase(j, {"nameGlob", "pathPrefix", "kind"});
    const auto& inner = j.at(name);
    if (!inner.is_object()) throw DecodingError("Expected an object holding \"_0\" under \"" + name + "\".");
    const auto& payload = requiredField(inner, "_0");
    // Goes through the FileKind decoder, so an unknown kind throws an error that names the text
    // instead of yielding an empty optional.
    if (name == "kind") return ExclusionPattern::kind(payload.get<FileKind>());
    if (!payload.is_string()) throw DecodingError("Expected to decode String for \"_0\".");
    // Dereferencing relies on name being "nameGlob" or "pathPrefix" here, for which fromTypeName
    // always returns a pattern.
    return *ExclusionPattern::fromTypeName(name, payload.get_ref<const std::string&>());
}

void to_json(nlohmann::json& j, const ExclusionRule& rule) {
    j = nlohmann::json::object();
    j["id"] = rule.id;
    putOptional(j, "scopeID", rule.scopeID);
    j["pattern"] = rule.pattern;
    j["enabled"] = rule.enabled;
    putOptional(j, "reason", rule.reason);
    j["policyVersion"] = rule.policyVersion;
    j["createdAt"] = CodedDate::encode(rule.createdAt);
}

void from_json(const nlohmann::json& j, ExclusionRule& rule) {
    // Fields are collected in a local rule and moved out only at the end, so a decoding error
    // leaves the caller's rule unchanged.
    ExclusionRule read;
    read.id = requiredField(j, "id").get<RuleID>();
    read.scopeID = optionalField<ScopeID>(j, "scopeID");
    read.pattern = exclusionPatternFromJSON(requiredField(j, "pattern"));
    const auto& enabled = requiredField(j, "enabled");
    if (!enabled.is_boolean()) throw DecodingError("Expected to decode Bool for \"enabled\".");
    read.enabled = enabled.get<bool>();
    // A missing key and an explicit null both mean no reason; any other value that is not a string
    // is an error.
    if (auto it = j.find("reason"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) throw DecodingError("Expected to decode String for \"reason\".");
        read.reason = it->get<std::string>();
    }
    const auto& version = requiredField(j, "policyVersion");
    if (!version.is_string()) throw DecodingError("Expected to decode String for \"policyVersion\".");
    read.policyVersion = version.get<std::string>();
    read.createdAt = dateField(j, "createdAt");
    rule = std::move(read);
}

} // namespace bytegarden

using bytegarden::mixHash;

std::size_t std::hash<bytegarden::ExclusionPattern>::operator()(const bytegarden::ExclusionPattern& p) const noexcept {
    // Seeding with the case lets a glob and a prefix with the same text start from different
    // values.
    std::size_t seed = static_cast<std::size_t>(p.patternCase());
    if (auto k = p.fileKind()) return mixHash(seed, std::hash<bytegarden::FileKind>{}(*k));
    return mixHash(seed, std::hash<std::string>{}(p.text()));
}

std::size_t std::hash<bytegarden::ExclusionRule>::operator()(const bytegarden::ExclusionRule& r) const noexcept {
    std::size_t seed = std::hash<bytegarden::RuleID>{}(r.id);
    seed = mixHash(seed, r.scopeID ? std::hash<bytegarden::ScopeID>{}(*r.scopeID) : 0);
    seed = mixHash(seed, std::hash<bytegarden::ExclusionPattern>{}(r.pattern));
    seed = mixHash(seed, r.enabled ? 1 : 0);
    seed = mixHash(seed, r.reason ? std::hash<std::string>{}(*r.reason) : 0);
    seed = mixHash(seed, std::hash<std::string>{}(r.policyVersion));
    return mixHash(seed, std::hash<std::int64_t>{}(r.createdAt.time_since_epoch().count()));
}

std::size_t std::hash<bytegarden::ExclusionPolicy>::operator()(const bytegarden::ExclusionPolicy& p) const noexcept {
    std::size_t seed = std::hash<std::string>{}(p.version);
    // Rules are mixed in list order, in line with equality, where the same rules in another order
    // make a different policy.
    for (const auto& rule : p.rules) seed = mixHash(seed, std::hash<bytegarden::ExclusionRule>{}(rule));
    return seed;
}
