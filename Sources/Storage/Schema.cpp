/*
 * Assembles the SQL script that creates the initial tables and indexes, holds the single
 * statements that later add a column each, and keeps the record of whether search rows carry their
 * nodes' numbers. The script is joined at compile time from three pieces in order, the middle one
 * being the search index's statement from the header, so that statement is written only once. The
 * column statements apply to tables the script has already created. The two functions at the end
 * read and write one row of the migrations table.
 */
#include "Storage/Schema.hpp"

#include <array>

namespace bytegarden::Migrations {

namespace {

// The initial script around the search index's statement, which it includes as it is.
constexpr std::string_view beforeSearchDocument = R"sql(CREATE TABLE volume_scope (
  id TEXT PRIMARY KEY,
  volume_uuid TEXT NOT NULL,
  bookmark BLOB NOT NULL,
  display_name TEXT NOT NULL,
  filesystem TEXT,
  capacity_bytes INTEGER,
  permission_state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE scan_job (
  id TEXT PRIMARY KEY,
  scope_id TEXT NOT NULL REFERENCES volume_scope(id),
  started_at TEXT,
  ended_at TEXT,
  phase TEXT NOT NULL,
  status TEXT NOT NULL,
  visited_count INTEGER NOT NULL DEFAULT 0,
  directory_count INTEGER NOT NULL DEFAULT 0,
  file_count INTEGER NOT NULL DEFAULT 0,
  symlink_count INTEGER NOT NULL DEFAULT 0,
  special_count INTEGER NOT NULL DEFAULT 0,
  accounted_logical_bytes INTEGER NOT NULL DEFAULT 0,
  accounted_allocated_bytes INTEGER NOT NULL DEFAULT 0,
  inaccessible_count INTEGER NOT NULL DEFAULT 0,
  excluded_count INTEGER NOT NULL DEFAULT 0,
  hard_link_alias_count INTEGER NOT NULL DEFAULT 0,
  engine_version TEXT NOT NULL,
  exclusion_policy_version TEXT NOT NULL,
  failure_message TEXT
);
CREATE INDEX scan_job_scope ON scan_job(scope_id, started_at);

CREATE TABLE scan_snapshot (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  scope_id TEXT NOT NULL REFERENCES volume_scope(id),
  job_id TEXT NOT NULL REFERENCES scan_job(id),
  created_at TEXT NOT NULL,
  completeness TEXT NOT NULL,
  logical_bytes INTEGER NOT NULL,
  allocated_bytes INTEGER NOT NULL,
  inaccessible_bytes INTEGER NOT NULL,
  inaccessible_count INTEGER NOT NULL,
  node_count INTEGER NOT NULL,
  root_node_id TEXT,
  engine_version TEXT NOT NULL,
  accounting_policy_version TEXT NOT NULL,
  exclusion_policy_version TEXT NOT NULL
);
CREATE INDEX scan_snapshot_scope ON scan_snapshot(scope_id, created_at);

CREATE TABLE file_node (
  seq INTEGER PRIMARY KEY,
  uuid BLOB NOT NULL UNIQUE,
  snapshot_seq INTEGER NOT NULL REFERENCES scan_snapshot(seq) ON DELETE CASCADE,
  parent_seq INTEGER REFERENCES file_node(seq) DEFERRABLE INITIALLY DEFERRED,
  stable_file_id TEXT,
  relative_path TEXT NOT NULL,
  display_name TEXT NOT NULL,
  kind TEXT NOT NULL,
  logical_bytes INTEGER NOT NULL,
  allocated_bytes INTEGER NOT NULL,
  modified_at REAL,
  descendant_count INTEGER NOT NULL DEFAULT 0,
  flags INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX file_node_snapshot_parent ON file_node(snapshot_seq, parent_seq);
CREATE INDEX file_node_snapshot_size ON file_node(snapshot_seq, logical_bytes DESC);
CREATE INDEX file_node_snapshot_path ON file_node(snapshot_seq, relative_path);

)sql";

// The leading line breaks matter, as the search index's statement ends without one and the pieces
// are joined with nothing between them. cleanup_plan.snapshot_id has no ON DELETE action, so a
// plan keeps its snapshot from being deleted, and deleteSnapshot() names this table for its check.
// The node IDs in plans and actions are plain text without a foreign key, so they do not hold
// their nodes in place.
constexpr std::string_view afterSearchDocument = R"sql(

CREATE TABLE exclusion_rule (
  id TEXT PRIMARY KEY,
  scope_id TEXT REFERENCES volume_scope(id),
  pattern_type TEXT NOT NULL,
  pattern_value TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  reason TEXT,
  policy_version TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE cleanup_plan (
  id TEXT PRIMARY KEY,
  snapshot_id TEXT NOT NULL REFERENCES scan_snapshot(id),
  created_at TEXT NOT NULL,
  confirmed_at TEXT,
  estimated_bytes INTEGER NOT NULL,
  selected_node_ids TEXT NOT NULL,
  protections TEXT NOT NULL
);

CREATE TABLE cleanup_action (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL REFERENCES cleanup_plan(id),
  node_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  result TEXT NOT NULL,
  result_detail TEXT,
  pre_metadata TEXT,
  post_metadata TEXT,
  recorded_at TEXT NOT NULL
);
CREATE INDEX cleanup_action_plan ON cleanup_action(plan_id, recorded_at);

CREATE TABLE user_preference (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  schema_version INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL
);)sql";

// The order here is the order in the script. Each piece must bring its own semicolons and white
// space.
constexpr std::array<std::string_view, 3> initialSchemaParts = {beforeSearchDocument, searchDocumentTableStatement,
                                                                afterSearchDocument};

// Computed as a constant because it sizes the array below. The views' sizes leave out the
// literals' terminating nulls.
constexpr std::size_t initialSchemaLength = [] {
    std::size_t length = 0;
    for (auto part : initialSchemaParts) length += part.size();
    return length;
}();

// Pieces of 3, 2 and 4 characters would start at 0, 3 and 5 and fill all 9 places, so no
// terminating null follows the text.
constexpr std::array<char, initialSchemaLength> initialSchemaText = [] {
    std::array<char, initialSchemaLength> text{};
    std::size_t at = 0;
    for (auto part : initialSchemaParts)
        for (char c : part) text[at++] = c;
    return text;
}();

} // namespace

// The length must travel with the pointer, since the array has no terminating null.
const std::string_view initialSchemaScript(initialSchemaText.data(), initialSchemaText.size());

// SQLite accepts a new NOT NULL column only with a default that is not NULL; rows already stored
// read that default.
const std::string_view fileExtensionStatement = "ALTER TABLE file_node ADD COLUMN extension TEXT NOT NULL DEFAULT ''";

// Nullable, so jobs stored earlier read as having no owner recorded.
const std::string_view jobOwnerStatement = "ALTER TABLE scan_job ADD COLUMN owner_process TEXT";

const std::string_view snapshotCheckStatement = "ALTER TABLE scan_snapshot ADD COLUMN checked_at TEXT";

bool searchRowsNumberedAsNodes(SQLiteConnection& db) {
    // The table named here must be the one SQLiteMigrator::tableName names, where the record is
    // written. A missing value counts as not recorded.
    return db.fetchInteger("SELECT EXISTS (SELECT 1 FROM schema_migrations WHERE identifier = ?)",
                           {std::string(searchRowNumbersIdentifier)})
               .value_or(0) != 0;
}

void recordSearchRowsNumberedAsNodes(SQLiteConnection& db) {
    // A table name cannot be a bound parameter, so it is joined into the text, while the
    // identifier is bound. OR IGNORE passes over a row that would break a uniqueness constraint
    // instead of failing the transaction.
    db.execute("INSERT OR IGNORE INTO " + std::string(SQLiteMigrator::tableName) + " (identifier) VALUES (?)",
               {std::string(searchRowNumbersIdentifier)});
}

} // namespace bytegarden::Migrations
