// What may be moved, asked of the review's own rules wherever a move or the queue is offered: the
// details panel, the map's and the list's menus, the queue and Large Files show an item the review
// would keep with its move and queue actions off and the review's reason beside them.
//
// The rules read the item's recorded ancestors and look at the protected places on disk, so they
// run on the worker pool; the screens read the answers already here and never wait for them.
#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "Cleanup/TrashCleanupExecutor.hpp"
#include "Domain/Saturating.hpp"
#include "Platform/Bookmark.hpp"

namespace bytegarden {

std::optional<ProtectionReason> AppModel::protection(const NodeID& id) const {
    if (auto found = protections_.find(id); found != protections_.end()) return found->second;
    return std::nullopt;
}

std::optional<std::string> AppModel::protectionRoot() const {
    // The open snapshot's folder, as its bookmark names it (nothing is asked of its file system).
    if (snapshot_ && activeScope_ && activeScope_->id == snapshot_->scopeID)
        return Bookmark::storedPath(activeScope_->bookmark);
    return std::nullopt;
}

void AppModel::askProtections(const std::vector<FileNode>& nodes) {
    if (!snapshot_) return;
    std::vector<FileNode> wanted;
    for (const auto& node : nodes)
        if (node.snapshotID == snapshot_->id && !protections_.contains(node.id) && protectionsAsked_.insert(node.id).second)
            wanted.push_back(node);
    if (wanted.empty()) return;
    const std::uint64_t run = protectionsRun_;
    const bool started = runOnPool<std::vector<CleanupProtection>>(
        [cleanup = services_->cleanup(), wanted, root = protectionRoot()] { return cleanup->protections(wanted, root); },
        [run, wanted](AppModel& model, std::shared_future<std::vector<CleanupProtection>> result) {
            if (run != model.protectionsRun_) return;
            for (const auto& node : wanted) model.protectionsAsked_.erase(node.id);
            try {
                model.takeProtections(wanted, result.get());
            } catch (...) {
                // Not known: asked again the next time the item is shown; the review still decides.
            }
        });
    if (!started)
        for (const auto& node : wanted) protectionsAsked_.erase(node.id);
}

void AppModel::takeProtections(const std::vector<FileNode>& asked, const std::vector<CleanupProtection>& kept) {
    bool changed = false;
    for (const auto& node : asked) {
        std::optional<ProtectionReason> reason;
        for (const auto& protection : kept)
            if (protection.nodeID == node.id) reason = protection.reason;
        auto [at, added] = protections_.try_emplace(node.id, reason);
        if (added || at->second != reason) {
            at->second = reason;
            changed = true;
        }
    }
    if (changed) emit protectionsChanged();
}

void AppModel::forgetProtections() {
    ++protectionsRun_;
    protectionsAsked_.clear();
    protectionsFolder_.reset();
    protectionsFolderCount_ = 0;
    if (protections_.empty()) return;
    protections_.clear();
    emit protectionsChanged();
}

void AppModel::askExploreProtections() {
    if (!explore_) return;
    std::vector<FileNode> nodes = explore_->selectedNodes();
    // The shown folder's items once per folder and listing: the list shows them, the map draws them.
    const auto& children = explore_->children();
    if (protectionsFolder_ != explore_->current().id || protectionsFolderCount_ != children.size()) {
        protectionsFolder_ = explore_->current().id;
        protectionsFolderCount_ = children.size();
        nodes.push_back(explore_->current());
        nodes.insert(nodes.end(), children.begin(), children.end());
    }
    askProtections(nodes);
}

AppModel::MoveOffer AppModel::moveOffer(const std::vector<FileNode>& nodes) const {
    MoveOffer offer;
    for (const auto& node : nodes) {
        if (auto reason = protection(node.id)) {
            offer.leftOut.emplace_back(node, *reason);
            if (!offer.kept) {
                offer.reason = reason;
                offer.kept = node;
            }
            continue;
        }
        offer.movable.push_back(node.id);
        offer.bytes = saturatingAdd(offer.bytes, node.allocatedBytes);
    }
    if (!offer.movable.empty()) {
        offer.reason.reset();
        offer.kept.reset();
    }
    return offer;
}

} // namespace bytegarden
