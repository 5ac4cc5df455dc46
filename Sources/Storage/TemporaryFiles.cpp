#include "Storage/TemporaryFiles.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace bytegarden::TemporaryFiles {

namespace {

// The folder this thread's Beside names, empty when none lives.
thread_local std::string threadFolder;

// The folders of every Beside alive in the process, and how many name each: SQLite's sorting
// threads open their files with no Beside of their own.
struct Folders {
    std::mutex mutex;
    std::map<std::string, int> alive;
};

Folders& folders() {
    // Never destroyed: a connection may still open a file while the process's statics go.
    static Folders* const held = new Folders;
    return *held;
}

std::string folderForOpen() {
    if (!threadFolder.empty()) return threadFolder;
    auto& all = folders();
    std::lock_guard lock(all.mutex);
    return all.alive.size() == 1 ? all.alive.begin()->first : std::string();
}

// The file system below ours: SQLite's own, or whichever was the default when ours was made.
sqlite3_vfs* below(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int nameRoom(const sqlite3_vfs* real) { return real->mxPathname + 2; }

// A file with no name is a temporary one, removed when closed: where a Beside asks for it, it is
// named in its folder. The file below keeps a pointer to the name it was opened with, so the name
// lives in the file's own room, after the part of the file system below.
int openFile(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    sqlite3_vfs* real = below(vfs);
    if (!name && (flags & SQLITE_OPEN_DELETEONCLOSE)) {
        const std::string folder = folderForOpen();
        if (!folder.empty()) {
            char* path = reinterpret_cast<char*>(file) + real->szOsFile;
            unsigned long long random = 0;
            sqlite3_randomness(sizeof random, &random);
            const int length =
                std::snprintf(path, static_cast<std::size_t>(nameRoom(real)), "%s/.bytegarden-temp-%016llx",
                              folder.c_str(), random);
            if (length > 0 && length + 2 <= nameRoom(real)) {
                // Ends in two zeros, as SQLite's own names do.
                path[length + 1] = '\0';
                if (real->xOpen(real, path, file, flags, outFlags) == SQLITE_OK) return SQLITE_OK;
            }
            // The folder cannot take it (gone, read-only, full): SQLite's own place.
        }
    }
    return real->xOpen(real, name, file, flags, outFlags);
}

int deleteFile(sqlite3_vfs* vfs, const char* name, int syncFolder) {
    return below(vfs)->xDelete(below(vfs), name, syncFolder);
}

int access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
    return below(vfs)->xAccess(below(vfs), name, flags, result);
}

int fullPathname(sqlite3_vfs* vfs, const char* name, int room, char* out) {
    return below(vfs)->xFullPathname(below(vfs), name, room, out);
}

std::atomic<std::int64_t> fakedFreeBytes{-1};

} // namespace

void install() {
    static const bool installed = [] {
        static sqlite3_vfs ours = [] {
            sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
            sqlite3_vfs made = *real;
            made.pNext = nullptr;
            made.zName = "bytegarden-temporary-files";
            made.szOsFile = real->szOsFile + nameRoom(real);
            made.pAppData = real;
            made.xOpen = openFile;
            made.xDelete = deleteFile;
            made.xAccess = access;
            made.xFullPathname = fullPathname;
            return made;
        }();
        return sqlite3_vfs_register(&ours, 1) == SQLITE_OK;
    }();
    (void)installed;
}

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
    folder_ = std::filesystem::path(file).parent_path().string();
    if (folder_.empty()) folder_ = ".";
    before_ = threadFolder;
    threadFolder = folder_;
    auto& all = folders();
    std::lock_guard lock(all.mutex);
    ++all.alive[folder_];
}

Beside::~Beside() {
    if (folder_.empty()) return;
    threadFolder = before_;
    auto& all = folders();
    std::lock_guard lock(all.mutex);
    if (--all.alive[folder_] == 0) all.alive.erase(folder_);
}

std::optional<std::int64_t> freeBytes(const std::filesystem::path& folder) {
    if (const auto faked = fakedFreeBytes.load(); faked >= 0) return faked;
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) return std::nullopt;
    return static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
}

FreeBytesForTesting::FreeBytesForTesting(std::int64_t bytes) { fakedFreeBytes.store(bytes); }

FreeBytesForTesting::~FreeBytesForTesting() { fakedFreeBytes.store(-1); }

} // namespace bytegarden::TemporaryFiles
