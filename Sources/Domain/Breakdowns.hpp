#pragma once
// Rows of a size breakdown, and the conditions of the built-in storage-sink rules.
// Both are plain values; the snapshot repository produces rows and evaluates clauses.
#include "Domain/FileNode.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bytegarden {

struct BreakdownEntry {
    std::string label;       // an extension, a kind's raw text, or "(no extension)"
    std::int64_t bytes = 0;  // total logical bytes
    std::int64_t count = 0;  // number of items

    // A row's identity in a list is its label.
    const std::string& id() const noexcept { return label; }

    bool operator==(const BreakdownEntry&) const = default;
};

// One condition of a storage-sink rule; the clauses of a list are joined by "or".
struct PathClause {
    // displayName equals name exactly; and kind equals kind when one is given.
    struct NameEquals {
        std::string name;
        std::optional<FileKind> kind;
        bool operator==(const NameEquals&) const = default;
    };
    // relativePath equals the text exactly, or ends with "/" + text (ASCII letters in any case).
    struct PathSuffix {
        std::string suffix;
        bool operator==(const PathSuffix&) const = default;
    };
    // relativePath contains the text (ASCII letters in any case); taken literally.
    struct PathContains {
        std::string text;
        bool operator==(const PathContains&) const = default;
    };
    // A regular file whose extension is one of the lower-cased extensions, at least minBytes.
    struct ExtensionIn {
        std::vector<std::string> extensions;
        std::int64_t minBytes = 0;
        bool operator==(const ExtensionIn&) const = default;
    };
    // A regular file below prefix + "/", at least minBytes.
    struct LargeFilesUnder {
        std::string prefix;
        std::int64_t minBytes = 0;
        bool operator==(const LargeFilesUnder&) const = default;
    };

    // The folder at an absolute path, wherever a scan reaches it: a folder whose relativePath is that
    // path below the scanned folder, byte for byte (the empty path when it is the scanned folder).
    // In a scan that does not hold the path, or whose folder is not known, it matches nothing.
    struct FolderAt {
        std::string path;  // absolute, standardized
        // Its relative path in a scan of `scannedFolder` (absolute, standardized); none when the
        // scan does not hold it.
        std::optional<std::string> relativeTo(std::string_view scannedFolder) const;
        bool operator==(const FolderAt&) const = default;
    };

    using Payload = std::variant<NameEquals, PathSuffix, PathContains, ExtensionIn, LargeFilesUnder, FolderAt>;
    Payload payload;

    static PathClause nameEquals(std::string name, std::optional<FileKind> kind = std::nullopt) {
        return {NameEquals{std::move(name), kind}};
    }
    static PathClause pathSuffix(std::string suffix) { return {PathSuffix{std::move(suffix)}}; }
    static PathClause pathContains(std::string text) { return {PathContains{std::move(text)}}; }
    static PathClause extensionIn(std::vector<std::string> extensions, std::int64_t minBytes) {
        return {ExtensionIn{std::move(extensions), minBytes}};
    }
    static PathClause largeFilesUnder(std::string prefix, std::int64_t minBytes) {
        return {LargeFilesUnder{std::move(prefix), minBytes}};
    }
    // `absolutePath` is standardized here.
    static PathClause folderAt(std::string_view absolutePath);

    bool operator==(const PathClause&) const = default;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::BreakdownEntry> {
    std::size_t operator()(const bytegarden::BreakdownEntry& value) const noexcept;
};
template <>
struct std::hash<bytegarden::PathClause> {
    std::size_t operator()(const bytegarden::PathClause& value) const noexcept;
};
