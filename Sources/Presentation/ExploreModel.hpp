#pragma once
#include "Domain/FileNode.hpp"
#include "Domain/ScanPorts.hpp"
#include "Domain/ScanSnapshot.hpp"
#include "Presentation/Palette.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace bytegarden {

enum class SizeMode { logical, allocated };
inline constexpr std::array<SizeMode, 2> allSizeModes{SizeMode::logical, SizeMode::allocated};
std::string_view toText(SizeMode mode);
std::optional<SizeMode> parseSizeMode(std::string_view text);
std::string sizeModeLabel(SizeMode mode);
// An item's size in the mode: its logical or its allocated bytes.
inline std::int64_t measured(const FileNode& node, SizeMode mode) {
    return mode == SizeMode::logical ? node.logicalBytes : node.allocatedBytes;
}

enum class ColorMode { kind, age };
inline constexpr std::array<ColorMode, 2> allColorModes{ColorMode::kind, ColorMode::age};
std::string_view toText(ColorMode mode);
std::optional<ColorMode> parseColorMode(std::string_view text);
std::string colorModeLabel(ColorMode mode);

struct Breadcrumb {
    NodeID id;
    std::string name; // as stored, not display-safe
    bool operator==(const Breadcrumb&) const = default;
};

class ExploreError : public std::exception {
public:
    enum class Case { snapshotHasNoRoot, nodeNotInSnapshot };
    explicit ExploreError(Case c) : case_(c) {}
    Case kind() const noexcept { return case_; }
    const char* what() const noexcept override {
        return case_ == Case::snapshotHasNoRoot ? "snapshotHasNoRoot" : "nodeNotInSnapshot";
    }
    bool operator==(const ExploreError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// A hash map shared between copies until one of them writes, so copies of the explore state stay cheap.
template <class Key, class Value>
class SharedMap {
public:
    const Value* find(const Key& key) const {
        if (!map_) return nullptr;
        auto it = map_->find(key);
        return it == map_->end() ? nullptr : &it->second;
    }
    bool contains(const Key& key) const { return find(key) != nullptr; }
    std::unordered_map<Key, Value>& mutate() {
        if (!map_) map_ = std::make_shared<std::unordered_map<Key, Value>>();
        else if (map_.use_count() > 1) map_ = std::make_shared<std::unordered_map<Key, Value>>(*map_);
        // A copy that read the map on another thread may have just let go of it: its reads come
        // before the writes below (its release pairs with this acquire).
        else std::atomic_thread_fence(std::memory_order_acquire);
        return *map_;
    }
    void clear() { map_.reset(); }

private:
    std::shared_ptr<std::unordered_map<Key, Value>> map_;
};

// The explore state of one stored snapshot: current folder, sorted children, breadcrumbs, selection.
class ExploreModel {
public:
    using NodeList = std::shared_ptr<const std::vector<FileNode>>;

    ExploreModel(ScanSnapshot snapshot, std::shared_ptr<SnapshotRepository> repository,
                 const std::optional<NodeID>& startAt, SizeMode sizeMode, ColorMode colorMode);

    const ScanSnapshot& snapshot() const { return snapshot_; }
    const FileNode& current() const { return *current_; }
    const std::vector<FileNode>& children() const { return *children_; }
    // The same list, shared: a holder keeps it unchanged while the state moves on.
    const NodeList& sharedChildren() const { return children_; }
    const std::vector<Breadcrumb>& breadcrumbs() const { return *breadcrumbs_; }
    const std::unordered_set<NodeID>& selection() const { return selection_; }
    const std::optional<NodeID>& primarySelection() const { return primary_; }
    SizeMode sizeMode() const { return sizeMode_; }
    ColorMode colorMode = ColorMode::kind;

    // Navigation and loading.
    std::optional<FileNode> node(const NodeID& id) const;
    std::vector<FileNode> loadChildren(const NodeID& folder);
    std::optional<std::vector<FileNode>> cachedChildren(const NodeID& folder) const;
    // A folder's sorted children, shared: the cached list, else read now and not kept. Changes
    // nothing, so a copy of the state can read on another thread while this one moves on.
    NodeList childList(const NodeID& folder) const;
    // Keeps a list childList read, as loading it would have.
    void keepChildren(const NodeID& folder, const NodeList& list);
    bool hasCachedChildren(const NodeID& folder) const { return childrenCache_.contains(folder); }
    void cache(const std::vector<FileNode>& nodes);
    bool canDrillUp() const { return current_->parentID.has_value(); }
    void drillDown(const NodeID& id);
    void drillUp();
    void jump(const Breadcrumb& breadcrumb);
    void setSizeMode(SizeMode mode);
    double treemapWeight(const FileNode& node) const;
    std::vector<FileNode> listedOnly() const;

    // Selection.
    void select(const std::optional<NodeID>& id, bool extend);
    void setSelection(const std::unordered_set<NodeID>& ids);
    void clearSelection();
    void moveSelection(int offset);
    std::optional<FileNode> primaryNode() const;
    std::vector<FileNode> selectedNodes() const;
    std::int64_t selectedLogicalBytes() const;
    std::int64_t selectedAllocatedBytes() const;

    // Descriptions.
    std::int64_t bytes(const FileNode& node) const;
    static CategoryColor category(const FileNode& node);
    static int ageBucket(const FileNode& node, Date now);
    static std::string ageLabel(int bucket);
    static std::vector<std::string> caveats(const FileNode& node);
    // The scanned folder itself, which never moves to the Trash: the node without a parent.
    static bool isScanRoot(const FileNode& node);
    // Whether how many items a folder holds is not known: it could not be read, or the scan
    // stopped before it read any of it.
    static bool itemCountUnknown(const FileNode& node);
    // Whether a folder's sizes are not known: the scan stopped before it read any of it, so its
    // zeros stand for nothing read, not for an empty folder.
    static bool sizeUnknown(const FileNode& node);
    std::string parentName(const FileNode& node) const;
    std::string accessibilityLabel(const FileNode& node) const;

private:
    void reload();
    NodeList sortedChildren(const NodeID& folder);
    NodeList readChildren(const NodeID& folder) const;
    FileNode parentOrCurrent(const FileNode& node) const;
    void choosePrimaryFromSelection();

    ScanSnapshot snapshot_;
    std::shared_ptr<SnapshotRepository> repository_;
    std::shared_ptr<const FileNode> current_;
    NodeList children_;
    std::shared_ptr<const std::vector<Breadcrumb>> breadcrumbs_;
    std::unordered_set<NodeID> selection_;
    std::optional<NodeID> primary_;
    SizeMode sizeMode_ = SizeMode::logical;
    // A node read with a child list stays in that list (shared, never changed): its entry points
    // there, so a large folder's nodes are not copied to be found.
    struct CachedNode {
        NodeList list;
        std::size_t index = 0;
        const FileNode& node() const { return (*list)[index]; }
    };
    void cacheOne(const FileNode& node);
    SharedMap<NodeID, CachedNode> nodeCache_;
    SharedMap<NodeID, NodeList> childrenCache_;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::Breadcrumb> {
    std::size_t operator()(const bytegarden::Breadcrumb& crumb) const noexcept;
};

template <>
struct std::hash<bytegarden::ExploreError> {
    std::size_t operator()(const bytegarden::ExploreError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.kind()));
    }
};
