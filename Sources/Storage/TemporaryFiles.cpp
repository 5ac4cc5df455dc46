/*
 * Turns a connection's temporary storage to files first, then names the database's folder for this
 * thread, where the file system looks when it opens one.
 */
#include "Storage/TemporaryFiles.hpp"

#include <sqlite3.h>

#include <filesystem>

namespace bytegarden::TemporaryFiles {

Beside::Beside(SQLiteConnection& db) {
    constexpr std::int64_t fileStorage = 1;
    try {
        storage_.emplace(db, "temp_store", fileStorage);
    } catch (const SQLiteError&) {
        // Refused in a transaction that holds temporary tables: their data stays in memory.
        return;
    }
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file) return;
    std::string folder = std::filesystem::path(file).parent_path().string();
    // An empty folder would read as none named, and the files would go elsewhere.
    if (folder.empty()) folder = ".";
    // Holds the connection's address, so `db` must outlive this object.
    const StopCheck stop{[](const void* work) { return static_cast<const SQLiteConnection*>(work)->workStopped(); },
                         &db};
    place_.emplace(std::move(folder), stop);
}

Beside::~Beside() = default;

} // namespace bytegarden::TemporaryFiles
