#include "BytegardenUI/AppServices.hpp"

#include "Accounting/AccountingPolicy.hpp"
#include "Cleanup/TrashCleanupExecutor.hpp"
#include "Domain/HomeFolder.hpp"
#include "Insights/InsightsEngine.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Scan/ScanCoordinator.hpp"
#include "Search/SQLiteSearchService.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <system_error>

extern char** environ;

namespace bytegarden {

namespace {
constexpr const char* sandboxVariable = "APP_SANDBOX_CONTAINER_ID";
} // namespace

std::map<std::string, std::string> AppServices::processEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos)
            environment.emplace(std::string(text), std::string());
        else
            environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

bool AppServices::isSandboxedEnvironment(const std::map<std::string, std::string>& environment) {
    return environment.contains(sandboxVariable);
}

std::filesystem::path AppServices::dataHome(const std::map<std::string, std::string>& environment) {
    std::filesystem::path folder;
    // The Base Directory rules ignore a relative $XDG_DATA_HOME.
    if (auto it = environment.find("XDG_DATA_HOME");
        it != environment.end() && !it->second.empty() && std::filesystem::path(it->second).is_absolute())
        folder = it->second;
    else if (auto home = environment.find("HOME"); home != environment.end() && !home->second.empty())
        folder = std::filesystem::path(home->second) / ".local" / "share";
    else
        folder = std::filesystem::path(realHomeFolder()) / ".local" / "share";
    std::filesystem::create_directories(folder); // throws when the folder cannot be made
    if (!std::filesystem::is_directory(folder))
        throw std::filesystem::filesystem_error("The data folder is not a folder", folder,
                                                std::make_error_code(std::errc::not_a_directory));
    return folder;
}

std::shared_ptr<AppServices> AppServices::live() {
    auto environment = processEnvironment();
    std::filesystem::path home;
    try {
        home = dataHome(environment);
    } catch (const std::filesystem::filesystem_error& error) {
        throw DatabaseUnavailable(error.path1(), error.code().message());
    }
    return live(environment, home);
}

std::shared_ptr<AppServices> AppServices::live(const std::map<std::string, std::string>& environment,
                                               const std::filesystem::path& dataHome, StandIns standIns) {
    bool sandboxed = isSandboxedEnvironment(environment);
    auto file = dataHome / "Bytegarden" / "local.sqlite";
    std::shared_ptr<LocalDatabase> database;
    try {
        try {
            database = LocalDatabase::open(file);
        } catch (const SQLiteError& error) {
            // A file or folder that may not be written: its history can still be shown.
            std::error_code ignored;
            if (!LocalDatabase::isUnwritable(error) || !std::filesystem::is_regular_file(file, ignored)) throw;
            database = LocalDatabase::openReadOnly(file);
        }
    } catch (const SQLiteError& error) {
        throw DatabaseUnavailable(file.parent_path(), error.message());
    } catch (const std::filesystem::filesystem_error& error) {
        throw DatabaseUnavailable(file.parent_path(), error.code().message());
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
    return std::filesystem::path(dataHomeFolder(realHomeFolder())) / "Bytegarden";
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
      clock_(std::move(standIns.clock)),
      readCapacity_(standIns.volumeCapacity ? std::move(standIns.volumeCapacity) : CapacityReader(&VolumeCapacity::read)),
      watch_(standIns.watch ? std::move(standIns.watch) : WatcherFactory(&ScopeWatcher::create)) {
    repository_ = std::make_shared<SQLiteSnapshotRepository>(database_);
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
