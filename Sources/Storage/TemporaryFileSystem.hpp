#pragma once
// The process's default SQLite file system, made to name each temporary file in the folder of the
// database whose work opens it (TemporaryFiles::Beside says when and why), and the room left on a
// folder's file system. It knows files and folders only, never a connection, so that the
// connection may install it before its first file opens.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bytegarden::TemporaryFiles {

// Makes the default SQLite file system place temporary files as said above, for every connection
// opened afterwards. Before the first database opens; any thread, as often as wanted.
void install();

// Asks whether the work a temporary file was opened for has been stopped: its reads then fail.
struct StopCheck {
    bool (*stopped)(const void* work) = nullptr;
    const void* work = nullptr;
};

// While it lives, temporary files opened on this thread (and on SQLite's sorting threads, while
// only one folder is named in the process) go in `folder`; the reads of those opened on this
// thread fail with SQLITE_INTERRUPT once `stop` says so.
class ThreadFolder {
public:
    ThreadFolder(std::string folder, StopCheck stop);
    ~ThreadFolder();
    ThreadFolder(const ThreadFolder&) = delete;
    ThreadFolder& operator=(const ThreadFolder&) = delete;

private:
    std::string folder_;
    std::string before_; // the thread's folder before this one
    StopCheck beforeStop_;
};

// The bytes a process of this user may still write on the file system of `folder`; none when it
// cannot be known.
std::optional<std::int64_t> freeBytes(const std::filesystem::path& folder);

// For tests: while it lives, freeBytes() answers `bytes` for every folder.
class FreeBytesForTesting {
public:
    explicit FreeBytesForTesting(std::int64_t bytes);
    ~FreeBytesForTesting();
    FreeBytesForTesting(const FreeBytesForTesting&) = delete;
    FreeBytesForTesting& operator=(const FreeBytesForTesting&) = delete;
};

} // namespace bytegarden::TemporaryFiles
