/*
 * Finds what takes up space in one stored snapshot: it matches the rows against the detectors'
 * clauses and adds up sizes by kind and by extension in a single pass. Each row goes to an index
 * of clauses, which reports the detectors it belongs to, and each detector keeps its largest
 * matches in a bounded buffer. The survivors are then loaded as full nodes within the same
 * database read. After that, without the database, nested matches are collapsed, totals are formed
 * and results are sorted by allocated size. Sums saturate instead of overflowing.
 */
#include "Insights/InsightsEngine.hpp"

#include "Domain/PathPolicy.hpp"
#include "Domain/Saturating.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace bytegarden {
namespace {

// The whole run is one pass over the snapshot's rows: asking the database once per detector
// costs a full scan each (no index serves suffixes, names or extensions), which is far too
// slow for a million nodes. The clauses keep exactly the meaning the repository's clause query
// gives them (its tests and ours compare the two).

// LIKE '%/suffix': ASCII letters in either case, everything else exact.
bool endsWithSlashThen(std::string_view path, std::string_view suffix) {
    // One character more than the suffix is needed for the "/" before it. For "a/.cache" and
    // ".cache", start is 2 and path[1] is the "/". A path that equals the suffix gives false here;
    // match() tests that case separately.
    if (path.size() < suffix.size() + 1) return false;
    std::size_t start = path.size() - suffix.size();
    return path[start - 1] == '/' && PathPolicy::equalIgnoringASCIICase(path.substr(start), suffix);
}

// LIKE '%text%'.
bool containsIgnoringASCIICase(std::string_view path, std::string_view text) {
    // An empty text is contained in any path, as LIKE '%%' would have it.
    if (text.empty()) return true;
    if (path.size() < text.size()) return false;
    for (std::size_t i = 0; i + text.size() <= path.size(); ++i)
        if (PathPolicy::equalIgnoringASCIICase(path.substr(i, text.size()), text)) return true;
    return false;
}

// "a/b" gives "b", "a" gives "a", and "a/" gives an empty view, the case that add() treats apart.
std::string_view lastComponent(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One row of the pass; the texts point into the statement's current row.
struct Row {
    // The node's row id. It tells rows apart in lastHit and is the key by which the chosen nodes
    // are loaded later.
    std::int64_t seq;
    std::string_view path;
    std::string_view name;
    std::string_view kind;
    std::string_view extension;
    std::int64_t logicalBytes;
};

// Every detector's clauses, indexed so that a row is tested only against the clauses it can
// match: by its exact name, the ASCII-folded name (the last part of a suffix), its extension, or
// its exact path (a folder at an absolute path, in the scan of `scannedFolder`).
class ClauseIndex {
public:
    // A detector is known by its position in the list from here on, so lastHit and the caller's
    // arrays must have the same length and order. The clause texts are copied into the index.
    // Without a scanned folder, clauses with an absolute path are left out.
    ClauseIndex(const std::vector<StorageDetector>& detectors, const std::optional<std::string>& scannedFolder)
        : scannedFolder_(scannedFolder) {
        for (std::size_t d = 0; d < detectors.size(); ++d) {
            for (const auto& clause : detectors[d].clauses) {
                std::visit([&](const auto& c) { add(d, c); }, clause.payload);
            }
        }
    }

    // Calls `hit(detector)` once for each detector that the row matches.
    template <class Hit>
    void match(const Row& row, std::vector<std::int64_t>& lastHit, Hit&& hit) const {
        // A row may meet several clauses of one detector, say by its extension and by the folder
        // it lies in. lastHit remembers the last row reported for each detector, so the second hit
        // is dropped without clearing anything between rows. The caller starts it at -1 and keeps
        // it for the whole pass.
        auto report = [&](std::size_t detector) {
            if (lastHit[detector] == row.seq) return;
            lastHit[detector] = row.seq;
            hit(detector);
        };
        // Names are compared byte for byte; a clause without a kind accepts any kind of item.
        if (auto found = names_.find(row.name); found != names_.end()) {
            for (const auto& entry : found->second)
                if (!entry.kind || toText(*entry.kind) == row.kind) report(entry.detector);
        }
        if (!suffixes_.empty()) {
            // Reuses one buffer, so that folding the name does not normally allocate for each row.
            lowerName_.assign(row.name);
            for (auto& c : lowerName_) c = PathPolicy::lowercasedASCII(c);
            // The last part is a quick filter: for "Library/Caches" the key is "caches", and a row
            // of that name still has to pass the test of its full path. This relies on the row's
            // name being the last component of its path.
            if (auto found = suffixes_.find(lowerName_); found != suffixes_.end()) {
                for (const auto& entry : found->second)
                    if (row.path == entry.suffix || endsWithSlashThen(row.path, entry.suffix)) report(entry.detector);
            }
        }
        // These paths are relative to the scanned folder and compared exactly, so one lookup is
        // enough.
        if (row.kind == "directory") {
            if (auto found = folders_.find(row.path); found != folders_.end())
                for (auto detector : found->second) report(detector);
        }
        // The suffixes and texts in these two lists have no key to look up and cost a comparison
        // on each row.
        for (const auto& entry : otherSuffixes_)
            if (row.path == entry.suffix || endsWithSlashThen(row.path, entry.suffix)) report(entry.detector);
        for (const auto& entry : contains_)
            if (containsIgnoringASCIICase(row.path, entry.text)) report(entry.detector);
        // The clauses below carry a size floor and concern files; folders, links and special items
        // stop here.
        if (row.kind != "regular") return;
        // The keys are lowercased, but the row's extension is looked up as stored, so it has to be
        // in that form already.
        if (auto found = extensions_.find(row.extension); found != extensions_.end()) {
            for (const auto& entry : found->second)
                if (row.logicalBytes >= entry.minBytes) report(entry.detector);
        }
        for (const auto& entry : below_) {
            // Byte-exact, like every other "below a folder" test of the program.
            if (row.logicalBytes >= entry.minBytes && row.path.size() > entry.prefix.size() &&
                row.path.starts_with(entry.prefix))
                report(entry.detector);
        }
    }

private:
    // What the index keeps of each clause: the detector to report and whatever the map key does
    // not already decide.
    struct Name {
        std::size_t detector;
        std::optional<FileKind> kind;
    };
    struct Suffix {
        std::size_t detector;
        std::string suffix;
    };
    struct Contains {
        std::size_t detector;
        std::string text;
    };
    struct Extension {
        std::size_t detector;
        std::int64_t minBytes;
    };
    struct Below {
        std::size_t detector;
        std::string prefix;  // with the trailing "/"
        std::int64_t minBytes;
    };

    // Together with std::equal_to<> this lets find() take a string_view, so that a lookup does not
    // build a std::string for each of possibly a million rows.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    template <class T>
    using Map = std::unordered_map<std::string, std::vector<T>, Hash, std::equal_to<>>;

    void add(std::size_t d, const PathClause::NameEquals& c) { names_[c.name].push_back({d, c.kind}); }
    void add(std::size_t d, const PathClause::PathSuffix& c) {
        // A match ends with the suffix, so its name is the suffix's last part (ASCII-folded);
        // a suffix without a last part can only equal a path and is tested on every row.
        auto last = lastComponent(c.suffix);
        // "foo/" has an empty last part and goes to the list tested on every row; "Library/Caches"
        // is filed under "caches".
        if (last.empty())
            otherSuffixes_.push_back({d, c.suffix});
        else
            suffixes_[PathPolicy::lowercasedASCII(last)].push_back({d, c.suffix});
    }
    void add(std::size_t d, const PathClause::PathContains& c) { contains_.push_back({d, c.text}); }
    // One entry for each extension, all with the clause's floor. An extension listed in two
    // clauses gets two entries, and each is checked against its own floor.
    void add(std::size_t d, const PathClause::ExtensionIn& c) {
        for (const auto& extension : c.extensions) extensions_[PathPolicy::lowercased(extension)].push_back({d, c.minBytes});
    }
    // The added "/" keeps "Downloads2/a.iso" from counting as below "Downloads".
    void add(std::size_t d, const PathClause::LargeFilesUnder& c) { below_.push_back({d, c.prefix + "/", c.minBytes}); }
    // Resolved once, while the index is built. A folder that has no path relative to the scanned
    // one gets no entry and so cannot match.
    void add(std::size_t d, const PathClause::FolderAt& c) {
        if (auto relative = scannedFolder_ ? c.relativeTo(*scannedFolder_) : std::nullopt)
            folders_[std::move(*relative)].push_back(d);
    }

    Map<Name> names_;
    Map<Suffix> suffixes_;
    std::vector<Suffix> otherSuffixes_;
    std::vector<Contains> contains_;
    Map<Extension> extensions_;
    std::vector<Below> below_;
    std::optional<std::string> scannedFolder_;
    Map<std::size_t> folders_;
    // Scratch space that match() changes although it is const, so one index must not be used by
    // two threads at once.
    mutable std::string lowerName_;
};

// The largest matches of one detector: logical size descending, then path in byte order.
struct Candidate {
    // Owns its path, since the views in a Row end with the statement's next step.
    std::int64_t logicalBytes;
    std::string path;
    std::int64_t seq;
};

// True when a ranks above b. The path settles equal sizes, so the choice of matches does not
// depend on the order in which rows arrive.
bool before(const Candidate& a, const Candidate& b) {
    if (a.logicalBytes != b.logicalBytes) return a.logicalBytes > b.logicalBytes;
    return a.path < b.path;
}

// Keeps the best `limit` matches of a long stream without sorting it. Items gather up to twice the
// limit and are then cut back to the best half, so the cost of a cut is spread over the rows added
// since the last one. With a limit of 3, the sixth item triggers a cut to three; after that a row
// must beat the worst of those three to get in. All calls must pass the same limit.
class TopMatches {
public:
    void add(const Row& row, std::size_t limit) {
        if (limit == 0) return;
        // Once pruned, a row that does not beat the worst kept match can never be kept.
        if (pruned_ && !beatsWorst(row)) return;
        items_.push_back({row.logicalBytes, std::string(row.path), row.seq});
        if (items_.size() >= 2 * limit) prune(limit);
    }

    // Sorts what is left, which may still be up to 2 * limit - 1 items, and moves it out; the
    // object is spent afterwards.
    std::vector<Candidate> finish(std::size_t limit) {
        std::sort(items_.begin(), items_.end(), before);
        if (items_.size() > limit) items_.resize(limit);
        return std::move(items_);
    }

private:
    // Must follow the same order as before(), or rows that belong among the best would be turned
    // away.
    bool beatsWorst(const Row& row) const {
        if (row.logicalBytes != worst_.logicalBytes) return row.logicalBytes > worst_.logicalBytes;
        return row.path < std::string_view(worst_.path);
    }

    void prune(std::size_t limit) {
        // limit - 1 cannot wrap round, because add() returns early for a limit of 0. The best
        // items end up in front in no particular order, which is enough until finish().
        std::nth_element(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(limit - 1), items_.end(), before);
        items_.resize(limit);
        // before() puts better items first, so the maximum in that order is the worst item kept.
        worst_ = *std::max_element(items_.begin(), items_.end(), before);
        pruned_ = true;
    }

    std::vector<Candidate> items_;
    // Has no meaning until pruned_ is set.
    Candidate worst_{0, {}, 0};
    bool pruned_ = false;
};

struct Totals {
    std::int64_t bytes = 0;
    std::int64_t count = 0;
};

// Largest total first; equal totals by label so that the order does not depend on hashing.
std::vector<BreakdownEntry> ranked(const std::unordered_map<std::string, Totals>& totals, std::size_t limit) {
    // Sorts all totals before cutting, so the limit drops the smallest ones.
    std::vector<BreakdownEntry> entries;
    entries.reserve(totals.size());
    for (const auto& [label, t] : totals) entries.push_back({label, t.bytes, t.count});
    std::sort(entries.begin(), entries.end(), [](const BreakdownEntry& a, const BreakdownEntry& b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        return a.label < b.label;
    });
    if (entries.size() > limit) entries.resize(limit);
    return entries;
}

// Same collapse rule as for stored nodes: inside = below a retained path followed by "/".
bool liesInside(std::string_view path, const std::unordered_set<std::string_view>& retained) {
    // Tests each parent of the path, for "a/b/c" first "a" and then "a/b", so the cost depends on
    // the depth and not on how many paths are retained. The path itself is not tested, and
    // "build2/x" is not inside "build".
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        if (retained.contains(path.substr(0, slash))) return true;
    return false;
}

// SQLite caps the number of bound parameters in one statement, so ids are fetched in batches:
// 1,000 ids take three statements, with 400, 400 and 200.
constexpr std::size_t idsPerStatement = 400;

} // namespace

// Shares ownership of the repository, which run() uses without a null check.
InsightsEngine::InsightsEngine(std::shared_ptr<SQLiteSnapshotRepository> repository)
    : repository_(std::move(repository)) {}

// Searches the list from the front, so the first entry wins if a node has several; no value means
// the match is not protected.
std::optional<ProtectionReason> InsightResult::protection(const NodeID& match) const {
    for (const auto& protection : protections)
        if (protection.nodeID == match) return protection.reason;
    return std::nullopt;
}

// The set makes a node with several protections count once, and a protection for a node that is
// not among the matches adds nothing.
std::int64_t InsightResult::protectedAllocated() const {
    std::unordered_set<NodeID> kept;
    for (const auto& protection : protections) kept.insert(protection.nodeID);
    std::int64_t total = 0;
    for (const auto& match : matches)
        if (kept.contains(match.id)) total = saturatingAdd(total, match.allocatedBytes);
    return total;
}

// Drops nodes that lie inside another node of the list and returns the rest by allocated size,
// largest first. It runs in two stages, because finding nested nodes needs the plain byte order of
// the paths while the result is ordered differently.
std::vector<FileNode> InsightsEngine::collapse(std::vector<FileNode> nodes) {
    if (nodes.empty()) return nodes;
    // Byte order puts every folder before the paths that begin with it.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const FileNode& a, const FileNode& b) { return a.relativePath < b.relativePath; });

    std::vector<FileNode> kept;
    kept.reserve(nodes.size());
    {
        // A set is needed because a folder and its contents need not be neighbours after the sort:
        // "a", "a-b", "a/c" is byte order, as "-" comes before "/". Comparing with the last kept
        // path alone would miss that "a/c" lies inside "a".
        std::unordered_set<std::string_view> retained;
        retained.reserve(nodes.size());
        // The set holds views into the paths of nodes, so the loop notes positions and the nodes
        // are moved once it has ended. Moving them at once could leave those views pointing at
        // emptied strings.
        std::vector<std::size_t> keptIndexes;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (liesInside(nodes[i].relativePath, retained)) continue;
            retained.insert(nodes[i].relativePath);
            keptIndexes.push_back(i);
        }
        for (auto i : keptIndexes) kept.push_back(std::move(nodes[i]));
    }

    struct Keyed {
        // Computed once for each node, instead of twice in each comparison of the sort.
        std::string key;
        FileNode node;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(kept.size());
    for (auto& node : kept) {
        std::string key = PathPolicy::composed(node.relativePath);
        keyed.push_back({std::move(key), std::move(node)});
    }
    // UTF-8 byte order of the composed form is code point order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Equal sizes are ordered by the composed path, and nodes equal in both keep the byte
        // order from the first sort.
        if (a.node.allocatedBytes != b.node.allocatedBytes) return a.node.allocatedBytes > b.node.allocatedBytes;
        return a.key < b.key;
    });

    std::vector<FileNode> result;
    result.reserve(keyed.size());
    for (auto& entry : keyed) result.push_back(std::move(entry.node));
    return result;
}

// Results carry no protections yet; this function leaves that list empty. Detectors without a
// match are missing from the report, so a result must be identified by its detector and not by its
// position.
InsightsReport InsightsEngine::run(const SnapshotID& snapshotID, const std::vector<StorageDetector>& detectors) const {
    const auto limit = static_cast<std::size_t>(matchLimit);

    // Everything the later steps need from the database, so that collapsing and sorting run after
    // the read is over.
    struct Pass {
        std::vector<std::vector<FileNode>> matches;
        std::vector<BreakdownEntry> kinds;
        std::vector<BreakdownEntry> extensions;
    };

    Pass pass = repository_->database()->read([&](SQLiteConnection& db) {
        Pass out;
        // Sized before the early returns below: the code after the read indexes matches by
        // detector, also for a snapshot that does not exist or has no nodes.
        out.matches.resize(detectors.size());
        auto snapshotSeq =
            db.fetchInteger("SELECT seq FROM scan_snapshot WHERE id = ?", {snapshotID.storageValue()});
        if (!snapshotSeq) return out;

        // A commit numbers its nodes consecutively, so the snapshot is one range of row ids:
        // reading that range in row order is sequential, where the snapshot indexes would visit
        // the rows in random order.
        auto range = db.fetchOne("SELECT min(seq) AS low, max(seq) AS high FROM file_node WHERE snapshot_seq = ?",
                                 {*snapshotSeq}, [](const SQLiteRow& row) {
                                     return std::pair(row.optionalInteger("low"), row.optionalInteger("high"));
                                 });
        // min and max over no rows still give one row, with NULL in both columns.
        if (!range || !range->first || !range->second) return out;
        const ClauseIndex index(detectors, SQLiteSnapshotRepository::scannedFolder(db, *snapshotSeq));

        std::vector<TopMatches> top(detectors.size());
        // No row has been reported yet; -1 stands for that, as the row ids come from the
        // snapshot's numbering.
        std::vector<std::int64_t> lastHit(detectors.size(), -1);
        std::array<Totals, 3> kindTotals{};  // regular, symlink, special
        std::unordered_map<std::string, Totals> extensionTotals;

        // The unary + keeps SQLite from using an index on snapshot_seq, which leaves the range of
        // seq to drive the scan. The condition itself still holds, so a row of another snapshot
        // within the range would be skipped.
        SQLiteStatement statement(db.handle(),
                                  "SELECT seq, relative_path, display_name, kind, extension, logical_bytes\n"
                                  "FROM file_node WHERE seq BETWEEN ? AND ? AND +snapshot_seq = ?");
        statement.bind({*range->first, *range->second, *snapshotSeq});
        // Looked up once here rather than by name for each row.
        const int cSeq = statement.columnIndex("seq"), cPath = statement.columnIndex("relative_path"),
                  cName = statement.columnIndex("display_name"), cKind = statement.columnIndex("kind"),
                  cExtension = statement.columnIndex("extension"), cBytes = statement.columnIndex("logical_bytes");
        while (statement.step()) {
            const SQLiteRow row = statement.row();
            const Row r{row.integerAt(cSeq),       row.textAt(cPath),      row.textAt(cName),
                        row.textAt(cKind),         row.textAt(cExtension), row.integerAt(cBytes)};
            // A directory gets -1: it is left out of both breakdowns but still goes to the
            // detectors below.
            const int kindSlot = r.kind == "regular" ? 0 : r.kind == "symlink" ? 1 : r.kind == "special" ? 2 : -1;
            if (kindSlot >= 0) {
                auto& t = kindTotals[static_cast<std::size_t>(kindSlot)];
                t.bytes = saturatingAdd(t.bytes, r.logicalBytes);
                t.count += 1;
                if (kindSlot == 0) {
                    // Files without an extension are gathered under a label of their own, which
                    // takes part in the ranking like any other.
                    auto& e = extensionTotals[r.extension.empty() ? std::string("(no extension)")
                                                                  : std::string(r.extension)];
                    e.bytes = saturatingAdd(e.bytes, r.logicalBytes);
                    e.count += 1;
                }
            }
            // Has to happen before the next step, while the views in r are valid; add() copies the
            // path if it keeps the row.
            index.match(r, lastHit, [&](std::size_t detector) { top[detector].add(r, limit); });
        }

        // Read the kept matches whole, in the same transaction.
        std::vector<std::vector<Candidate>> chosen(detectors.size());
        std::vector<std::int64_t> seqs;
        for (std::size_t d = 0; d < detectors.size(); ++d) {
            chosen[d] = top[d].finish(limit);
            for (const auto& c : chosen[d]) seqs.push_back(c.seq);
        }
        // Several detectors may have chosen the same node. Sorted and without duplicates, each id
        // is requested once.
        std::sort(seqs.begin(), seqs.end());
        seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
        std::unordered_map<std::int64_t, FileNode> bySeq;
        bySeq.reserve(seqs.size());
        for (std::size_t start = 0; start < seqs.size(); start += idsPerStatement) {
            const std::size_t end = std::min(seqs.size(), start + idsPerStatement);
            std::string sql = SQLiteSnapshotRepository::nodeQuery + " WHERE n.seq IN (";
            SQLiteArguments arguments;
            for (std::size_t i = start; i < end; ++i) {
                sql += i == start ? "?" : ", ?";
                arguments.emplace_back(seqs[i]);
            }
            sql += ")";
            db.forEachRow(sql, arguments, [&](const SQLiteRow& row) {
                bySeq.emplace(row.integer("seq"), SQLiteSnapshotRepository::nodeFrom(row));
            });
        }
        for (std::size_t d = 0; d < detectors.size(); ++d) {
            out.matches[d].reserve(chosen[d].size());
            // Follows the order of chosen, since the batches do not return rows by rank. The node
            // is copied and not moved because another detector may need it too.
            for (const auto& c : chosen[d])
                if (auto found = bySeq.find(c.seq); found != bySeq.end()) out.matches[d].push_back(found->second);
        }
        std::unordered_map<std::string, Totals> presentKinds;
        const char* const kindLabels[] = {"regular", "symlink", "special"};
        // Relies on the labels standing in the order of the slots assigned in the scan. Kinds that
        // do not occur get no entry, where a count of 0 would show an empty line.
        for (std::size_t k = 0; k < kindTotals.size(); ++k)
            if (kindTotals[k].count > 0) presentKinds[kindLabels[k]] = kindTotals[k];
        out.kinds = ranked(presentKinds, presentKinds.size());
        out.extensions = ranked(extensionTotals, static_cast<std::size_t>(extensionLimit));
        return out;
    });

    InsightsReport report;
    for (std::size_t d = 0; d < detectors.size(); ++d) {
        const auto& detector = detectors[d];
        std::vector<FileNode> matches = std::move(pass.matches[d]);
        // The limit was applied before this, so nested matches have used up places and fewer may
        // remain. Collapsed matches come back by allocated size, the others stay by logical size.
        if (detector.collapseNested) matches = collapse(std::move(matches));
        if (matches.empty()) continue;

        InsightResult result;
        result.detector = detector;
        for (const auto& node : matches) {
            // The totals cover the matches listed in this result, not those cut off by the limit.
            result.totalLogical = saturatingAdd(result.totalLogical, node.logicalBytes);
            result.totalAllocated = saturatingAdd(result.totalAllocated, node.allocatedBytes);
        }
        result.matches = std::move(matches);
        report.results.push_back(std::move(result));
    }
    // Detectors with equal totals keep the order in which they were passed.
    std::stable_sort(report.results.begin(), report.results.end(),
                     [](const InsightResult& a, const InsightResult& b) { return a.totalAllocated > b.totalAllocated; });
    report.kinds = std::move(pass.kinds);
    report.extensions = std::move(pass.extensions);
    return report;
}

} // namespace bytegarden

// The list lengths are mixed in as well, to mark where the nodes end and the protections end. The
// order of the nodes counts, as it does when two vectors are compared.
std::size_t std::hash<bytegarden::InsightResult>::operator()(const bytegarden::InsightResult& r) const noexcept {
    using bytegarden::mixHash;
    std::size_t seed = std::hash<bytegarden::StorageDetector>{}(r.detector);
    for (const auto& node : r.matches) seed = mixHash(seed, std::hash<bytegarden::FileNode>{}(node));
    seed = mixHash(seed, r.matches.size());
    seed = mixHash(seed, std::hash<std::int64_t>{}(r.totalLogical));
    seed = mixHash(seed, std::hash<std::int64_t>{}(r.totalAllocated));
    for (const auto& protection : r.protections) seed = mixHash(seed, std::hash<bytegarden::CleanupProtection>{}(protection));
    return mixHash(seed, r.protections.size());
}

// Kinds and extensions hold the same type of entry; the length after each list helps to tell an
// entry at the end of one from the same entry at the start of the next.
std::size_t std::hash<bytegarden::InsightsReport>::operator()(const bytegarden::InsightsReport& r) const noexcept {
    using bytegarden::mixHash;
    std::size_t seed = 0;
    for (const auto& result : r.results) seed = mixHash(seed, std::hash<bytegarden::InsightResult>{}(result));
    seed = mixHash(seed, r.results.size());
    for (const auto& entry : r.kinds) seed = mixHash(seed, std::hash<bytegarden::BreakdownEntry>{}(entry));
    seed = mixHash(seed, r.kinds.size());
    for (const auto& entry : r.extensions) seed = mixHash(seed, std::hash<bytegarden::BreakdownEntry>{}(entry));
    return mixHash(seed, r.extensions.size());
}
