#pragma once
// The database's file as the one at its path: which file the connections have open (its device and
// inode), whether the path still names it with a header SQLite can read, and the database opened
// at the path again in its place when not (a file replaced, deleted, set aside for its damage, or
// held by another program at the start and opened once free). Where nothing can be opened at the
// path, the data lives in memory from then on.

#include "Storage/DatabaseNotices.hpp"
#include "Storage/HeldFileWait.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace bytegarden {

class DamageRecovery;
class SQLiteQueue;

class FileAtPath {
public:
    // Over the queue that has `url` open (or, held at the start, a connection in memory for it).
    FileAtPath(std::filesystem::path url, SQLiteQueue& queue, DamageRecovery& recovery, NoticeBoard& board);
    // Ends the wait for a held file at once: the file stays as the other program leaves it.
    ~FileAtPath();
    FileAtPath(const FileAtPath&) = delete;
    FileAtPath& operator=(const FileAtPath&) = delete;

    // The open file is the one at the path now.
    void recordIdentity();
    // The file was held at the opening: it is opened on a thread of its own once free (or by the
    // first save that finds it not in place), with what was written meanwhile.
    void openWhenFree();

    // Whether the path still names the open file with a readable header; when not, the database is
    // opened at the path again, a notice goes out and false is returned. Not on the window's thread.
    bool ensureInPlace();
    // Opens the database at the path again unless the file was replaced since `seen` (a
    // generation of the recovery's); `kind` is the notice posted.
    void replace(std::uint64_t seen, DatabaseNotice::Kind kind);
    // replace() under the recovery's lock.
    void replaceLocked(DatabaseNotice::Kind kind);

    bool livesInMemory() const noexcept { return inMemory_.load(); }
    bool waitsForAnotherProgram() const noexcept { return heldAtStart_.load() || wait_.waiting(); }
    bool gaveUpWaitingForAnotherProgram() const noexcept { return wait_.gaveUp(); }
    // Settings, rules and Trash records written while the file held at the opening is waited for.
    std::int64_t changesKeptUntilOpen() const;

private:
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    void openHeldAtStartLocked();

    const std::filesystem::path url_;
    SQLiteQueue& queue_;
    DamageRecovery& recovery_;
    NoticeBoard& board_;
    HeldFileWait wait_;
    std::atomic<bool> inMemory_{false};
    std::atomic<bool> heldAtStart_{false};
    std::mutex identityMutex_;
    std::optional<Identity> identity_;
    // openWhenFree()'s thread, and whether it has ended.
    std::thread opener_;
    std::atomic<bool> openerEnded_{false};
};

} // namespace bytegarden
