#include "Storage/IndexMend.hpp"

namespace bytegarden {

void remakeIndexes(SQLiteConnection& db, const std::vector<std::string>& indexes) {
    for (const auto& index : indexes) db.execute("REINDEX " + doubleQuoted(index));
}

} // namespace bytegarden
