/*
 * Gives each cleanup error kind a fixed sentence and builds the logging error's message at
 * construction, so what() only returns a pointer.
 */
#include "Cleanup/CleanupError.hpp"

namespace bytegarden {

const char* CleanupError::what() const noexcept {
    switch (kind_) {
    case Case::planNotFound: return "The cleanup plan no longer exists.";
    case Case::snapshotNotFound: return "The snapshot for this plan no longer exists.";
    case Case::notConfirmed: return "The plan has not been confirmed.";
    case Case::scopeUnavailable:
        return "The scanned location is not accessible right now. Choose it again to grant access.";
    case Case::nothingToDo: return "Nothing in the plan can be moved.";
    }
    // Reached only if kind_ holds a value outside the enumeration.
    return "";
}

CleanupLoggingError::CleanupLoggingError(CleanupReceipt receipt, std::string loggingFailure)
    : receipt_(std::move(receipt)), loggingFailure_(std::move(loggingFailure)) {
    // Reads the member, not the parameter, which the initializer list has already moved from.
    description_ = "The items were handled, but the cleanup history could not be saved completely: " + loggingFailure_;
}

} // namespace bytegarden
