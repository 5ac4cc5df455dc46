// The settings window's operations: three preferences, the user's exclusion rules and the policy
// every user-started scan receives, and clearing the stored scan data.
#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "Storage/SQLiteLocalStore.hpp"

#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace bytegarden {

namespace {

constexpr const char* diagnosticsConsentVersion = "privacy-2026-09-01";
constexpr const char* waitForScan = "Wait for the scan to finish before clearing local data.";
constexpr const char* waitForMove = "Wait for the move to the Trash to finish before clearing local data.";
constexpr const char* waitForReview = "Wait for the review to be prepared before clearing local data.";

// Whitespace and line breaks (the Unicode White_Space property) removed from both ends.
std::string trimmed(const std::string& text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = std::int32_t(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(std::size_t(begin), std::size_t(end - begin));
}

} // namespace

// MARK: Preferences

// A failed write is dropped: the model keeps the new value, the database the old one until the
// state is next loaded.
void AppModel::storePreference(PreferenceKey key, PreferenceValue value) {
    auto write = [store = services_->store(), pending = pendingPreferenceWrites_,
                  preference = UserPreference{key, std::move(value), now()}] {
        try {
            store->setPreference(preference);
        } catch (...) {
        }
        --*pending;
    };
    ++*pendingPreferenceWrites_;
    try {
        if (shutDown_) throw std::runtime_error("shut down");
        if (!preferenceWriter_) preferenceWriter_ = std::make_unique<WorkerThread>();
        preferenceWriter_->post(write);
    } catch (...) {
        // No worker (none can start, or the model is shutting down): written here.
        write();
    }
}

void AppModel::setAnimationsEnabled(bool enabled) {
    assignAnimationsEnabled(enabled);
    storePreference(PreferenceKey::animationsEnabled, PreferenceValue::fromBool(enabled));
}

void AppModel::setPaletteStyle(PaletteStyle style) {
    assignPaletteStyle(style);
    storePreference(PreferenceKey::accentTheme,
                    PreferenceValue::fromString(std::string(toText(style))));
}

void AppModel::setDiagnosticsOptIn(bool optIn) {
    assignDiagnosticsOptIn(optIn);
    storePreference(PreferenceKey::diagnosticsConsentVersion,
                    PreferenceValue::fromString(optIn ? diagnosticsConsentVersion : ""));
}

// MARK: Exclusion rules

void AppModel::addExclusion(const std::string& glob) {
    std::string pattern = trimmed(glob);
    if (pattern.empty()) return;
    ExclusionRule rule;
    rule.scopeID = std::nullopt;
    rule.pattern = ExclusionPattern::nameGlob(std::move(pattern));
    rule.enabled = true;
    rule.reason = "Added in Settings";
    rule.policyVersion = "user";
    rule.createdAt = now();
    auto& store = *services_->store();
    try {
        store.save(rule);
    } catch (...) {
    }
    reloadExclusionRules();
}

void AppModel::removeExclusion(const RuleID& id) {
    try {
        services_->store()->deleteExclusionRule(id);
    } catch (...) {
    }
    reloadExclusionRules();
}

void AppModel::reloadExclusionRules() {
    std::vector<ExclusionRule> rules;
    try {
        rules = services_->store()->exclusionRules();
    } catch (...) {
        // An empty list: the next scan runs without rules until the state is loaded again.
    }
    setExclusionRules(std::move(rules));
}

ExclusionPolicy AppModel::exclusionPolicy() const {
    ExclusionPolicy policy;
    policy.rules = exclusionRules_;
    policy.version = policy.rules.empty() ? "none" : "user-" + std::to_string(policy.rules.size());
    return policy;
}

// MARK: Local data

void AppModel::trashMoveStarted() { ++trashMovesRunning_; }

void AppModel::trashMoveEnded() {
    if (trashMovesRunning_ > 0) --trashMovesRunning_;
}

bool AppModel::isMovingToTrash() const {
    return trashMovesRunning_ > 0 || (cleanupFlow_ && cleanupFlow_->stage == CleanupFlow::Stage::moving);
}

void AppModel::clearLocalData() {
    // A running scan still commits its snapshot and a running move still logs its actions:
    // clearing under them would leave rows of that run behind, or break it.
    if (scan_) {
        setErrorMessage(std::string(waitForScan));
        return;
    }
    if (isMovingToTrash()) {
        setErrorMessage(std::string(waitForMove));
        return;
    }
    // A review being planned would open on a snapshot that is gone by then.
    if (cleanupPlansPreparing_ > 0) {
        setErrorMessage(std::string(waitForReview));
        return;
    }

    try {
        services_->store()->clearScanData();
    } catch (const std::exception& error) {
        setErrorMessage("Could not clear local data: " + std::string(error.what()));
        return;
    } catch (...) {
        setErrorMessage("Could not clear local data: unknown error");
        return;
    }

    setSnapshot(std::nullopt);
    setExplore(std::nullopt);
    setSummary(std::nullopt);
    setTreemapScene(std::nullopt);
    setSearchResults({});
    setInsightsReport(std::nullopt);
    setLargeFiles({});
    setApplications(std::nullopt);
    // Both name a snapshot that no longer exists; dismissing a review would try to reopen it.
    setUninstallTarget(std::nullopt);
    setRestoreSnapshotAfterCleanup(std::nullopt);
    // The queue, an open review and its flow name items of the cleared snapshots.
    clearQueue();
    setShowCleanupSheet(false);
    setCleanupFlow(std::nullopt);
    stopMonitoring();
    loadHistory();
    setRoute(AppRoute::Welcome{});
    announce("Local scan data cleared.");
}

} // namespace bytegarden
