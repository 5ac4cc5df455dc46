// Runs one scan of a folder into a database file with the application's options and prints
// key=value lines: status, snapshot_id, nodes, walk_seconds, commit_seconds, total_seconds,
// peak_rss_kib, peak_rss_bytes_per_node. Interrupting it (Ctrl-C) cancels the scan, which still
// stores a partial snapshot.
#include "Accounting/AccountingPolicy.hpp"
#include "Domain/Exclusion.hpp"
#include "Domain/ScanOptions.hpp"
#include "Platform/Memory.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Scan/ScanCoordinator.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace {

using namespace bytegarden;
using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

void onInterrupt(int) { interrupted.store(true); }

int usage() {
    std::cerr << "usage: bench-scan-tool FOLDER DATABASE [--walkers N]\n";
    return 2;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long peakRSSKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // kibibytes on Linux
}

} // namespace

int main(int argc, char** argv) {
    // The application's allocator settings, so that the figures are the application's.
    returnFreedMemoryPromptly();
    if (argc != 3 && argc != 5) return usage();
    std::string folder = argv[1];
    std::filesystem::path databasePath = argv[2];
    std::int64_t walkers = 6;
    if (argc == 5) {
        if (std::string(argv[3]) != "--walkers") return usage();
        char* end = nullptr;
        walkers = std::strtoll(argv[4], &end, 10);
        if (!end || *end != '\0' || walkers < 1) return usage();
    }

    std::string status = "failed";
    std::optional<SnapshotID> snapshotID;
    std::optional<Clock::time_point> committingAt;
    std::string error;
    auto startedAt = Clock::now();
    Clock::time_point endedAt;
    std::shared_ptr<SQLiteSnapshotRepository> repository;

    try {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(folder, ec);
        if (ec) throw std::filesystem::filesystem_error("absolute path", folder, ec);
        auto database = LocalDatabase::open(databasePath);
        repository = std::make_shared<SQLiteSnapshotRepository>(database);
        auto store = std::make_shared<SQLiteLocalStore>(database);
        auto resolver = std::make_shared<BookmarkScopeResolver>(false);
        ScanCoordinator coordinator(repository, store, store, resolver, AccountingPolicy::v1);

        auto scope = volumeScopeForSelectedURL(absolute.lexically_normal().string(), std::nullopt, false);
        ScanOptions options(walkers, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {});

        std::signal(SIGINT, onInterrupt);
        std::signal(SIGTERM, onInterrupt);
        startedAt = Clock::now();
        // Told as the window tells it, so that the save costs what it costs there.
        database->scanRunning(true);
        auto stream = coordinator.start(scope, options);
        std::optional<JobID> jobID;
        bool cancelRequested = false;
        try {
            for (;;) {
                if (interrupted.load() && jobID && !cancelRequested) {
                    coordinator.cancel(*jobID);
                    cancelRequested = true;
                }
                bool ended = false;
                auto event = stream->next(std::chrono::milliseconds(50), ended);
                if (ended) break;
                if (!event) continue;
                if (auto* started = event->as<ScanEvent::Started>()) {
                    jobID = started->jobID;
                } else if (auto* progress = event->as<ScanProgress>()) {
                    if (progress->phase == ScanPhase::committing && !committingAt) committingAt = Clock::now();
                } else if (auto* completed = event->as<ScanEvent::Completed>()) {
                    status = "completed";
                    snapshotID = completed->snapshotID;
                } else if (auto* cancelled = event->as<ScanEvent::Cancelled>()) {
                    status = "cancelled";
                    snapshotID = cancelled->snapshotID;
                }
            }
        } catch (const std::exception& failure) {
            status = "failed";
            error = failure.what();
        }
        endedAt = Clock::now();
    } catch (const std::exception& failure) {
        endedAt = Clock::now();
        status = "failed";
        error = failure.what();
    }

    // The upkeep the application makes after a save, to its end: the search index's segments
    // merged and the log copied into the file, so that the file is left as the window leaves it.
    // The scan's own upkeep stopped when its coordinator went.
    if (snapshotID && repository) {
        try {
            repository->checkpointAfterCommit();
        } catch (const std::exception& failure) {
            error = failure.what();
        }
    }

    std::int64_t nodes = 0;
    if (snapshotID && repository) {
        try {
            if (auto snapshot = repository->snapshot(*snapshotID)) nodes = snapshot->nodeCount;
        } catch (const std::exception& failure) {
            error = failure.what();
        }
    }

    auto walkEnd = committingAt.value_or(endedAt);
    std::printf("status=%s\n", status.c_str());
    std::printf("snapshot_id=%s\n", snapshotID ? snapshotID->storageValue().c_str() : "");
    std::printf("nodes=%lld\n", static_cast<long long>(nodes));
    std::printf("walk_seconds=%.3f\n", seconds(walkEnd - startedAt));
    std::printf("commit_seconds=%.3f\n", committingAt ? seconds(endedAt - *committingAt) : 0.0);
    std::printf("total_seconds=%.3f\n", seconds(endedAt - startedAt));
    const long peak = peakRSSKiB();
    std::printf("peak_rss_kib=%ld\n", peak);
    // The memory figure that does not depend on the tree's size: what the scan peaked at per entry.
    std::printf("peak_rss_bytes_per_node=%.0f\n", nodes > 0 ? 1024.0 * static_cast<double>(peak) / static_cast<double>(nodes) : 0.0);
    if (!error.empty()) std::fprintf(stderr, "error: %s\n", error.c_str());
    return status == "completed" || status == "cancelled" ? 0 : 1;
}
