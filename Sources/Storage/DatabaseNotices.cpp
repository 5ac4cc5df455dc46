/*
 * Carries the database's news to the handlers on the thread that brings it: a notice waits in
 * `pending_` until a handler is set, while news of a check is dropped without one and leaves only
 * the flag.
 */
#include "Storage/DatabaseNotices.hpp"

#include <utility>

namespace bytegarden {

void NoticeBoard::post(const DatabaseNotice& notice) {
    std::lock_guard lock(mutex_);
    if (handler_)
        handler_(notice);
    else
        pending_.push_back(notice);
}

void NoticeBoard::setHandler(std::function<void(const DatabaseNotice&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    if (!handler_) return;
    // Handed on still under the lock, so a notice posted meanwhile comes after these older ones.
    for (const auto& notice : pending_) handler_(notice);
    pending_.clear();
}

void NoticeBoard::tellCheck(bool checking) {
    checking_.store(checking);
    std::lock_guard lock(checkMutex_);
    if (checkHandler_) checkHandler_(checking);
}

void NoticeBoard::setCheckHandler(std::function<void(bool checking)> handler) {
    std::lock_guard lock(checkMutex_);
    checkHandler_ = std::move(handler);
}

NoticeBoard::CheckUnderWay::CheckUnderWay(NoticeBoard& board) : board_(board) { board_.tellCheck(true); }

NoticeBoard::CheckUnderWay::~CheckUnderWay() {
    // An exception that left the destructor would end the program.
    try {
        board_.tellCheck(false);
    } catch (...) {
        // A handler that failed to pass the news on: the flag is down all the same.
    }
}

} // namespace bytegarden
