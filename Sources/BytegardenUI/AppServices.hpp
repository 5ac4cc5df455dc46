#pragma once
// The service graph: the one opened database and every store and service the model calls,
// all built over that database, with the two facts the screens show.
#include "Domain/ProtectedPaths.hpp"
#include "Platform/Clock.hpp"
#include "Presentation/VolumeCapacity.hpp"
#include "Scan/ScopeWatcher.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace bytegarden {

class LocalDatabase;
class UserActivity;
class SQLiteSnapshotRepository;
class SQLiteLocalStore;
class SQLiteSearchService;
class ScanCoordinator;
class BookmarkScopeResolver;
class TrashCleanupExecutor;
class InsightsEngine;
class ScopeResolver;

// The live graph's database could not be opened: the folder that keeps it and why (the file
// system's or SQLite's own words).
class DatabaseUnavailable : public std::runtime_error {
public:
    DatabaseUnavailable(std::filesystem::path folder, const std::string& reason)
        : std::runtime_error(reason), folder_(std::move(folder)) {}
    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    std::filesystem::path folder_;
};

class AppServices final {
public:
    static constexpr const char* appVersion = "1.0.3";
    static constexpr const char* inMemoryLocation = "in memory";
    // Shown while the application runs on the in-memory graph because the file could not be used.
    static constexpr const char* fallbackSentence =
        "The local database could not be opened. Scans will work but will not be kept after quitting.";

    // The graph on $XDG_DATA_HOME/Bytegarden/local.sqlite (default ~/.local/share). A file that
    // can be read but not written (the file or its folder) is opened read-only. Throws
    // DatabaseUnavailable when the data folder is not available or the database can be neither
    // opened nor read.
    static std::shared_ptr<AppServices> live();
    // Reads the capacity of the volume holding a path (none when it tells nothing), asking the file
    // system; copied by the probe that calls it, so a hung one holds nothing else of the graph.
    using CapacityReader = std::function<std::optional<VolumeCapacity>(const std::string& path)>;
    // Makes a watcher of a folder that reports the running count of changes; copied likewise.
    using WatcherFactory = std::function<std::shared_ptr<ScopeWatcher>(const std::string& path, double latency,
                                                                       ScopeWatcher::ChangeHandler onChange)>;
    // What a test puts in place of the machine's own; each one left empty keeps the machine's.
    struct StandIns {
        // Opens the folders that scans walk (a test holds a scan there).
        std::shared_ptr<const ScopeResolver> scanResolver;
        // The home folder where applications leave files behind.
        std::optional<std::filesystem::path> homeFolder;
        // The user's data folder, where the user's Flatpak applications are installed.
        std::optional<std::filesystem::path> dataFolder;
        // The time that spacing spoken sentences is measured in.
        std::function<BootClock::time_point()> clock;
        CapacityReader volumeCapacity;
        // Watches the open folder for changes.
        WatcherFactory watch;
        // Whether stored scans are checked after each commit and when idle; a test of something
        // else keeps those reads from meeting what it does to the file.
        bool idleChecks = true;
    };
    // The same, with the environment and data folder given (the process's own for live()); throws
    // DatabaseUnavailable when the database can be neither opened nor read.
    static std::shared_ptr<AppServices> live(const std::map<std::string, std::string>& environment,
                                             const std::filesystem::path& dataHome, StandIns standIns);
    static std::shared_ptr<AppServices> live(const std::map<std::string, std::string>& environment,
                                             const std::filesystem::path& dataHome) {
        return live(environment, dataHome, StandIns{});
    }
    // A graph on an anonymous in-memory database: not sandboxed, location "in memory".
    static std::shared_ptr<AppServices> inMemory(const ProtectedPathPolicy& cleanupPolicy,
                                                 const std::string& cleanupHomeDirectory, StandIns standIns);
    static std::shared_ptr<AppServices> inMemory(const ProtectedPathPolicy& cleanupPolicy,
                                                 const std::string& cleanupHomeDirectory) {
        return inMemory(cleanupPolicy, cleanupHomeDirectory, StandIns{});
    }

    // The rules the cleanup keeps: the built-in ones, and the folder holding the database (which a
    // cleanup must never move while it is open, nor when it could not be opened and keeps the history).
    static ProtectedPathPolicy cleanupPolicy(const std::filesystem::path& databaseFolder);
    // The database folder where the data home of this user keeps it ($XDG_DATA_HOME/Bytegarden).
    static std::filesystem::path defaultDatabaseFolder();

    // The process environment as a dictionary of texts, as the session gave it (UserFolders).
    static std::map<std::string, std::string> processEnvironment();
    // What the process's graphs take from the session before the first window: the detectors'
    // download folder, named in the desktop's user folders. Once, as the application starts.
    static void settleSession();
    // Sandboxed when the environment holds APP_SANDBOX_CONTAINER_ID, whatever its value.
    static bool isSandboxedEnvironment(const std::map<std::string, std::string>& environment);
    // The user's data folder that `environment` names (UserFolders), created when missing; throws
    // DatabaseUnavailable, naming the database's folder in it, when it cannot be made or is no folder.
    static std::filesystem::path dataHome(const std::map<std::string, std::string>& environment);

    ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    const std::shared_ptr<LocalDatabase>& database() const noexcept { return database_; }
    const std::shared_ptr<SQLiteSnapshotRepository>& repository() const noexcept { return repository_; }
    const std::shared_ptr<SQLiteLocalStore>& store() const noexcept { return store_; }
    const std::shared_ptr<SQLiteSearchService>& search() const noexcept { return search_; }
    const std::shared_ptr<ScanCoordinator>& coordinator() const noexcept { return coordinator_; }
    const BookmarkScopeResolver& resolver() const noexcept { return *resolver_; }
    const std::shared_ptr<const BookmarkScopeResolver>& resolverHandle() const noexcept { return resolver_; }
    const std::shared_ptr<TrashCleanupExecutor>& cleanup() const noexcept { return cleanup_; }
    const InsightsEngine& insights() const noexcept { return *insights_; }
    bool isSandboxed() const noexcept { return isSandboxed_; }
    // The user's home folder, checked for the files an uninstalled application left behind.
    const std::filesystem::path& homeFolder() const noexcept { return homeFolder_; }
    // The user's data folder as the session names it (UserFolders), where Flatpak installs the user's applications.
    const std::filesystem::path& dataFolder() const noexcept { return dataFolder_; }
    // Now, for spacing spoken sentences.
    BootClock::time_point now() const { return clock_ ? clock_() : BootClock::now(); }
    const CapacityReader& capacityReader() const noexcept { return readCapacity_; }
    const WatcherFactory& watcherFactory() const noexcept { return watch_; }
    bool runsIdleChecks() const noexcept { return idleChecks_; }
    const std::string& databaseLocation() const noexcept { return databaseLocation_; }
    // The user's input as the window notes it; the search index's merge after a commit waits for
    // it to be quiet.
    const std::shared_ptr<UserActivity>& userActivity() const noexcept { return userActivity_; }

private:
    struct Token {};

public:
    AppServices(Token, std::shared_ptr<LocalDatabase> database, bool isSandboxed, std::string databaseLocation,
                const ProtectedPathPolicy& cleanupPolicy, const std::string& cleanupHomeDirectory, StandIns standIns);

private:
    // Declared in wiring order, so they are released in the reverse: the coordinator (which
    // joins its runs) and the executor go before the stores and the database they use.
    std::shared_ptr<LocalDatabase> database_;
    bool isSandboxed_;
    std::string databaseLocation_;
    std::filesystem::path homeFolder_;
    std::filesystem::path dataFolder_;
    std::function<BootClock::time_point()> clock_;
    CapacityReader readCapacity_;
    WatcherFactory watch_;
    bool idleChecks_;
    std::shared_ptr<UserActivity> userActivity_;
    std::shared_ptr<SQLiteSnapshotRepository> repository_;
    std::shared_ptr<SQLiteLocalStore> store_;
    std::shared_ptr<SQLiteSearchService> search_;
    std::shared_ptr<const BookmarkScopeResolver> resolver_;
    std::shared_ptr<ScanCoordinator> coordinator_;
    std::shared_ptr<TrashCleanupExecutor> cleanup_;
    std::shared_ptr<const InsightsEngine> insights_;
};

} // namespace bytegarden
