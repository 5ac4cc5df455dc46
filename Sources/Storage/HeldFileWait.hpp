#pragma once
// The wait for a database file that another program holds so that it cannot even be read: the
// opening waits for it, however long it is held, instead of failing or starting another file at
// its path, and the quit ends the wait at once.

#include "Storage/DatabaseNotices.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

namespace bytegarden {

class HeldFileWait {
public:
    // `stopped` says that the quit has begun; the notice `held` goes to `board`.
    HeldFileWait(std::filesystem::path file, std::function<bool()> stopped, NoticeBoard& board);

    // Waits while another program holds the file so that it cannot be read (the notice `held`
    // posted once, when `told` is still false), for as long as it holds it; returns at once when
    // nothing is there or it can be read, or when it fails otherwise (the opening then says why).
    // False when the quit stopped the wait. A hold shorter than `grace` (a program folding its log
    // back in as it closes) is waited for without a word.
    bool waitWhileHeld(bool& told, std::chrono::milliseconds grace = std::chrono::milliseconds(0));

    // Whether a wait is under way now. Any thread.
    bool waiting() const noexcept { return waits_.load() > 0; }
    // Whether a wait was given up for the quit: what waited for it was not stored in the file.
    bool gaveUp() const noexcept { return gaveUp_.load(); }
    // The opening that followed a wait gave up too (the file taken again as the quit began).
    void giveUp() noexcept { gaveUp_.store(true); }

private:
    std::filesystem::path file_;
    std::function<bool()> stopped_;
    NoticeBoard& board_;
    std::atomic<int> waits_{0};
    std::atomic<bool> gaveUp_{false};
};

} // namespace bytegarden
