#include "Storage/LocalDatabase.hpp"
#include "Storage/Schema.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace bytegarden;

namespace {

struct Column {
    std::string name;
    std::string type;
    bool notNull = false;
    // The default as SQLite reports it: the expression's own text, so an empty-string default
    // reads as two quote marks and zero as "0". It is nullopt where the column has no DEFAULT.
    std::optional<std::string> defaultValue;
    bool primaryKey = false;
    bool operator==(const Column&) const = default;
};

// Lets a failed comparison print columns readably: req("flags", "INTEGER", "0") comes out as
// "flags INTEGER NOT NULL DEFAULT 0".
std::ostream& operator<<(std::ostream& out, const Column& c) {
    return out << c.name << " " << c.type << (c.notNull ? " NOT NULL" : "") << (c.primaryKey ? " PK" : "")
               << (c.defaultValue ? " DEFAULT " + *c.defaultValue : "");
}

// A key column is expected with notNull false: in an ordinary rowid table SQLite reports that flag
// only where NOT NULL is written out, and being the primary key does not set it.
Column pk(std::string name, std::string type) { return {std::move(name), std::move(type), false, std::nullopt, true}; }
Column col(std::string name, std::string type) { return {std::move(name), std::move(type), false, std::nullopt, false}; }
Column req(std::string name, std::string type, std::optional<std::string> def = std::nullopt) {
    return {std::move(name), std::move(type), true, std::move(def), false};
}

const std::map<std::string, std::vector<Column>>& expectedTables() {
    static const std::map<std::string, std::vector<Column>> tables = {
        {"volume_scope",
         {pk("id", "TEXT"), req("volume_uuid", "TEXT"), req("bookmark", "BLOB"), req("display_name", "TEXT"),
          col("filesystem", "TEXT"), col("capacity_bytes", "INTEGER"), req("permission_state", "TEXT"),
          req("created_at", "TEXT"), req("updated_at", "TEXT")}},
        {"scan_job",
         {pk("id", "TEXT"), req("scope_id", "TEXT"), col("started_at", "TEXT"), col("ended_at", "TEXT"),
          req("phase", "TEXT"), req("status", "TEXT"), req("visited_count", "INTEGER", "0"),
          req("directory_count", "INTEGER", "0"), req("file_count", "INTEGER", "0"),
          req("symlink_count", "INTEGER", "0"), req("special_count", "INTEGER", "0"),
          req("accounted_logical_bytes", "INTEGER", "0"), req("accounted_allocated_bytes", "INTEGER", "0"),
          req("inaccessible_count", "INTEGER", "0"), req("excluded_count", "INTEGER", "0"),
          req("hard_link_alias_count", "INTEGER", "0"), req("engine_version", "TEXT"),
          req("exclusion_policy_version", "TEXT"), col("failure_message", "TEXT"),
          col("owner_process", "TEXT")}},
        {"scan_snapshot",
         {pk("seq", "INTEGER"), req("id", "TEXT"), req("scope_id", "TEXT"), req("job_id", "TEXT"),
          req("created_at", "TEXT"), req("completeness", "TEXT"), req("logical_bytes", "INTEGER"),
          req("allocated_bytes", "INTEGER"), req("inaccessible_bytes", "INTEGER"),
          req("inaccessible_count", "INTEGER"), req("node_count", "INTEGER"), col("root_node_id", "TEXT"),
          req("engine_version", "TEXT"), req("accounting_policy_version", "TEXT"),
          req("exclusion_policy_version", "TEXT"), col("checked_at", "TEXT")}},
        {"file_node",
         {pk("seq", "INTEGER"), req("uuid", "BLOB"), req("snapshot_seq", "INTEGER"), col("parent_seq", "INTEGER"),
          col("stable_file_id", "TEXT"), req("relative_path", "TEXT"), req("display_name", "TEXT"),
          req("kind", "TEXT"), req("logical_bytes", "INTEGER"), req("allocated_bytes", "INTEGER"),
          col("modified_at", "REAL"), req("descendant_count", "INTEGER", "0"), req("flags", "INTEGER", "0"),
          req("extension", "TEXT", "''")}},
        {"search_document", {col("name", ""), col("path", ""), col("node_seq", ""), col("snapshot_seq", "")}},
        {"exclusion_rule",
         {pk("id", "TEXT"), col("scope_id", "TEXT"), req("pattern_type", "TEXT"), req("pattern_value", "TEXT"),
          req("enabled", "INTEGER", "1"), col("reason", "TEXT"), req("policy_version", "TEXT"),
          req("created_at", "TEXT")}},
        {"cleanup_plan",
         {pk("id", "TEXT"), req("snapshot_id", "TEXT"), req("created_at", "TEXT"), col("confirmed_at", "TEXT"),
          req("estimated_bytes", "INTEGER"), req("selected_node_ids", "TEXT"), req("protections", "TEXT")}},
        {"cleanup_action",
         {pk("id", "TEXT"), req("plan_id", "TEXT"), req("node_id", "TEXT"), req("operation", "TEXT"),
          req("result", "TEXT"), col("result_detail", "TEXT"), col("pre_metadata", "TEXT"),
          col("post_metadata", "TEXT"), req("recorded_at", "TEXT")}},
        {"user_preference",
         {pk("key", "TEXT"), req("value_json", "TEXT"), req("schema_version", "INTEGER", "1"),
          req("updated_at", "TEXT")}},
    };
    return tables;
}

std::vector<Column> columnsOf(LocalDatabase& database, const std::string& table) {
    return database.read([&](SQLiteConnection& db) {
        return db.fetchAll("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table},
                           [](const SQLiteRow& row) {
                               // SQLite's pk is the column's place in the key counted from 1, and
                               // 0 outside it, so any nonzero value marks a key column.
                               return Column{row.text("name"), row.text("type"), row.integer("notnull") != 0,
                                             row.optionalText("dflt_value"), row.integer("pk") != 0};
                           });
    });
}

struct IndexColumn {
    std::string name;
    bool descending;
    bool operator==(const IndexColumn&) const = default;
};

// Reads index_xinfo because index_info does not report the sort direction. The former also lists
// the rowid that SQLite appends to an index; key = 1 keeps only the declared columns, and seqno
// puts the leftmost first.
std::vector<IndexColumn> indexColumns(LocalDatabase& database, const std::string& index) {
    return database.read([&](SQLiteConnection& db) {
        return db.fetchAll("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", {index},
                           [](const SQLiteRow& row) {
                               return IndexColumn{row.text("name"), row.integer("desc") != 0};
                           });
    });
}

// One single-column reference. Where a key has no ON DELETE clause SQLite reports "NO ACTION", so
// that text stands for the default too.
struct ForeignKey {
    std::string from;
    std::string table;
    std::string to;
    std::string onDelete;
    bool operator==(const ForeignKey&) const = default;
};

// SQLite numbers a table's foreign keys from the last declared to the first, so the expected lists
// run against the order of declaration.
std::vector<ForeignKey> foreignKeys(LocalDatabase& database, const std::string& table) {
    return database.read([&](SQLiteConnection& db) {
        return db.fetchAll("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?) ORDER BY id",
                           {table}, [](const SQLiteRow& row) {
                               return ForeignKey{row.text("from"), row.text("table"), row.text("to"),
                                                 row.text("on_delete")};
                           });
    });
}

class SchemaTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each gets its own database and rows
    // written by one test are not seen by another.
    std::shared_ptr<LocalDatabase> database = LocalDatabase::inMemory();
};

} // namespace

TEST_F(SchemaTest, InitialScriptHasItsDocumentedLength) {
    // Any edit that alters the length, even in white space, fails here although the tables may
    // still match; the number has to be changed along with the script.
    EXPECT_EQ(Migrations::initialSchemaScript.size(), 3707u);
}

TEST_F(SchemaTest, TablesAndColumnsMatchTheSchema) {
    for (const auto& [table, columns] : expectedTables()) {
        SCOPED_TRACE(table);
        EXPECT_EQ(columnsOf(*database, table), columns);
    }
    auto names = tableNames(*database);
    // A missing table has already failed above through its empty column list; this names it as
    // missing rather than different.
    for (const auto& [table, columns] : expectedTables())
        EXPECT_NE(std::find(names.begin(), names.end(), table), names.end()) << table;
}

TEST_F(SchemaTest, TableNamesAreTheNineTablesFtsStorageAndMigrations) {
    // An exact list, so an extra table fails too: nine of the schema's own, the five that FTS5
    // creates to store search_document, and schema_migrations make fifteen.
    std::vector<std::string> expected = {"cleanup_action",
                                         "cleanup_plan",
                                         "exclusion_rule",
                                         "file_node",
                                         "scan_job",
                                         "scan_snapshot",
                                         "schema_migrations",
                                         "search_document",
                                         "search_document_config",
                                         "search_document_content",
                                         "search_document_data",
                                         "search_document_docsize",
                                         "search_document_idx",
                                         "user_preference",
                                         "volume_scope"};
    EXPECT_EQ(tableNames(*database), expected);
}

TEST_F(SchemaTest, IndexesMatchTheSchema) {
    auto names = database->read([](SQLiteConnection& db) {
        // The indexes SQLite makes by itself for UNIQUE and PRIMARY KEY have no SQL text, so this
        // condition leaves only those made by CREATE INDEX.
        return db.fetchTexts("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    });
    EXPECT_EQ(names, (std::vector<std::string>{"cleanup_action_plan", "file_node_snapshot_parent",
                                               "file_node_snapshot_path", "file_node_snapshot_size",
                                               "scan_job_scope", "scan_snapshot_scope"}));
    // Column order matters as much as the names: an index serves lookups by its leading columns.
    // Only logical_bytes descends, which lets one snapshot's nodes be read largest first without a
    // sort.
    std::map<std::string, std::vector<IndexColumn>> expected = {
        {"scan_job_scope", {{"scope_id", false}, {"started_at", false}}},
        {"scan_snapshot_scope", {{"scope_id", false}, {"created_at", false}}},
        {"file_node_snapshot_parent", {{"snapshot_seq", false}, {"parent_seq", false}}},
        {"file_node_snapshot_size", {{"snapshot_seq", false}, {"logical_bytes", true}}},
        {"file_node_snapshot_path", {{"snapshot_seq", false}, {"relative_path", false}}},
        {"cleanup_action_plan", {{"plan_id", false}, {"recorded_at", false}}},
    };
    for (const auto& [index, columns] : expected) EXPECT_EQ(indexColumns(*database, index), columns) << index;

    // The UNIQUE constraints on scan_snapshot.id and file_node.uuid.
    auto unique = database->read([](SQLiteConnection& db) {
        std::vector<std::string> found;
        for (std::string table : {"scan_snapshot", "file_node"}) {
            // Origin 'u' marks an index made by a UNIQUE constraint; those of primary keys ('pk')
            // and of CREATE INDEX ('c') are passed over. A constraint over two columns would add
            // two entries to the list.
            db.forEachRow("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1 AND origin = 'u'", {table},
                          [&](const SQLiteRow& row) {
                              db.forEachRow("SELECT name FROM pragma_index_info(?)", {row.text("name")},
                                            [&](const SQLiteRow& c) { found.push_back(table + "." + c.text("name")); });
                          });
        }
        return found;
    });
    EXPECT_EQ(unique, (std::vector<std::string>{"scan_snapshot.id", "file_node.uuid"}));
}

TEST_F(SchemaTest, ForeignKeysMatchTheSchema) {
    EXPECT_EQ(foreignKeys(*database, "scan_job"),
              (std::vector<ForeignKey>{{"scope_id", "volume_scope", "id", "NO ACTION"}}));
    EXPECT_EQ(foreignKeys(*database, "scan_snapshot"),
              (std::vector<ForeignKey>{{"job_id", "scan_job", "id", "NO ACTION"},
                                       {"scope_id", "volume_scope", "id", "NO ACTION"}}));
    // With foreign keys enforced, deleting a snapshot takes its nodes along, while a node's link
    // to its parent deletes nothing.
    EXPECT_EQ(foreignKeys(*database, "file_node"),
              (std::vector<ForeignKey>{{"parent_seq", "file_node", "seq", "NO ACTION"},
                                       {"snapshot_seq", "scan_snapshot", "seq", "CASCADE"}}));
    EXPECT_EQ(foreignKeys(*database, "exclusion_rule"),
              (std::vector<ForeignKey>{{"scope_id", "volume_scope", "id", "NO ACTION"}}));
    // NO ACTION here means that a snapshot named by a cleanup plan cannot be deleted before the
    // plan, unlike its nodes, which go with it.
    EXPECT_EQ(foreignKeys(*database, "cleanup_plan"),
              (std::vector<ForeignKey>{{"snapshot_id", "scan_snapshot", "id", "NO ACTION"}}));
    // Only plan_id is a reference; node_id is plain text to SQLite, so an action's row does not
    // hold its node in place.
    EXPECT_EQ(foreignKeys(*database, "cleanup_action"),
              (std::vector<ForeignKey>{{"plan_id", "cleanup_plan", "id", "NO ACTION"}}));
    EXPECT_TRUE(foreignKeys(*database, "volume_scope").empty());
    EXPECT_TRUE(foreignKeys(*database, "user_preference").empty());

    auto fileNodeSQL = database->read([](SQLiteConnection& db) {
        return db.fetchText("SELECT sql FROM sqlite_master WHERE name = 'file_node'").value_or("");
    });
    EXPECT_NE(fileNodeSQL.find("REFERENCES file_node(seq) DEFERRABLE INITIALLY DEFERRED"), std::string::npos);
}

TEST_F(SchemaTest, SearchDocumentIsFts5WithTheTokenizer) {
    auto sql = database->read([](SQLiteConnection& db) {
        return db.fetchText("SELECT sql FROM sqlite_master WHERE name = 'search_document'").value_or("");
    });
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; a table that does not exist gives "" and fails it.
    EXPECT_EQ(sql.rfind("CREATE VIRTUAL TABLE search_document USING fts5(", 0), 0u);
    // UNINDEXED columns are stored with the row but not searched, so a query for a number does not
    // match a row through its node or snapshot number.
    EXPECT_NE(sql.find("node_seq UNINDEXED"), std::string::npos);
    EXPECT_NE(sql.find("snapshot_seq UNINDEXED"), std::string::npos);
    EXPECT_NE(sql.find("tokenize = 'unicode61 remove_diacritics 2'"), std::string::npos);
    // Diacritics are ignored by the tokenizer.
    auto hits = database->write([](SQLiteConnection& db) {
        // The numbers 1 and 1 belong to no stored node or snapshot; a virtual table has no foreign
        // keys, so the row is accepted.
        db.execute("INSERT INTO search_document (name, path, node_seq, snapshot_seq) VALUES ('café', 'a/café', 1, 1)");
        return db.fetchInteger("SELECT count(*) FROM search_document WHERE search_document MATCH 'cafe'");
    });
    // The word occurs in both the name and the path, but MATCH yields rows and not occurrences, so
    // the count is 1.
    EXPECT_EQ(hits, 1);
}
