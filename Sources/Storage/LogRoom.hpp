#pragma once
// The write-ahead log's size and the room on the disk around it: a large commit, or one that
// failed, must not leave its size taken on a disk that may be nearly full, and work on the whole
// file is refused before it begins when there is no room for it. On the writer's connection, in
// its turn; a database that is no file (in memory) has no log and always has room.

#include "Storage/SQLiteQueue.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace bytegarden::LogRoom {

// The most room the log keeps once it starts over after a checkpoint: a large commit, or one
// that failed, does not leave its size taken on the disk.
inline constexpr std::int64_t sizeLimit = std::int64_t{4} << 20;

// Whether a copy of the log into the file fits in the file system's free space, with a little to
// spare for the writes that follow.
bool roomToCheckpoint(SQLiteConnection& db);

// The room `work` on the file is taken to need: the pages in use twice over (a copy of them and
// the log that writes it back, or an index and its sort), with some to spare, against what is
// free on the file's file system. Throws NoRoomError when it is not free; with `failed`, the work
// has failed for want of room: throws NoRoomError all the same.
void requireRoom(SQLiteConnection& db, const std::string& work, bool failed = false);

// Copies the log into the file and truncates it to nothing, waiting a little for a reader that
// holds its start; false when it could not (no room for the copy, a reader kept it, the quit).
bool truncate(SQLiteConnection& db);

// The log of the database file at `file`, where SQLite keeps it: beside the file the path's
// links lead to, not beside the link.
std::filesystem::path logPath(const std::filesystem::path& file);

// The log's size in bytes; none when it cannot be read (no log, no file).
std::optional<std::int64_t> logSize(SQLiteConnection& db);
// The same for the database file at `file`, from any thread, without a connection.
std::optional<std::int64_t> logSize(const std::filesystem::path& file);

// What the log holds since it last started over, told by the log's own headers: SQLite writes each
// frame with the salts of the round it belongs to, and new salts each time the log starts over.
// The file's size tells neither: a log starts over within the space it has, and is cut back to
// `sizeLimit` as it does.
struct LogWritten {
    // The round's salts; 0 for a log with nothing in it.
    std::uint64_t round = 0;
    // The frames of the round, their headers included.
    std::int64_t bytes = 0;
    bool operator==(const LogWritten&) const = default;
};
// The same for the log of `db`'s file, read on the log SQLite has open for it once a read began:
// nothing written when there is none; none when it cannot be read.
std::optional<LogWritten> logWritten(SQLiteConnection& db);
// The same for the database file at `file`, from any thread, on a connection of its own.
std::optional<LogWritten> logWritten(const std::filesystem::path& file);
// What was written into the log from `then` to `now`: all the log holds when it started over
// meanwhile.
std::int64_t writtenSince(const LogWritten& then, const LogWritten& now);

// Before a write that goes on writing, while a read left open (another program's) keeps in the
// log every page written after it began: the log copied by `copy` until a copy leaves no more than
// the log is let keep, resting by `rest` between copies, 1 s at first and twice as long each time
// up to 16 s (a read left open for hours then costs next to nothing), `mostRests` times at most.
// `copy` tells the bytes a copy left (none: nothing could be copied, and the write goes on);
// `rest` says false to end the rests. Whether the write may go on.
inline constexpr int restsWithoutEnd = -1;
bool copiedWithinLimit(const std::function<std::optional<std::int64_t>()>& copy,
                       const std::function<bool(std::chrono::milliseconds)>& rest, int mostRests = restsWithoutEnd);

// Before a write that may grow the log by as much as the disk has room for: pages the log holds
// beyond the file's end are copied into it while there is room, so that should the write fail the
// log can be truncated without needing any.
void makeRoomForLargeWrite(SQLiteConnection& db);

// Before one of many writes that each add to the log, on a disk short of room: as before a large
// write, unless the disk has room to copy the log and `spare` bytes besides. With room to spare,
// the log is left to the usual copies.
void makeRoomWhenShort(SQLiteConnection& db, std::int64_t spare);

// At the end of a write, before its commit: throws NoRoomError for `work` when the disk has no room
// to copy what the log would then hold into the file, with a little to spare. Committed, such a
// write would keep its pages in the log, and the disk full, until room is made; rolled back, its
// log can be given back.
void requireRoomToCopy(SQLiteConnection& db, const std::string& work);

// After such a write failed with `error`: the log is truncated so the disk has its room back at
// once, reads of `queue` paused meanwhile. A damaged file keeps its log as it is.
void giveBackLog(SQLiteQueue& queue, SQLiteConnection& db, const std::exception_ptr& error) noexcept;

} // namespace bytegarden::LogRoom
