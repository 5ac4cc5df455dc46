#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/QuickLookController.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "Cleanup/ItemPlace.hpp"
#include "Domain/PathPolicy.hpp"
#include "Platform/DirectoryReading.hpp"
#include "Presentation/Format.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <fcntl.h>

#include <unordered_set>

namespace bytegarden {

namespace {

constexpr const char* notAccessible = "This item is not accessible right now.";

bool isContainer(const FileNode& node) {
    return node.kind == FileKind::directory || node.kind == FileKind::package;
}

bool isUnlisted(const FileNode& node) {
    return node.flags.contains(FileNodeFlags::inaccessible) || node.flags.contains(FileNodeFlags::excluded);
}

} // namespace

// MARK: Folder moves

namespace {
// A folder with more items below it than this may hold more children than the window can wait
// to read: its list is read on a worker first, and the move is made once it is there.
constexpr std::int64_t readAtOnceLimit = 20'000;
} // namespace

void AppModel::whenListed(const std::optional<FileNode>& folder, std::function<void(AppModel&)> move) {
    const std::uint64_t run = ++folderMoveRun_;
    if (!explore_ || !folder || !isContainer(*folder) || isUnlisted(*folder) ||
        folder->descendantCount <= readAtOnceLimit || explore_->hasCachedChildren(folder->id)) {
        move(*this);
        return;
    }
    const NodeID id = folder->id;
    const SnapshotID snapshot = explore_->snapshot().id;
    const SizeMode measure = explore_->sizeMode();
    const bool started = runOnPool<ExploreModel::NodeList>(
        [explore = *explore_, id] { return explore.childList(id); },
        [run, id, snapshot, measure, move](AppModel& model, std::shared_future<ExploreModel::NodeList> read) {
            // Another move, another snapshot or another measure came first: this one is dropped.
            if (run != model.folderMoveRun_ || !model.explore_ || model.explore_->snapshot().id != snapshot ||
                model.explore_->sizeMode() != measure)
                return;
            try {
                ExploreModel::NodeList list = read.get();
                if (!model.explore_->hasCachedChildren(id))
                    model.mutateExplore([&](std::optional<ExploreModel>& held) { held->keepChildren(id, list); });
            } catch (...) {
                // The move reads the list again and meets the failure there.
            }
            move(model);
        });
    if (!started) move(*this);
}

template <class Move>
void AppModel::moveToFolder(Move&& move) {
    if (!explore_) return;
    mutateExplore([&](std::optional<ExploreModel>& explore) {
        // A failed move leaves the explore state as the move left it; the route follows it.
        try {
            move(*explore);
        } catch (...) {
        }
    });
    setTreemapScene(std::nullopt);
    setRoute(AppRoute::Explore{explore_->snapshot().id, explore_->current().id});
}

void AppModel::drillDown(const NodeID& id) {
    if (!explore_) return;
    whenListed(explore_->node(id), [id](AppModel& model) {
        if (!model.explore_) return;
        model.moveToFolder([&](ExploreModel& explore) { explore.drillDown(id); });
        const auto& current = model.explore_->current();
        model.announce("Opened " + PathPolicy::displaySafeLine(current.displayName) + ", " +
                       Format::items(static_cast<std::int64_t>(model.explore_->children().size())) + ".");
    });
}

void AppModel::drillUp() {
    if (!explore_ || !explore_->canDrillUp()) return;
    whenListed(explore_->node(*explore_->current().parentID), [](AppModel& model) {
        if (!model.explore_ || !model.explore_->canDrillUp()) return;
        model.moveToFolder([](ExploreModel& explore) { explore.drillUp(); });
    });
}

void AppModel::jump(const Breadcrumb& breadcrumb) {
    if (!explore_) return;
    whenListed(explore_->node(breadcrumb.id), [breadcrumb](AppModel& model) {
        model.moveToFolder([&](ExploreModel& explore) { explore.jump(breadcrumb); });
    });
}

// MARK: Reveal

void AppModel::reveal(const NodeID& id) {
    if (!snapshot_) return;
    std::optional<FileNode> found;
    try {
        found = services_->repository()->node(id);
    } catch (...) {
        return;
    }
    // Identifiers are unique across snapshots: an item of another snapshot has no place in this
    // one, and opening "at" it would show the root with a foreign item selected.
    if (!found || found->snapshotID != snapshot_->id) return;
    const NodeID folder = found->parentID ? *found->parentID : found->id;
    auto select = [found](AppModel& model) {
        if (found->parentID && model.explore_)
            model.mutateExplore([&](std::optional<ExploreModel>& explore) { explore->select(found->id, false); });
        model.setViewMode(ExploreViewMode::treemap);
    };
    if (explore_ && explore_->snapshot().id == snapshot_->id) {
        // Already open: a move within it, so the watcher's change count, the insights report and
        // the large-files list stay as they are.
        whenListed(explore_->node(folder), [folder, select](AppModel& model) {
            model.moveToFolder([&](ExploreModel& explore) { explore.jump(Breadcrumb{folder, {}}); });
            select(model);
        });
    } else {
        openThen(*snapshot_, folder, select);
    }
}

// MARK: Selection and modes

void AppModel::select(const std::optional<NodeID>& id, bool extend) {
    if (!explore_) return;
    mutateExplore([&](std::optional<ExploreModel>& explore) { explore->select(id, extend); });
}

void AppModel::setSelection(const std::unordered_set<NodeID>& ids) {
    if (!explore_) return;
    mutateExplore([&](std::optional<ExploreModel>& explore) { explore->setSelection(ids); });
}

void AppModel::moveSelection(int offset) {
    if (!explore_) return;
    mutateExplore([&](std::optional<ExploreModel>& explore) { explore->moveSelection(offset); });
}

void AppModel::setSizeMode(SizeMode mode) {
    if (!explore_) return;
    mutateExplore([&](std::optional<ExploreModel>& explore) {
        try {
            explore->setSizeMode(mode);
        } catch (...) {
        }
    });
    setTreemapScene(std::nullopt);
}

void AppModel::setColorMode(ColorMode mode) {
    if (!explore_) return;
    mutateExplore([&](std::optional<ExploreModel>& explore) { explore->colorMode = mode; });
}

// MARK: Map scene

struct AppModel::LaidOutScene {
    TreemapScene scene;
    // The children it was laid out from: the scene fits the explore state only while it shows
    // this very list (a reload after a cleanup reads a new one).
    ExploreModel::NodeList children;
    // The child lists it read that the explore state did not hold yet, to be kept there.
    std::vector<std::pair<NodeID, ExploreModel::NodeList>> read;
    // The copy of the explore state it read through; let go of on the GUI thread, where the held
    // state shares its caches.
    std::optional<ExploreModel> state;
};

std::shared_ptr<AppModel::LaidOutScene> AppModel::layOutScene(ExploreModel explore, SceneSize size,
                                                              const NestedTreemapOptions& options) {
    auto result = std::make_shared<LaidOutScene>();
    result->children = explore.sharedChildren();
    // Laid out by pointers to the scene's own nodes (a map keeps its nodes in place), so neither
    // an opened cell nor a placement is looked up again: the pointers are the scene's cell nodes.
    std::unordered_map<NodeID, FileNode> nodes;
    const auto& children = *result->children;
    nodes.reserve(children.size());
    std::vector<TreemapItem<const FileNode*>> items;
    items.reserve(children.size());
    for (const auto& child : children) {
        const FileNode& kept = nodes.insert_or_assign(child.id, child).first->second;
        items.push_back({&kept, explore.treemapWeight(kept)});
    }

    // The layout bounds the cells it places. The children it is given but cannot place (nothing
    // to weigh in this measure) are bounded here: one folder of many such may use it all up.
    std::int64_t budget = options.maxCells;
    NestedTreemap::ChildrenFunction<const FileNode*> expand =
        [&](const FileNode* const& cell, const LayoutRect&) -> std::optional<std::vector<TreemapItem<const FileNode*>>> {
        if (budget <= 0) return std::nullopt;
        if (!isContainer(*cell) || isUnlisted(*cell) || cell->descendantCount <= 0) return std::nullopt;
        ExploreModel::NodeList loaded;
        const bool cached = explore.hasCachedChildren(cell->id);
        try {
            loaded = explore.childList(cell->id);
        } catch (...) {
            return std::nullopt;
        }
        if (!cached) result->read.emplace_back(cell->id, loaded);
        std::vector<TreemapItem<const FileNode*>> inner;
        inner.reserve(loaded->size());
        for (const auto& child : *loaded) {
            const FileNode& kept = nodes.insert_or_assign(child.id, child).first->second;
            inner.push_back({&kept, explore.treemapWeight(kept)});
            if (!(inner.back().weight > 0)) --budget;
        }
        return inner;
    };
    auto laid =
        NestedTreemap::layout<const FileNode*>(items, LayoutRect{0, 0, size.width, size.height}, options, expand);
    // The layout also reads the contents of cells it counts but does not open: the scene keeps
    // the folder's own items, the placed ones and the omitted ones.
    std::unordered_set<const FileNode*> kept;
    kept.reserve(items.size() + laid.placements.size() + laid.omitted.size());
    for (const auto& item : items) kept.insert(item.id);
    for (const auto& p : laid.placements) kept.insert(p.id);
    for (const FileNode* omitted : laid.omitted) kept.insert(omitted);
    std::erase_if(nodes, [&](const auto& entry) { return !kept.contains(&entry.second); });

    NestedTreemapLayout<NodeID> layout;
    layout.bounds = laid.bounds;
    layout.options = laid.options;
    layout.truncated = laid.truncated;
    layout.omitted.reserve(laid.omitted.size());
    for (const FileNode* node : laid.omitted) layout.omitted.push_back(node->id);
    layout.placements.reserve(laid.placements.size());
    std::vector<const FileNode*> cellNodes;
    cellNodes.reserve(laid.placements.size());
    for (const auto& p : laid.placements) {
        layout.placements.push_back({p.id->id, p.parentID ? std::optional<NodeID>((*p.parentID)->id) : std::nullopt,
                                     p.rect, p.depth, p.weight, p.isExpanded});
        cellNodes.push_back(p.id);
    }
    result->scene = TreemapScene(std::move(layout), std::move(nodes), size, explore.current().id,
                                 explore.sizeMode(), std::move(cellNodes));
    result->state.emplace(std::move(explore));
    return result;
}

void AppModel::updateTreemapScene(SceneSize size, const NestedTreemapOptions& options) {
    if (!explore_) return;
    if (!(size.width > 0) || !(size.height > 0)) return;
    if (treemapScene_ && treemapScene_->size == size && treemapScene_->rootID == explore_->current().id &&
        treemapScene_->sizeMode == explore_->sizeMode())
        return;
    SceneRequest request{size, explore_->current().id, explore_->sizeMode(), explore_->sharedChildren()};
    if (sceneInFlight_ && *sceneInFlight_ == request) {
        sceneWanted_.reset();
        return;
    }
    // One layout runs at a time; of the requests made meanwhile only the newest counts.
    sceneWanted_.emplace(std::move(request), options);
    if (!sceneInFlight_) layOutWantedScene();
}

void AppModel::layOutWantedScene() {
    if (!sceneWanted_ || !explore_) return;
    auto [request, options] = std::move(*sceneWanted_);
    sceneWanted_.reset();
    // The request may be older than the explore state: laid out as the state is now.
    if (request.rootID != explore_->current().id || request.sizeMode != explore_->sizeMode()) return;
    sceneInFlight_ = request;
    // A large folder takes long to weigh and open: the layout runs on a worker, on a copy of the
    // explore state that shares its caches, and the scene comes back with the lists it read.
    const bool started = runOnPool<std::shared_ptr<LaidOutScene>>(
        [explore = *explore_, size = request.size, options]() mutable { return layOutScene(std::move(explore), size, options); },
        [](AppModel& model, std::shared_future<std::shared_ptr<LaidOutScene>> result) {
            model.sceneInFlight_.reset();
            std::shared_ptr<LaidOutScene> laid;
            try {
                laid = result.get();
            } catch (...) {
            }
            model.takeLaidOutScene(laid.get());
            model.layOutWantedScene();
        });
    if (!started) sceneInFlight_.reset();
}

void AppModel::takeLaidOutScene(LaidOutScene* laid) {
    if (!laid) return;
    laid->state.reset();
    if (!explore_) return;
    // Laid out from another folder, measure or reading of it: not this map.
    if (laid->children != explore_->sharedChildren() || laid->scene.rootID != explore_->current().id ||
        laid->scene.sizeMode != explore_->sizeMode())
        return;
    // The lists it read belong to this state's snapshot: kept, so the next layout of these folders
    // reads nothing. Kept silently: a cache changes nothing a screen shows, and each screen that
    // watches the explore state would build itself again for it.
    for (const auto& [folder, list] : laid->read)
        if (!explore_->hasCachedChildren(folder)) explore_->keepChildren(folder, list);
    // A newer size waits: this layout is of the size before.
    if (sceneWanted_ && !(sceneWanted_->first.size == laid->scene.size)) return;
    sceneWanted_.reset();
    setTreemapScene(std::move(laid->scene));
}

// MARK: Look-ups

std::optional<FileNode> AppModel::node(const NodeID& id) const {
    if (explore_)
        if (auto found = explore_->node(id)) return found;
    try {
        return services_->repository()->node(id);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> AppModel::path(const FileNode& node) const {
    if (!scopeAccess_) return std::nullopt;
    if (!PathPolicy::isSafeRelativePath(node.relativePath)) return std::nullopt;
    std::filesystem::path base(scopeAccess_->url());
    if (node.relativePath.empty()) return base;
    std::filesystem::path item = base / std::filesystem::path(node.relativePath);
    // A folder is marked by its trailing separator; a package is one item, like a file.
    if (node.kind == FileKind::directory) item /= "";
    return item;
}

// MARK: Item actions

void AppModel::whenOnDisk(const FileNode& node, std::function<void(AppModel&, std::optional<std::string>)> done) {
    auto location = path(node);
    if (!location) {
        done(*this, std::nullopt);
        return;
    }
    // A name that is not UTF-8 is stored with U+FFFD: the item is found in its folder by the stored
    // text and its recorded identity, off the GUI thread, since the folder may lie on a mount that
    // does not answer. Every other path is the item's bytes as they are.
    if (node.relativePath.find("\xEF\xBF\xBD") == std::string::npos) {
        done(*this, location->string());
        return;
    }
    const bool started = runOnOwnThread<std::optional<std::string>>(
        [root = scopeAccess_->url(), node, repository = services_->repository()]() -> std::optional<std::string> {
            FolderHandle folder;
            if (FolderHandle::open(AT_FDCWD, root.c_str(), folder) != 0) return std::nullopt;
            ItemPlace place = ItemPlace::locate(folder.fd(), root, node, *repository);
            if (!place) return std::nullopt;
            return place.path;
        },
        [done](AppModel& model, std::shared_future<std::optional<std::string>> found) {
            std::optional<std::string> onDisk;
            try {
                onDisk = found.get();
            } catch (...) {
            }
            done(model, std::move(onDisk));
        });
    if (!started) done(*this, std::nullopt);
}

void AppModel::revealInFileManager(const FileNode& node) {
    whenOnDisk(node, [](AppModel& model, std::optional<std::string> onDisk) {
        if (onDisk) model.showInFileManager(*onDisk);
        else model.setErrorMessage(std::string(notAccessible));
    });
}

void AppModel::quickLook(const FileNode& node) {
    whenOnDisk(node, [](AppModel& model, std::optional<std::string> onDisk) {
        if (onDisk) model.showPreview(*onDisk);
        else model.setErrorMessage(std::string(notAccessible));
    });
}

void AppModel::copyRelativePath(const FileNode& node) {
    // As stored, not in display-safe form: the text is for pasting, not for reading on screen.
    const QString text = QString::fromStdString(node.relativePath.empty() ? node.displayName : node.relativePath);
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
    // Beside the text, the item itself as a file URI made from its bytes on disk, for a program
    // that takes files: a name that is not UTF-8 is pasted as the file it names. Added once it is
    // found, unless another copy came first.
    const std::uint64_t copy = ++copyRun_;
    whenOnDisk(node, [copy, text](AppModel& model, std::optional<std::string> onDisk) {
        if (!onDisk || copy != model.copyRun_) return;
        std::string item = *onDisk;
        while (item.size() > 1 && item.back() == '/') item.pop_back();
        auto* data = new QMimeData;
        data->setText(text);
        data->setData(QStringLiteral("text/uri-list"), SystemBridges::fileUri(item).toLatin1() + "\r\n");
        QGuiApplication::clipboard()->setMimeData(data);
    });
}

void AppModel::excludeName(const FileNode& node) {
    // The rule must match this one name: the glob characters in it are quoted, and the name is
    // kept exactly, blanks included, since blanks around a name are part of it.
    if (node.displayName.empty()) return;
    ExclusionRule rule;
    rule.id = RuleID();
    rule.scopeID = std::nullopt;
    rule.pattern = ExclusionPattern::exactName(node.displayName);
    rule.enabled = true;
    rule.reason = "Added in Settings";
    rule.policyVersion = "user";
    rule.createdAt = now();
    const std::string announcement = PathPolicy::displaySafeLine(node.displayName) + " will be excluded from the next scan.";
    changeExclusionRules([rule](SQLiteLocalStore& store) { store.save(rule); },
                         [announcement](AppModel& model) { model.announce(announcement); });
}

void AppModel::showInFileManager(const std::filesystem::path& location) {
    // The file manager selects the item in its enclosing folder; a folder's trailing separator
    // would make that folder the one opened.
    const auto item = location.has_filename() ? location : location.parent_path();
    SystemBridges::revealInFileManager(item.string(), [self = QPointer<AppModel>(this)](SystemBridges::FolderPrograms programs) {
        if (self) self->setErrorMessage(SystemBridges::whyNotShown(programs));
    });
}

void AppModel::showPreview(const std::filesystem::path& location) {
    QuickLookController::shared().preview(location.string());
}

} // namespace bytegarden
