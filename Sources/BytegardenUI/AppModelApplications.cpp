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
#include "Domain/PathPolicy.hpp"
#include "Platform/Bookmark.hpp"
#include "Platform/LinuxApplications.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace bytegarden {

namespace {

constexpr std::chrono::milliseconds refreshAfterQuit{1500};
constexpr const char* checkCancelled = "The check was cancelled; nothing was moved.";
constexpr const char* appVanished = "The app is no longer where the scan found it. Rescan to refresh the list.";

std::optional<FileNode> readNode(SQLiteSnapshotRepository& repository, const NodeID& id) {
    try {
        return repository.node(id);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> bundlePath(const std::string& root, const std::string& relativePath) {
    if (relativePath.empty() || !PathPolicy::isSafeRelativePath(relativePath)) return std::nullopt;
    return std::filesystem::path(root) / relativePath;
}

bool ownedByAnotherUser(const std::filesystem::path& bundle) {
    struct stat info {};
    if (::lstat(bundle.c_str(), &info) != 0) return false;
    return info.st_uid != ::getuid();
}

// The Linux places of applications are judged from the catalog's own root and home folder, and
// the user's data folder.
LinuxApplications::Placement placementOf(const std::string& root, const std::optional<std::string>& home,
                                         const std::filesystem::path& data, const std::string& relativePath) {
    return LinuxApplications::placementOf(relativePath, LinuxApplications::places(root, home, data.string()));
}

SystemBridges::ApplicationMatch matchFor(const std::string& root, const std::optional<std::string>& home,
                                         const std::filesystem::path& data, const std::string& relativePath,
                                         const std::filesystem::path& bundle) {
    using LinuxApplications::Packaging;
    auto placement = placementOf(root, home, data, relativePath);
    return {bundle.string(), placement.packaging == Packaging::appImage,
            placement.packaging == Packaging::flatpak ? placement.identifier : std::nullopt};
}

bool isRunning(const SystemBridges::ApplicationMatch& match) {
    return SystemBridges::runningApplication(match).has_value();
}

std::string cannotUninstall(const std::string& name, const std::string& reason) {
    return name + " cannot be uninstalled: " + reason + ".";
}

// One catalog application as the file system is asked about it, away from the GUI thread.
struct AppProbe {
    NodeID id;
    std::filesystem::path location;
    SystemBridges::ApplicationMatch match;
};

// What only an application's files tell.
struct AppFacts {
    NodeID id;
    std::optional<std::string> bundleIdentifier;
    bool ownedByAnotherUser = false;
    bool running = false;
    std::optional<LinuxApplications::Look> look;
    bool holdsNoProgram = false;
};

std::vector<AppProbe> probesFor(const AppCatalog& catalog, const std::unordered_map<NodeID, std::filesystem::path>& locations,
                                const std::string& root, const std::optional<std::string>& home,
                                const std::filesystem::path& data) {
    std::vector<AppProbe> probes;
    for (const auto& app : catalog.apps)
        if (auto location = locations.find(app.id); location != locations.end())
            probes.push_back(
                {app.id, location->second, matchFor(root, home, data, app.relativePath, location->second)});
    return probes;
}

using RunningStates = std::vector<std::pair<NodeID, bool>>;

RunningStates runningStates(const std::vector<AppProbe>& probes) {
    RunningStates states;
    for (const auto& probe : probes) states.emplace_back(probe.id, isRunning(probe.match));
    return states;
}

} // namespace

// MARK: Catalog

std::optional<AppModel::CatalogReading> AppModel::readCatalog(SQLiteSnapshotRepository& repository,
                                                             const ScanSnapshot& snapshot,
                                                             const std::optional<std::string>& folder,
                                                             const std::filesystem::path& homeDirectory,
                                                             const std::filesystem::path& dataFolder) {
    if (!snapshot.rootNodeID) return std::nullopt;
    auto root = readNode(repository, *snapshot.rootNodeID);
    if (!root) return std::nullopt;

    CatalogReading reading;
    reading.home = folder ? relativePath(homeDirectory, *folder) : std::nullopt;
    try {
        auto children = [&](const NodeID& id) { return repository.children(id, snapshot.id); };
        reading.catalog = AppCatalog::build(snapshot, *root, children);
        // Beside the bundles, the applications that live as folders and files on Linux.
        if (folder) {
            auto node = [&](const std::string& path) -> std::optional<FileNode> {
                return path.empty() ? std::optional<FileNode>(*root) : repository.node(path, snapshot.id);
            };
            const auto places = LinuxApplications::places(*folder, reading.home, dataFolder.string());
            for (auto& found : LinuxApplications::find(places, node, children)) {
                InstalledApp app(found.node);
                app.name = PathPolicy::displaySafeLine(found.name);
                app.bundleIdentifier = found.identifier;
                if (auto path = bundlePath(*folder, found.node.relativePath)) {
                    // A snap is known by its folder's name, a Flatpak by its id.
                    auto identifier = found.packaging == LinuxApplications::Packaging::snap ? std::optional(found.name)
                                                                                           : found.identifier;
                    reading.linuxApps.emplace(app.id,
                                              LinuxApplications::Installed{*path, found.packaging, std::move(identifier)});
                }
                reading.catalog.apps.push_back(std::move(app));
            }
            reading.catalog = AppCatalog::ordered(snapshot.id, std::move(reading.catalog.apps));
        }
    } catch (...) {
        return std::nullopt;
    }
    // A snapshot without applications keeps the catalog, scope and home path held before.
    if (reading.catalog.isEmpty()) return std::nullopt;
    reading.onlyOptFolders =
        std::all_of(reading.catalog.apps.begin(), reading.catalog.apps.end(), [&](const InstalledApp& app) {
            auto found = reading.linuxApps.find(app.id);
            return found != reading.linuxApps.end() && found->second.packaging == LinuxApplications::Packaging::folder;
        });

    if (folder)
        for (const auto& app : reading.catalog.apps)
            if (auto location = bundlePath(*folder, app.relativePath)) reading.locations.emplace(app.id, std::move(*location));
    return reading;
}

void AppModel::takeCatalog(CatalogReading reading) {
    // A catalog of /opt folders alone may turn out to hold no program: until their files have told,
    // what was held before is kept aside (when its own facts were in).
    catalogBefore_.reset();
    if (reading.onlyOptFolders && !applicationFactsPending_)
        catalogBefore_ = HeldCatalog{applications_, applicationsScope_, applicationsHomeRelativePath_, applicationLocations_};
    // An uninstall that waited for the facts of the catalog held before waits no longer.
    if (uninstallWaiting_) {
        uninstallWaiting_ = false;
        setUninstallTarget(std::nullopt);
    }
    for (auto& app : reading.catalog.apps)
        if (removedApplications_.contains(app.id)) app.isRemoved = true;
    const std::uint64_t generation = ++catalogGeneration_;
    applicationLocations_ = std::move(reading.locations);
    applicationFactsPending_ = true;
    setApplications(std::move(reading.catalog));
    setApplicationsScope(activeScope_);
    setApplicationsHomeRelativePath(reading.home);
    readApplicationFacts(generation, std::move(reading.linuxApps));
}

void AppModel::readApplicationFacts(std::uint64_t generation,
                                    std::unordered_map<NodeID, LinuxApplications::Installed> linuxApps) {
    auto root = applicationsRoot();
    std::vector<AppProbe> probes;
    if (root)
        probes = probesFor(*applications_, applicationLocations_, *root, applicationsHomeRelativePath_,
                           services_->dataFolder());
    const std::uint64_t running = runningGeneration_;
    // Every answer here comes from files below the scope's folder or from /proc: a mount that
    // stopped answering must hold a thread of its own, never the window. Until the answer is in,
    // the catalog shows what the snapshot says (names from the file system, nothing running).
    const bool started = runOnOwnThread<std::vector<AppFacts>>(
        [probes = std::move(probes), linuxApps = std::move(linuxApps),
         places = LinuxApplications::EntryPlaces::fromEnvironment()] {
            std::vector<AppFacts> facts;
            std::vector<LinuxApplications::Installed> installed;
            std::vector<std::size_t> installedAt;
            for (const auto& probe : probes) {
                AppFacts fact{probe.id, BundleInfo::identifier(probe.location), ownedByAnotherUser(probe.location),
                              isRunning(probe.match), std::nullopt, false};
                if (auto entry = linuxApps.find(probe.id); entry != linuxApps.end()) {
                    installed.push_back(entry->second);
                    installedAt.push_back(facts.size());
                }
                facts.push_back(std::move(fact));
            }
            auto looks = LinuxApplications::looks(installed, places);
            for (std::size_t i = 0; i < looks.size(); ++i) {
                AppFacts& fact = facts[installedAt[i]];
                fact.look = std::move(looks[i]);
                // An /opt folder is a program when an entry runs one inside it or it holds one.
                if (installed[i].packaging == LinuxApplications::Packaging::folder)
                    fact.holdsNoProgram = !fact.look && !LinuxApplications::mayHoldProgram(installed[i].path);
            }
            return facts;
        },
        [generation, running](AppModel& model, std::shared_future<std::vector<AppFacts>> result) {
            --model.applicationReadings_;
            // Another catalog was built meanwhile: these facts are of applications it may not hold.
            if (model.catalogGeneration_ != generation || !model.applications_) return;
            std::vector<AppFacts> facts;
            try {
                facts = result.get();
            } catch (...) {
            }
            // Merged into the catalog as it is now: its running state may have been read again meanwhile.
            AppCatalog catalog = *model.applications_;
            std::unordered_map<NodeID, const AppFacts*> byID;
            for (const auto& fact : facts) byID.emplace(fact.id, &fact);
            // An /opt folder without a program is no application.
            std::erase_if(catalog.apps, [&](const InstalledApp& app) {
                auto found = byID.find(app.id);
                return found != byID.end() && found->second->holdsNoProgram;
            });
            for (auto& app : catalog.apps) {
                auto found = byID.find(app.id);
                if (found == byID.end()) continue;
                const AppFacts& fact = *found->second;
                if (fact.bundleIdentifier) app.bundleIdentifier = fact.bundleIdentifier;
                app.isOwnedByAnotherUser = fact.ownedByAnotherUser;
                if (model.runningGeneration_ == running) app.isRunning = fact.running;
                if (fact.look) {
                    if (auto name = PathPolicy::displaySafeLine(fact.look->name); !name.empty()) app.name = std::move(name);
                    app.icon = fact.look->icon;
                }
            }
            model.applicationFactsPending_ = false;
            auto before = std::exchange(model.catalogBefore_, std::nullopt);
            if (catalog.isEmpty()) {
                // No application after all: what was held before comes back, or nothing.
                HeldCatalog held = before ? std::move(*before) : HeldCatalog{};
                ++model.catalogGeneration_;
                model.uninstallWaiting_ = false;
                model.setUninstallTarget(std::nullopt);
                model.applicationLocations_ = std::move(held.locations);
                model.setApplications(std::move(held.catalog));
                model.setApplicationsScope(std::move(held.scope));
                model.setApplicationsHomeRelativePath(std::move(held.home));
                return;
            }
            model.setApplications(AppCatalog::ordered(catalog.snapshotID, std::move(catalog.apps)));
            // An uninstall asked meanwhile goes on with the whole picture.
            if (model.uninstallWaiting_) {
                model.uninstallWaiting_ = false;
                const std::optional<NodeID> waiting = model.uninstallTarget_;
                model.setUninstallTarget(std::nullopt);
                std::optional<InstalledApp> target;
                for (const auto& app : model.applications_->apps)
                    if (waiting && app.id == *waiting) target = app;
                if (target) model.beginUninstall(*target);
            }
        });
    if (started) ++applicationReadings_;
}

std::optional<std::string> AppModel::relativePath(const std::filesystem::path& url, const std::filesystem::path& root) {
    const std::string path = standardizedPath(url.string());
    const std::string base = standardizedPath(root.string());
    auto relative = PathPolicy::pathBelow(path, base);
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

std::optional<std::filesystem::path> AppModel::applicationPath(const NodeID& id) const {
    if (!applications_) return std::nullopt;
    auto found = applicationLocations_.find(id);
    if (found == applicationLocations_.end()) return std::nullopt;
    return found->second;
}

// MARK: Running state and quitting

void AppModel::refreshRunningState() {
    if (!applications_) return;
    auto root = applicationsRoot();
    if (!root) return;
    const std::uint64_t generation = catalogGeneration_;
    const std::uint64_t reading = ++runningGeneration_;
    // A pass over /proc, and an environment read for each process of a sandboxed or packed
    // application: on a thread of its own, and only the newest reading of the same catalog is taken.
    const bool started = runOnOwnThread<RunningStates>(
        [probes = probesFor(*applications_, applicationLocations_, *root, applicationsHomeRelativePath_,
                            services_->dataFolder())] {
            return runningStates(probes);
        },
        [generation, reading](AppModel& model, std::shared_future<RunningStates> result) {
            --model.applicationReadings_;
            if (model.catalogGeneration_ != generation || model.runningGeneration_ != reading || !model.applications_)
                return;
            RunningStates states;
            try {
                states = result.get();
            } catch (...) {
                return;
            }
            AppCatalog catalog = *model.applications_;
            for (auto& app : catalog.apps)
                for (const auto& [id, running] : states)
                    if (app.id == id) app.isRunning = running;
            model.setApplications(std::move(catalog));
        });
    if (started) ++applicationReadings_;
}

void AppModel::showApplications() {
    if (!applications_) return;
    refreshRunningState();
    setRoute(AppRoute::Apps{});
}

void AppModel::quitApplication(const InstalledApp& app) {
    auto root = applicationsRoot();
    if (!root) return;
    auto bundle = applicationPath(app.id);
    if (!bundle) return;
    const std::uint64_t generation = catalogGeneration_;
    // Finding the application's processes reads /proc; the request itself is a signal to each.
    const bool started = runOnOwnThread<bool>(
        [match = matchFor(*root, applicationsHomeRelativePath_, services_->dataFolder(), app.relativePath, *bundle)] {
            auto running = SystemBridges::runningApplication(match);
            if (!running) return false;
            // The ordinary request: the program may save, ask or refuse.
            SystemBridges::terminate(*running, match);
            return true;
        },
        [generation](AppModel& model, std::shared_future<bool> asked) {
            --model.applicationReadings_;
            if (model.catalogGeneration_ != generation) return;
            try {
                if (!asked.get()) return;
            } catch (...) {
                return;
            }
            auto* timer = new QTimer(&model);
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
            connect(timer, &QTimer::timeout, &model, [&model, timer] {
                timer->deleteLater();
                model.refreshRunningState();
            });
            timer->start(refreshAfterQuit);
        });
    if (started) ++applicationReadings_;
}

std::optional<std::filesystem::path> AppModel::iconPath(const InstalledApp& app) const { return applicationPath(app.id); }

std::optional<std::string> AppModel::removalAdvice(const InstalledApp& app) const {
    if (!applications_) return std::nullopt;
    auto root = applicationsRoot();
    if (!root) return std::nullopt;
    return LinuxApplications::removalAdvice(
        placementOf(*root, applicationsHomeRelativePath_, services_->dataFolder(), app.relativePath));
}

std::optional<std::string> AppModel::packageName(const InstalledApp& app) const {
    if (!applications_) return std::nullopt;
    auto root = applicationsRoot();
    if (!root) return std::nullopt;
    return placementOf(*root, applicationsHomeRelativePath_, services_->dataFolder(), app.relativePath).identifier;
}

bool AppModel::uninstallChecksLibrary() const { return applicationsHomeRelativePath_.has_value(); }

bool AppModel::isCheckingRelatedFiles() const {
    return (intent_.is<ScanIntent::Uninstall>() && scan_.has_value()) || uninstallWaiting_;
}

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
    if (!applications_ || !applicationsScope_ || scan_ || uninstallWaiting_) return;
    // The catalog's own entry decides, so an application of another catalog starts nothing.
    auto entry = std::find_if(applications_->apps.begin(), applications_->apps.end(),
                              [&](const InstalledApp& candidate) { return candidate.id == app.id; });
    if (entry == applications_->apps.end()) return;
    const InstalledApp target = *entry;

    // Its identifier names the files it left and its running state may forbid the uninstall: a
    // check with half the picture would miss some, so it waits for the facts still being read.
    if (applicationFactsPending_) {
        uninstallWaiting_ = true;
        setUninstallTarget(target.id);
        return;
    }
    if (auto blocker = target.uninstallBlocker(ownBundleIdentifier())) {
        setErrorMessage(target.name + " cannot be uninstalled: " + PathPolicy::lowercasedASCII(*blocker) + ".");
        return;
    }
    // Without a safe path of its own the check would not be limited to the application.
    if (target.relativePath.empty() || !PathPolicy::isSafeRelativePath(target.relativePath)) return;
    // Flatpak and snapd keep records of their applications: moving one's folder would break them,
    // so only the files it left in the home folder are checked.
    const auto root = applicationsRoot();
    const auto placement = root ? placementOf(*root, applicationsHomeRelativePath_, services_->dataFolder(),
                                              target.relativePath)
                                : LinuxApplications::Placement{};
    const auto advice = LinuxApplications::removalAdvice(placement);
    std::vector<std::string> paths;
    if (!advice) paths.push_back(target.relativePath);
    if (applicationsHomeRelativePath_)
        for (auto& path : LinuxApplications::relatedFiles(placement, target.bundleIdentifier, target.relativePath,
                                                          *applicationsHomeRelativePath_))
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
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
        openThen(*restore, std::nullopt, [](AppModel& model) { model.setRoute(AppRoute::Apps{}); });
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

    // Written in order behind a commit that may be running; the catalog changes now, and any
    // catalog read before the mark is stored gets it when taken.
    removedApplications_.insert(entry->id);
    writeInOrder(
        [repository = services_->repository(), id = entry->id] {
            try {
                repository->markStale({id});
            } catch (...) {
            }
        },
        nullptr);
    const std::size_t index = std::size_t(entry - applications_->apps.begin());
    const std::string name = entry->name;
    mutateApplications([index](std::optional<AppCatalog>& catalog) { catalog->apps[index].isRemoved = true; });
    announce(name + " moved to the Trash.");
}

} // namespace bytegarden
