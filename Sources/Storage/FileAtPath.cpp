#include "Storage/FileAtPath.hpp"

#include "Storage/DamageRecovery.hpp"
#include "Storage/LocalDatabaseOpening.hpp"
#include "Storage/SQLiteQueue.hpp"
#include "Storage/SetAside.hpp"
#include "Storage/StorageError.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace bytegarden {

namespace {

namespace fs = std::filesystem;
using opening::configuration;
using opening::prepareFile;

// What the user chooses or does that is written while the file held at the opening is waited
// for: settings, exclusion rules, Trash records. A scan's scope and job are written again by the
// scan itself once the file is open, and its snapshot waits for the file.
constexpr const char* keptUntilOpen[] = {"user_preference", "exclusion_rule", "cleanup_plan", "cleanup_action"};

std::int64_t rowsKeptUntilOpen(SQLiteConnection& db, const std::string& schema = "main") {
    std::int64_t rows = 0;
    for (const char* table : keptUntilOpen)
        rows += db.fetchInteger("SELECT count(*) FROM " + schema + "." + table).value_or(0);
    return rows;
}

// Copies those rows from the database in memory into the file just opened, in one transaction:
// all of them or none. The copy in memory is attached to the file's writer for it.
void carryOver(SQLiteConnection& memory, SQLiteConnection& file) {
    if (rowsKeptUntilOpen(memory) == 0) return;
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(memory.handle(), "main", &size, 0);
    if (!bytes) throw SQLiteError(SQLITE_NOMEM, "no memory to copy the changes");
    file.execute("ATTACH ':memory:' AS meanwhile");
    struct Detach {
        SQLiteConnection& db;
        ~Detach() {
            try {
                db.execute("DETACH meanwhile");
            } catch (const SQLiteError&) {
            }
        }
    } detach{file};
    // The buffer is SQLite's from here on, freed with the attached database (or at once on failure).
    const int code = sqlite3_deserialize(file.handle(), "meanwhile", bytes, size, size,
                                         SQLITE_DESERIALIZE_FREEONCLOSE);
    if (code != SQLITE_OK) throw SQLiteError(code, sqlite3_errmsg(file.handle()));
    file.execute("BEGIN IMMEDIATE");
    try {
        // Made later than what the file holds: a setting chosen meanwhile replaces the stored one.
        for (const char* table : keptUntilOpen)
            file.execute(std::string("INSERT OR REPLACE INTO main.") + table + " SELECT * FROM meanwhile." + table);
        file.execute("COMMIT");
    } catch (...) {
        if (file.inTransaction()) file.execute("ROLLBACK");
        throw;
    }
}

// Whether the first bytes of the connection's file are a header SQLite can open: its text, a page
// size it knows, file format numbers it reads and the payload fractions every file has. An empty
// file (one being made) passes, and so does one that cannot be read now: SQLite says so itself at
// the next write. Read through the connection's own file: a descriptor of ours opened and closed
// beside it would take every lock the process holds on the file with it (POSIX advisory locks go
// with the first close of any descriptor of the file), and another process would then checkpoint
// and remove the log under the connections, or write beside them.
bool readableHeader(SQLiteConnection& db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return true;
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size == 0) return true;
    unsigned char header[100];
    if (size < static_cast<sqlite3_int64>(sizeof header)) return false;
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return true;
    static constexpr unsigned char text[] = "SQLite format 3";
    if (std::memcmp(header, text, sizeof text) != 0) return false;
    const unsigned pageSize = header[16] << 8 | header[17];
    const bool knownSize = pageSize == 1 || (pageSize >= 512 && pageSize <= 32768 && (pageSize & (pageSize - 1)) == 0);
    const bool knownFormat = header[18] >= 1 && header[18] <= 2 && header[19] >= 1 && header[19] <= 2;
    return knownSize && knownFormat && header[21] == 64 && header[22] == 32 && header[23] == 32;
}

bool heldByAnother(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const SQLiteError& error) {
        return isHeld(error);
    } catch (...) {
    }
    return false;
}

// A folder deleted again each time it is made is given up on after this many: the data then
// lives in memory, as for a path that cannot hold a database.
constexpr int mostFoldersMadeAgain = 3;

} // namespace

FileAtPath::FileAtPath(std::filesystem::path url, SQLiteQueue& queue, DamageRecovery& recovery, NoticeBoard& board)
    : url_(std::move(url)), queue_(queue), recovery_(recovery), board_(board),
      wait_(url_, [&queue] { return queue.lockWaitsStopped(); }, board) {}

FileAtPath::~FileAtPath() {
    if (!opener_.joinable()) return;
    if (!openerEnded_.load()) queue_.stopLockWaits();
    opener_.join();
}

void FileAtPath::recordIdentity() {
    struct stat status {};
    std::lock_guard lock(identityMutex_);
    if (::stat(url_.c_str(), &status) == 0)
        identity_ = Identity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    else
        identity_.reset();
}

void FileAtPath::openWhenFree() {
    // In memory meanwhile, as after a reopen that met the file held; no identity is recorded, so a
    // save finds the file not in place yet and waits for the opening below before it writes.
    heldAtStart_.store(true);
    try {
        opener_ = std::thread([this] {
            try {
                replace(0, DatabaseNotice::Kind::freed);
            } catch (...) {
                // The next save tries the opening itself.
            }
            openerEnded_.store(true);
        });
    } catch (const std::system_error&) {
        // No thread: the first save opens the file, waiting for it on its own thread.
    }
}

bool FileAtPath::ensureInPlace() {
    if (inMemory_.load()) return true;
    const auto seen = recovery_.seenNow();
    // The path names the open file exactly when device and inode agree: an open file is never
    // freed, so its inode cannot have been given to a new file meanwhile.
    struct stat status {};
    const bool found = ::stat(url_.c_str(), &status) == 0;
    bool same = false;
    {
        std::lock_guard lock(identityMutex_);
        same = found && identity_ && identity_->device == static_cast<std::uint64_t>(status.st_dev) &&
               identity_->inode == static_cast<std::uint64_t>(status.st_ino);
    }
    if (!same) {
        replace(seen.generation, found ? DatabaseNotice::Kind::replaced : DatabaseNotice::Kind::deleted);
        return false;
    }
    // The connections keep their own copy of the first page, so a header overwritten under them
    // shows only to a connection that reads it afresh (the next start, or a read after the log
    // was emptied): a write would go on into a file no one can open again.
    try {
        if (queue_.inDatabaseUnlessRefused([](SQLiteConnection& db) { return readableHeader(db); })) return true;
    } catch (const SQLiteRefusal&) {
        // A look at the whole file is under way: not waited for (the worker asking would be held).
        return true;
    }
    // A file SQLite still finds whole when it reads it afresh (its log holds the first page) stays.
    return recovery_.recover(seen, {.mend = false, .setAside = true}) != DamageRecovery::Recovery::replaced;
}

void FileAtPath::replace(std::uint64_t seen, DatabaseNotice::Kind kind) {
    recovery_.replaceUnlessSince(seen, [&] { replaceLocked(kind); });
}

std::int64_t FileAtPath::changesKeptUntilOpen() const {
    if (!heldAtStart_.load()) return 0;
    try {
        return queue_.inDatabaseUnlessRefused([](SQLiteConnection& db) { return rowsKeptUntilOpen(db); });
    } catch (const SQLiteError&) {
        return 0;
    }
}

void FileAtPath::openHeldAtStartLocked() {
    bool told = false;
    // The opening did not wait for the hold it met: a short one is waited for here, unsaid.
    auto grace = opening::firstReadWait;
    for (;;) {
        // Quitting: the file stays as the other program leaves it, and nothing is opened.
        if (!wait_.waitWhileHeld(told, std::exchange(grace, std::chrono::milliseconds(0)))) return;
        std::optional<DatabaseNotice> notice;
        std::unique_ptr<SQLiteQueue> file;
        std::exception_ptr failure;
        try {
            if (url_.has_parent_path()) fs::create_directories(url_.parent_path());
            file = opening::openAtPath(url_, notice);
        } catch (const SQLiteError& error) {
            // Taken again by that program before ours opened it: waited for once more.
            if (isHeld(error) && !queue_.lockWaitsStopped()) continue;
            if (isHeld(error)) {
                wait_.giveUp();
                return;
            }
            failure = std::current_exception();
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (failure) {
            // The path cannot hold a database at all: what is kept in memory stays there.
            heldAtStart_.store(false);
            inMemory_.store(true);
            recovery_.fileReplaced();
            board_.post(DatabaseNotice{DatabaseNotice::Kind::unusable, url_, std::nullopt});
            return;
        }
        bool notCarried = false;
        queue_.adopt(*file, [&](SQLiteConnection& memory, SQLiteConnection& opened) {
            try {
                carryOver(memory, opened);
            } catch (const std::exception&) {
                // Rolled back whole: the file keeps what it had, and the notice tells.
                notCarried = true;
            }
        });
        heldAtStart_.store(false);
        recovery_.fileReplaced();
        recordIdentity();
        if (notice) board_.post(*notice);
        if (notCarried)
            board_.post(DatabaseNotice{DatabaseNotice::Kind::notCarried, url_, std::nullopt});
        board_.post(DatabaseNotice{DatabaseNotice::Kind::freed, url_, std::nullopt});
        return;
    }
}

void FileAtPath::replaceLocked(DatabaseNotice::Kind kind) {
    // Whatever found the file not in place (the opener's thread, a save), the file held at the
    // opening is opened as any opening would, with what was written meanwhile.
    if (heldAtStart_.load()) {
        openHeldAtStartLocked();
        return;
    }
    std::optional<fs::path> kept;
    bool told = false;
    // A file another program put in place and holds is waited for before ours are closed, so that
    // reads go on meanwhile. Quitting, the open file stays as it is: nothing is kept in memory.
    if (kind != DatabaseNotice::Kind::damaged && !wait_.waitWhileHeld(told)) return;
    bool atPath = false;
    int foldersMadeAgain = 0;
    for (;;) {
        std::exception_ptr failure;
        atPath = queue_.reopen(
            [&] {
                // A file deleted with its folder is made anew where it was, as open() would.
                if (url_.has_parent_path()) fs::create_directories(url_.parent_path());
                if (kind == DatabaseNotice::Kind::damaged) {
                    if (!kept) kept = setAside(url_, "damaged");
                } else if (!present(url_) &&
                           (present(url_.string() + "-wal") || present(url_.string() + "-shm"))) {
                    // The log of a deleted file, left by another process that still has it open,
                    // would be read into the new file as its own.
                    setAside(url_, "deleted");
                }
            },
            [](SQLiteConnection& db) { prepareFile(db); }, &failure);
        if (atPath) break;
        // A removal of the whole folder still under way took the folder made above before the
        // file was opened in it: the path can hold a database, so the folder is made again.
        const bool folderGone = url_.has_parent_path() && !present(url_.parent_path());
        if (folderGone && ++foldersMadeAgain <= mostFoldersMadeAgain) continue;
        // Memory is for a path that cannot hold a database at all; a file another program took
        // again as ours were closed (one it made after a set-aside, say) is waited for, the
        // queue on a connection in memory meanwhile, and opened once it is free.
        if (!heldByAnother(failure) || !wait_.waitWhileHeld(told)) break;
    }
    if (!atPath) inMemory_.store(true);
    recovery_.fileReplaced();
    recordIdentity();
    if (!atPath)
        board_.post(DatabaseNotice{DatabaseNotice::Kind::unusable, url_, std::nullopt});
    else
        board_.post(DatabaseNotice{kind, url_, kept});
}

} // namespace bytegarden
