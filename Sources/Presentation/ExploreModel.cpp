/*
 * Moves through a snapshot's folder tree and works out what a view can show at each stop.
 * drillDown, drillUp, jump and setSizeMode change current_ or sizeMode_ and then call reload,
 * which replaces children_ and breadcrumbs_ and prunes selection_. Lookups try two caches before
 * the repository: nodeCache_ maps an id to a position in a shared list, and childrenCache_ maps a
 * folder to its sorted list. Selection calls keep primary_ either empty or a member of selection_.
 * The static helpers describe a single node without touching this state.
 */
#include "Presentation/ExploreModel.hpp"

#include "Domain/PathPolicy.hpp"
#include "Domain/Saturating.hpp"
#include "Presentation/DateDistance.hpp"
#include "Presentation/Format.hpp"
#include "Presentation/Hashing.hpp"

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace bytegarden {

std::string_view toText(SizeMode mode) { return mode == SizeMode::allocated ? "allocated" : "logical"; }
// Searches with toText itself, so the two directions cannot disagree. The match is exact,
// including case, and other text gives nullopt.
std::optional<SizeMode> parseSizeMode(std::string_view text) {
    for (auto m : allSizeModes)
        if (toText(m) == text) return m;
    return std::nullopt;
}
std::string sizeModeLabel(SizeMode mode) { return mode == SizeMode::allocated ? "On disk" : "Size"; }

std::string_view toText(ColorMode mode) { return mode == ColorMode::age ? "age" : "kind"; }
std::optional<ColorMode> parseColorMode(std::string_view text) {
    for (auto m : allColorModes)
        if (toText(m) == text) return m;
    return std::nullopt;
}
std::string colorModeLabel(ColorMode mode) { return mode == ColorMode::age ? "By age" : "By kind"; }

namespace {
// Bounds the parent walk in reload, so a cycle of parent links cannot keep it running forever.
constexpr int ancestorBudget = 4096;

// Names compare as a file manager lists them: numbers by value, case and width ignored, accents kept.
std::string nameSortKey(const std::string& name) {
    // Each thread builds its own collator on first use and keeps it. A failed creation is kept as
    // null too, and names on that thread then compare by their raw bytes.
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getUS(), status));
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        // Digit runs count as numbers, so "file2" comes before "file10".
        c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        c->setAttribute(UCOL_STRENGTH, UCOL_SECONDARY, status);
        return c;
    }();
    if (!collator) return name;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    std::string key(64, '\0');
    // ICU returns the length the key needs even when the buffer is too small. Most of the work is
    // therefore one call into 64 bytes; a key of 90 bytes comes back as 90, and the call is
    // repeated with exactly that room.
    int32_t size = collator->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    if (size > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(size));
        size = collator->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()), size);
    }
    key.resize(static_cast<std::size_t>(std::max(size, 0)));
    return key;
}

// Such a node cannot be entered by drillDown, weighs nothing in the treemap and is always part of
// listedOnly.
bool unlisted(const FileNode& node) {
    return node.flags.contains(FileNodeFlags::inaccessible) || node.flags.contains(FileNodeFlags::excluded);
}
} // namespace

// Starts at startAt if that node exists and belongs to this snapshot, otherwise at the snapshot's
// root. These reads go straight to the repository, so its exceptions reach the caller, unlike
// those in node(). current_ must be set before reload, which dereferences it; the empty lists are
// replaced there.
ExploreModel::ExploreModel(ScanSnapshot snapshot, std::shared_ptr<SnapshotRepository> repository,
                           const std::optional<NodeID>& startAt, SizeMode sizeMode, ColorMode colorMode)
    : colorMode(colorMode), snapshot_(std::move(snapshot)), repository_(std::move(repository)), sizeMode_(sizeMode) {
    std::optional<FileNode> start;
    if (startAt) {
        start = repository_->node(*startAt);
        if (start && start->snapshotID != snapshot_.id) start.reset();
    }
    if (!start) {
        start = repository_->root(snapshot_.id);
        if (!start) throw ExploreError(ExploreError::Case::snapshotHasNoRoot);
    }
    current_ = std::make_shared<const FileNode>(std::move(*start));
    children_ = std::make_shared<const std::vector<FileNode>>();
    breadcrumbs_ = std::make_shared<const std::vector<Breadcrumb>>();
    reload();
}

// A repository failure looks the same as a missing node, so callers need only one check. The
// result may belong to another snapshot, which is why drillDown and jump compare snapshotID. A
// node read here is not added to the cache, since the method is const.
std::optional<FileNode> ExploreModel::node(const NodeID& id) const {
    if (auto cached = nodeCache_.find(id)) return cached->node();
    try {
        return repository_->node(id);
    } catch (...) {
        return std::nullopt;
    }
}

ExploreModel::NodeList ExploreModel::sortedChildren(const NodeID& folder) {
    NodeList list = readChildren(folder);
    keepChildren(folder, list);
    return list;
}

ExploreModel::NodeList ExploreModel::childList(const NodeID& folder) const {
    if (auto cached = childrenCache_.find(folder)) return *cached;
    return readChildren(folder);
}

// Each node entry shares ownership of the list and records an index into it, so the nodes stay
// reachable even after setSizeMode empties childrenCache_.
void ExploreModel::keepChildren(const NodeID& folder, const NodeList& list) {
    auto& cache = nodeCache_.mutate();
    cache.reserve(cache.size() + list->size());
    for (std::size_t i = 0; i < list->size(); ++i) cache.insert_or_assign((*list)[i].id, CachedNode{list, i});
    childrenCache_.mutate().insert_or_assign(folder, list);
}

ExploreModel::NodeList ExploreModel::readChildren(const NodeID& folder) const {
    auto sorted = std::make_shared<std::vector<FileNode>>(repository_->children(folder, snapshot_.id));
    auto& nodes = *sorted;

    // Larger first in the current measure; ties by name. The repository gives the list in logical
    // size order, so in that measure it is only checked; in another, positions are sorted and each
    // node moves once. Name keys are made only for tied runs.
    auto measure = [this](const FileNode& n) { return bytes(n); };
    auto larger = [&](const FileNode& a, const FileNode& b) { return measure(a) > measure(b); };
    // The comparison is strict, so equal sizes count as sorted here and are left to the tie pass
    // below.
    if (!std::is_sorted(nodes.begin(), nodes.end(), larger)) {
        std::vector<std::pair<std::int64_t, std::size_t>> order;
        order.reserve(nodes.size());
        // Sizes 5, 9, 5 become (5,0), (9,1), (5,2) and sort to (9,1), (5,0), (5,2). Sorting these
        // small pairs avoids moving whole nodes repeatedly.
        for (std::size_t i = 0; i < nodes.size(); ++i) order.emplace_back(measure(nodes[i]), i);
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<FileNode> moved;
        moved.reserve(nodes.size());
        for (const auto& entry : order) moved.push_back(std::move(nodes[entry.second]));
        nodes = std::move(moved);
    }
    for (auto run = nodes.begin(); run != nodes.end();) {
        // The run contains at least its own first node, so end lies past run and the loop always
        // advances.
        auto end = std::find_if(run, nodes.end(), [&](const FileNode& n) { return measure(n) != measure(*run); });
        if (end - run > 1) {
            std::vector<std::pair<std::string, FileNode>> keyed;
            keyed.reserve(static_cast<std::size_t>(end - run));
            // The key is finished before emplace_back moves the node out, so displayName is still
            // intact when it is read.
            for (auto it = run; it != end; ++it) keyed.emplace_back(nameSortKey(it->displayName), std::move(*it));
            std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            auto out = run;
            for (auto& entry : keyed) *out++ = std::move(entry.second);
        }
        run = end;
    }
    return sorted;
}

// Wraps a copy in a list of one, so a single node fits the same list-and-index entry as a node
// read with its siblings.
void ExploreModel::cacheOne(const FileNode& node) {
    nodeCache_.mutate().insert_or_assign(node.id, CachedNode{std::make_shared<const std::vector<FileNode>>(1, node), 0});
}

// Rebuilds what depends on current_ and sizeMode_, so both must have their new values before the
// call. Callers that want an empty selection clear it first, because this only prunes.
void ExploreModel::reload() {
    cacheOne(*current_);
    // A folder seen before in this measure is not read again: a snapshot's nodes never change,
    // and the list of a large folder takes far longer to read than to show.
    if (auto cached = childrenCache_.find(current_->id)) children_ = *cached;
    else children_ = sortedChildren(current_->id);

    std::vector<Breadcrumb> path{{current_->id, current_->displayName}};
    std::optional<NodeID> parent = current_->parentID;
    // Climbs from the current folder, collecting crumbs deepest first; the reverse below puts the
    // top folder in front. A parent that cannot be found ends the climb, and the trail then starts
    // at the last folder reached.
    for (int links = 0; parent && links < ancestorBudget; ++links) {
        auto found = node(*parent);
        if (!found) break;
        path.push_back({found->id, found->displayName});
        parent = found->parentID;
    }
    std::reverse(path.begin(), path.end());
    breadcrumbs_ = std::make_shared<const std::vector<Breadcrumb>>(std::move(path));

    // The test is presence in nodeCache_, not in children_, so selected nodes from other folders
    // read earlier survive, for example when the size mode changes.
    std::erase_if(selection_, [this](const NodeID& id) { return !nodeCache_.contains(id); });
    if (primary_ && !selection_.contains(*primary_))
        primary_ = selection_.empty() ? std::nullopt : std::optional<NodeID>(*selection_.begin());
}

// Returns a copy of the list. On a miss, sortedChildren also stores it, so later calls and reload
// find it cached.
std::vector<FileNode> ExploreModel::loadChildren(const NodeID& folder) {
    if (auto cached = childrenCache_.find(folder)) return **cached;
    return *sortedChildren(folder);
}

std::optional<std::vector<FileNode>> ExploreModel::cachedChildren(const NodeID& folder) const {
    if (auto cached = childrenCache_.find(folder)) return **cached;
    return std::nullopt;
}

void ExploreModel::cache(const std::vector<FileNode>& nodes) {
    // Returning early also avoids mutate, which copies the whole map when another copy of the
    // model shares it.
    if (nodes.empty()) return;
    auto list = std::make_shared<const std::vector<FileNode>>(nodes);
    auto& map = nodeCache_.mutate();
    for (std::size_t i = 0; i < list->size(); ++i) map.insert_or_assign((*list)[i].id, CachedNode{list, i});
}

// Throws for an id that is missing or from another snapshot, but silently stays put for a file or
// an unlisted folder. Nothing changes until all checks have passed.
void ExploreModel::drillDown(const NodeID& id) {
    auto target = node(id);
    if (!target || target->snapshotID != snapshot_.id) throw ExploreError(ExploreError::Case::nodeNotInSnapshot);
    if (target->kind != FileKind::directory && target->kind != FileKind::package) return;
    if (unlisted(*target)) return;
    current_ = std::make_shared<const FileNode>(std::move(*target));
    selection_.clear();
    primary_.reset();
    reload();
}

void ExploreModel::drillUp() {
    if (!current_->parentID) return;
    auto parent = node(*current_->parentID);
    if (!parent) return;
    // The id is saved before current_ is replaced, so the folder just left can be selected in its
    // parent's list. Selecting comes after reload, whose pruning would otherwise run on the new
    // selection.
    NodeID left = current_->id;
    current_ = std::make_shared<const FileNode>(std::move(*parent));
    reload();
    select(left, false);
}

// Unlike drillDown, a crumb whose node is missing or from another snapshot is ignored without an
// error.
void ExploreModel::jump(const Breadcrumb& breadcrumb) {
    auto target = node(breadcrumb.id);
    if (!target || target->snapshotID != snapshot_.id) return;
    current_ = std::make_shared<const FileNode>(std::move(*target));
    selection_.clear();
    primary_.reset();
    reload();
}

// Cached child lists are ordered by the old measure and must go before reload, which would reuse
// them. nodeCache_ can stay, because a node carries both sizes.
void ExploreModel::setSizeMode(SizeMode mode) {
    sizeMode_ = mode;
    childrenCache_.clear();
    reload();
}

double ExploreModel::treemapWeight(const FileNode& node) const {
    return unlisted(node) ? 0.0 : static_cast<double>(bytes(node));
}

// Picks the children that would get no area in a treemap: unlisted ones and those below one byte
// in the current measure. The order of children_ is kept.
std::vector<FileNode> ExploreModel::listedOnly() const {
    std::vector<FileNode> out;
    for (const auto& child : *children_)
        if (unlisted(child) || bytes(child) < 1) out.push_back(child);
    return out;
}

// Keeps the primary while it is still selected. Otherwise it takes whichever id the unordered set
// yields first, so no particular order may be relied on.
void ExploreModel::choosePrimaryFromSelection() {
    if (primary_ && selection_.contains(*primary_)) return;
    primary_ = selection_.empty() ? std::nullopt : std::optional<NodeID>(*selection_.begin());
}

// No id clears the selection, and an id that cannot be found changes nothing. Without extend the
// node replaces the selection; with it the node is toggled, becoming primary when added. Toggling
// off the primary hands that role to another selected node.
void ExploreModel::select(const std::optional<NodeID>& id, bool extend) {
    if (!id) {
        clearSelection();
        return;
    }
    if (!node(*id)) return;
    if (!extend) {
        selection_ = {*id};
        primary_ = *id;
    } else if (!selection_.contains(*id)) {
        selection_.insert(*id);
        primary_ = *id;
    } else {
        selection_.erase(*id);
        choosePrimaryFromSelection();
    }
}

// Ids that cannot be found are dropped. The cache is asked first, which avoids copying a node
// merely to learn that it exists.
void ExploreModel::setSelection(const std::unordered_set<NodeID>& ids) {
    std::unordered_set<NodeID> kept;
    for (const auto& id : ids)
        if (nodeCache_.contains(id) || node(id)) kept.insert(id);
    selection_ = std::move(kept);
    choosePrimaryFromSelection();
}

void ExploreModel::clearSelection() {
    selection_.clear();
    primary_.reset();
}

// Steps through the list that holds the primary node: its siblings if they are cached and lie
// outside the current folder, otherwise children_.
void ExploreModel::moveSelection(int offset) {
    std::optional<FileNode> primaryNode = primary_ ? node(*primary_) : std::nullopt;
    const std::vector<FileNode>* list = children_.get();
    if (primaryNode && primaryNode->parentID && *primaryNode->parentID != current_->id) {
        if (auto siblings = childrenCache_.find(*primaryNode->parentID)) list = siblings->get();
    }
    if (list->empty()) return;
    long long start = -1;
    if (primary_) {
        for (std::size_t i = 0; i < list->size(); ++i)
            if ((*list)[i].id == *primary_) {
                start = static_cast<long long>(i);
                break;
            }
    }
    // Clamping stops at the ends instead of wrapping: in a list of 3, index 1 with offset 5 gives
    // 2. Without a match start is -1, so offsets of 1 and -1 both land on index 0.
    long long target = std::clamp(start + offset, 0LL, static_cast<long long>(list->size()) - 1);
    select((*list)[static_cast<std::size_t>(target)].id, false);
}

std::optional<FileNode> ExploreModel::primaryNode() const {
    if (!primary_) return std::nullopt;
    return node(*primary_);
}

// The set has no dependable order, so nodes are sorted by path to give a steady result. Ids that
// no longer resolve are left out.
std::vector<FileNode> ExploreModel::selectedNodes() const {
    std::vector<std::pair<std::string, FileNode>> keyed;
    for (const auto& id : selection_)
        if (auto n = node(id)) keyed.emplace_back(PathPolicy::composed(n->relativePath), std::move(*n));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FileNode> out;
    out.reserve(keyed.size());
    for (auto& entry : keyed) out.push_back(std::move(entry.second));
    return out;
}

std::int64_t ExploreModel::selectedLogicalBytes() const {
    std::int64_t total = 0;
    for (const auto& n : selectedNodes()) total = saturatingAdd(total, n.logicalBytes);
    return total;
}

std::int64_t ExploreModel::selectedAllocatedBytes() const {
    std::int64_t total = 0;
    for (const auto& n : selectedNodes()) total = saturatingAdd(total, n.allocatedBytes);
    return total;
}

std::int64_t ExploreModel::bytes(const FileNode& node) const {
    return sizeMode_ == SizeMode::allocated ? node.allocatedBytes : node.logicalBytes;
}

CategoryColor ExploreModel::category(const FileNode& node) {
    if (node.flags.contains(FileNodeFlags::inaccessible)) return CategoryColor::inaccessible;
    if (node.flags.contains(FileNodeFlags::excluded)) return CategoryColor::excluded;
    switch (node.kind) {
    case FileKind::directory: return CategoryColor::directory;
    case FileKind::regular: return CategoryColor::regular;
    case FileKind::symlink: return CategoryColor::symlink;
    case FileKind::package: return CategoryColor::package;
    case FileKind::special:
    case FileKind::unknown: return CategoryColor::special;
    }
    return CategoryColor::special;
}

// Each limit belongs to the next bucket: exactly 30 days gives 1, and 400 days gives 3. A date
// after now yields negative days and lands in 0; a missing date joins the oldest bucket.
int ExploreModel::ageBucket(const FileNode& node, Date now) {
    if (!node.modifiedAt) return 4;
    double days = secondsBetween(*node.modifiedAt, now) / 86400.0;
    if (days < 30) return 0;
    if (days < 180) return 1;
    if (days < 365) return 2;
    if (days < 1095) return 3;
    return 4;
}

std::string ExploreModel::ageLabel(int bucket) {
    static const char* labels[] = {"Last 30 days", "1\u20136 months", "6\u201312 months", "1\u20133 years",
                                   "Older or unknown"};
    // The clamp keeps a bucket outside 0 to 4 from reading past the table.
    return labels[std::clamp(bucket, 0, 4)];
}

std::vector<std::string> ExploreModel::caveats(const FileNode& node) {
    std::vector<std::string> out;
    const std::pair<FileNodeFlags, const char*> flagged[] = {
        {FileNodeFlags::stale, "Moved or changed after this scan"},
        {FileNodeFlags::inaccessible, "Could not be read"},
        {FileNodeFlags::partial, "Contains items that could not be read"},
        {FileNodeFlags::notRead, sizeUnknown(node) ? "Not read; the scan stopped before reading it"
                                                   : "Not read to the end; the scan stopped first"},
        {FileNodeFlags::excluded, "Excluded by your rules"},
        {FileNodeFlags::hardLinkAlias, "Hard link; space counted elsewhere"},
        {FileNodeFlags::sparse, "Sparse file; uses less space than its size"},
        {FileNodeFlags::compressed, "Compressed by the filesystem"},
        {FileNodeFlags::notListed, "Kernel file system; holds no disk space, not listed"},
    };
    // Several sentences can apply at once; they come out in table order, followed by those for the
    // node's kind.
    for (const auto& [flag, sentence] : flagged)
        if (node.flags.contains(flag)) out.emplace_back(sentence);
    if (node.kind == FileKind::symlink) out.emplace_back("Link; target not followed");
    if (node.kind == FileKind::package) out.emplace_back("Package; shown as one item");
    return out;
}

bool ExploreModel::itemCountUnknown(const FileNode& node) {
    return node.flags.contains(FileNodeFlags::inaccessible) ||
           (node.flags.contains(FileNodeFlags::notRead) && node.descendantCount == 0);
}

// With notRead set, a count of 0 means unknown, while 12 means reading began and the sizes are
// partial.
bool ExploreModel::sizeUnknown(const FileNode& node) {
    return node.flags.contains(FileNodeFlags::notRead) && node.descendantCount == 0;
}

// The scopeRoot flag is enough on its own, even when the node has a parent.
bool ExploreModel::isScanRoot(const FileNode& node) {
    return !node.parentID || node.flags.contains(FileNodeFlags::scopeRoot);
}

// Falls back to the current folder when there is no parent or it cannot be found, so callers
// always have a node to describe.
FileNode ExploreModel::parentOrCurrent(const FileNode& n) const {
    if (n.parentID)
        if (auto parent = node(*n.parentID)) return *parent;
    return *current_;
}

std::string ExploreModel::parentName(const FileNode& n) const { return parentOrCurrent(n).displayName; }

// Builds one comma-separated sentence: name, kind, size, item count for folders and packages,
// parent, share of parent, caveats and selection. An unknown size drops the share as well, since
// its zero would read as a real 0%.
std::string ExploreModel::accessibilityLabel(const FileNode& n) const {
    const bool unknownSize = sizeUnknown(n);
    std::vector<std::string> parts{PathPolicy::displaySafeLine(n.displayName), Format::kind(n.kind),
                                   unknownSize ? "unknown size" : Format::bytes(bytes(n))};
    if (n.kind == FileKind::directory || n.kind == FileKind::package)
        parts.push_back(itemCountUnknown(n) ? "unknown item count" : Format::items(n.descendantCount));
    FileNode parent = parentOrCurrent(n);
    parts.push_back("in " + PathPolicy::displaySafeLine(parent.displayName));
    // Raising the parent's size to at least 1 makes an empty parent give "0%" for an empty child
    // instead of the dash percent returns for a total below 1.
    if (!unknownSize) parts.push_back(Format::percent(bytes(n), std::max<std::int64_t>(bytes(parent), 1)) + " of parent");
    for (auto& caveat : caveats(n)) parts.push_back(std::move(caveat));
    if (selection_.contains(n.id)) parts.emplace_back("selected");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += parts[i];
    }
    return out;
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::Breadcrumb>::operator()(const bytegarden::Breadcrumb& crumb) const noexcept {
    return bytegarden::presentation_hash::fields(crumb.id, crumb.name);
}
