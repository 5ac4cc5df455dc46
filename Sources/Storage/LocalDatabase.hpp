#pragma once
// The one open database of the application. Every store reaches the data through its one
// serialized writer (`queue()`); a file database also reads committed data on a read-only
// connection of its own, beside a running commit. Releasing the last reference closes the
// database.

#include "Storage/SQLiteQueue.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden {

class LocalDatabase {
public:
    // Creates the folder that holds the file, opens (or creates) the file, switches it to
    // write-ahead logging and applies the migrations. Throws std::filesystem::filesystem_error
    // when the folder cannot be made, SQLiteError for anything SQLite refuses, a file or folder
    // that cannot be written among it.
    static std::shared_ptr<LocalDatabase> open(const std::filesystem::path& url);
    // A new anonymous in-memory database with the same schema.
    static std::shared_ptr<LocalDatabase> inMemory();

    // At most this much of a file database is mapped for reading.
    static constexpr std::int64_t mappedBytes = std::int64_t{1} << 30;

    // The log's size, in pages, at which a write checkpoints it (SQLite's own default).
    static constexpr int automaticCheckpointPages = 1000;

    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    SQLiteQueue& queue() const noexcept { return *queue_; }
    // The database file; none for the in-memory database.
    const std::optional<std::filesystem::path>& url() const noexcept { return url_; }

    // Sees committed data only; on a file database it neither waits for nor sees a running write.
    template <class F>
    auto read(F&& block) const {
        return queue_->read(std::forward<F>(block));
    }
    template <class F>
    auto write(F&& block) const {
        return queue_->write(std::forward<F>(block));
    }
    template <class Around, class F>
    auto writeWithin(Around&& around, F&& block) const {
        return queue_->writeWithin(std::forward<Around>(around), std::forward<F>(block));
    }
    template <class F>
    auto writeAsync(F block) const {
        return queue_->writeAsync(std::move(block));
    }

    // Copies the write-ahead log into the file and truncates the log to nothing, so that a large
    // commit, or one that failed for want of space, leaves no large log behind. Runs on the
    // writer, after the writes queued before it; false when a reader kept the log (the next
    // call truncates it). Nothing to do in memory.
    bool truncateLog() const;

    // Copies the log's committed pages back into the database file without waiting for readers
    // (a passive checkpoint), and lets the log checkpoint itself again as it grows: a snapshot's
    // commit leaves that to this call, made once the scan has reported its outcome.
    void checkpoint() const;

    // Gives back the memory the connections keep from earlier work: cached pages not in use,
    // and the pages of the file read through its mapping, which count as the process's own until
    // the file is mapped anew (the next read does that). For after a large commit, on a worker.
    void releaseMemory() const;

    // Inspection, one read block each.
    std::vector<std::string> integrityCheck() const;
    std::string journalMode() const;
    std::vector<std::string> tableNames() const;
    std::vector<std::string> appliedMigrations() const;

private:
    LocalDatabase(std::unique_ptr<SQLiteQueue> queue, std::optional<std::filesystem::path> url);

    std::unique_ptr<SQLiteQueue> queue_;
    std::optional<std::filesystem::path> url_;
};

} // namespace bytegarden
