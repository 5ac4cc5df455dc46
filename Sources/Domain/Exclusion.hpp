#pragma once
// Exclusion rules: what a scan leaves out, by name glob, by relative-path prefix or by kind.
#include "Domain/Date.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/Identifiers.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden {

// Quotes the glob characters \ * ? [ so that the result, used as a name glob, matches exactly
// the given name and nothing else. The name is taken as it is (not trimmed).
std::string escapeGlob(std::string_view name);

class ExclusionPattern {
public:
    enum class Case { nameGlob, pathPrefix, kind };

    // A glob as the user typed it: fnmatch with no flags, so "*", "?" and brackets also match a
    // leading ".", "/" is plain and a backslash quotes. Outside ASCII, "?" and brackets follow
    // the process's character locale (one character in a UTF-8 locale, one byte in "C").
    static ExclusionPattern nameGlob(std::string glob);
    static ExclusionPattern pathPrefix(std::string prefix);
    static ExclusionPattern kind(FileKind kind);
    // A name glob that matches this one name literally (for "exclude items named …").
    static ExclusionPattern exactName(std::string_view name) { return nameGlob(escapeGlob(name)); }

    // Rebuilds a pattern from its stored type name and value; none for unknown texts.
    static std::optional<ExclusionPattern> fromTypeName(std::string_view typeName, std::string_view value);

    Case patternCase() const noexcept { return case_; }
    // "nameGlob", "pathPrefix" or "kind".
    std::string typeName() const;
    // The glob, the prefix, or the kind's raw text.
    std::string value() const;
    // The glob or prefix; empty for a kind pattern.
    const std::string& text() const noexcept { return text_; }
    // The kind of a kind pattern; none otherwise.
    std::optional<FileKind> fileKind() const noexcept;

    // The scope root (empty path) is treated like any other entry here.
    bool matches(std::string_view relativePath, std::string_view name, FileKind kind) const;

    bool operator==(const ExclusionPattern&) const = default;

private:
    ExclusionPattern(Case c, std::string text, FileKind kind) : case_(c), text_(std::move(text)), kind_(kind) {}

    Case case_;
    std::string text_;                      // empty for a kind pattern
    FileKind kind_ = FileKind::directory;   // directory for text patterns, so equality stays by payload
};

struct ExclusionRule {
    RuleID id;
    std::optional<ScopeID> scopeID;
    ExclusionPattern pattern = ExclusionPattern::nameGlob("");
    bool enabled = true;
    std::optional<std::string> reason;
    std::string policyVersion;
    Date createdAt;

    bool operator==(const ExclusionRule&) const = default;
};

struct ExclusionPolicy {
    std::string version;
    std::vector<ExclusionRule> rules;

    // Version "none" and no rules.
    static const ExclusionPolicy& empty();

    // The first enabled rule, in list order, whose pattern matches the entry; none for the
    // scope root (empty path), which is never excluded.
    std::optional<ExclusionRule> firstMatch(std::string_view relativePath, std::string_view name, FileKind kind) const;

    bool operator==(const ExclusionPolicy&) const = default;
};

// Coded forms: a pattern as {"nameGlob"|"pathPrefix"|"kind": {"_0": text}}; a rule as an object
// of its fields ("scopeID" and "reason" left out when none, createdAt as seconds since 2001).
void to_json(nlohmann::json& j, const ExclusionPattern& pattern);
ExclusionPattern exclusionPatternFromJSON(const nlohmann::json& j);
void to_json(nlohmann::json& j, const ExclusionRule& rule);
void from_json(const nlohmann::json& j, ExclusionRule& rule);

} // namespace bytegarden

template <>
struct nlohmann::adl_serializer<bytegarden::ExclusionPattern> {
    static bytegarden::ExclusionPattern from_json(const json& j) { return bytegarden::exclusionPatternFromJSON(j); }
    static void to_json(json& j, const bytegarden::ExclusionPattern& p) { bytegarden::to_json(j, p); }
};

template <>
struct std::hash<bytegarden::ExclusionPattern> {
    std::size_t operator()(const bytegarden::ExclusionPattern& pattern) const noexcept;
};

template <>
struct std::hash<bytegarden::ExclusionRule> {
    std::size_t operator()(const bytegarden::ExclusionRule& rule) const noexcept;
};

template <>
struct std::hash<bytegarden::ExclusionPolicy> {
    std::size_t operator()(const bytegarden::ExclusionPolicy& policy) const noexcept;
};
