#include "BytegardenUI/AppServices.hpp"

#include "Accounting/AccountingPolicy.hpp"
#include "Cleanup/TrashCleanupExecutor.hpp"
#include "Domain/PathPolicy.hpp"
#include "Domain/UserActivity.hpp"
#include "Insights/DetectorCatalog.hpp"
#include "Insights/InsightsEngine.hpp"
#include "Platform/UserFolders.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Scan/ScanCoordinator.hpp"
#include "Search/SQLiteSearchService.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <system_error>

namespace bytegarden {

namespace {

constexpr const char* sandboxVariable = "APP_SANDBOX_CONTAINER_ID";

// Why `folder` could not be made. A symbolic link that points nowhere, in its place or on the way
// to it, is named: the system says only that the name exists.
std::string folderFailure(const std::filesystem::path& folder, const std::error_code& error) {
    if (error == std::errc::file_exists) {
        std::filesystem::path on;
        for (const auto& part : folder) {
            on /= part;
            std::error_code ignored;
            if (std::filesystem::is_symlink(std::filesystem::symlink_status(on, ignored)) &&
                !std::filesystem::exists(on, ignored))
                return "the link “" + PathPolicy::displaySafeLine(on.string()) + "” points nowhere";
        }
    }
    return error.message();
}

} // namespace

std::map<std::string, std::string> AppServices::processEnvironment() { return UserFolders::sessionEnvironment(); }

void AppServices::settleSession() {
    // Read here, before the window lists the detectors, from a configuration folder that answered
    // at the start.
    DetectorCatalog::settle(UserFolders::session().downloadFolder());
}

bool AppServices::isSandboxedEnvironment(const std::map<std::string, std::string>& environment) {
    return environment.contains(sandboxVariable);
}

std::filesystem::path AppServices::dataHome(const std::map<std::string, std::string>& environment) {
    const UserFolders folders = UserFolders::of(environment);
    const std::filesystem::path folder = folders.dataHome();
    // Named like a database that cannot be opened in it: the user sees one notice whichever
    // folder on the way is in the way.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error && !std::filesystem::is_directory(folder, error)) error = std::make_error_code(std::errc::not_a_directory);
    if (error) throw DatabaseUnavailable(folders.databaseFolder(), folderFailure(folder, error));
    return folder;
}

std::shared_ptr<AppServices> AppServices::live() {
    auto environment = processEnvironment();
    return live(environment, dataHome(environment));
}

std::shared_ptr<AppServices> AppServices::live(const std::map<std::string, std::string>& environment,
                                               const std::filesystem::path& dataHome, StandIns standIns) {
    bool sandboxed = isSandboxedEnvironment(environment);
    if (!standIns.dataFolder) standIns.dataFolder = dataHome;
    auto file = dataHome / "Bytegarden" / "local.sqlite";
    std::shared_ptr<LocalDatabase> database;
    try {
        try {
            // A file another program holds is waited for: the window starts meanwhile.
            database = LocalDatabase::open(file, LocalDatabase::WhenHeld::wait);
        } catch (const SQLiteError& error) {
            // A file or folder that may not be written: its history can still be shown.
            std::error_code ignored;
            if (!isUnwritable(error) || !std::filesystem::is_regular_file(file, ignored)) throw;
            database = LocalDatabase::openReadOnly(file);
        }
    } catch (const SQLiteError& error) {
        throw DatabaseUnavailable(file.parent_path(), error.message());
    } catch (const std::filesystem::filesystem_error& error) {
        throw DatabaseUnavailable(file.parent_path(), folderFailure(file.parent_path(), error.code()));
    }
    return std::make_shared<AppServices>(Token{}, std::move(database), sandboxed, file.string(),
                                         cleanupPolicy(file.parent_path()), realHomeFolder(), std::move(standIns));
}

ProtectedPathPolicy AppServices::cleanupPolicy(const std::filesystem::path& databaseFolder) {
    ProtectedPathPolicy policy = ProtectedPathPolicy::defaultPolicy();
    policy.ownDataFolders.push_back(databaseFolder.string());
    return policy;
}

std::filesystem::path AppServices::defaultDatabaseFolder() {
    return UserFolders::session().databaseFolder();
}

std::shared_ptr<AppServices> AppServices::inMemory(const ProtectedPathPolicy& cleanupPolicy,
                                                   const std::string& cleanupHomeDirectory, StandIns standIns) {
    return std::make_shared<AppServices>(Token{}, LocalDatabase::inMemory(), false, inMemoryLocation, cleanupPolicy,
                                         cleanupHomeDirectory, std::move(standIns));
}

AppServices::AppServices(Token, std::shared_ptr<LocalDatabase> database, bool isSandboxed, std::string databaseLocation,
                         const ProtectedPathPolicy& cleanupPolicy, const std::string& cleanupHomeDirectory,
                         StandIns standIns)
    : database_(std::move(database)), isSandboxed_(isSandboxed), databaseLocation_(std::move(databaseLocation)),
      homeFolder_(standIns.homeFolder ? *standIns.homeFolder : std::filesystem::path(realHomeFolder())),
      dataFolder_(standIns.dataFolder ? *standIns.dataFolder
                                      : std::filesystem::path(UserFolders::session().dataHome())),
      clock_(std::move(standIns.clock)),
      readCapacity_(standIns.volumeCapacity ? std::move(standIns.volumeCapacity) : CapacityReader(&VolumeCapacity::read)),
      watch_(standIns.watch ? std::move(standIns.watch) : WatcherFactory(&ScopeWatcher::create)),
      idleChecks_(standIns.idleChecks) {
    // Quiet after a third of a second without a press, key or wheel turn: longer than the gap
    // between the clicks of one gesture, short enough that the merge is made while the user reads.
    userActivity_ = std::make_shared<UserActivity>(std::chrono::milliseconds(300));
    repository_ = std::make_shared<SQLiteSnapshotRepository>(database_);
    repository_->setUserActivity(userActivity_);
    store_ = std::make_shared<SQLiteLocalStore>(database_);
    search_ = std::make_shared<SQLiteSearchService>(database_);
    resolver_ = std::make_shared<BookmarkScopeResolver>(isSandboxed_);
    std::shared_ptr<const ScopeResolver> scanResolver = standIns.scanResolver ? standIns.scanResolver : resolver_;
    coordinator_ = std::make_shared<ScanCoordinator>(repository_, store_, store_, std::move(scanResolver),
                                                     AccountingPolicy::v1);
    std::shared_ptr<VolumeScopeStore> scopes = store_;
    cleanup_ = std::make_shared<TrashCleanupExecutor>(repository_, store_, scopes, resolver_, cleanupPolicy,
                                                      cleanupHomeDirectory);
    insights_ = std::make_shared<const InsightsEngine>(repository_);
}

AppServices::~AppServices() = default;

} // namespace bytegarden
