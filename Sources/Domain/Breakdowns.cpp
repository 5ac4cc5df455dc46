/*
 * Hashes breakdown rows and rule clauses for use as unordered keys, and ties folder clauses to a
 * scan: folderAt standardizes the path once, and relativeTo later compares it with the scanned
 * folder.
 */
#include "Domain/Breakdowns.hpp"

#include "Domain/PathPolicy.hpp"

using bytegarden::mixHash;
using bytegarden::PathClause;

// Mixes in the three fields that equality compares, so rows sharing a label but differing in bytes
// are distinct keys, although id() is the label alone.
std::size_t std::hash<bytegarden::BreakdownEntry>::operator()(const bytegarden::BreakdownEntry& v) const noexcept {
    std::size_t seed = std::hash<std::string>{}(v.label);
    seed = mixHash(seed, std::hash<std::int64_t>{}(v.bytes));
    return mixHash(seed, std::hash<std::int64_t>{}(v.count));
}

std::size_t std::hash<PathClause>::operator()(const PathClause& v) const noexcept {
    std::hash<std::string> text;
    std::hash<std::int64_t> number;
    // The alternative's index starts the hash, so the same text as a PathSuffix (1) and as a
    // PathContains (2) begins from different seeds.
    std::size_t seed = v.payload.index();
    struct Visitor {
        std::size_t seed;
        std::hash<std::string>& text;
        std::hash<std::int64_t>& number;
        std::size_t operator()(const PathClause::NameEquals& c) const {
            std::size_t s = mixHash(seed, text(c.name));
            // Adding 1 keeps a kind whose hash is 0 distinct from no kind, which mixes in 0.
            return mixHash(s, c.kind ? std::hash<bytegarden::FileKind>{}(*c.kind) + 1 : 0);
        }
        std::size_t operator()(const PathClause::PathSuffix& c) const { return mixHash(seed, text(c.suffix)); }
        std::size_t operator()(const PathClause::PathContains& c) const { return mixHash(seed, text(c.text)); }
        std::size_t operator()(const PathClause::ExtensionIn& c) const {
            std::size_t s = seed;
            // Order counts here, as it does in the vector's equality.
            for (const auto& e : c.extensions) s = mixHash(s, text(e));
            s = mixHash(s, c.extensions.size());
            return mixHash(s, number(c.minBytes));
        }
        std::size_t operator()(const PathClause::LargeFilesUnder& c) const {
            return mixHash(mixHash(seed, text(c.prefix)), number(c.minBytes));
        }
        std::size_t operator()(const PathClause::FolderAt& c) const { return mixHash(seed, text(c.path)); }
    };
    return std::visit(Visitor{seed, text, number}, v.payload);
}

PathClause PathClause::folderAt(std::string_view absolutePath) { return {FolderAt{bytegarden::standardizedPath(absolutePath)}}; }

std::optional<std::string> PathClause::FolderAt::relativeTo(std::string_view scannedFolder) const {
    // Relative paths of a scan are never absolute: an empty folder holds none of this one.
    if (scannedFolder.empty()) return std::nullopt;
    // For example, "/a/b/c" in a scan of "/a/b" gives "c".
    return bytegarden::PathPolicy::pathBelow(path, scannedFolder);
}
