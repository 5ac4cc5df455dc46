// The wait for a file another program holds: at the start, where the database begins in memory
// and opens the file once it is free, and at a reopen after the file was replaced or deleted.

#include "Storage/LocalDatabase.hpp"

#include "Storage/LocalDatabaseOpening.hpp"
#include "Storage/SetAside.hpp"

#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace bytegarden {

namespace {

namespace fs = std::filesystem;
using opening::configuration;
using opening::prepareFile;

bool heldByAnother(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const SQLiteError& error) {
        return LocalDatabase::isHeld(error);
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
    const LocalDatabase& self = *database;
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

void LocalDatabase::replaceFile(std::uint64_t seen, DatabaseNotice::Kind kind) const {
    std::lock_guard one(replacing_);
    if (generation_.load() == seen) replaceFileLocked(kind);
}

void LocalDatabase::replaceFileLocked(DatabaseNotice::Kind kind) const {
    std::optional<fs::path> kept;
    bool told = false;
    // A file another program put in place and holds is waited for before ours are closed, so that
    // reads go on meanwhile. Quitting, the open file stays as it is: nothing is kept in memory.
    if (kind != DatabaseNotice::Kind::damaged && !waitWhileHeld(told)) return;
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
        if (atPath || !heldByAnother(failure) || !waitWhileHeld(told)) break;
    }
    if (!atPath) inMemoryNow_.store(true);
    generation_.fetch_add(1);
    recordIdentity();
    if (!atPath)
        notify(DatabaseNotice{DatabaseNotice::Kind::unusable, *url_, std::nullopt});
    else
        notify(DatabaseNotice{kind, *url_, kept});
}

bool LocalDatabase::waitWhileHeld(bool& told) const {
    if (!present(*url_)) return true;
    const auto stopped = [this] { return queue_->lockWaitsStopped(); };
    try {
        // Its own connection, which leaves the file and its log as they are when it closes.
        SQLiteConnection probe(url_->string(), SQLiteConnection::Mode::existing);
        sqlite3_db_config(probe.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        const auto readSchema = [&](std::chrono::milliseconds longest) {
            const LockWait wait(probe, longest, stopped);
            probe.fetchInteger("SELECT count(*) FROM sqlite_master");
        };
        try {
            readSchema(std::chrono::milliseconds(0));
            return true;
        } catch (const SQLiteError& error) {
            if (!isHeld(error)) return true;
        }
        if (!std::exchange(told, true)) notify(DatabaseNotice{DatabaseNotice::Kind::held, *url_, std::nullopt});
        for (;;) {
            try {
                readSchema(std::chrono::hours(1));
                return true;
            } catch (const SQLiteError& error) {
                if (!isHeld(error)) return true;
                if (stopped()) return false;
            }
        }
    } catch (const std::exception&) {
        // Gone, or not a database: the opening tells what it is.
    }
    return !stopped();
}

} // namespace bytegarden
