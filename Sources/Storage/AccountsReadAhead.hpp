#pragma once
// The save's read of the search index's whole accounts (SearchIndexAccountsRead), made while a
// scan runs so that the save that ends it finds them read and takes the write lock at once: the
// read grows with the history, the scan's save should not. On a thread of its own, in the
// writer's turn. Being a read, it is worth nothing to hold the writer for: it gives way at once to
// any block that waits for the writer (the scan's job written as it starts, a setting) and is
// made again after it, from where it was cut short; cut short a few times, it is left. What it
// does not finish the save reads itself, from where it got to; what it finds damaged, the save
// meets again and mends, as it would have.

#include "Storage/SQLiteQueue.hpp"
#include "Storage/SearchIndexMend.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace bytegarden {

class AccountsReadAhead {
public:
    AccountsReadAhead(SQLiteQueue& queue, SearchIndexAccountsRead& accounts);
    // Cuts short a read under way and ends the thread (one waiting for the writer's turn ends as it
    // has it, without reading).
    ~AccountsReadAhead();
    AccountsReadAhead(const AccountsReadAhead&) = delete;
    AccountsReadAhead& operator=(const AccountsReadAhead&) = delete;

    // Any thread, the window's among them: never waits.
    void ask();
    // Until what was asked for has been read or left (tests and measurements).
    void settle();
    // Turns given up, and reads cut short, for a block that waited for the writer.
    std::uint64_t waysGiven() const noexcept { return waysGiven_.load(); }

private:
    void run();
    void read();

    SQLiteQueue& queue_;
    SearchIndexAccountsRead& accounts_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool reading_ = false;
    std::atomic<bool> ending_{false};
    std::atomic<std::uint64_t> waysGiven_{0};
    std::thread thread_;
};

} // namespace bytegarden
