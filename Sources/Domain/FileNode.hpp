#pragma once
// One item of a snapshot: the scope folder itself or one entry below it.
#include "Domain/Date.hpp"
#include "Domain/Identifiers.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace bytegarden {

enum class FileKind { directory, regular, symlink, package, special, unknown };

inline constexpr std::array<FileKind, 6> allFileKinds{FileKind::directory, FileKind::regular, FileKind::symlink,
                                                      FileKind::package,   FileKind::special, FileKind::unknown};

std::string_view toText(FileKind kind) noexcept;
// Exact, case-sensitive; none for any other text.
std::optional<FileKind> parseFileKind(std::string_view text) noexcept;

void to_json(nlohmann::json& j, FileKind kind);
void from_json(const nlohmann::json& j, FileKind& kind);

// A set of flags stored as one 64-bit integer; unknown bits are kept.
struct FileNodeFlags {
    std::int64_t rawValue = 0;

    constexpr FileNodeFlags() = default;
    constexpr explicit FileNodeFlags(std::int64_t raw) : rawValue(raw) {}
    constexpr FileNodeFlags(std::initializer_list<FileNodeFlags> flags) {
        for (auto f : flags) rawValue |= f.rawValue;
    }

    static const FileNodeFlags hidden;
    static const FileNodeFlags inaccessible;
    static const FileNodeFlags partial;
    static const FileNodeFlags hardLinkAlias;
    static const FileNodeFlags sparse;
    static const FileNodeFlags compressed;
    static const FileNodeFlags excluded;
    static const FileNodeFlags scopeRoot;
    static const FileNodeFlags stale;
    // A folder on a kernel pseudo file system (proc, sysfs, …): recorded, its entries not listed.
    static const FileNodeFlags notListed;
    // A folder whose listing the walk did not finish (the scan stopped first): its contents are
    // unknown or cut short, not empty.
    static const FileNodeFlags notRead;

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(FileNodeFlags other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isSubset(FileNodeFlags of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isDisjoint(FileNodeFlags with) const { return (rawValue & with.rawValue) == 0; }
    constexpr FileNodeFlags unionWith(FileNodeFlags other) const { return FileNodeFlags(rawValue | other.rawValue); }
    constexpr FileNodeFlags intersection(FileNodeFlags other) const { return FileNodeFlags(rawValue & other.rawValue); }
    constexpr FileNodeFlags symmetricDifference(FileNodeFlags other) const {
        return FileNodeFlags(rawValue ^ other.rawValue);
    }
    constexpr FileNodeFlags subtracting(FileNodeFlags other) const { return FileNodeFlags(rawValue & ~other.rawValue); }
    constexpr void insert(FileNodeFlags other) { rawValue |= other.rawValue; }
    constexpr void remove(FileNodeFlags other) { rawValue &= ~other.rawValue; }

    constexpr FileNodeFlags operator|(FileNodeFlags o) const { return unionWith(o); }
    constexpr FileNodeFlags operator&(FileNodeFlags o) const { return intersection(o); }
    constexpr FileNodeFlags operator^(FileNodeFlags o) const { return symmetricDifference(o); }
    constexpr FileNodeFlags operator-(FileNodeFlags o) const { return subtracting(o); }
    constexpr FileNodeFlags& operator|=(FileNodeFlags o) { rawValue |= o.rawValue; return *this; }

    bool operator==(const FileNodeFlags&) const = default;
};

inline constexpr FileNodeFlags FileNodeFlags::hidden{FileNodeFlags(0x1)};
inline constexpr FileNodeFlags FileNodeFlags::inaccessible{FileNodeFlags(0x2)};
inline constexpr FileNodeFlags FileNodeFlags::partial{FileNodeFlags(0x4)};
inline constexpr FileNodeFlags FileNodeFlags::hardLinkAlias{FileNodeFlags(0x8)};
inline constexpr FileNodeFlags FileNodeFlags::sparse{FileNodeFlags(0x10)};
inline constexpr FileNodeFlags FileNodeFlags::compressed{FileNodeFlags(0x20)};
inline constexpr FileNodeFlags FileNodeFlags::excluded{FileNodeFlags(0x40)};
inline constexpr FileNodeFlags FileNodeFlags::scopeRoot{FileNodeFlags(0x80)};
inline constexpr FileNodeFlags FileNodeFlags::stale{FileNodeFlags(0x100)};
inline constexpr FileNodeFlags FileNodeFlags::notListed{FileNodeFlags(0x200)};
inline constexpr FileNodeFlags FileNodeFlags::notRead{FileNodeFlags(0x400)};

void to_json(nlohmann::json& j, const FileNodeFlags& flags);
void from_json(const nlohmann::json& j, FileNodeFlags& flags);

struct FileNode {
    NodeID id;
    SnapshotID snapshotID;
    std::optional<NodeID> parentID;
    std::optional<std::string> stableFileID;
    std::string relativePath;
    std::string displayName;
    FileKind kind = FileKind::unknown;
    std::int64_t logicalBytes = 0;
    std::int64_t allocatedBytes = 0;
    std::optional<Date> modifiedAt;
    std::int64_t descendantCount = 0;
    FileNodeFlags flags;
    std::string fileExtension;

    // With no extension given, a regular file's extension is derived from its display name
    // (PathPolicy::fileExtension); every other kind gets the empty text. A given one is kept as is.
    FileNode(NodeID id, SnapshotID snapshotID, std::optional<NodeID> parentID, std::optional<std::string> stableFileID,
             std::string relativePath, std::string displayName, FileKind kind, std::int64_t logicalBytes,
             std::int64_t allocatedBytes, std::optional<Date> modifiedAt, std::int64_t descendantCount,
             FileNodeFlags flags, std::optional<std::string> fileExtension);

    // Neither left out by an exclusion rule nor refused to the scan: what it holds was read.
    bool isUsable() const {
        return !flags.contains(FileNodeFlags::excluded) && !flags.contains(FileNodeFlags::inaccessible);
    }

    bool operator==(const FileNode&) const = default;
};

// Coded form: keys are the field names; absent optionals left out; modifiedAt as seconds since 2001.
void to_json(nlohmann::json& j, const FileNode& node);
FileNode fileNodeFromJSON(const nlohmann::json& j);

// Declared for completeness of the model; the tree is carried by FileNode::parentID alone.
struct FileEdge {
    NodeID parentID;
    NodeID childID;
    std::int64_t ordinal = 0;

    bool operator==(const FileEdge&) const = default;
};

void to_json(nlohmann::json& j, const FileEdge& edge);
void from_json(const nlohmann::json& j, FileEdge& edge);

// A JSON integer that fits in 64 signed bits; anything else (fraction, boolean, text) fails.
std::int64_t integerFromJSON(const nlohmann::json& j);

// Mixes one more field's hash into a running hash (records hash over all fields in order).
inline std::size_t mixHash(std::size_t seed, std::size_t value) noexcept {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

} // namespace bytegarden

template <>
struct nlohmann::adl_serializer<bytegarden::FileNode> {
    static bytegarden::FileNode from_json(const json& j) { return bytegarden::fileNodeFromJSON(j); }
    static void to_json(json& j, const bytegarden::FileNode& node) { bytegarden::to_json(j, node); }
};

template <>
struct std::hash<bytegarden::FileKind> {
    std::size_t operator()(bytegarden::FileKind kind) const noexcept {
        return std::hash<std::string_view>{}(bytegarden::toText(kind));
    }
};

template <>
struct std::hash<bytegarden::FileNodeFlags> {
    std::size_t operator()(const bytegarden::FileNodeFlags& flags) const noexcept {
        return std::hash<std::int64_t>{}(flags.rawValue);
    }
};

template <>
struct std::hash<bytegarden::FileNode> {
    std::size_t operator()(const bytegarden::FileNode& node) const noexcept;
};

template <>
struct std::hash<bytegarden::FileEdge> {
    std::size_t operator()(const bytegarden::FileEdge& edge) const noexcept;
};
