#pragma once
// The files the process keeps open for itself and nothing else in it may open: a database's file,
// its log ("-wal") and the log's index ("-shm"). POSIX locks belong to the process and the file,
// not to a descriptor: closing any descriptor of such a file, under whatever name it was opened,
// drops every lock the process holds on it, and another process may then write beside the open
// database or remove its log. This is the one rule that says whether a file is one of them;
// ForeignFiles asks it before it opens anything for reading.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace bytegarden::ProtectedFiles {

// While it lives, the database file at `path` is protected with its log and the log's index:
// whatever files are at those names when asked (a database opened anew at its path is protected
// as the file it has open then), also at the names they take once the path's links are resolved,
// as SQLite opens them. Holds of the same path add up.
class Hold {
public:
    explicit Hold(std::filesystem::path path);
    ~Hold();
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    std::string path_; // empty once moved from
};

// Whether the file of this device and inode is a protected one. Looks at the held names now, so
// it waits for the file system of each held database, never for another thread's lock. Any thread.
bool isProtected(std::uint64_t device, std::uint64_t inode);
// The same for the file `path` names, its links followed: under any name. Where nothing is there
// yet, whether a file made at `path` would take the name of one of them (a log not made yet).
bool isProtected(const std::filesystem::path& path);
// Whether `name` in the open folder `folderFD` is the name of a protected file, made yet or not:
// the folder known by its identity, the name compared byte for byte. Links are not followed.
bool isProtectedName(int folderFD, std::string_view name);

} // namespace bytegarden::ProtectedFiles
