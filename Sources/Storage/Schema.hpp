#pragma once
// The database schema, as its migrations create it.

#include "Storage/SQLiteMigrator.hpp"

#include <string_view>

namespace bytegarden {

namespace Migrations {

inline constexpr std::string_view initialSchemaIdentifier = "0001-initial-schema";
inline constexpr std::string_view fileExtensionIdentifier = "0002-file-extension";

// The script of "0001-initial-schema": nine tables (one of them FTS5) and six indexes.
extern const std::string_view initialSchemaScript;
// The one statement of "0002-file-extension".
extern const std::string_view fileExtensionStatement;

// Both registrations, in order.
const SQLiteMigrator& migrator();

} // namespace Migrations

} // namespace bytegarden
