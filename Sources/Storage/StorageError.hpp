#pragma once
// The storage's errors, and how an error of SQLite's is told apart (damage, a file that cannot be
// written, a file another program holds): every unit asks here, so that one rule decides.

#include "Storage/SQLiteConnection.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace bytegarden {

// The storage error of the snapshot store and the local store. `what()` is its description.
class StorageError : public std::exception {
public:
    enum class Case { unsafeRelativePath, nodeCountMismatch, corruptRow, nodeBelongsToOtherSnapshot, parentNotInBatch };

    static StorageError unsafeRelativePath(std::string path);
    static StorageError nodeCountMismatch(std::int64_t expected, std::int64_t actual);
    static StorageError corruptRow(std::string table);
    static StorageError nodeBelongsToOtherSnapshot();
    static StorageError parentNotInBatch();

    Case kind() const noexcept { return kind_; }
    // unsafeRelativePath: the path; corruptRow: the table; empty otherwise.
    const std::string& text() const noexcept { return text_; }
    // nodeCountMismatch only; 0 otherwise.
    std::int64_t expected() const noexcept { return expected_; }
    std::int64_t actual() const noexcept { return actual_; }

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const StorageError& other) const {
        return kind_ == other.kind_ && text_ == other.text_ && expected_ == other.expected_ &&
               actual_ == other.actual_;
    }

private:
    StorageError(Case kind, std::string text, std::int64_t expected, std::int64_t actual);

    Case kind_;
    std::string text_;
    std::int64_t expected_ = 0;
    std::int64_t actual_ = 0;
    std::string description_;
};

// What SQLite's errors say, asked by every unit that meets one.

// Whether SQLite's error says the file is damaged (SQLITE_CORRUPT, SQLITE_NOTADB).
bool isDamage(const SQLiteError& error) noexcept;
// Whether it may come of damage a look at the file finds: isDamage(), or what the search
// index answers changes with when its structure record is zeroed, taking its storage for
// empty: the bare SQLITE_CONSTRAINT, which no constraint of a table gives, and the primary
// key's, which none of our writes meets (their keys are new) unless something is damaged;
// or any failure that names the search index (a damaged configuration answers
// SQLITE_ERROR with FTS5's own text).
bool mayBeDamage(const SQLiteError& error) noexcept;
// Whether it says the file, or the folder its log goes in, may not be written.
bool isUnwritable(const SQLiteError& error) noexcept;
// Whether another connection held what SQLite needed (another program's lock, in practice).
bool isHeld(const SQLiteError& error) noexcept;

// Work on the file that its file system has no room for (a rebuild, a mend of its indexes),
// refused before it began or rolled back: nothing was lost. Its words say how much room the work
// needs and how much is free.
class NoRoomError : public SQLiteError {
public:
    // `work` names it in the words: "rebuilding the database", say. With `needed` at most
    // `available`, the work failed all the same: it needs more than is free.
    NoRoomError(const std::string& work, std::int64_t needed, std::int64_t available);
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::StorageError> {
    std::size_t operator()(const bytegarden::StorageError& error) const noexcept {
        std::size_t h = std::hash<int>{}(static_cast<int>(error.kind()));
        h ^= std::hash<std::string>{}(error.text()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::int64_t>{}(error.expected()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::int64_t>{}(error.actual()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};
