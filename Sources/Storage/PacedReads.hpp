#pragma once
// Reads of SQLite's files that ask the calling thread, now and then, whether to go on. SQLite
// asks its progress handler only between the steps of a statement, and its check of the whole
// file walks every page of every table in one step: the reads are the one place within it where
// the check can rest, or learn that it is to be cut short.

#include "Storage/SQLiteConnection.hpp"

#include <functional>
#include <string>

namespace bytegarden {

// The name of the VFS to open such a connection with: the system's default, whose reads of the
// database and its log ask first. Registered at the first call.
const char* pacedReadsVfs();

// While it lives, reads made through that VFS on this thread ask `goesOn` every few pages; once it
// answers false, `db` is interrupted (its statement fails with SQLITE_INTERRUPT) and it is asked
// no more. `goesOn` may rest before it answers.
class PacedReads {
public:
    PacedReads(sqlite3* db, const std::function<bool()>& goesOn);
    ~PacedReads();
    PacedReads(const PacedReads&) = delete;
    PacedReads& operator=(const PacedReads&) = delete;

    // What the calling thread's reads ask, and how many read since: this pace's, or the one around
    // it, given back at its end.
    struct Asking {
        sqlite3* db = nullptr;
        const std::function<bool()>* goesOn = nullptr;
        unsigned readsSinceAsked = 0;
    };

private:
    Asking outer_;
};

// Runs `work` in one read transaction on a connection of its own to the file at `path`, opened
// through that VFS, unmapped and only reading, cut short (SQLITE_INTERRUPT) once `stop` says so:
// asked between SQLite's steps and as pages are read. It leaves the log as it is when it closes,
// and no other connection keeps a page of what it read.
void readOnConnectionOfItsOwn(const std::string& path, const std::function<void(SQLiteConnection&)>& work,
                              const std::function<bool()>& stop);

} // namespace bytegarden
