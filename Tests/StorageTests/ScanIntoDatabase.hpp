#pragma once
// Scans of real folders through a coordinator into a database, as the application makes them, and
// the notices the database hands on meanwhile.
#include "Accounting/AccountingPolicy.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Scan/ScanCoordinator.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "StorageTests/HookedRepository.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden::testing {

inline void makeTree(const std::filesystem::path& root, int folders, int files) {
    for (int d = 0; d < folders; ++d) {
        const auto sub = root / ("folder " + std::to_string(d));
        std::filesystem::create_directories(sub);
        for (int f = 0; f < files; ++f) std::ofstream(sub / ("file " + std::to_string(f))) << f;
    }
}

struct Outcome {
    std::optional<SnapshotID> snapshot; // of the completed event
    std::optional<ScanFailure> failure;
    std::optional<JobID> job;
};

// One scan of `folder` through a coordinator over `database`, to the end of its run (the
// coordinator waits for it as it goes, the checkpoint after the commit included).
inline Outcome scan(const std::shared_ptr<LocalDatabase>& database, const std::filesystem::path& folder,
                     std::function<void()> beforeCheckpoint = nullptr) {
    auto inner = std::make_shared<SQLiteSnapshotRepository>(database);
    HookedRepository::Hooks hooks;
    if (beforeCheckpoint)
        hooks.checkpoint = [inner, beforeCheckpoint = std::move(beforeCheckpoint)] {
            beforeCheckpoint();
            inner->checkpointAfterCommit();
        };
    auto repository = std::make_shared<HookedRepository>(inner, std::move(hooks));
    auto store = std::make_shared<SQLiteLocalStore>(database);
    ScanCoordinator coordinator(repository, store, store, std::make_shared<BookmarkScopeResolver>(false),
                                AccountingPolicy::v1);
    ScanOptions options(4, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {});
    Outcome outcome;
    ScanEventStream stream;
    try {
        stream = coordinator.start(volumeScopeForSelectedURL(folder.string(), std::nullopt, false), options);
    } catch (const std::exception& error) {
        outcome.failure = ScanFailure(ScanFailureCode::internalError, error.what());
        return outcome;
    }
    try {
        while (auto event = stream->next()) {
            if (const auto* started = event->as<ScanEvent::Started>()) outcome.job = started->jobID;
            if (const auto* completed = event->as<ScanEvent::Completed>()) outcome.snapshot = completed->snapshotID;
        }
    } catch (const ScanFailure& failure) {
        outcome.failure = failure;
    }
    return outcome;
}

// Notices as the database hands them on.
struct Notices {
    std::vector<DatabaseNotice> received;
    explicit Notices(LocalDatabase& database) {
        database.setNoticeHandler([this](const DatabaseNotice& notice) { received.push_back(notice); });
    }
};

} // namespace bytegarden::testing
