/*
 * Wraps SQLite's default file system so that a long read can pause or be cut short between pages.
 * While a PacedReads object lives, it puts its question in a variable of the calling thread;
 * pacedRead asks it every so many reads and interrupts the connection on a no, and the other calls
 * go straight to the file below. pacedOpen sets up the two files side by side and picks the table
 * of methods. readOnConnectionOfItsOwn joins the parts: it opens through the wrapped system, whose
 * name is given out only once it is registered, and runs the work in one transaction.
 */
#include "Storage/PacedReads.hpp"

#include <sqlite3.h>

#include <mutex>

namespace bytegarden {

namespace {

// A few pages: asking costs a look at the thread's processor time, reading a page hardly more.
constexpr unsigned askedEvery = 16;

// SQLite hands a read only the file, not who asked for it, so the question travels by thread. A
// read on a thread with no PacedReads alive finds `goesOn` null and passes straight on.
thread_local PacedReads::Asking asking;

// The default VFS's file, held just after ours in the memory SQLite gives for one.
struct PacedFile {
    // Must stay the first member: SQLite holds a pointer to the whole and reads the methods
    // through it as a plain sqlite3_file.
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<PacedFile*>(file)->real; }

// Both are filled in once, inside pacedReadsVfs(), before a connection can open a file by that
// name; after that they are only read, so they need no lock.
sqlite3_vfs* defaultVfs = nullptr;
sqlite3_vfs pacedVfs;

int pacedRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    // The count reaches 16 on the sixteenth read, which asks before it reads and starts again from
    // 0; the fifteen before it go through unasked.
    if (asking.goesOn && ++asking.readsSinceAsked >= askedEvery) {
        asking.readsSinceAsked = 0;
        if (!(*asking.goesOn)()) {
            // The read below still runs and returns its true result; the statement ends when
            // SQLite next looks at the interruption. Clearing the pointer keeps the later reads
            // from asking again.
            sqlite3_interrupt(asking.db);
            asking.goesOn = nullptr;
        }
    }
    return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}

int pacedClose(sqlite3_file* file) { return real(file)->pMethods->xClose(real(file)); }
int pacedWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
}
int pacedTruncate(sqlite3_file* file, sqlite3_int64 size) { return real(file)->pMethods->xTruncate(real(file), size); }
int pacedSync(sqlite3_file* file, int flags) { return real(file)->pMethods->xSync(real(file), flags); }
int pacedFileSize(sqlite3_file* file, sqlite3_int64* size) { return real(file)->pMethods->xFileSize(real(file), size); }
int pacedLock(sqlite3_file* file, int lock) { return real(file)->pMethods->xLock(real(file), lock); }
int pacedUnlock(sqlite3_file* file, int lock) { return real(file)->pMethods->xUnlock(real(file), lock); }
int pacedCheckReservedLock(sqlite3_file* file, int* out) {
    return real(file)->pMethods->xCheckReservedLock(real(file), out);
}
int pacedFileControl(sqlite3_file* file, int op, void* argument) {
    return real(file)->pMethods->xFileControl(real(file), op, argument);
}
int pacedSectorSize(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
int pacedDeviceCharacteristics(sqlite3_file* file) { return real(file)->pMethods->xDeviceCharacteristics(real(file)); }
int pacedShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return real(file)->pMethods->xShmMap(real(file), region, size, extend, out);
}
int pacedShmLock(sqlite3_file* file, int offset, int n, int flags) {
    return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}
void pacedShmBarrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }
int pacedShmUnmap(sqlite3_file* file, int deleteFlag) { return real(file)->pMethods->xShmUnmap(real(file), deleteFlag); }
int pacedFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return real(file)->pMethods->xFetch(real(file), offset, amount, out);
}
int pacedUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

// One table for each version of the methods the default VFS's files may have: a newer one than
// theirs would offer SQLite methods they lack.
const sqlite3_io_methods methodsOfVersion[] = {
    {1, pacedClose, pacedRead, pacedWrite, pacedTruncate, pacedSync, pacedFileSize, pacedLock, pacedUnlock,
     pacedCheckReservedLock, pacedFileControl, pacedSectorSize, pacedDeviceCharacteristics, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {2, pacedClose, pacedRead, pacedWrite, pacedTruncate, pacedSync, pacedFileSize, pacedLock, pacedUnlock,
     pacedCheckReservedLock, pacedFileControl, pacedSectorSize, pacedDeviceCharacteristics, pacedShmMap, pacedShmLock,
     pacedShmBarrier, pacedShmUnmap, nullptr, nullptr},
    {3, pacedClose, pacedRead, pacedWrite, pacedTruncate, pacedSync, pacedFileSize, pacedLock, pacedUnlock,
     pacedCheckReservedLock, pacedFileControl, pacedSectorSize, pacedDeviceCharacteristics, pacedShmMap, pacedShmLock,
     pacedShmBarrier, pacedShmUnmap, pacedFetch, pacedUnfetch},
};

int pacedOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* paced = reinterpret_cast<PacedFile*>(file);
    paced->base.pMethods = nullptr;
    // The file below starts right behind ours, in the same block of memory, which `szOsFile` makes
    // large enough for both.
    paced->real = reinterpret_cast<sqlite3_file*>(paced + 1);
    const int rc = defaultVfs->xOpen(defaultVfs, name, paced->real, flags, outFlags);
    // Failed, the file is not closed: SQLite closes only one whose methods are set.
    if (rc != SQLITE_OK || !paced->real->pMethods) return rc;
    const int version = paced->real->pMethods->iVersion;
    // Version 0 takes the first table, 2 the second, and 4 the third, since the newest methods
    // known here are those of version 3.
    paced->base.pMethods = &methodsOfVersion[version < 1 ? 0 : version > 3 ? 2 : version - 1];
    return SQLITE_OK;
}

} // namespace

const char* pacedReadsVfs() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        defaultVfs = sqlite3_vfs_find(nullptr);
        // The copy keeps the default's own data and its other calls, such as deleting and finding
        // files; only what is set below differs.
        pacedVfs = *defaultVfs;
        pacedVfs.zName = "bytegarden-paced-reads";
        pacedVfs.szOsFile = static_cast<int>(sizeof(PacedFile)) + defaultVfs->szOsFile;
        pacedVfs.xOpen = pacedOpen;
        pacedVfs.pNext = nullptr;
        // 0 leaves the system's default as it was: a connection reads through this one only when
        // it is opened by name.
        sqlite3_vfs_register(&pacedVfs, 0);
    });
    return pacedVfs.zName;
}

// Keeps the asking around it before setting its own, so paces may nest if they end in reverse
// order on the same thread. Only the address of `goesOn` is kept: the function must outlive this
// object.
PacedReads::PacedReads(sqlite3* db, const std::function<bool()>& goesOn) : outer_(asking) {
    asking = Asking{db, &goesOn, 0};
}

PacedReads::~PacedReads() { asking = outer_; }

void readOnConnectionOfItsOwn(const std::string& path, const std::function<void(SQLiteConnection&)>& work,
                              const std::function<bool()>& stop) {
    // Mode::existing never creates the file: a missing one fails here.
    SQLiteConnection own(path, SQLiteConnection::Mode::existing, pacedReadsVfs());
    // Without this, closing the last connection to the file would copy the log into it and delete
    // the log.
    sqlite3_db_config(own.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    own.execute("PRAGMA busy_timeout = 5000");
    own.execute("PRAGMA query_only = 1");
    // Mapped pages would reach SQLite without a call of pacedRead, and so without the question.
    own.execute("PRAGMA mmap_size = 0");
    // Declared after the connection, so this and the pace end before it closes. `stop` is asked
    // here every 1000 operations of SQLite, and by the pace as pages are read.
    const StoppableWork stoppable(own, 1000, stop);
    const std::function<bool()> goesOn = [&] { return !stop(); };
    const PacedReads paced(own.handle(), goesOn);
    own.execute("BEGIN");
    try {
        work(own);
        own.execute("COMMIT");
    } catch (...) {
        // After some errors SQLite has already rolled back; a second ROLLBACK would then fail and
        // hide the error being passed on.
        if (own.inTransaction()) own.execute("ROLLBACK");
        throw;
    }
}

} // namespace bytegarden
