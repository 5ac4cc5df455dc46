/*
 * Builds the storage's own errors with their descriptions, and sorts SQLite's errors into damage,
 * held files and unwritable files. The named constructors fill only the fields their case uses and
 * leave the rest empty or zero. The sorting functions look at result codes alone, except
 * mayBeDamage(), which also asks whether the error names the search index.
 */
#include "Storage/StorageError.hpp"

#include "Storage/SearchIndexMend.hpp"

#include <sqlite3.h>

#include <cstdio>

namespace bytegarden {

namespace {
// The path between double quotes, with backslashes, quotes and ASCII control characters
// escaped by a backslash.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that the bytes of UTF-8 text, 0x80 and above, are not taken for control
    // characters below 0x20 and pass unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\'': out += "\\'"; break;
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buffer[12];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += "\"";
    return out;
}
} // namespace

StorageError::StorageError(Case kind, std::string text, std::int64_t expected, std::int64_t actual)
    : kind_(kind), text_(std::move(text)), expected_(expected), actual_(actual) {
    // Reads the members, since `text` has been moved from. The description is made here once, so
    // what() can return a pointer that lasts as long as the error.
    switch (kind_) {
    case Case::unsafeRelativePath: description_ = "unsafe relative path rejected: " + quoted(text_); break;
    case Case::nodeCountMismatch:
        description_ =
            "node count mismatch: expected " + std::to_string(expected_) + ", stored " + std::to_string(actual_);
        break;
    case Case::corruptRow: description_ = "corrupt row in " + text_; break;
    case Case::nodeBelongsToOtherSnapshot: description_ = "node belongs to a different snapshot"; break;
    case Case::parentNotInBatch: description_ = "a node references a parent that is not part of the same commit"; break;
    }
}

StorageError StorageError::unsafeRelativePath(std::string path) {
    return StorageError(Case::unsafeRelativePath, std::move(path), 0, 0);
}
StorageError StorageError::nodeCountMismatch(std::int64_t expected, std::int64_t actual) {
    return StorageError(Case::nodeCountMismatch, {}, expected, actual);
}
StorageError StorageError::corruptRow(std::string table) { return StorageError(Case::corruptRow, std::move(table), 0, 0); }
StorageError StorageError::nodeBelongsToOtherSnapshot() {
    return StorageError(Case::nodeBelongsToOtherSnapshot, {}, 0, 0);
}
StorageError StorageError::parentNotInBatch() { return StorageError(Case::parentNotInBatch, {}, 0, 0); }

bool isDamage(const SQLiteError& error) noexcept {
    return error.primaryCode() == SQLITE_CORRUPT || error.primaryCode() == SQLITE_NOTADB;
}

bool mayBeDamage(const SQLiteError& error) noexcept {
    // The constraint codes are compared in full: a unique or foreign key failure shares their
    // primary code but does not count as possible damage.
    return isDamage(error) || error.code() == SQLITE_CONSTRAINT || error.code() == SQLITE_CONSTRAINT_PRIMARYKEY ||
           namesSearchIndex(error);
}

bool isHeld(const SQLiteError& error) noexcept {
    // Compares primary codes, so an extended one such as SQLITE_BUSY_SNAPSHOT counts too.
    return error.primaryCode() == SQLITE_BUSY || error.primaryCode() == SQLITE_LOCKED;
}

bool isUnwritable(const SQLiteError& error) noexcept {
    return error.primaryCode() == SQLITE_READONLY || error.primaryCode() == SQLITE_CANTOPEN ||
           error.primaryCode() == SQLITE_PERM;
}

namespace {

// An amount of bytes as the user reads it.
std::string amount(std::int64_t bytes) {
    char text[32];
    const double value = static_cast<double>(bytes);
    // Units are decimal and rounded: 1,500,000,000 gives "1.5 GB", 2,400,000 gives "2 MB", and 400
    // gives "0 kB".
    if (value >= 1e9)
        std::snprintf(text, sizeof text, "%.1f GB", value / 1e9);
    else if (value >= 1e6)
        std::snprintf(text, sizeof text, "%.0f MB", value / 1e6);
    else
        std::snprintf(text, sizeof text, "%.0f kB", value / 1e3);
    return text;
}

} // namespace

// Carries SQLITE_FULL, so a handler of SQLiteError sees a full disk. With 3,000,000,000 needed and
// 1,200,000,000 available it says "1.2 GB free" and "needs 3.0 GB"; with needed no larger than
// available, "needs more than that".
NoRoomError::NoRoomError(const std::string& work, std::int64_t needed, std::int64_t available)
    : SQLiteError(SQLITE_FULL, "the disk that holds the local database has " + amount(available) + " free, and " + work +
                                   " needs " + (needed > available ? amount(needed) : "more than that")) {}

} // namespace bytegarden
