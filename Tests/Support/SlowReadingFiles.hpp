#pragma once
// A slow disk under the database files SQLite opens from now on: every read of such a main database
// file waits a while first, as from a slow disk; files opened before read as ever. For a look at the
// whole file that must take long in a test, opened afresh beside the connections the test already
// has, while those go on at full speed.
//
//   SlowReadingFiles slow(std::chrono::milliseconds(20)); // before anything that opens the file
//   ... slow.reads() > 0 once a connection opened since reads its file
//
// Or held: every such read waits at a gate until the test lets it go, so that a look at the file
// cannot end before the test says. A read held longer than the guard goes on by itself (gaveUp()
// tells), so that something waiting for the held work by mistake fails the test instead of
// hanging it.
//
//   SlowReadingFiles held(std::chrono::milliseconds(0));
//   held.hold();
//   ... held.waitUntilHeld(); the work that reads is held now
//   held.letGo();
//
// While it lives it is SQLite's default file layer (the system's own beneath it). It must outlive
// every connection opened meanwhile; one at a time in a process.
#include "Storage/PassedOnFile.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace bytegarden::testing {

class SlowReadingFiles {
public:
    explicit SlowReadingFiles(std::chrono::milliseconds each) {
        State& state = shared();
        if (state.base) throw std::logic_error("one slow disk at a time");
        state.base = sqlite3_vfs_find(nullptr);
        if (!state.base) throw std::runtime_error("no SQLite file layer to slow down");
        state.each = each;
        state.reads.store(0);
        {
            std::lock_guard lock(state.gate);
            state.holding = false;
            state.waiting = 0;
            state.gaveUp = false;
        }
        std::memset(&state.vfs, 0, sizeof state.vfs);
        state.vfs.iVersion = 2;
        state.vfs.szOsFile = static_cast<int>(sizeof(File)) + state.base->szOsFile;
        state.vfs.mxPathname = state.base->mxPathname;
        state.vfs.zName = "slow-reading-files";
        state.vfs.xOpen = &open;
        state.methods = methods();
        state.vfs.xDelete = [](sqlite3_vfs*, const char* name, int sync) {
            return shared().base->xDelete(shared().base, name, sync);
        };
        state.vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
            return shared().base->xAccess(shared().base, name, flags, out);
        };
        state.vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
            return shared().base->xFullPathname(shared().base, name, size, out);
        };
        state.vfs.xRandomness = [](sqlite3_vfs*, int size, char* out) {
            return shared().base->xRandomness(shared().base, size, out);
        };
        state.vfs.xSleep = [](sqlite3_vfs*, int microseconds) {
            return shared().base->xSleep(shared().base, microseconds);
        };
        state.vfs.xCurrentTime = [](sqlite3_vfs*, double* out) {
            return shared().base->xCurrentTime(shared().base, out);
        };
        state.vfs.xGetLastError = [](sqlite3_vfs*, int size, char* out) {
            return shared().base->xGetLastError(shared().base, size, out);
        };
        state.vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
            return shared().base->xCurrentTimeInt64(shared().base, out);
        };
        if (sqlite3_vfs_register(&state.vfs, 1) != SQLITE_OK) {
            state.base = nullptr;
            throw std::runtime_error("the slow disk could not be put under SQLite");
        }
    }
    ~SlowReadingFiles() {
        letGo();
        {
            // No read may still be in our methods once the layer is gone.
            std::unique_lock lock(shared().gate);
            shared().changed.wait(lock, [] { return shared().waiting == 0; });
        }
        sqlite3_vfs_unregister(&shared().vfs);
        shared().base = nullptr;
    }
    SlowReadingFiles(const SlowReadingFiles&) = delete;
    SlowReadingFiles& operator=(const SlowReadingFiles&) = delete;

    // Slowed reads made so far (held ones among them).
    long long reads() const { return shared().reads.load(); }

    // From now on every slowed read waits until letGo(), or until `guard` has passed.
    void hold(std::chrono::milliseconds guard = std::chrono::seconds(60)) {
        std::lock_guard lock(shared().gate);
        shared().holding = true;
        shared().guard = guard;
    }
    // Held reads go on, and later ones are no longer held.
    void letGo() {
        {
            std::lock_guard lock(shared().gate);
            shared().holding = false;
        }
        shared().changed.notify_all();
    }
    // Reads waiting at the gate now.
    long held() const {
        std::lock_guard lock(shared().gate);
        return shared().waiting;
    }
    // Whether a read waits at the gate within `timeout`.
    bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        std::unique_lock lock(shared().gate);
        return shared().changed.wait_for(lock, timeout, [] { return shared().waiting > 0; });
    }
    // Whether a read outlasted the guard: the gate then let everything go by itself.
    bool gaveUp() const {
        std::lock_guard lock(shared().gate);
        return shared().gaveUp;
    }

private:
    // Ours first, the system's file right after it in the same allocation.
    struct File {
        sqlite3_file file;
        sqlite3_file* real;
        bool slow;
    };
    struct State {
        sqlite3_vfs* base = nullptr;
        sqlite3_vfs vfs{};
        sqlite3_io_methods methods{};
        std::chrono::milliseconds each{0};
        std::atomic<long long> reads{0};
        std::mutex gate;
        std::condition_variable changed;
        bool holding = false;
        long waiting = 0;
        bool gaveUp = false;
        std::chrono::milliseconds guard{60000};
    };
    static State& shared() {
        static State state;
        return state;
    }
    static File& self(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }
    static sqlite3_file* real(sqlite3_file* file) { return self(file).real; }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        State& state = shared();
        File& ours = self(file);
        ours.real = reinterpret_cast<sqlite3_file*>(&ours + 1);
        ours.slow = (flags & SQLITE_OPEN_MAIN_DB) != 0;
        const int rc = state.base->xOpen(state.base, name, ours.real, flags, outFlags);
        // The system's files have every method of the latest version.
        ours.file.pMethods = ours.real->pMethods ? &state.methods : nullptr;
        return rc;
    }

    static void waitAtGate() {
        State& state = shared();
        std::unique_lock lock(state.gate);
        if (!state.holding) return;
        ++state.waiting;
        state.changed.notify_all();
        if (!state.changed.wait_for(lock, state.guard, [&] { return !state.holding; })) {
            state.gaveUp = true;
            state.holding = false;
        }
        --state.waiting;
        state.changed.notify_all();
    }

    // Every call goes on to the system's file; reads of a slow file wait first, and a slow file is
    // never mapped, so that every page is read.
    static sqlite3_io_methods methods() {
        sqlite3_io_methods m = passedOnMethods<&real>();
        m.xRead = [](sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
            if (self(f).slow) {
                shared().reads.fetch_add(1);
                waitAtGate();
                std::this_thread::sleep_for(shared().each);
            }
            return real(f)->pMethods->xRead(real(f), out, amount, offset);
        };
        m.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
            if (self(f).slow) {
                *out = nullptr;
                return SQLITE_OK;
            }
            return real(f)->pMethods->xFetch(real(f), offset, amount, out);
        };
        return m;
    }
};

} // namespace bytegarden::testing
