#include "Storage/AccountsReadAhead.hpp"

#include <sqlite3.h>

#include <functional>

namespace bytegarden {

namespace {

// Reads cut short before the read is left to the save: enough for the writes a scan's start and
// end make while it reads (each read goes on from where the last was cut short, as the save's
// does), few enough that writes that keep coming do not have it begin again and again. A turn
// given up before the read began costs nothing but the turn; those are bounded only so that a
// stream of writes does not keep it in line for good.
constexpr int mostCutShort = 4;
constexpr int mostWaysGiven = 64;
// How often the read looks whether a block waits, in SQLite's steps: a block that comes while it
// reads waits for a few lookups of leaves, not for the rest of the read.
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
}

void AccountsReadAhead::read() {
    for (int cutShort = 0, given = 0; cutShort <= mostCutShort && given <= mostWaysGiven && !ending_.load(); ++given) {
        bool gaveWay = false;
        bool began = false;
        const std::function<bool()> givesWay = [&] {
            gaveWay = gaveWay || ending_.load() || queue_.writesWaiting() > 0;
            return gaveWay;
        };
        try {
            const bool read = queue_.inDatabaseUnlessRefused([&](SQLiteConnection& db) {
                // One already waits: it goes first.
                if (givesWay()) return false;
                began = true;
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
        if (began) ++cutShort;
    }
}

} // namespace bytegarden
