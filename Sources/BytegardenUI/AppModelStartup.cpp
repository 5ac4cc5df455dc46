#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "Domain/PathPolicy.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <cctype>
#include <chrono>
#include <utility>

namespace bytegarden {

namespace {

constexpr std::int64_t cleanupLogLimit = 200;

// The idle check's slices: none in the first minute, when the window is most used, then one
// every few seconds, each a part of one stored scan read beside the writer.
constexpr std::chrono::milliseconds idleCheckFirst{60'000};
constexpr std::chrono::milliseconds idleCheckEvery{3'000};

std::string inQuotes(const std::filesystem::path& path) { return "“" + PathPolicy::displaySafeLine(path.string()) + "”"; }

// What the user reads when the database file could not be kept as it was.
std::string noticeSentence(const DatabaseNotice& notice) {
    switch (notice.kind) {
    case DatabaseNotice::Kind::damaged:
        return "The local database was damaged. It was kept as " + inQuotes(notice.keptFile.value_or(notice.path)) +
               ", and a new one was started for your scans.";
    case DatabaseNotice::Kind::deleted:
        return "The local database was deleted while Bytegarden was running. A new one was started at " +
               inQuotes(notice.path) + "; the scans kept before are gone.";
    case DatabaseNotice::Kind::replaced:
        return "The local database was replaced while Bytegarden was running. Bytegarden now uses the file at " +
               inQuotes(notice.path) + ".";
    case DatabaseNotice::Kind::held:
        return "Another program is using the local database " + inQuotes(notice.path) +
               ". Scans are kept until it has finished, then saved there.";
    case DatabaseNotice::Kind::notCarried:
        return "Settings, exclusions and Trash records changed while another program was using the local database " +
               inQuotes(notice.path) + " could not be saved there.";
    case DatabaseNotice::Kind::faultKept:
        return "A fault in the local database could not be mended: " + notice.words + ". Bytegarden tries again later.";
    case DatabaseNotice::Kind::freed:
    case DatabaseNotice::Kind::writeWaitOver:
    case DatabaseNotice::Kind::unusable:
        break;
    }
    return AppServices::fallbackSentence;
}

std::string readOnlySentence(const std::string& location) {
    return "The local database " + inQuotes(std::filesystem::path(location)) +
           " cannot be written. Its scans are shown read-only, and new scans cannot be kept until it can be written.";
}

// Reads made for display drop their failure: the caller gets nothing and carries on.
template <class Read>
auto readOrNothing(Read&& read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<UserPreference> storedPreference(SQLiteLocalStore& store, PreferenceKey key) {
    auto preference = readOrNothing([&] { return store.preference(key); });
    return preference ? *preference : std::nullopt;
}

} // namespace

// MARK: Persisted state

void AppModel::loadPersisted() {
    auto& store = *services_->store();
    setRecentScopes(readOrNothing([&] { return store.scopes(); }).value_or(std::vector<VolumeScope>{}));
    forgetStartedScopesNowRecent();
    // A setting or rule still on its way to the database is newer than what it holds: the model
    // keeps it, and the write's own end brings the rules back.
    if (inOrderWritesPending()) {
        loadHistory();
        return;
    }
    setExclusionRules(readOrNothing([&] { return store.exclusionRules(); }).value_or(std::vector<ExclusionRule>{}));

    // A stored value of another kind, a missing preference or a failed read keeps the current value.
    if (auto stored = storedPreference(store, PreferenceKey::animationsEnabled))
        if (auto flag = stored->value.boolValue()) assignAnimationsEnabled(*flag);
    if (auto stored = storedPreference(store, PreferenceKey::diagnosticsConsentVersion))
        if (auto text = stored->value.stringValue()) assignDiagnosticsOptIn(!text->empty());
    if (auto stored = storedPreference(store, PreferenceKey::accentTheme))
        if (auto text = stored->value.stringValue())
            if (auto style = parsePaletteStyle(*text)) assignPaletteStyle(*style);

    loadHistory();
}

void AppModel::loadHistory() {
    // A read that fails (refused while the file is checked, where it is held alone) keeps what the
    // history showed: a scope left out would look as if its scans were gone.
    auto& repository = *services_->repository();
    std::vector<HistoryEntry> entries;
    bool whole = true;
    for (const auto& scope : recentScopes_) {
        auto snapshots = readOrNothing([&] { return repository.snapshots(scope.id); });
        whole = whole && snapshots;
        if (snapshots && !snapshots->empty()) entries.push_back({scope, std::move(*snapshots)});
    }
    if (whole) setHistory(std::move(entries));
    auto& store = *services_->store();
    if (auto actions = readOrNothing([&] { return store.recentActions(cleanupLogLimit); }))
        setRecentCleanupActions(std::move(*actions));
}

// MARK: Navigation

void AppModel::showWelcome() {
    setRoute(AppRoute::Welcome{});
}

void AppModel::showHistory() {
    loadHistory();
    setRoute(AppRoute::History{});
    // A file deleted under the application still shows its snapshots: the check reopens the
    // database at its path, and the notice then shows what it holds.
    runOnPool<bool>([database = services_->database()] { return database->ensureFileInPlace(); },
                          [](AppModel&, std::shared_future<bool>) {});
}

void AppModel::showSettings() {
    setRoute(AppRoute::Settings{});
}

void AppModel::showAbout() {
    setRoute(AppRoute::About{});
}

void AppModel::showQueue() {
    setRoute(AppRoute::Queue{});
}

void AppModel::backToExplore() {
    // A running scan comes first: its progress and Cancel stay one key away from any screen.
    // An uninstall check shows no scan screen.
    if (scan_ && !intent_.is<ScanIntent::Uninstall>()) {
        setRoute(AppRoute::Scan{scan_->jobID});
        return;
    }
    if (!snapshot_) return;
    std::optional<NodeID> folder;
    if (explore_) folder = explore_->current().id;
    setRoute(AppRoute::Explore{snapshot_->id, folder});
}

// MARK: Announcements

void AppModel::dismissError() {
    // Only a present sentence is cleared, so closing an empty alert notifies no one.
    if (errorMessage_) setErrorMessage(std::nullopt);
}

void AppModel::reportInMemoryFallback() { setErrorMessage(std::string(AppServices::fallbackSentence)); }

void AppModel::reportInMemoryFallback(const std::filesystem::path& folder, const std::string& reason) {
    // The system's words begin a sentence of their own ("Permission denied"); here they go on one.
    std::string words = PathPolicy::displaySafeLine(reason);
    if (words.size() > 1 && std::isupper(static_cast<unsigned char>(words[0])) &&
        std::islower(static_cast<unsigned char>(words[1])))
        words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
    unopenedNotice_ = "The local database in " + inQuotes(folder) + " could not be opened: " + words +
                      ". Scans will work but will not be kept after quitting.";
    setErrorMessage(unopenedNotice_);
}

void AppModel::reportSilentDataFolder(const std::string& folder) {
    silentDataFolderNotice_ = "The data folder " + inQuotes(folder) +
                              " does not answer. Scans will work but will not be kept after quitting.";
    setErrorMessage(silentDataFolderNotice_);
}

void AppModel::reportReadOnlyDatabase() { setErrorMessage(readOnlySentence(services_->databaseLocation())); }

void AppModel::reportDatabaseNotice(const DatabaseNotice& notice) {
    using Kind = DatabaseNotice::Kind;
    // Another program's hold is a wait, not a fault: said beside the content until the file is
    // free, never in the alert. A fault the checks keep says nothing of the wait.
    if (notice.kind == Kind::held) setHeldNotice(noticeSentence(notice));
    else if (notice.kind != Kind::faultKept) setHeldNotice(std::nullopt);
    // The save goes on, in the file open all along: only the words of the wait go.
    if (notice.kind == Kind::writeWaitOver) return;
    if (notice.kind != Kind::held && notice.kind != Kind::freed) setErrorMessage(noticeSentence(notice));
    // Nothing has changed yet: the file that is opened once the other program is done says what it holds.
    // `freed` follows, and reloads what the file holds.
    if (notice.kind == DatabaseNotice::Kind::held || notice.kind == DatabaseNotice::Kind::notCarried) return;
    if (notice.kind == DatabaseNotice::Kind::freed) {
        // The start's own work met the history in memory: it is done for the file now. Moves a
        // process left begun wait for the next start, since a move of this one may have begun by now.
        settleInterruptedJobs();
        settleOwedDatabaseWork();
    }
    // Nothing is shown as kept that the database does not hold now.
    if (snapshot_) {
        auto stored = readOrNothing([&] { return services_->repository()->snapshot(snapshot_->id); });
        if (!stored || !*stored) {
            forgetStoredSnapshots();
            if (!scan_) setRoute(AppRoute::Welcome{});
        }
    }
    loadPersisted();
}

void AppModel::historyCheckChanged(bool checking) {
    historyChecking_ = checking;
    if (scan_ && scan_->isCommitting && scan_->presentation)
        mutateScan([&](std::optional<ScanState>& state) {
            state->presentation->phaseLabel = phaseLabel(ScanPhase::committing, checking);
        });
    if (checking) return;
    if (std::exchange(searchWaitsForCheck_, false)) runSearch();
    if (std::exchange(largeFilesWaitForCheck_, false)) loadLargeFiles();
}

void AppModel::readAfterCheck(bool& waiting) {
    waiting = true;
    // Refused by a check whose end came first, or by one that never began (another thread held the
    // file a moment): made again now.
    if (!historyChecking_) historyCheckChanged(false);
}

void AppModel::settleInterruptedJobs() {
    if (!services_->database()->url() || services_->database()->isReadOnly()) return;
    // Another process may hold the file's write lock for as long as its commit takes, and this
    // write waits for it: on a thread of its own, which quitting leaves behind. A write not made
    // by then (or one that failed) is made at the next start; one cut off by the process's end
    // is rolled back by the database's log.
    runOnOwnThread<std::int64_t>([store = services_->store()] { return store->settleInterruptedJobs(); },
                                 [](AppModel&, std::shared_future<std::int64_t>) {});
}

void AppModel::settleOwedDatabaseWork() {
    if (!services_->database()->url() || services_->database()->isReadOnly()) return;
    // A rebuild cut off by the process's end is rolled back by the database's log, and stays owed.
    // Then, the start's own work done, the start's check (the search index's structure), and the
    // idle check's slices through the history from then on (all of it again after an unclean end).
    runOnOwnThread<void>(
        [database = services_->database(), idleChecks = services_->runsIdleChecks()] {
            database->settleOwedWork();
            database->checkAtStart();
            if (idleChecks) database->startIdleChecks(idleCheckFirst, idleCheckEvery);
        },
        [](AppModel&, std::shared_future<void>) {});
}

void AppModel::announce(const std::string& text) {
    setAnnouncement(text);
    setLastAnnouncementAt(services_->now());
    if (!text.empty()) emit announcementPosted(QString::fromStdString(text));
}

} // namespace bytegarden
