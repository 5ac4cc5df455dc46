#pragma once
// The cleanup executor's own errors. Their texts are shown to the user as they are.
#include "Domain/CleanupRecords.hpp"

#include <array>
#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace bytegarden {

class CleanupError : public std::exception {
public:
    enum class Case { planNotFound, snapshotNotFound, notConfirmed, scopeUnavailable, nothingToDo };

    explicit CleanupError(Case kind) noexcept : kind_(kind) {}

    static CleanupError planNotFound() noexcept { return CleanupError(Case::planNotFound); }
    static CleanupError snapshotNotFound() noexcept { return CleanupError(Case::snapshotNotFound); }
    static CleanupError notConfirmed() noexcept { return CleanupError(Case::notConfirmed); }
    static CleanupError scopeUnavailable() noexcept { return CleanupError(Case::scopeUnavailable); }
    static CleanupError nothingToDo() noexcept { return CleanupError(Case::nothingToDo); }

    Case kind() const noexcept { return kind_; }
    std::string description() const { return what(); }
    const char* what() const noexcept override;

    bool operator==(const CleanupError& other) const noexcept { return kind_ == other.kind_; }

private:
    Case kind_;
};

// Thrown by a move to the Trash whose items were handled but whose log could not be written
// completely. The receipt tells what happened on disk; the moved items are in the Trash and are
// marked stale. `loggingFailure()` is the store's error text.
class CleanupLoggingError : public std::exception {
public:
    CleanupLoggingError(CleanupReceipt receipt, std::string loggingFailure);

    const CleanupReceipt& receipt() const noexcept { return receipt_; }
    const std::string& loggingFailure() const noexcept { return loggingFailure_; }
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    CleanupReceipt receipt_;
    std::string loggingFailure_;
    std::string description_;
};

// Thrown when the cleanup's records cannot be written before anything moved (a database file that
// may not be written, a full disk): nothing was moved. Its text says so in the words of an item that
// stayed; `storeFailure()` is the store's own error text, for a report.
class CleanupLogUnwritable : public std::exception {
public:
    static constexpr const char* text = "Not moved: the cleanup log could not be written";

    explicit CleanupLogUnwritable(std::string storeFailure) : storeFailure_(std::move(storeFailure)) {}
    const std::string& storeFailure() const noexcept { return storeFailure_; }
    const char* what() const noexcept override { return text; }

private:
    std::string storeFailure_;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::CleanupError> {
    std::size_t operator()(const bytegarden::CleanupError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.kind()));
    }
};
