/*
 * Finds out whether a database file can be read by reading its schema on a separate connection. A
 * first try lasts no longer than the grace; if the file is still held, the notice goes out and
 * longer tries follow until a read succeeds, fails for another reason, or the quit begins.
 */
#include "Storage/HeldFileWait.hpp"

#include "Storage/SetAside.hpp"
#include "Storage/StorageError.hpp"

#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <utility>

namespace bytegarden {

HeldFileWait::HeldFileWait(std::filesystem::path file, std::function<bool()> stopped, NoticeBoard& board)
    : file_(std::move(file)), stopped_(std::move(stopped)), board_(board) {}

bool HeldFileWait::waitWhileHeld(bool& told, std::chrono::milliseconds grace) {
    if (!present(file_)) return true;
    try {
        // Its own connection, which leaves the file and its log as they are when it closes.
        SQLiteConnection probe(file_.string(), SQLiteConnection::Mode::existing);
        sqlite3_db_config(probe.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        const auto readSchema = [&](std::chrono::milliseconds longest) {
            const LockWait wait(probe, longest, stopped_);
            // Opening a connection reads nothing from the file yet; this query makes SQLite take
            // the read lock and so meet the hold.
            probe.fetchInteger("SELECT count(*) FROM sqlite_master");
        };
        try {
            readSchema(grace);
            return true;
        } catch (const SQLiteError& error) {
            if (!isHeld(error)) return true;
        }
        // The flag belongs to the caller, so calling again with the same one posts no second
        // notice.
        if (!std::exchange(told, true)) board_.post(DatabaseNotice{DatabaseNotice::Kind::held, file_, std::nullopt});
        struct Counted {
            std::atomic<int>& waits;
            explicit Counted(std::atomic<int>& waits) : waits(waits) { waits.fetch_add(1); }
            ~Counted() { waits.fetch_sub(1); }
        } counted{waits_};
        for (;;) {
            try {
                // The hour limits one try, not the wait: a file held for 150 minutes is read in
                // the third.
                readSchema(std::chrono::hours(1));
                return true;
            } catch (const SQLiteError& error) {
                if (!isHeld(error)) return true;
                if (stopped_()) {
                    gaveUp_.store(true);
                    return false;
                }
            }
        }
    } catch (const std::exception&) {
        // Gone, or not a database: the opening tells what it is.
    }
    return !stopped_();
}

} // namespace bytegarden
