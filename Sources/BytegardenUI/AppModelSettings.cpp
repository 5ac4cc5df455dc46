// The settings window's operations: three preferences, the user's exclusion rules and the policy
// every user-started scan receives, and clearing the stored scan data.
#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "Platform/Memory.hpp"
#include "Scan/WalkCoordination.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"

#include <algorithm>
#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace bytegarden {

namespace {

constexpr const char* diagnosticsConsentVersion = "privacy-2026-09-01";
constexpr const char* waitForScan = "Wait for the scan to finish before clearing local data.";
constexpr const char* waitForMove = "Wait for the move to the Trash to finish before clearing local data.";
constexpr const char* waitForReview = "Wait for the review to be prepared before clearing local data.";
constexpr const char* clearedText = "Local scan data cleared.";
constexpr const char* clearedButKeptText =
    "Local scan data cleared, except what an unfinished move to the Trash still needs.";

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

void AppModel::writeInOrder(std::function<void()> write, std::function<void(AppModel&)> written) {
    // Counted until applied, so that the pending state also covers the GUI-thread part.
    ++*pendingInOrderWrites_;
    QPointer<AppModel> self(this);
    auto task = [self, pending = pendingInOrderWrites_, write, written] {
        write();
        postToModel(self, [pending, written](AppModel& model) {
            --*pending;
            if (written) written(model);
        });
    };
    try {
        if (shutDown_) throw std::runtime_error("shut down");
        if (!inOrderWriter_) inOrderWriter_ = std::make_unique<WorkerThread>();
        inOrderWriter_->post(std::move(task));
    } catch (...) {
        // No worker (none can start, or the model is shutting down): written here, where damage
        // the write meets is not looked into (the look reads the whole file).
        const bytegarden::NoLookOnThisThread noLook;
        write();
        --*pendingInOrderWrites_;
        if (written) written(*this);
    }
}

// A failed write is dropped: the model keeps the new value, the database the old one until the
// state is next loaded.
void AppModel::storePreference(PreferenceKey key, PreferenceValue value) {
    writeInOrder(
        [store = services_->store(), preference = UserPreference{key, std::move(value), now()}] {
            try {
                store->setPreference(preference);
            } catch (...) {
            }
        },
        nullptr);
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
    changeExclusionRules([rule](SQLiteLocalStore& store) { store.save(rule); }, nullptr);
}

void AppModel::removeExclusion(const RuleID& id) {
    changeExclusionRules([id](SQLiteLocalStore& store) { store.deleteExclusionRule(id); }, nullptr);
}

void AppModel::changeExclusionRules(std::function<void(SQLiteLocalStore&)> change,
                                    std::function<void(AppModel&)> saved) {
    struct Result {
        bool saved = false;
        std::vector<ExclusionRule> rules; // empty when the re-read failed
    };
    auto result = std::make_shared<Result>();
    writeInOrder(
        [store = services_->store(), change = std::move(change), result] {
            // A failed save or delete is dropped; the rules are re-read either way.
            try {
                change(*store);
                result->saved = true;
            } catch (...) {
            }
            try {
                result->rules = store->exclusionRules();
            } catch (...) {
            }
        },
        [result, saved = std::move(saved)](AppModel& model) {
            model.setExclusionRules(std::move(result->rules));
            if (result->saved && saved) saved(model);
        });
}

ExclusionPolicy AppModel::exclusionPolicy() const {
    ExclusionPolicy policy;
    policy.rules = exclusionRules_;
    policy.version = policy.rules.empty() ? "none" : "user-" + std::to_string(policy.rules.size());
    return policy;
}

// MARK: Local data

std::shared_ptr<CancellationFlag> AppModel::trashMoveStarted(const PlanID& planID) {
    auto cancel = std::make_shared<CancellationFlag>();
    trashMoves_.push_back({planID, cancel});
    return cancel;
}

void AppModel::trashMoveEnded(const PlanID& planID) {
    std::erase_if(trashMoves_, [&](const RunningMove& move) { return move.planID == planID; });
}

bool AppModel::isMovingToTrash() const {
    return std::any_of(trashMoves_.begin(), trashMoves_.end(),
                       [](const RunningMove& move) { return !move.cancel->isCancelled(); });
}

void AppModel::clearLocalData() {
    if (clearingLocalData_) return;
    // A running scan still commits its snapshot and a running move still logs its actions:
    // clearing under them would leave rows of that run behind, or break it. A move asked to stop
    // may wait on a mount that stopped answering for good, so it holds nothing: whatever it still
    // writes is either cleared with the rest (the writer makes one write at a time) or names a
    // plan that is gone, which the database refuses, and the items it did not move stay where
    // they are.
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

    // A snapshot still being read for opening is about to be gone: it shows no more.
    dropOpening();
    // Seconds on a large database: the clearing runs on the writer, behind any commit, and the
    // model is reset when it is done.
    clearingLocalData_ = true;
    emit clearingLocalDataChanged();
    auto failure = std::make_shared<std::optional<std::string>>();
    auto cleared = std::make_shared<bool>(true);
    auto kept = std::make_shared<std::size_t>(0);
    // A move of an ended process, begun and never settled, keeps what the next start needs to
    // look for its item; the moves still running here (stopped, their item in hand) settle their
    // own.
    std::vector<PlanID> underWay;
    for (const auto& move : trashMoves_) underWay.push_back(move.planID);
    writeInOrder(
        [store = services_->store(), database = services_->database(), underWay, failure, cleared, kept] {
            try {
                *kept = store->clearScanData(underWay);
            } catch (const SpaceNotReclaimed& error) {
                *kept = error.keptScans();
                *failure = "Local scan data cleared, but the space it took could not be given back yet: " +
                           std::string(error.what()) + ". Bytegarden tries again the next time it starts.";
            } catch (const std::exception& error) {
                *cleared = false;
                *failure = "Could not clear local data: " + std::string(error.what());
            } catch (...) {
                *cleared = false;
                *failure = "Could not clear local data: unknown error";
            }
            // The clearing read every stored node; none of that is needed any more.
            try {
                database->releaseMemory();
            } catch (...) {
            }
            returnFreedMemory();
        },
        [failure, cleared, kept](AppModel& model) { model.finishClearingLocalData(*failure, *cleared, *kept); });
}

void AppModel::finishClearingLocalData(const std::optional<std::string>& failure, bool cleared, std::size_t kept) {
    clearingLocalData_ = false;
    emit clearingLocalDataChanged();
    if (cleared) {
        forgetStoredSnapshots();
        // The scans kept stay in the history, and their moves in the cleanup log.
        if (kept > 0) loadHistory();
        setRoute(AppRoute::Welcome{});
        announce(kept > 0 ? clearedButKeptText : clearedText);
    }
    if (failure) setErrorMessage(*failure);
}

void AppModel::forgetStoredSnapshots() {
    dropOpening();
    forgetProtections();
    setSnapshot(std::nullopt);
    setExplore(std::nullopt);
    setSummary(std::nullopt);
    setTreemapScene(std::nullopt);
    setSearchResults({});
    setInsightsReport(std::nullopt);
    setLargeFiles({});
    setApplications(std::nullopt);
    removedApplications_.clear();
    // Both name a snapshot that no longer exists; dismissing a review would try to reopen it.
    uninstallWaiting_ = false;
    setUninstallTarget(std::nullopt);
    setRestoreSnapshotAfterCleanup(std::nullopt);
    // The queue, an open review and its flow name items of the cleared snapshots.
    clearQueue();
    setShowCleanupSheet(false);
    setCleanupFlow(std::nullopt);
    stopMonitoring();
    // The history and the cleanup log are empty now: nothing to read back, so the GUI thread does
    // not wait behind the reads that searches and insights may have queued on the database.
    setHistory({});
    setRecentCleanupActions({});
}

} // namespace bytegarden
