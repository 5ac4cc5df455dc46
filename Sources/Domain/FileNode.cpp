/*
 * Implements the text and JSON forms of file nodes, their kinds, flags and edges, along with node
 * construction and hashing. Encoding writes one key per field and omits absent optional values.
 * Decoding reads the fields back, passes integers through a strict range check and builds the node
 * with its ordinary constructor. The helpers near the end give the node and edge hashes one
 * uniform call for plain, optional and date fields.
 */
#include "Domain/FileNode.hpp"

#include "Domain/Coding.hpp"
#include "Domain/PathPolicy.hpp"

#include <limits>

namespace bytegarden {

namespace {
// toText indexes this table by the enumerator's numeric value, so the order here must follow the
// declaration of FileKind. These texts are also the stored JSON form, so changing one makes data
// written earlier undecodable.
constexpr std::array<std::string_view, 6> fileKindTexts{"directory", "regular", "symlink",
                                                        "package",   "special", "unknown"};
}

std::string_view toText(FileKind kind) noexcept { return fileKindTexts[static_cast<std::size_t>(kind)]; }

// Searches by way of toText, so both directions share one table. The comparison is exact and
// case-sensitive: "Regular" is not recognised.
std::optional<FileKind> parseFileKind(std::string_view text) noexcept {
    for (auto kind : allFileKinds)
        if (toText(kind) == text) return kind;
    return std::nullopt;
}

void to_json(nlohmann::json& j, FileKind kind) { j = std::string(toText(kind)); }

void from_json(const nlohmann::json& j, FileKind& kind) {
    // A value that is not a string already throws nlohmann's own type error here; DecodingError
    // below covers strings that name no kind.
    auto parsed = parseFileKind(j.get<std::string>());
    if (!parsed) throw DecodingError("Cannot initialize FileKind from invalid String value " + j.get<std::string>());
    kind = *parsed;
}

std::int64_t integerFromJSON(const nlohmann::json& j) {
    if (j.is_number_integer()) {
        // nlohmann::json keeps parsed non-negative integers as unsigned. Without this test,
        // 9223372036854775808, one above the Int64 maximum, would turn into a negative number in
        // the conversion.
        if (j.is_number_unsigned() &&
            j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw DecodingError("Number " + j.dump() + " does not fit in Int64.");
        return j.get<std::int64_t>();
    }
    // Floating-point values are refused even when whole, such as 1.0. A plain get would convert
    // them and silently cut 1.5 to 1.
    throw nlohmann::json::type_error::create(302, "type must be an integer, but is " + std::string(j.type_name()), &j);
}

void to_json(nlohmann::json& j, const FileNodeFlags& flags) { j = flags.rawValue; }
void from_json(const nlohmann::json& j, FileNodeFlags& flags) { flags = FileNodeFlags(integerFromJSON(j)); }

FileNode::FileNode(NodeID id, SnapshotID snapshotID, std::optional<NodeID> parentID,
                   std::optional<std::string> stableFileID, std::string relativePath, std::string displayName,
                   FileKind kind, std::int64_t logicalBytes, std::int64_t allocatedBytes,
                   std::optional<Date> modifiedAt, std::int64_t descendantCount, FileNodeFlags flags,
                   std::optional<std::string> fileExtension)
    : id(id), snapshotID(snapshotID), parentID(parentID), stableFileID(std::move(stableFileID)),
      relativePath(std::move(relativePath)), displayName(std::move(displayName)), kind(kind),
      logicalBytes(logicalBytes), allocatedBytes(allocatedBytes), modifiedAt(modifiedAt),
      descendantCount(descendantCount), flags(flags) {
    // An extension that is passed in wins, even an empty one; only std::nullopt asks for
    // derivation, and only for regular files. The name is read through this-> because the
    // parameter has already been moved from.
    if (fileExtension)
        this->fileExtension = std::move(*fileExtension);
    else if (kind == FileKind::regular)
        this->fileExtension = PathPolicy::fileExtension(this->displayName);
}

void to_json(nlohmann::json& j, const FileNode& node) {
    j = nlohmann::json::object();
    j["id"] = node.id;
    j["snapshotID"] = node.snapshotID;
    putOptional(j, "parentID", node.parentID);
    putOptional(j, "stableFileID", node.stableFileID);
    j["relativePath"] = node.relativePath;
    j["displayName"] = node.displayName;
    j["kind"] = node.kind;
    j["logicalBytes"] = node.logicalBytes;
    j["allocatedBytes"] = node.allocatedBytes;
    putOptionalDate(j, "modifiedAt", node.modifiedAt);
    j["descendantCount"] = node.descendantCount;
    j["flags"] = node.flags;
    // Written even when empty, because the decoder requires this key.
    j["fileExtension"] = node.fileExtension;
}

FileNode fileNodeFromJSON(const nlohmann::json& j) {
    // The stored extension is passed explicitly, so the constructor does not derive it again from
    // the name. C++ does not fix the order in which arguments are evaluated, so when several
    // fields are bad, which one is reported first is not defined.
    return FileNode(requiredField(j, "id").get<NodeID>(), requiredField(j, "snapshotID").get<SnapshotID>(),
                    optionalField<NodeID>(j, "parentID"), optionalField<std::string>(j, "stableFileID"),
                    requiredField(j, "relativePath").get<std::string>(),
                    requiredField(j, "displayName").get<std::string>(), requiredField(j, "kind").get<FileKind>(),
                    integerFromJSON(requiredField(j, "logicalBytes")),
                    integerFromJSON(requiredField(j, "allocatedBytes")), optionalDateField(j, "modifiedAt"),
                    integerFromJSON(requiredField(j, "descendantCount")),
                    requiredField(j, "flags").get<FileNodeFlags>(),
                    requiredField(j, "fileExtension").get<std::string>());
}

void to_json(nlohmann::json& j, const FileEdge& edge) {
    j = nlohmann::json{{"parentID", edge.parentID}, {"childID", edge.childID}, {"ordinal", edge.ordinal}};
}

void from_json(const nlohmann::json& j, FileEdge& edge) {
    edge.parentID = requiredField(j, "parentID").get<NodeID>();
    edge.childID = requiredField(j, "childID").get<NodeID>();
    // Uses the strict integer reader, so a fractional or oversized ordinal throws instead of being
    // converted.
    edge.ordinal = integerFromJSON(requiredField(j, "ordinal"));
}

} // namespace bytegarden

namespace {
template <class T>
std::size_t hashOf(const T& value) noexcept {
    return std::hash<T>{}(value);
}
template <class T>
std::size_t hashOf(const std::optional<T>& value) noexcept {
    // Mixing with 1 separates a present value from an absent one, which gives 0, even where the
    // value's own hash is 0.
    return value ? bytegarden::mixHash(1, std::hash<T>{}(*value)) : 0;
}
// Dates hash by their tick count. As a non-template overload, this one is preferred over the
// generic template for a Date.
std::size_t hashOf(const bytegarden::Date& date) noexcept { return std::hash<std::int64_t>{}(date.time_since_epoch().count()); }
// Needed besides the optional template, which would ask for std::hash<Date> instead of the
// overload above.
std::size_t hashOf(const std::optional<bytegarden::Date>& date) noexcept {
    return date ? bytegarden::mixHash(1, hashOf(*date)) : 0;
}
} // namespace

std::size_t std::hash<bytegarden::FileNode>::operator()(const bytegarden::FileNode& n) const noexcept {
    using bytegarden::mixHash;
    // A field that equality ignores must not be mixed in, or equal nodes could get different
    // hashes; leaving out a compared field would only cause more collisions.
    std::size_t h = hashOf(n.id);
    h = mixHash(h, hashOf(n.snapshotID));
    h = mixHash(h, hashOf(n.parentID));
    h = mixHash(h, hashOf(n.stableFileID));
    h = mixHash(h, hashOf(n.relativePath));
    h = mixHash(h, hashOf(n.displayName));
    h = mixHash(h, hashOf(n.kind));
    h = mixHash(h, hashOf(n.logicalBytes));
    h = mixHash(h, hashOf(n.allocatedBytes));
    h = mixHash(h, hashOf(n.modifiedAt));
    h = mixHash(h, hashOf(n.descendantCount));
    h = mixHash(h, hashOf(n.flags));
    return mixHash(h, hashOf(n.fileExtension));
}

std::size_t std::hash<bytegarden::FileEdge>::operator()(const bytegarden::FileEdge& e) const noexcept {
    std::size_t h = hashOf(e.parentID);
    h = bytegarden::mixHash(h, hashOf(e.childID));
    // Including the ordinal normally gives the same parent and child at another position a
    // different hash.
    return bytegarden::mixHash(h, hashOf(e.ordinal));
}
