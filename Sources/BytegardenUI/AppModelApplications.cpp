// The applications of an opened snapshot, their running state, quitting one, and uninstalling one
// through a narrow check scan whose findings go to the ordinary cleanup review.
//
// A catalog belongs to one snapshot of one scope. Every file-system step for an application (its
// bundle identifier, owner, running processes, icon, quitting) finds the bundle below the folder
// of that scope, never below whichever scope happens to be open: a path joined to another folder
// could name another program.
#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/BundleInfo.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "Cleanup/TrashCleanupExecutor.hpp"
#include "Domain/PathPolicy.hpp"
#include "Platform/Bookmark.hpp"
#include "Platform/LinuxApplications.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace bytegarden {

namespace {

constexpr std::chrono::milliseconds refreshAfterQuit{1500};
constexpr const char* checkCancelled = "The check was cancelled; nothing was moved.";
constexpr const char* appVanished = "The app is no longer where the scan found it. Rescan to refresh the list.";

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::optional<FileNode> readNode(SQLiteSnapshotRepository& repository, const NodeID& id) {
    try {
        return repository.node(id);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> bundlePath(const std::string& root, const FileNode& node) {
    if (node.relativePath.empty() || !PathPolicy::isSafeRelativePath(node.relativePath)) return std::nullopt;
    return std::filesystem::path(root) / node.relativePath;
}

bool ownedByAnotherUser(const std::filesystem::path& bundle) {
    struct stat info {};
    if (::lstat(bundle.c_str(), &info) != 0) return false;
    return info.st_uid != ::getuid();
}

// The Linux places of applications are judged from the catalog's own root and home folder.
LinuxApplications::Placement placementOf(const std::string& root, const std::optional<std::string>& home,
                                         const std::string& relativePath) {
    return LinuxApplications::placementOf(relativePath, LinuxApplications::places(root, home));
}

SystemBridges::ApplicationMatch matchFor(const std::string& root, const std::optional<std::string>& home,
                                         const std::string& relativePath, const std::filesystem::path& bundle) {
    using LinuxApplications::Packaging;
    auto placement = placementOf(root, home, relativePath);
    return {bundle.string(), placement.packaging == Packaging::appImage,
            placement.packaging == Packaging::flatpak ? placement.identifier : std::nullopt};
}

bool isRunning(const SystemBridges::ApplicationMatch& match) {
    return SystemBridges::runningApplication(match).has_value();
}

std::string cannotUninstall(const std::string& name, const std::string& reason) {
    return name + " cannot be uninstalled: " + reason + ".";
}

} // namespace

// MARK: Catalog

void AppModel::buildCatalog(const ScanSnapshot& snapshot) {
    auto& repository = *services_->repository();
    // The opening has just made the snapshot's scope active; a catalog must know its own scope.
    if (!snapshot.rootNodeID || !activeScope_ || activeScope_->id != snapshot.scopeID) return;
    auto root = readNode(repository, *snapshot.rootNodeID);
    if (!root) return;

    std::optional<std::string> folder;
    if (scopeAccess_) folder = scopeAccess_->url();
    const std::optional<std::string> home =
        folder ? relativePath(homeDirectoryForRelatedFiles_, *folder) : std::nullopt;

    std::optional<AppCatalog> catalog;
    std::vector<std::pair<NodeID, LinuxApplications::Installed>> linuxApps;
    try {
        auto children = [&](const NodeID& id) { return repository.children(id, snapshot.id); };
        catalog = AppCatalog::build(snapshot, *root, children);
        // Beside the bundles, the applications that live as folders and files on Linux.
        if (folder) {
            auto node = [&](const std::string& path) -> std::optional<FileNode> {
                return path.empty() ? std::optional<FileNode>(*root) : repository.node(path, snapshot.id);
            };
            for (auto& found : LinuxApplications::find(LinuxApplications::places(*folder, home), node, children)) {
                InstalledApp app(found.node);
                app.name = PathPolicy::displaySafe(found.name);
                app.bundleIdentifier = found.identifier;
                if (auto path = bundlePath(*folder, found.node)) {
                    // A snap is known by its folder's name, a Flatpak by its id.
                    auto identifier = found.packaging == LinuxApplications::Packaging::snap ? std::optional(found.name)
                                                                                           : found.identifier;
                    linuxApps.push_back({app.id, {*path, found.packaging, std::move(identifier)}});
                }
                catalog->apps.push_back(std::move(app));
            }
            catalog = AppCatalog::ordered(snapshot.id, std::move(catalog->apps));
        }
    } catch (...) {
        return;
    }
    // A snapshot without applications keeps the catalog, scope and home path held before.
    if (catalog->isEmpty()) return;

    if (folder) {
        for (auto& app : catalog->apps) {
            auto node = readNode(repository, app.id);
            if (!node) continue;
            auto bundle = bundlePath(*folder, *node);
            if (!bundle) continue;
            if (auto identifier = BundleInfo::identifier(*bundle)) app.bundleIdentifier = std::move(identifier);
            app.isOwnedByAnotherUser = ownedByAnotherUser(*bundle);
            app.isRunning = isRunning(matchFor(*folder, home, node->relativePath, *bundle));
        }
    }

    const SnapshotID snapshotID = catalog->snapshotID;
    setApplications(std::move(catalog));
    setApplicationsScope(activeScope_);
    setApplicationsHomeRelativePath(home);
    readDesktopEntries(snapshotID, std::move(linuxApps));
}

void AppModel::readDesktopEntries(const SnapshotID& snapshotID,
                                  std::vector<std::pair<NodeID, LinuxApplications::Installed>> apps) {
    // A catalog built since makes any reading still on its way obsolete.
    const std::uint64_t generation = ++desktopEntriesGeneration_;
    if (apps.empty()) return;
    using Looks = std::vector<std::pair<NodeID, LinuxApplications::Look>>;
    // Entries lie in several folders, some of them below the scope's folder, which on a mount that
    // stopped answering never returns: read on a probe thread of their own, and the catalog shows
    // the names the file system gives until they are there.
    probeInBackground<Looks>(
        [apps = std::move(apps), places = LinuxApplications::EntryPlaces::fromEnvironment(homeDirectoryForRelatedFiles_)] {
            std::vector<LinuxApplications::Installed> installed;
            for (const auto& app : apps) installed.push_back(app.second);
            auto looks = LinuxApplications::looks(installed, places);
            Looks found;
            for (std::size_t i = 0; i < looks.size(); ++i)
                if (looks[i]) found.emplace_back(apps[i].first, std::move(*looks[i]));
            return found;
        },
        [generation, snapshotID](AppModel& model, std::shared_future<Looks> result) {
            if (model.desktopEntriesGeneration_ != generation || !model.applications_ ||
                model.applications_->snapshotID != snapshotID)
                return;
            Looks found;
            try {
                found = result.get();
            } catch (...) {
                return;
            }
            if (found.empty()) return;
            // Merged into the catalog as it is now: its running state may have been refreshed meanwhile.
            AppCatalog catalog = *model.applications_;
            for (auto& app : catalog.apps)
                for (const auto& [id, look] : found) {
                    if (app.id != id) continue;
                    if (auto name = PathPolicy::displaySafe(look.name); !name.empty()) app.name = std::move(name);
                    app.icon = look.icon;
                }
            model.setApplications(AppCatalog::ordered(snapshotID, std::move(catalog.apps)));
        });
}

std::optional<std::string> AppModel::relativePath(const std::filesystem::path& url, const std::filesystem::path& root) {
    const std::string path = TrashCleanupExecutor::normalizedPath(url.string());
    const std::string base = TrashCleanupExecutor::normalizedPath(root.string());
    std::optional<std::string> relative;
    if (path == base) {
        relative = std::string();
    } else if (base == "/") {
        if (path.starts_with('/')) relative = path.substr(1);
    } else if (path.size() > base.size() + 1 && path.starts_with(base) && path[base.size()] == '/') {
        relative = path.substr(base.size() + 1);
    }
    if (relative && !PathPolicy::isSafeRelativePath(*relative)) return std::nullopt;
    return relative;
}

std::optional<std::string> AppModel::applicationsRoot() const {
    if (!applicationsScope_) return std::nullopt;
    if (activeScope_ && activeScope_->id == applicationsScope_->id)
        return scopeAccess_ ? std::optional<std::string>(scopeAccess_->url()) : std::nullopt;
    // Another scope is open: the catalog's own folder is the path its bookmark holds, read from the
    // bytes without asking the file system (a mount that stopped answering would hold the window).
    // Access to a path is a no-op on this platform; whoever uses the path finds out whether it is there.
    return Bookmark::storedPath(applicationsScope_->bookmark);
}

std::optional<std::filesystem::path> AppModel::applicationPath(const NodeID& id, const std::string& root) const {
    if (!applications_) return std::nullopt;
    auto node = readNode(*services_->repository(), id);
    // A node of another snapshot is not an application of this catalog.
    if (!node || node->snapshotID != applications_->snapshotID) return std::nullopt;
    return bundlePath(root, *node);
}

// MARK: Running state and quitting

void AppModel::refreshRunningState() {
    if (!applications_) return;
    auto root = applicationsRoot();
    if (!root) return;
    AppCatalog catalog = *applications_;
    for (auto& app : catalog.apps)
        if (auto bundle = applicationPath(app.id, *root))
            app.isRunning = isRunning(matchFor(*root, applicationsHomeRelativePath_, app.relativePath, *bundle));
    setApplications(std::move(catalog));
}

void AppModel::showApplications() {
    if (!applications_) return;
    refreshRunningState();
    setRoute(AppRoute::Apps{});
}

void AppModel::quitApplication(const InstalledApp& app) {
    auto root = applicationsRoot();
    if (!root) return;
    auto bundle = applicationPath(app.id, *root);
    if (!bundle) return;
    auto match = matchFor(*root, applicationsHomeRelativePath_, app.relativePath, *bundle);
    auto running = SystemBridges::runningApplication(match);
    if (!running) return;
    // The ordinary request: the program may save, ask or refuse.
    SystemBridges::terminate(*running, match);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, [this, timer] {
        timer->deleteLater();
        refreshRunningState();
    });
    timer->start(refreshAfterQuit);
}

std::optional<std::filesystem::path> AppModel::iconPath(const InstalledApp& app) const {
    auto root = applicationsRoot();
    if (!root) return std::nullopt;
    return applicationPath(app.id, *root);
}

std::optional<std::string> AppModel::removalAdvice(const InstalledApp& app) const {
    if (!applications_) return std::nullopt;
    auto root = applicationsRoot();
    if (!root) return std::nullopt;
    return LinuxApplications::removalAdvice(placementOf(*root, applicationsHomeRelativePath_, app.relativePath));
}

std::optional<std::string> AppModel::packageName(const InstalledApp& app) const {
    if (!applications_) return std::nullopt;
    auto root = applicationsRoot();
    if (!root) return std::nullopt;
    return placementOf(*root, applicationsHomeRelativePath_, app.relativePath).identifier;
}

bool AppModel::uninstallChecksLibrary() const { return applicationsHomeRelativePath_.has_value(); }

bool AppModel::isCheckingRelatedFiles() const { return intent_.is<ScanIntent::Uninstall>() && scan_.has_value(); }

std::optional<std::string> AppModel::ownBundleIdentifier() {
    // A plain executable has no bundle; one started from inside an ".app" folder has that one's.
    static const std::optional<std::string> identifier = []() -> std::optional<std::string> {
        std::error_code error;
        auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return std::nullopt;
        auto bundle = BundleInfo::enclosingBundle(executable);
        return bundle ? BundleInfo::identifier(*bundle) : std::nullopt;
    }();
    return identifier;
}

// MARK: Uninstall

void AppModel::beginUninstall(const InstalledApp& app) {
    if (!applications_ || !applicationsScope_ || scan_) return;
    // The catalog's own entry decides, so an application of another catalog starts nothing.
    auto entry = std::find_if(applications_->apps.begin(), applications_->apps.end(),
                              [&](const InstalledApp& candidate) { return candidate.id == app.id; });
    if (entry == applications_->apps.end()) return;
    const InstalledApp target = *entry;

    if (auto blocker = target.uninstallBlocker(ownBundleIdentifier())) {
        setErrorMessage(target.name + " cannot be uninstalled: " + lowercased(*blocker) + ".");
        return;
    }
    // Without a safe path of its own the check would not be limited to the application.
    if (target.relativePath.empty() || !PathPolicy::isSafeRelativePath(target.relativePath)) return;

    // Flatpak and snapd keep records of their applications: moving one's folder would break them,
    // so only the files it left in the home folder are checked.
    const auto advice = removalAdvice(target);
    std::vector<std::string> paths;
    if (!advice) paths.push_back(target.relativePath);
    if (applicationsHomeRelativePath_) {
        auto related = RelatedFiles::candidates(target.bundleIdentifier, target.name, *applicationsHomeRelativePath_);
        auto linux = LinuxApplications::relatedFiles(target.bundleIdentifier, target.name, *applicationsHomeRelativePath_);
        // A desktop entry's name is not what the application calls its folders; its file's name may be.
        std::vector<std::string> installed;
        if (const auto name = PathPolicy::displaySafe(LinuxApplications::installedName(target.relativePath));
            name != target.name)
            installed = LinuxApplications::relatedFiles(target.bundleIdentifier, name, *applicationsHomeRelativePath_);
        for (auto* list : {&related, &linux, &installed})
            for (auto& path : *list)
                if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    }
    if (paths.empty()) {
        setErrorMessage(cannotUninstall(target.name, *advice));
        return;
    }

    std::optional<ScanSnapshot> restore;
    try {
        restore = services_->repository()->snapshot(applications_->snapshotID);
    } catch (...) {
    }
    setRestoreSnapshotAfterCleanup(std::move(restore));
    setUninstallTarget(target.id);
    setIntent(ScanIntent::uninstall(target.id, paths));

    // The only scan without the user's exclusion rules: what an application left must be found.
    ScanOptions options(6, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, paths);
    startScan(*applicationsScope_, options);
}

void AppModel::continueUninstall(const NodeID&, const std::vector<std::string>& paths, const ScanSnapshot& in,
                                 bool cancelled) {
    auto& repository = *services_->repository();
    std::vector<NodeID> found;
    for (const auto& path : paths) {
        std::optional<FileNode> node;
        try {
            node = repository.node(path, in.id);
        } catch (...) {
            continue;
        }
        if (!node) continue;
        if (node->flags.contains(FileNodeFlags::excluded) || node->flags.contains(FileNodeFlags::inaccessible)) continue;
        found.push_back(node->id);
    }

    if (!found.empty() && !cancelled) {
        beginCleanup(found);
        return;
    }

    // An application its package manager keeps was never to be moved: say how to remove it.
    std::optional<std::string> kept;
    if (uninstallTarget_ && applications_)
        for (const auto& app : applications_->apps)
            if (app.id == *uninstallTarget_)
                if (auto advice = removalAdvice(app)) kept = cannotUninstall(app.name, *advice);
    setUninstallTarget(std::nullopt);
    if (auto restore = restoreSnapshotAfterCleanup_) {
        setRestoreSnapshotAfterCleanup(std::nullopt);
        open(*restore);
        setRoute(AppRoute::Apps{});
    }
    setErrorMessage(cancelled ? std::string(checkCancelled) : kept ? *kept : std::string(appVanished));
}

void AppModel::abandonUninstall() {
    setUninstallTarget(std::nullopt);
    setRestoreSnapshotAfterCleanup(std::nullopt);
}

void AppModel::finishUninstallIfNeeded(const CleanupReceipt& receipt) {
    if (!uninstallTarget_ || !applications_ || receipt.actions.empty()) return;
    auto entry = std::find_if(applications_->apps.begin(), applications_->apps.end(),
                              [&](const InstalledApp& app) { return app.id == *uninstallTarget_; });
    if (entry == applications_->apps.end()) return;

    auto& repository = *services_->repository();
    // Only a move of the bundle itself removes the application; related files alone do not.
    const bool bundleMoved = std::any_of(receipt.actions.begin(), receipt.actions.end(), [&](const CleanupAction& action) {
        if (!action.result.isSucceeded()) return false;
        auto node = readNode(repository, action.nodeID);
        return node && node->relativePath == entry->relativePath;
    });
    if (!bundleMoved) return;

    // Written in order behind a commit that may be running; the catalog changes now, and again
    // when stored, in case it was built anew from the snapshot before the mark was there.
    writeInOrder(
        [repository = services_->repository(), id = entry->id] {
            try {
                repository->markStale({id});
            } catch (...) {
            }
        },
        [id = entry->id](AppModel& model) {
            if (!model.applications_) return;
            auto& apps = model.applications_->apps;
            auto removed = std::find_if(apps.begin(), apps.end(), [&](const InstalledApp& app) { return app.id == id; });
            if (removed == apps.end() || removed->isRemoved) return;
            const std::size_t index = std::size_t(removed - apps.begin());
            model.mutateApplications([index](std::optional<AppCatalog>& catalog) { catalog->apps[index].isRemoved = true; });
        });
    const std::size_t index = std::size_t(entry - applications_->apps.begin());
    const std::string name = entry->name;
    mutateApplications([index](std::optional<AppCatalog>& catalog) { catalog->apps[index].isRemoved = true; });
    announce(name + " moved to the Trash.");
}

} // namespace bytegarden
