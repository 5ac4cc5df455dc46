#pragma once
// How the database's file is opened, by the opening at the start and by the file opened at its
// path again (FileAtPath): the connections' settings, the file's own set-up, and a damaged file
// kept aside for a new one.

#include "Storage/DatabaseNotices.hpp"
#include "Storage/SQLiteQueue.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace bytegarden::opening {

// How the file is shared with other processes while it is open.
enum class Sharing {
    // The log's index lives in shared memory beside the file: other processes (and a second
    // connection of ours) read and write beside the writer.
    shared,
    // For a file system that cannot map shared memory: the file is this connection's alone, and
    // the log's index lives in the process's own memory.
    exclusive,
};

// The file read through a mapping of this size instead of copying every page into a cache.
constexpr std::int64_t mappedBytes = std::int64_t{1} << 30;
// The read connection's cache of the pages past the mapping, in KiB: a long history puts its
// newest scan there, and a search of it reads its nodes' pages in the order of their sizes, each
// many times over unless they stay. Filled only by what is read past the mapping, and given back
// with the memory.
constexpr std::int64_t cachedKiBPastMapping = 32 * 1024;
// How long the first read of the schema waits for another program's hold before the file is
// taken as held.
constexpr std::chrono::milliseconds firstReadWait{5000};

// `firstRead` is how long the first read of the schema waits for another program's hold.
SQLiteConfiguration configuration(Sharing sharing = Sharing::shared, std::chrono::milliseconds firstRead = firstReadWait);

// Sets a new file's page size, switches it to write-ahead logging, applies the migrations and
// mends indexes whose schema rows are at fault. Returns the journal mode the file ends up in.
std::string prepareFile(SQLiteConnection& db);

// The file at `url` opened (made when missing) and set up, with a read connection beside the
// writer where the file is shared. A schema at fault in our indexes' rows alone is mended; a file
// still damaged is kept aside, a new one started at the path and `notice` says so. Throws
// SQLiteError for anything else SQLite refuses, another program's hold among it.
std::unique_ptr<SQLiteQueue> openAtPath(const std::filesystem::path& url, std::optional<DatabaseNotice>& notice,
                                        std::chrono::milliseconds firstRead = firstReadWait);

} // namespace bytegarden::opening
