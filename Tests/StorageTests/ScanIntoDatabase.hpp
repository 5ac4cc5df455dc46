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
#include <cstdint>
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
                     std::function<void()> beforeCheckpoint = nullptr, std::function<void()> beforeCommit = nullptr) {
    auto inner = std::make_shared<SQLiteSnapshotRepository>(database);
    HookedRepository::Hooks hooks;
    hooks.beforeCommit = std::move(beforeCommit);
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

// The pages of `table` and of its indexes (their root pages) in the file of `database`.
inline std::vector<std::int64_t> rootPagesOf(LocalDatabase& database, const std::string& table) {
    return database.read([&](SQLiteConnection& db) {
        std::vector<std::int64_t> pages;
        db.forEachRow("SELECT rootpage FROM sqlite_master WHERE tbl_name = ?", {table},
                      [&](const SQLiteRow& row) { pages.push_back(row.integer("rootpage")); });
        return pages;
    });
}

// Overwrites `pages` of a closed database file of pages of `pageSize` bytes, as a failing disk would.
inline void overwritePages(const std::filesystem::path& file, const std::vector<std::int64_t>& pages,
                           std::int64_t pageSize) {
    std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
    const std::string garbage(static_cast<std::size_t>(pageSize), '\xA5');
    for (auto page : pages) {
        bytes.seekp((page - 1) * pageSize);
        bytes.write(garbage.data(), pageSize);
    }
}

// Notices as the database hands them on.
struct Notices {
    std::vector<DatabaseNotice> received;
    explicit Notices(LocalDatabase& database) {
        database.setNoticeHandler([this](const DatabaseNotice& notice) { received.push_back(notice); });
    }
};

} // namespace bytegarden::testing
