#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

namespace bytegarden {

namespace {

constexpr std::int64_t cleanupLogLimit = 200;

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
    auto& repository = *services_->repository();
    std::vector<HistoryEntry> entries;
    for (const auto& scope : recentScopes_) {
        auto snapshots = readOrNothing([&] { return repository.snapshots(scope.id); });
        if (snapshots && !snapshots->empty()) entries.push_back({scope, std::move(*snapshots)});
    }
    setHistory(std::move(entries));
    auto& store = *services_->store();
    setRecentCleanupActions(
        readOrNothing([&] { return store.recentActions(cleanupLogLimit); }).value_or(std::vector<CleanupAction>{}));
}

// MARK: Navigation

void AppModel::showWelcome() {
    setRoute(AppRoute::Welcome{});
}

void AppModel::showHistory() {
    loadHistory();
    setRoute(AppRoute::History{});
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

void AppModel::announce(const std::string& text) {
    setAnnouncement(text);
    setLastAnnouncementAt(services_->now());
    if (!text.empty()) emit announcementPosted(QString::fromStdString(text));
}

} // namespace bytegarden
