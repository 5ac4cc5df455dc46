#include "Storage/AccountsReadAhead.hpp"

#include <sqlite3.h>

#include <functional>

namespace bytegarden {

namespace {

// Blocks given way to before the read is left to the save: enough for the writes a scan's start
// makes, few enough that writes that keep coming do not have it read the index again and again.
constexpr int mostWaysGiven = 4;
// How often the read looks whether a block waits, in SQLite's steps: a pass through a segment's
// leaves is one statement of many steps.
constexpr int waitersLookedForEvery = 100;

} // namespace

AccountsReadAhead::AccountsReadAhead(SQLiteQueue& queue, SearchIndexAccountsRead& accounts)
    : queue_(queue), accounts_(accounts) {}

AccountsReadAhead::~AccountsReadAhead() {
    {
        std::lock_guard lock(mutex_);
        ending_.store(true);
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void AccountsReadAhead::ask() {
    {
        std::lock_guard lock(mutex_);
        if (ending_.load()) return;
        asked_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

void AccountsReadAhead::settle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ending_.load() || (!asked_ && !reading_); });
}

void AccountsReadAhead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return ending_.load() || asked_; });
        if (ending_.load()) break;
        asked_ = false;
        reading_ = true;
        lock.unlock();
        read();
        lock.lock();
        reading_ = false;
        changed_.notify_all();
    }
    reading_ = false;
    changed_.notify_all();
}

void AccountsReadAhead::read() {
    for (int given = 0; given <= mostWaysGiven && !ending_.load(); ++given) {
        bool gaveWay = false;
        const std::function<bool()> givesWay = [&] {
            gaveWay = gaveWay || ending_.load() || queue_.writesWaiting() > 0;
            return gaveWay;
        };
        try {
            const bool read = queue_.inDatabaseUnlessRefused([&](SQLiteConnection& db) {
                // One already waits: it goes first.
                if (givesWay()) return false;
                const StoppableWork stoppable(db, waitersLookedForEvery, givesWay);
                accounts_.require(db);
                return true;
            });
            if (read) return;
        } catch (const SQLiteError& error) {
            // Refused while long work holds the writer, damage, a lock another program holds: the
            // save meets it and deals with it.
            if (!gaveWay || error.primaryCode() != SQLITE_INTERRUPT) return;
        } catch (...) {
            return;
        }
        waysGiven_.fetch_add(1);
    }
}

} // namespace bytegarden
