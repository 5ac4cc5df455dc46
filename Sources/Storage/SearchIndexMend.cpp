#include "Storage/SearchIndexMend.hpp"

#include "Storage/Schema.hpp"

#include <string>
#include <string_view>

namespace bytegarden {

namespace {

// The search index's table made in the connection's temporary schema exactly as the schema makes
// it: its empty structure and averages records are those of an index with nothing in it.
std::string blankSearchIndexStatement() {
    std::string statement(Migrations::searchDocumentTableStatement);
    const std::string_view name = "search_document";
    statement.replace(statement.find(name), name.size(), "temp.search_document_blank");
    return statement;
}

} // namespace

void remakeSearchIndex(SQLiteConnection& db) {
    // The damaged structure gives way to an empty one, so that the index opens again; the
    // rebuild then makes it anew from its rows.
    db.execute(blankSearchIndexStatement());
    db.execute("INSERT OR REPLACE INTO main.search_document_data (id, block) "
               "SELECT id, block FROM temp.search_document_blank_data");
    db.execute("DROP TABLE temp.search_document_blank");
    db.execute("INSERT INTO search_document (search_document) VALUES ('rebuild')");
}

} // namespace bytegarden
