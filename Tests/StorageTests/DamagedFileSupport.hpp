#pragma once
// What the tests of a damaged database file look at afterwards: whether the file was set aside,
// and whether the search index reads whole by its own check.

#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteConnection.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace bytegarden::testing {

inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether a file of `folder` was kept aside as damaged.
inline bool anySetAside(const std::filesystem::path& folder) {
    const auto names = namesIn(folder);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name.find("-damaged-") != std::string::npos; });
}

// FTS5's own check of the index, made beside the database's guard (which would mend what it finds).
inline bool searchIndexWhole(LocalDatabase& database) {
    try {
        database.queue().write([](SQLiteConnection& db) {
            db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
        });
        return true;
    } catch (const SQLiteError&) {
        return false;
    }
}

} // namespace bytegarden::testing
