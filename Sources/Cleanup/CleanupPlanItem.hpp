#pragma once
// One picked node of a cleanup with its classification.
#include "Domain/FileNode.hpp"
#include "Domain/ProtectedPaths.hpp"

#include <functional>
#include <optional>

namespace bytegarden {

struct CleanupPlanItem {
    FileNode node;
    std::optional<ProtectionReason> protection;
    // The picked folder or package that already holds this node; never set with a protection.
    std::optional<NodeID> coveredBy;

    const NodeID& id() const noexcept { return node.id; }
    bool isActionable() const noexcept { return !protection && !coveredBy; }

    bool operator==(const CleanupPlanItem&) const = default;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::CleanupPlanItem> {
    std::size_t operator()(const bytegarden::CleanupPlanItem& item) const noexcept {
        std::size_t h = std::hash<bytegarden::FileNode>{}(item.node);
        h = bytegarden::mixHash(h, item.protection ? std::hash<int>{}(static_cast<int>(*item.protection)) + 1 : 0);
        h = bytegarden::mixHash(h, item.coveredBy ? std::hash<bytegarden::NodeID>{}(*item.coveredBy) + 1 : 0);
        return h;
    }
};
