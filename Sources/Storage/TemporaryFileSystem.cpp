#include "Storage/TemporaryFileSystem.hpp"

#include "Storage/PassedOnFile.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace bytegarden::TemporaryFiles {

namespace {

// The folder this thread's Beside names, empty when none lives; and the connection whose work
// keeps its temporary data there.
thread_local std::string threadFolder;
thread_local StopCheck threadStop;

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

// A temporary file named beside a database: ours first, the file below right after it in the same
// room, then its name. The work that opened it, when known, stops its reads.
struct Temporary {
    sqlite3_file file;
    sqlite3_file* real;
    StopCheck stop;
};

constexpr int ownRoom = static_cast<int>(sizeof(Temporary));

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<Temporary*>(file)->real; }

// Every call goes on to the file below. A read for work that the quit stopped fails: VACUUM copies
// its temporary database back into the file in one step that no interruption reaches, and reads
// every page of it there, so the copy ends at its next page and the rebuild rolls back.
const sqlite3_io_methods* temporaryMethods(const sqlite3_io_methods* below) {
    static std::mutex mutex;
    using Made = std::map<const sqlite3_io_methods*, sqlite3_io_methods>;
    static Made* const made = new Made;
    std::lock_guard lock(mutex);
    auto [at, added] = made->try_emplace(below);
    if (!added) return &at->second;
    sqlite3_io_methods& m = at->second;
    m = passedOnMethods<&real>();
    m.iVersion = std::min(below->iVersion, 3);
    m.xRead = [](sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
        const StopCheck& stop = reinterpret_cast<Temporary*>(f)->stop;
        if (stop.stopped && stop.stopped(stop.work)) return SQLITE_INTERRUPT;
        return real(f)->pMethods->xRead(real(f), out, amount, offset);
    };
    return &m;
}

// A file with no name is a temporary one, removed when closed: where a Beside asks for it, it is
// named in its folder. The file below keeps a pointer to the name it was opened with, so the name
// lives in the file's own room, after ours and the part of the file system below.
int openFile(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    sqlite3_vfs* real = below(vfs);
    if (!name && (flags & SQLITE_OPEN_DELETEONCLOSE)) {
        const std::string folder = folderForOpen();
        if (!folder.empty()) {
            auto* ours = reinterpret_cast<Temporary*>(file);
            ours->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + ownRoom);
            // SQLite's sorting threads open theirs with no connection of this thread: never stopped.
            ours->stop = threadFolder.empty() ? StopCheck{} : threadStop;
            char* path = reinterpret_cast<char*>(ours->real) + real->szOsFile;
            unsigned long long random = 0;
            sqlite3_randomness(sizeof random, &random);
            const int length =
                std::snprintf(path, static_cast<std::size_t>(nameRoom(real)), "%s/.bytegarden-temp-%016llx",
                              folder.c_str(), random);
            if (length > 0 && length + 2 <= nameRoom(real)) {
                // Ends in two zeros, as SQLite's own names do.
                path[length + 1] = '\0';
                if (real->xOpen(real, path, ours->real, flags, outFlags) == SQLITE_OK) {
                    ours->file.pMethods = ours->real->pMethods ? temporaryMethods(ours->real->pMethods) : nullptr;
                    return SQLITE_OK;
                }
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
            made.szOsFile = ownRoom + real->szOsFile + nameRoom(real);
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

ThreadFolder::ThreadFolder(std::string folder, StopCheck stop)
    : folder_(std::move(folder)), before_(threadFolder), beforeStop_(threadStop) {
    threadFolder = folder_;
    threadStop = stop;
    auto& all = folders();
    std::lock_guard lock(all.mutex);
    ++all.alive[folder_];
}

ThreadFolder::~ThreadFolder() {
    threadFolder = before_;
    threadStop = beforeStop_;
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
