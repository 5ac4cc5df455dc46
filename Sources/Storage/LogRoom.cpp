#include "Storage/LogRoom.hpp"

#include "Storage/StorageError.hpp"
#include "Storage/TemporaryFileSystem.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace bytegarden::LogRoom {

namespace {

namespace fs = std::filesystem;

// How much the file grows when the log is copied into it: the copy grows it to the database's
// size and rewrites the pages it has in place. 0 for a database that is no file.
std::int64_t logGrowth(SQLiteConnection& db) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file) return 0;
    const auto pages = db.fetchInteger("PRAGMA page_count").value_or(0);
    const auto pageSize = db.fetchInteger("PRAGMA page_size").value_or(0);
    struct stat status {};
    if (::stat(file, &status) != 0) return 0;
    return pages * pageSize - static_cast<std::int64_t>(status.st_size);
}

// The bytes free on the file system that holds the file; none for a database that is no file, or
// when it cannot be told.
std::optional<std::int64_t> freeRoom(SQLiteConnection& db) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file) return std::nullopt;
    return TemporaryFiles::freeBytes(fs::path(file).parent_path());
}

// Whether a copy of the log into the file leaves at least `margin` bytes of the file system free.
bool roomToCopyLog(SQLiteConnection& db, std::int64_t margin) {
    const std::int64_t growth = logGrowth(db);
    if (growth <= 0) return true;
    const auto available = freeRoom(db);
    return !available || *available >= growth + margin;
}

// What a copy of the log leaves free beside the file, besides the copy itself.
constexpr std::int64_t checkpointMargin = 4 * 1024 * 1024;

} // namespace

fs::path logPath(const fs::path& file) {
    // SQLite's own rule for the name it opens (its links resolved), which the log is named after.
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs && vfs->xFullPathname) {
        std::string full(static_cast<std::size_t>(vfs->mxPathname) + 1, '\0');
        const int code = vfs->xFullPathname(vfs, file.c_str(), static_cast<int>(full.size()), full.data());
        // A name it cannot resolve (too long, links in a loop) is one it cannot open either.
        if ((code & 0xff) == SQLITE_OK) {
            full.resize(std::char_traits<char>::length(full.c_str()));
            return full + "-wal";
        }
    }
    return file.native() + "-wal";
}

namespace {

std::optional<std::int64_t> sizeOfLog(const char* log) {
    struct stat status {};
    if (::stat(log, &status) != 0) return std::nullopt;
    return static_cast<std::int64_t>(status.st_size);
}

} // namespace

std::optional<std::int64_t> logSize(SQLiteConnection& db) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file) return std::nullopt;
    // The open file's name is resolved already: SQLite names its log.
    return sizeOfLog(sqlite3_filename_wal(file));
}

std::optional<std::int64_t> logSize(const fs::path& file) { return sizeOfLog(logPath(file).c_str()); }

namespace {

std::uint32_t bigEndian(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

} // namespace

std::optional<LogWritten> logWritten(SQLiteConnection& db) {
    // SQLite's log format: a 32-byte header (magic, version, page size, checkpoint count, two
    // salts, checksum), then frames of a 24-byte header and a page, each header carrying the
    // salts of the round it was written in at bytes 8 to 15.
    constexpr std::int64_t headerSize = 32;
    constexpr std::int64_t frameHeaderSize = 24;
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK)
        return std::nullopt;
    // No log open: nothing written.
    if (!log || !log->pMethods) return LogWritten{};
    const auto readAt = [&](unsigned char* into, std::size_t length, std::int64_t offset) {
        return log->pMethods->xRead(log, into, static_cast<int>(length), offset) == SQLITE_OK;
    };
    sqlite3_int64 size = 0;
    if (log->pMethods->xFileSize(log, &size) != SQLITE_OK) return std::nullopt;
    std::array<unsigned char, headerSize> header{};
    // Empty, or cut back to nothing: nothing written since.
    if (size < headerSize || !readAt(header.data(), header.size(), 0)) return LogWritten{};
    const auto magic = bigEndian(header.data());
    const std::int64_t pageSize = bigEndian(header.data() + 8);
    if ((magic & ~std::uint32_t{1}) != 0x377f0682 || pageSize < 512 || pageSize > 65536 ||
        (pageSize & (pageSize - 1)) != 0)
        return std::nullopt;
    const std::uint64_t round = (std::uint64_t{bigEndian(header.data() + 16)} << 32) | bigEndian(header.data() + 20);
    const std::int64_t frameSize = frameHeaderSize + pageSize;
    // The round's frames come first, from the log's start; those after them are an earlier
    // round's, left in the space a log starting over writes across.
    const auto ofTheRound = [&](std::int64_t frame) {
        std::array<unsigned char, 8> salts{};
        return readAt(salts.data(), salts.size(), headerSize + (frame - 1) * frameSize + 8) &&
               std::equal(salts.begin(), salts.end(), header.begin() + 16);
    };
    std::int64_t low = 0;
    std::int64_t high = (static_cast<std::int64_t>(size) - headerSize) / frameSize;
    while (low < high) {
        const std::int64_t middle = low + (high - low + 1) / 2;
        if (ofTheRound(middle)) low = middle;
        else high = middle - 1;
    }
    return LogWritten{round, low * frameSize};
}

std::optional<LogWritten> logWritten(const fs::path& file) {
    // Read through a connection of its own, on the log SQLite opens and closes: a descriptor of
    // ours on a log that leads to the database file would drop SQLite's locks on it as it closed.
    try {
        SQLiteConnection look(file.string(), SQLiteConnection::Mode::existing);
        sqlite3_db_config(look.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        look.execute("PRAGMA query_only = 1");
        look.execute("BEGIN");
        // The read that opens the log.
        look.fetchInteger("PRAGMA schema_version");
        const auto written = logWritten(look);
        look.execute("COMMIT");
        return written;
    } catch (const SQLiteError&) {
        return std::nullopt;
    }
}

std::int64_t writtenSince(const LogWritten& then, const LogWritten& now) {
    return now.round == then.round ? std::max<std::int64_t>(now.bytes - then.bytes, 0) : now.bytes;
}

bool copiedWithinLimit(const std::function<std::optional<std::int64_t>()>& copy,
                       const std::function<bool(std::chrono::milliseconds)>& rest, int mostRests) {
    constexpr std::chrono::milliseconds firstRest{1000};
    constexpr std::chrono::milliseconds longestRest{16000};
    auto left = copy();
    auto length = firstRest;
    for (int rests = 0; left && *left > sizeLimit; ++rests, length = std::min(2 * length, longestRest)) {
        if (rests == mostRests || !rest(length)) return false;
        left = copy();
    }
    return true;
}

// The rebuild copies the pages in use into a temporary file beside the database, then writes the
// copy into the log before the log goes back into the file: twice what the file holds, on the
// data folder's file system, with a little to spare; a mend writes an index anew beside its sort.
// Refused before anything is written when the file system has less room: a disk filled to its
// last byte fails other programs' writes too, and work left owed loses nothing.
void requireRoom(SQLiteConnection& db, const std::string& work, bool failed) {
    const auto available = freeRoom(db);
    const auto pageSize = db.fetchInteger("PRAGMA page_size").value_or(0);
    const auto used = db.fetchInteger("PRAGMA page_count").value_or(0) - db.fetchInteger("PRAGMA freelist_count").value_or(0);
    constexpr std::int64_t spare = 32 * 1024 * 1024;
    const std::int64_t needed = 2 * used * pageSize + spare;
    if (!available) {
        if (failed) throw SQLiteError(SQLITE_FULL, "the disk that holds the local database has no room for " + work);
        return;
    }
    const std::int64_t room = available.value_or(0);
    if (failed || room < needed) throw NoRoomError(work, needed, room);
}

bool roomToCheckpoint(SQLiteConnection& db) { return roomToCopyLog(db, checkpointMargin); }

bool truncate(SQLiteConnection& db) {
    if (!roomToCheckpoint(db)) return false;
    // A reader still on an older state holds the log's start; wait for it a little (not at all
    // once the application quits), then give the writer back its own wait for other processes'
    // locks.
    const LockWait wait(db, std::chrono::seconds(2));
    if (db.workStopped()) return false;
    int rc = sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    return rc == SQLITE_OK;
}

void makeRoomForLargeWrite(SQLiteConnection& db) {
    // Pages the log holds beyond the file's end would take new room to copy; pages within it are
    // copied in place, after a failure as well as now, so they are left to the usual checkpoints.
    if (logGrowth(db) <= 0 || !roomToCopyLog(db, 0)) return;
    // Without waiting: reads go on beside it, and only the frames a read started before the
    // last write still needs stay in the log.
    db.copyLog();
}

void makeRoomWhenShort(SQLiteConnection& db, std::int64_t spare) {
    if (!roomToCopyLog(db, spare)) makeRoomForLargeWrite(db);
}

void requireRoomToCopy(SQLiteConnection& db, const std::string& work) {
    // What the commit still writes into the log is at most the cache: with room for it besides,
    // the copy fits whatever the cache holds.
    const auto cacheSize = db.fetchInteger("PRAGMA cache_size").value_or(0);
    const auto cacheBytes = cacheSize < 0 ? -cacheSize * 1024 : cacheSize * db.fetchInteger("PRAGMA page_size").value_or(0);
    if (roomToCopyLog(db, checkpointMargin + cacheBytes)) return;
    // Short of that, the write's pages go into the log now, where the commit would write them: the
    // commit then adds only its last frame, and what the log will hold is told by the pages it has.
    if (const int code = sqlite3_db_cacheflush(db.handle()); code != SQLITE_OK)
        throw SQLiteError(code, std::string("could not write the log: ") + sqlite3_errstr(code));
    if (roomToCheckpoint(db)) return;
    const std::int64_t needed = logGrowth(db) + checkpointMargin;
    throw NoRoomError(work, needed, freeRoom(db).value_or(0));
}

void giveBackLog(SQLiteQueue& queue, SQLiteConnection& db, const std::exception_ptr& error) noexcept {
    // Work cut short by the quit waits for no read either: the next start gives the room back.
    if (db.workStopped()) return;
    try {
        try {
            std::rethrow_exception(error);
        } catch (const SQLiteError& failure) {
            // A damaged file is kept aside with its log as they are; a write that found the file
            // locked wrote nothing, and the lock would only hold the truncation up.
            if (isDamage(failure) || isHeld(failure)) return;
        } catch (...) {
        }
        // The failed write's frames are needed by no one. A read of ours that began while the log
        // held frames would keep it whole: it ends first, and the next waits.
        SQLiteQueue::ReadsPaused paused(queue);
        truncate(db);
    } catch (...) {
        // What the next truncation gives back, or the log's own limit once it starts over.
    }
}

} // namespace bytegarden::LogRoom
