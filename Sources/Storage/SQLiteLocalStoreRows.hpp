#pragma once
// Row-reading helpers shared by the local store's source files.
#include "Domain/Date.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Storage/StorageDate.hpp"
#include "Storage/StorageError.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bytegarden::localstore {

inline constexpr int sqliteTextClass = 3; // SQLITE_TEXT

// The result text of an action begun and not yet completed; no CleanupResult case writes it, and
// it reads back as a skip with its detail.
inline constexpr std::string_view pendingResult = "pending";

// A date column: NULL, a non-text value or text that does not parse all give none; the
// caller picks the fallback.
inline std::optional<Date> storedDate(const SQLiteRow& row, std::string_view column) {
    int index = row.columnIndex(column);
    if (row.storageClass(index) != sqliteTextClass) return std::nullopt;
    return StorageDate::parse(row.textAt(index));
}

inline SQLiteValue dateValue(Date date) { return SQLiteValue(StorageDate::format(date)); }

inline SQLiteValue dateValue(const std::optional<Date>& date) {
    if (!date) return SQLiteValue(nullptr);
    return dateValue(*date);
}

// Required identifier or enumeration text; none turns the whole row corrupt.
template <class T>
T required(std::optional<T> value, const char* table) {
    if (!value) throw StorageError::corruptRow(table);
    return std::move(*value);
}

// Runs a row decoder. A column that is missing or holds a value of the wrong storage class
// (never written by the store itself) reports the row as corrupt instead of escaping as a
// low-level mismatch.
template <class Decode>
auto decodeRow(const char* table, Decode&& decode) -> decltype(decode()) {
    try {
        return decode();
    } catch (const SQLiteError& error) {
        if (error.primaryCode() == SQLiteCodes::mismatch) throw StorageError::corruptRow(table);
        throw;
    }
}

} // namespace bytegarden::localstore
