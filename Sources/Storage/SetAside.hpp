#pragma once
// A damaged database file kept beside itself under a dated name, with its log and the log's
// index, so that a new database can start at its path and nothing the user stored is deleted.

#include <filesystem>
#include <functional>

namespace bytegarden {

// Whether anything (a file, a folder, a dangling link) is at `path`.
bool present(const std::filesystem::path& path);

// Moves the database file and its log and index files (those that exist) beside themselves, to
// "<name>-<what>-<local date and time><extension>" plus each one's own suffix, so that SQLite
// still pairs them up; never over another file, never deleting one. Returns the file's new name
// (the name it would have had when only its log was left). All or nothing: throws
// std::filesystem::filesystem_error, with every file back in place, when one cannot be moved.
// The log and its index go first: another program that opens the path meanwhile finds the file
// without a log, never a log beside no file (which SQLite deletes as one left by an empty file).
// `afterEachMove`, when given, runs after each file moved, before the next: for a test that acts
// in between.
std::filesystem::path setAside(const std::filesystem::path& url, const char* what,
                               const std::function<void()>& afterEachMove = {});

} // namespace bytegarden
