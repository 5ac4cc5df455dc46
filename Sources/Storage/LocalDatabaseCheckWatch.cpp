#include "Storage/LocalDatabase.hpp"

namespace bytegarden {

void LocalDatabase::setCheckHandler(std::function<void(bool checking)> handler) const {
    std::lock_guard lock(checkMutex_);
    checkHandler_ = std::move(handler);
}

void LocalDatabase::tellCheck(bool checking) const {
    // The flag first: whoever hears that the check ended finds it ended when it asks.
    checking_.store(checking);
    std::lock_guard lock(checkMutex_);
    if (checkHandler_) checkHandler_(checking);
}

LocalDatabase::CheckUnderWay::CheckUnderWay(const LocalDatabase& database) : database_(database) {
    database_.tellCheck(true);
}

LocalDatabase::CheckUnderWay::~CheckUnderWay() {
    try {
        database_.tellCheck(false);
    } catch (...) {
        // A handler that failed to pass the news on: the flag is down all the same.
    }
}

} // namespace bytegarden
