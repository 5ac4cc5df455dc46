#pragma once
// The schema's migrations, registered in order: above the schema's statements and the search
// index's remaking, which one of them calls, so that neither of those needs the other.

#include "Storage/SQLiteMigrator.hpp"

namespace bytegarden::Migrations {

// Every registration, in order.
const SQLiteMigrator& migrator();

} // namespace bytegarden::Migrations
