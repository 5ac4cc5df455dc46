/*
 * Builds, at compile time, a complete table of SQLite file methods in which each entry finds the
 * file below through `Below` and makes the same call on it, giving back its result unchanged. A
 * layer takes the table, puts its own functions over the entries it cares about, and sets it as
 * the methods of the files it opens.
 */
#pragma once
// A file of a file-system layer that wraps the one below: every call goes on to the file below,
// which `Below` finds from ours. A layer replaces only the calls it watches.

#include <sqlite3.h>

namespace bytegarden {

// `Below` is a template argument because the entries must be plain C function pointers, so their
// lambdas can capture nothing. Each call runs it twice, so it must be cheap and give the same file
// both times.
template <sqlite3_file* (*Below)(sqlite3_file*)>
constexpr sqlite3_io_methods passedOnMethods() {
    sqlite3_io_methods m{};
    // At version 3 SQLite may call the shared memory and the mapping entries as well, so the file
    // below must have them too.
    m.iVersion = 3;
    // Closes only the file below; the memory of ours belongs to SQLite.
    m.xClose = [](sqlite3_file* f) { return Below(f)->pMethods->xClose(Below(f)); };
    m.xRead = [](sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
        return Below(f)->pMethods->xRead(Below(f), out, amount, offset);
    };
    m.xWrite = [](sqlite3_file* f, const void* in, int amount, sqlite3_int64 offset) {
        return Below(f)->pMethods->xWrite(Below(f), in, amount, offset);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return Below(f)->pMethods->xTruncate(Below(f), size); };
    m.xSync = [](sqlite3_file* f, int flags) { return Below(f)->pMethods->xSync(Below(f), flags); };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return Below(f)->pMethods->xFileSize(Below(f), size); };
    m.xLock = [](sqlite3_file* f, int level) { return Below(f)->pMethods->xLock(Below(f), level); };
    m.xUnlock = [](sqlite3_file* f, int level) { return Below(f)->pMethods->xUnlock(Below(f), level); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return Below(f)->pMethods->xCheckReservedLock(Below(f), out);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return Below(f)->pMethods->xFileControl(Below(f), op, arg);
    };
    m.xSectorSize = [](sqlite3_file* f) { return Below(f)->pMethods->xSectorSize(Below(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return Below(f)->pMethods->xDeviceCharacteristics(Below(f)); };
    m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return Below(f)->pMethods->xShmMap(Below(f), page, size, extend, out);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return Below(f)->pMethods->xShmLock(Below(f), offset, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* f) { Below(f)->pMethods->xShmBarrier(Below(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int deleteFlag) { return Below(f)->pMethods->xShmUnmap(Below(f), deleteFlag); };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return Below(f)->pMethods->xFetch(Below(f), offset, amount, out);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
        return Below(f)->pMethods->xUnfetch(Below(f), offset, page);
    };
    return m;
}

} // namespace bytegarden
