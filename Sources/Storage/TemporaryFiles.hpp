#pragma once
// Where the work on a whole large file keeps its temporary data: in files beside the database,
// on the data folder's own file system, never in the process's memory.
//
// A connection keeps its temporary tables, sorts and statement journals in memory (temp_store =
// MEMORY): for everyday statements they are small, and memory is fastest. The rebuild of a file
// (VACUUM copies the whole file into a temporary database before writing it back) and the sort of
// a large index's keys are as large as the file, and would take as much memory; so while a
// TemporaryFiles::Beside lives they go to files. SQLite puts those in one folder for the whole
// process (SQLITE_TMPDIR, TMPDIR, /var/tmp, /tmp: read once, and often a small file system in
// memory), chosen by a variable that may only be set while no connection is open. Instead the
// process's default SQLite file system names each temporary file in the folder of the database
// whose work opens it (the thread's Beside), removed as soon as it is open: nothing is left
// behind, whatever ends the process.

#include "Storage/SQLiteConnection.hpp"
#include "Storage/TemporaryFileSystem.hpp"

#include <optional>

namespace bytegarden::TemporaryFiles {

// While it lives: `db` keeps its temporary data in files, which go in the folder of its database
// file when opened on this thread (or on SQLite's own sorting threads, while all work of the
// process that keeps temporary files keeps them beside one database). In the file's place,
// outside a transaction or inside one that holds no temporary table (a connection that holds one
// keeps its temporary data in memory). A database in memory keeps SQLite's own place. Once a
// StoppableWork of `db` is stopped, reads of the files it opened fail with SQLITE_INTERRUPT.
class Beside {
public:
    explicit Beside(SQLiteConnection& db);
    ~Beside();
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

private:
    std::optional<ScopedPragma> storage_;
    std::optional<ThreadFolder> place_;
};

} // namespace bytegarden::TemporaryFiles
