/*
 * Backs the model's plain state records with their working parts. View modes turn into text and
 * back, and a cleanup review's items are filtered afresh on each call. Task handles pass a cancel
 * handler and a waiter between threads under one mutex, while map scenes keep an index of pointers
 * into their own node map, rebuilt on copy. Scan intents are hashed in step with their equality.
 */
#include "BytegardenUI/AppModelState.hpp"

namespace bytegarden {

// MARK: Explorer view mode

std::string_view toText(ExploreViewMode mode) { return mode == ExploreViewMode::treemap ? "treemap" : "table"; }

std::optional<ExploreViewMode> parseExploreViewMode(std::string_view text) {
    if (text == "treemap") return ExploreViewMode::treemap;
    if (text == "table") return ExploreViewMode::table;
    return std::nullopt;
}

// For display only: parseExploreViewMode does not read "Map" or "List" back.
std::string exploreViewModeLabel(ExploreViewMode mode) { return mode == ExploreViewMode::treemap ? "Map" : "List"; }

// MARK: Cleanup review

namespace {
template <class Keep>
std::vector<CleanupPlanItem> itemsWhere(const std::vector<CleanupPlanItem>& items, Keep keep) {
    std::vector<CleanupPlanItem> out;
    for (const auto& item : items)
        if (keep(item)) out.push_back(item);
    return out;
}
} // namespace

std::vector<CleanupPlanItem> CleanupFlow::actionable() const {
    // With one free item, one protected, one covered and one both, this gives 1 item, blocked() 2
    // and covered() 2: the three sizes can add up to more than the 4 items.
    return itemsWhere(items, [](const CleanupPlanItem& item) { return !item.protection && !item.coveredBy; });
}

std::vector<CleanupPlanItem> CleanupFlow::blocked() const {
    return itemsWhere(items, [](const CleanupPlanItem& item) { return item.protection.has_value(); });
}

std::vector<CleanupPlanItem> CleanupFlow::covered() const {
    return itemsWhere(items, [](const CleanupPlanItem& item) { return item.coveredBy.has_value(); });
}

// MARK: Background work

void ModelTask::setCancelHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    cancelHandler_ = std::move(handler);
}

void ModelTask::setWaiter(std::function<void()> waiter) {
    std::lock_guard lock(mutex_);
    waiter_ = std::move(waiter);
}

void ModelTask::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        // Moved out under the lock but run after it is released, so a handler that calls
        // isCancelled() does not deadlock on this non-recursive mutex.
        handler = std::move(cancelHandler_);
    }
    if (handler) handler();
}

bool ModelTask::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void ModelTask::wait() {
    std::function<void()> waiter;
    {
        std::lock_guard lock(mutex_);
        // Taken out, so it runs once. The lock is not held while it blocks, and the work can still
        // read isCancelled() as it winds down.
        waiter = std::move(waiter_);
    }
    if (waiter) waiter();
}

// MARK: Map scene

TreemapScene::TreemapScene(NestedTreemapLayout<NodeID> layout, std::unordered_map<NodeID, FileNode> nodes,
                           SceneSize size, NodeID rootID, SizeMode sizeMode, std::vector<const FileNode*> cellNodes)
    : layout(std::move(layout)), nodes(std::move(nodes)), size(size), rootID(rootID), sizeMode(sizeMode),
      cellNodes(std::move(cellNodes)) {
    // `this->` matters: the parameters of the same names are already moved from.
    if (this->cellNodes.size() != this->layout.placements.size()) findCellNodes();
}

TreemapScene::TreemapScene(const TreemapScene& other)
    : layout(other.layout), nodes(other.nodes), size(other.size), rootID(other.rootID), sizeMode(other.sizeMode) {
    // Copied pointers would still lead into the other scene's nodes and dangle once it is gone.
    findCellNodes();
}

TreemapScene& TreemapScene::operator=(const TreemapScene& other) {
    // The copy is complete before anything here changes, so a throw while copying leaves this
    // scene as it was.
    if (this != &other) *this = TreemapScene(other);
    return *this;
}

void TreemapScene::findCellNodes() {
    cellNodes.assign(layout.placements.size(), nullptr);
    for (std::size_t i = 0; i < layout.placements.size(); ++i)
        if (auto found = nodes.find(layout.placements[i].id); found != nodes.end()) cellNodes[i] = &found->second;
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::ScanIntent>::operator()(const bytegarden::ScanIntent& intent) const noexcept {
    std::size_t s = std::hash<std::size_t>{}(intent.value.index());
    if (const auto* uninstall = intent.as<bytegarden::ScanIntent::Uninstall>()) {
        s = bytegarden::hashCombine(s, std::hash<bytegarden::NodeID>{}(uninstall->appID));
        s = bytegarden::hashCombine(s, std::hash<std::size_t>{}(uninstall->paths.size()));
        // Mixed in one after another, in the order equality compares them.
        for (const auto& path : uninstall->paths) s = bytegarden::hashCombine(s, std::hash<std::string>{}(path));
    }
    return s;
}
