#pragma once
// A generated tree of made-up names, the same every run, scanned again and again into a history
// (new nodes each time, as a weekly scan of one disk makes them), for the benchmarks that measure
// against the number of snapshots stored.
//
//   BYTEGARDEN_HISTORY_BENCH_ENTRIES  entries of the tree (default 180000)
//   BYTEGARDEN_HISTORY_BENCH_SCANS    the histories' numbers of scans (default 1,10,25,52)

#include "Domain/FileNode.hpp"
#include "Domain/ScanSnapshot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace bytegarden::benchmarks {

inline std::size_t entryCount() {
    const char* text = std::getenv("BYTEGARDEN_HISTORY_BENCH_ENTRIES");
    return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 180'000;
}

// The histories' numbers of scans named by `variable`, or `fallback`: comma-separated.
inline std::vector<int> historySizes(const char* variable = "BYTEGARDEN_HISTORY_BENCH_SCANS",
                                     const char* fallback = "1,10,25,52") {
    const char* text = std::getenv(variable);
    std::vector<int> sizes;
    std::stringstream list(text ? text : fallback);
    std::string item;
    while (std::getline(list, item, ','))
        if (const int n = std::atoi(item.c_str()); n > 0) sizes.push_back(n);
    return sizes;
}

// Names of made-up words (no "q"), some everywhere, most rare; "quokka" is in a few names only.
const char* const syllables[] = {"ba", "co", "de", "fi", "go", "ha", "ji", "ka", "lo", "mu", "ne", "po",
                                 "ra", "si", "tu", "ve", "wo", "xi", "yu", "za", "bre", "cla", "dro", "fla",
                                 "gri", "plo", "stra", "tri", "vin", "mon", "sel", "tor", "gan", "pex"};

class GeneratedTree {
public:
    explicit GeneratedTree(std::size_t entries) : rng_(80) {
        for (int i = 0; i < 5000; ++i) {
            std::string word;
            for (int n = 2 + static_cast<int>(rng_() % 3); n > 0; --n) word += syllables[rng_() % std::size(syllables)];
            words_.push_back(std::move(word));
        }
        add(-1, "", "Home", FileKind::directory);
        std::size_t project = 0;
        while (paths_.size() < entries) {
            const auto top = add(0, "", words_[rng_() % 50] + "-" + std::to_string(project++), FileKind::directory);
            for (int d = 0; d < 8 && paths_.size() < entries; ++d) {
                const auto lib = add(top, paths_[top], d % 2 ? "lib" : word(), FileKind::directory);
                for (int f = 0; f < 24 && paths_.size() < entries; ++f) {
                    std::string name = f == 0 ? "index.js" : word() + "-" + word() + (f % 3 ? ".js" : ".txt");
                    if (rng_() % 10'000 == 0) name = "quokka-" + name;
                    add(lib, paths_[lib], name, FileKind::regular);
                }
            }
        }
    }

    // One scan of the tree: new nodes, the same names, sizes that vary a little.
    std::vector<FileNode> scan(ScanSnapshot& snapshot, std::uint64_t seed) const {
        std::mt19937_64 rng(seed);
        std::vector<FileNode> nodes;
        nodes.reserve(paths_.size());
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            const bool file = kinds_[i] == FileKind::regular;
            const std::int64_t bytes = file ? static_cast<std::int64_t>(rng() % 5'000'000) : 0;
            std::optional<NodeID> parent;
            if (parents_[i] >= 0) parent = nodes[static_cast<std::size_t>(parents_[i])].id;
            nodes.emplace_back(NodeID(), snapshot.id, parent, std::to_string(i), paths_[i], names_[i], kinds_[i], bytes,
                               bytes, dateFromUnixSeconds(1.6e9 + static_cast<double>(rng() % 100'000'000)), 0,
                               FileNodeFlags(), std::nullopt);
        }
        for (std::size_t i = nodes.size(); i-- > 1;) {
            auto& parent = nodes[static_cast<std::size_t>(parents_[i])];
            parent.logicalBytes += nodes[i].logicalBytes;
            parent.allocatedBytes += nodes[i].allocatedBytes;
            parent.descendantCount += nodes[i].descendantCount + 1;
        }
        snapshot.nodeCount = static_cast<std::int64_t>(nodes.size());
        snapshot.rootNodeID = nodes[0].id;
        snapshot.logicalBytes = nodes[0].logicalBytes;
        snapshot.allocatedBytes = nodes[0].allocatedBytes;
        return nodes;
    }

    std::size_t size() const { return paths_.size(); }
    const std::string& path(std::size_t i) const { return paths_[i]; }
    const std::string& name(std::size_t i) const { return names_[i]; }
    FileKind kind(std::size_t i) const { return kinds_[i]; }
    // The parent's position; -1 for the root.
    std::int64_t parent(std::size_t i) const { return parents_[i]; }

private:
    std::int64_t add(std::int64_t parent, const std::string& parentPath, std::string name, FileKind kind) {
        paths_.push_back(parent < 0 ? "" : parentPath.empty() ? name : parentPath + "/" + name);
        names_.push_back(std::move(name));
        kinds_.push_back(kind);
        parents_.push_back(parent);
        return static_cast<std::int64_t>(paths_.size() - 1);
    }
    // Rank r about in proportion to 1/r.
    const std::string& word() {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
        const auto rank = static_cast<std::size_t>(std::exp(u * std::log(static_cast<double>(words_.size()))));
        return words_[std::min(rank, words_.size()) - 1];
    }

    std::mt19937_64 rng_;
    std::vector<std::string> words_;
    std::vector<std::string> paths_, names_;
    std::vector<FileKind> kinds_;
    std::vector<std::int64_t> parents_;
};

} // namespace bytegarden::benchmarks
