// The database opened at its path again in place of the open file: the file another program held
// at the start, once it is free, and one replaced, deleted or set aside for its damage.

#include "Storage/LocalDatabase.hpp"

#include "Storage/HeldFileWait.hpp"
#include "Storage/LocalDatabaseOpening.hpp"
#include "Storage/SetAside.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

} // namespace

std::shared_ptr<LocalDatabase> LocalDatabase::openWhenFree(const std::filesystem::path& url) {
    // In memory, as after a reopen that met the file held; no identity is recorded, so a save
    // finds the file not in place yet and waits for the opening below before it writes.
    auto queue = std::make_unique<SQLiteQueue>(url.string(), configuration(),
                                               [](SQLiteConnection& db) { prepareFile(db); });
    std::shared_ptr<LocalDatabase> database(new LocalDatabase(std::move(queue), url));
    database->heldAtStart_.store(true);
    LocalDatabase& self = *database;
    try {
        database->opener_ = std::thread([&self] {
            try {
                self.replaceFile(0, DatabaseNotice::Kind::freed);
            } catch (...) {
                // The next save tries the opening itself.
            }
            self.openerEnded_.store(true);
        });
    } catch (const std::system_error&) {
        // No thread: the first save opens the file, waiting for it on its own thread.
    }
    return database;
}

void LocalDatabase::replaceFile(std::uint64_t seen, DatabaseNotice::Kind kind) {
    recovery_->replaceUnlessSince(seen, [&] { replaceFileLocked(kind); });
}

bool LocalDatabase::waitsForAnotherProgram() const noexcept {
    return heldAtStart_.load() || (heldWait_ && heldWait_->waiting());
}

bool LocalDatabase::gaveUpWaitingForAnotherProgram() const noexcept { return heldWait_ && heldWait_->gaveUp(); }

std::int64_t LocalDatabase::changesKeptUntilTheFileOpens() const {
    if (!heldAtStart_.load()) return 0;
    try {
        return queue_->inDatabaseUnlessRefused([](SQLiteConnection& db) { return rowsKeptUntilOpen(db); });
    } catch (const SQLiteError&) {
        return 0;
    }
}

void LocalDatabase::openHeldAtStartLocked() {
    bool told = false;
    // The opening did not wait for the hold it met: a short one is waited for here, unsaid.
    auto grace = opening::firstReadWait;
    for (;;) {
        // Quitting: the file stays as the other program leaves it, and nothing is opened.
        if (!heldWait_->waitWhileHeld(told, std::exchange(grace, std::chrono::milliseconds(0)))) return;
        std::optional<DatabaseNotice> notice;
        std::unique_ptr<SQLiteQueue> file;
        std::exception_ptr failure;
        try {
            if (url_->has_parent_path()) fs::create_directories(url_->parent_path());
            file = opening::openAtPath(*url_, notice);
        } catch (const SQLiteError& error) {
            // Taken again by that program before ours opened it: waited for once more.
            if (isHeld(error) && !queue_->lockWaitsStopped()) continue;
            if (isHeld(error)) {
                heldWait_->giveUp();
                return;
            }
            failure = std::current_exception();
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (failure) {
            // The path cannot hold a database at all: what is kept in memory stays there.
            heldAtStart_.store(false);
            inMemoryNow_.store(true);
            recovery_->fileReplaced();
            board_.post(DatabaseNotice{DatabaseNotice::Kind::unusable, *url_, std::nullopt});
            return;
        }
        bool notCarried = false;
        queue_->adopt(*file, [&](SQLiteConnection& memory, SQLiteConnection& opened) {
            try {
                carryOver(memory, opened);
            } catch (const std::exception&) {
                // Rolled back whole: the file keeps what it had, and the notice tells.
                notCarried = true;
            }
        });
        heldAtStart_.store(false);
        recovery_->fileReplaced();
        recordIdentity();
        if (notice) board_.post(*notice);
        if (notCarried)
            board_.post(DatabaseNotice{DatabaseNotice::Kind::notCarried, *url_, std::nullopt});
        board_.post(DatabaseNotice{DatabaseNotice::Kind::freed, *url_, std::nullopt});
        return;
    }
}

void LocalDatabase::replaceFileLocked(DatabaseNotice::Kind kind) {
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
    if (kind != DatabaseNotice::Kind::damaged && !heldWait_->waitWhileHeld(told)) return;
    bool atPath = false;
    for (;;) {
        std::exception_ptr failure;
        atPath = queue_->reopen(
            [&] {
                // A file deleted with its folder is made anew where it was, as open() would.
                if (url_->has_parent_path()) fs::create_directories(url_->parent_path());
                if (kind == DatabaseNotice::Kind::damaged) {
                    if (!kept) kept = setAside(*url_, "damaged");
                } else if (!present(*url_) &&
                           (present(url_->string() + "-wal") || present(url_->string() + "-shm"))) {
                    // The log of a deleted file, left by another process that still has it open,
                    // would be read into the new file as its own.
                    setAside(*url_, "deleted");
                }
            },
            [](SQLiteConnection& db) { prepareFile(db); }, &failure);
        // Memory is for a path that cannot hold a database at all; a file another program took
        // again as ours were closed (one it made after a set-aside, say) is waited for, the
        // queue on a connection in memory meanwhile, and opened once it is free.
        if (atPath || !heldByAnother(failure) || !heldWait_->waitWhileHeld(told)) break;
    }
    if (!atPath) inMemoryNow_.store(true);
    recovery_->fileReplaced();
    recordIdentity();
    if (!atPath)
        board_.post(DatabaseNotice{DatabaseNotice::Kind::unusable, *url_, std::nullopt});
    else
        board_.post(DatabaseNotice{kind, *url_, kept});
}

} // namespace bytegarden
