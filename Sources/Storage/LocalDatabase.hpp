#pragma once
// The one open database of the application. Every store reaches the data through its one
// serialized writer (`queue()`); a file database also reads committed data on a read-only
// connection of its own, beside a running commit. Releasing the last reference closes the
// database.
//
// A file that SQLite finds damaged, at opening or on a write, is kept beside itself under a dated
// name and a new database is started at its path; damage met on a write or in the header is first
// confirmed by a look at the whole file read afresh, and a file found whole stays where it is.
// Damage the look finds in what is derived from the stored rows alone (the search index, the
// tables' indexes) is mended in place instead: the indexes are made anew from the rows, every
// snapshot stays, and the write that met it is made again. The look and the rebuild hold up
// writes only: reads go on beside them on the read connection (where the file is held alone and
// there is none, a read fails at once meanwhile instead of waiting), and the quit cuts them short,
// leaving the file where it is for a later look.
// A file found deleted or replaced under the open one is made anew (or opened) at its path; one
// that another program holds there is waited for, however long it holds it. Each time the file is
// set aside or made anew, one notice says what happened.
//
// What is derived from the stored rows is also checked against them without any damage met: a
// stored scan at a time, once after its commit and then in slices of an idle check that cycle
// through the history, each read beside the writer without its lock (DerivedDataCheck).
//
// The look, the mends and the set-aside have files of their own (DamageLook, IndexMend,
// SearchIndexMend, SetAside), and so do the log's upkeep (LocalDatabaseLog.cpp), the wait for a
// file another program holds (LocalDatabaseHeld.cpp) and the start's and idle checks
// (LocalDatabaseDerivedCheck.cpp); this one opens the file and takes the turns.

#include "Domain/StoreReplaced.hpp"
#include "Platform/ProtectedFiles.hpp"
#include "Storage/SQLiteQueue.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace bytegarden {

struct DamageFinding;

struct DatabaseNotice {
    enum class Kind {
        damaged,  // kept aside as `keptFile`; a new database started at `path`
        deleted,  // gone from `path`; a new database started there
        replaced, // another file at `path`, opened in place of the one that was there
        unusable, // could not be started anew at `path`: the data lives in memory from now on
        held,     // the file at `path` is held by another program: waited for, then opened (another notice)
        // a write that waited for another program's write lock (told as `held`) goes on, or gave
        // up; nothing else changed
        writeWaitOver,
        freed,    // the file another program held at the opening is free now, and opened at `path`
        // what was changed in memory while the file was held at the opening could not be written
        // into it once it opened
        notCarried,
    };
    Kind kind = Kind::damaged;
    std::filesystem::path path;
    std::optional<std::filesystem::path> keptFile;

    bool operator==(const DatabaseNotice&) const = default;
};

// Work on the file that its file system has no room for (a rebuild, a mend of its indexes),
// refused before it began or rolled back: nothing was lost. Its words say how much room the work
// needs and how much is free.
class NoRoomError : public SQLiteError {
public:
    // `work` names it in the words: "rebuilding the database", say. With `needed` at most
    // `available`, the work failed all the same: it needs more than is free.
    NoRoomError(const std::string& work, std::int64_t needed, std::int64_t available);
};

class LocalDatabase {
public:
    // Creates the folder that holds the file, opens (or creates) the file, switches it to
    // write-ahead logging and applies the migrations (those that take as long as the history is
    // large are left to settleOwedWork()). A file SQLite reports damaged is kept aside
    // first (a notice tells). On a file system that cannot map the log's index into shared memory
    // the file is held by this database alone while open (no other process reads it meanwhile),
    // and reads queue on the writer. Throws std::filesystem::filesystem_error when the folder cannot be
    // made, SQLiteError for anything else SQLite refuses, a file or folder that cannot be written
    // among it (SQLITE_READONLY), and one another program holds so that it cannot even be read
    // (after a few seconds' wait) unless `whenHeld` says to wait for it.
    enum class WhenHeld {
        refuse,
        // The database starts in memory, and a thread of its own waits for that program, however
        // long it holds the file (the notice `held` telling so), then opens the file in its place
        // as open() would, a damaged one kept aside (the notices `damaged` when it was, then
        // `freed`). A save meanwhile waits for that opening and is kept in the file; settings,
        // exclusion rules and Trash records written meanwhile are kept in memory until then and
        // copied into the file as it opens (`notCarried` when they could not be). The quit
        // (stopLockWaits()) ends the wait at once. For the window.
        wait,
    };
    static std::shared_ptr<LocalDatabase> open(const std::filesystem::path& url, WhenHeld whenHeld = WhenHeld::refuse);
    // The file as it is, for reading only: every write is refused (SQLITE_READONLY). Throws
    // SQLiteError when it cannot be read or lacks a migration.
    static std::shared_ptr<LocalDatabase> openReadOnly(const std::filesystem::path& url);
    // A new anonymous database with the same schema that lives as long as this object: a private
    // file in the temporary folder, removed with it, so that reads have a connection of their own
    // beside a commit as on a file database; truly in memory when no such file can be made.
    static std::shared_ptr<LocalDatabase> inMemory();

    // At most this much of a file database is mapped for reading.
    static constexpr std::int64_t mappedBytes = std::int64_t{1} << 30;

    // The log's size, in pages, at which a write checkpoints it (SQLite's own default).
    static constexpr int automaticCheckpointPages = 1000;

    // The most room the log keeps once it starts over after a checkpoint: a large commit, or one
    // that failed, does not leave its size taken on the disk.
    static constexpr std::int64_t logSizeLimit = std::int64_t{4} << 20;

    ~LocalDatabase();
    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    SQLiteQueue& queue() const noexcept { return *queue_; }
    // The database file; none for the in-memory database.
    const std::optional<std::filesystem::path>& url() const noexcept { return url_; }
    bool isReadOnly() const noexcept { return readOnly_; }

    // Sees committed data only; on a file database it neither waits for nor sees a running write.
    template <class F>
    auto read(F&& block) const {
        return queue_->read(std::forward<F>(block));
    }
    // read() for a read that only works with its indexes whole (a search): damage it meets in
    // what is derived from the stored rows has them made anew as a write's does, and the read is
    // made again, once. Any other damage goes on as met, and the file stays where it is. The look
    // takes as long as the file is large: never on a thread that must not wait (see
    // LookOnAThreadOfItsOwn). Damage met while
    // another thread looks or mends is not waited for: the read is refused at once
    // (SQLiteRefusal, `checkRefusal`), to be made again once the check has ended (see
    // setCheckHandler()), so that searches typed meanwhile hold no thread.
    template <class F>
    auto readMending(F&& block) const {
        bool again = false;
        for (;;) {
            const Seen seen = seenNow();
            try {
                return queue_->read(block);
            } catch (const SQLiteError& error) {
                if (again || !url_ || readOnly_ || !mayBeDamage(error)) throw;
                if (recover(seen, {.mend = true, .setAside = false}) == Recovery::none) throw;
                again = true;
            }
        }
    }
    // A write that meets a damaged file keeps it aside, starts anew and throws StoreReplaced; one
    // that meets damaged indexes has them made anew and is made again.
    template <class F>
    auto write(F&& block) const {
        return guarded([&] { return queue_->write(std::forward<F>(block)); });
    }
    template <class Around, class F>
    auto writeWithin(Around&& around, F&& block) const {
        return guarded([&] { return queue_->writeWithin(std::forward<Around>(around), std::forward<F>(block)); });
    }
    // writeWithin() for a write that may grow the log by as much as the file system has room for
    // (a scan's commit). When the log holds pages the file does not have room for yet (a new
    // file's schema, say), they are copied into the file before the write, while there is room:
    // should the write fail, the log is then truncated without needing any, so the file system
    // has its room back at once and everything stored before stays. A file found damaged is left
    // as it is, with its log.
    template <class Around, class F>
    auto largeWrite(Around&& around, F&& block) const {
        return guarded([&] {
            return queue_->writeWithin(
                [&](SQLiteConnection& db) {
                    makeRoomForLargeWrite(db);
                    return around(db);
                },
                std::forward<F>(block),
                [&](SQLiteConnection& db, const std::exception_ptr& error) { giveBackLog(db, error); });
        });
    }
    template <class F>
    auto writeAsync(F block) const {
        return queue_->writeAsync(std::move(block));
    }

    // Whether the open file is still the file at its path (same device and inode, so not
    // deleted) and its header one SQLite can read, read through the writer's own file in its turn:
    // no descriptor of the file is ever opened beside SQLite. When it is not, the database is
    // opened at the path again (made anew when nothing is there; a file with a damaged header is
    // kept aside first; one another program holds is waited for, as long as it holds it, the
    // notice `held` telling so), a notice goes out and false is returned; a file the look at the whole
    // file finds whole (its log holds the first page), or cannot look at now (a look or a mend is
    // under way, and is not waited for), stays as it is, and true is returned. Takes as long as that look: not on the window's thread. Always true
    // in memory or read-only, and once the data lives in memory because nothing could be started
    // at the path (the notice `unusable`): what is kept there stays for as long as the process runs.
    bool ensureFileInPlace() const;

    // Whether `path` names the file of a database open in this process, or its log or the log's
    // index (compared by device and inode, so under any name): ProtectedFiles' rule, which every
    // database registers its files with. Nothing else in the process opens such a file: closing
    // a descriptor of it would drop every lock the process holds on it, and another process would
    // then write beside the open database or remove its log. Any thread; it waits for no open
    // database, only for the file system.
    static bool isOpenDatabaseFile(const std::filesystem::path& path);

    // Whether SQLite's error says the file is damaged (SQLITE_CORRUPT, SQLITE_NOTADB).
    static bool isDamage(const SQLiteError& error) noexcept;
    // Whether it may come of damage a look at the file finds: isDamage(), or what the search
    // index answers changes with when its structure record is zeroed, taking its storage for
    // empty: the bare SQLITE_CONSTRAINT, which no constraint of a table gives, and the primary
    // key's, which none of our writes meets (their keys are new) unless something is damaged;
    // or any failure that names the search index (a damaged configuration answers
    // SQLITE_ERROR with FTS5's own text).
    static bool mayBeDamage(const SQLiteError& error) noexcept;
    // Whether it says the file, or the folder its log goes in, may not be written.
    static bool isUnwritable(const SQLiteError& error) noexcept;
    // Whether another connection held what SQLite needed (another program's lock, in practice).
    static bool isHeld(const SQLiteError& error) noexcept;

    // Whether the file is waited for now because another program holds it (at the opening, or at
    // a reopen): a save made now is stored once it is free. Any thread; waits for nothing.
    bool waitsForAnotherProgram() const noexcept { return heldAtStart_.load() || heldWaits_.load() > 0; }
    // Whether such a wait was given up for the quit (stopLockWaits()): what waited for it was not
    // stored in the file.
    bool gaveUpWaitingForAnotherProgram() const noexcept { return heldWaitGivenUp_.load(); }
    // While the file held at the opening is waited for: how many settings, exclusion rules and
    // Trash records were written meanwhile, kept in memory until it opens. 0 otherwise, and when
    // they cannot be counted now.
    std::int64_t changesKeptUntilTheFileOpens() const;

    // Runs `run`, which works on the queue and can be run again (one transaction, say). Damage
    // it meets is looked at in the whole file, read afresh: a damaged file is kept aside, a new
    // database started at its path, and StoreReplaced thrown; damaged indexes are made anew in
    // place and `run` runs again, once. A file found whole, or not looked at (the look was cut
    // short by the quit, or refused on this thread), stays as it is, and the error goes on.
    // write() and writeWithin() run their block so. The look takes as long as the file is large:
    // never on a thread that must not wait (see NoLookOnThisThread).
    template <class Run>
    auto guarded(Run&& run) const -> decltype(run()) {
        bool mended = false;
        for (;;) {
            const Seen seen = seenNow();
            try {
                const CountedWrite counted(writes_);
                return run();
            } catch (const SQLiteError& error) {
                if (!url_ || readOnly_ || !mayBeDamage(error)) throw;
                switch (recover(seen, {.mend = !mended, .setAside = true})) {
                case Recovery::none: throw;
                case Recovery::mended: mended = true; break;
                case Recovery::replaced:
                    throw StoreReplaced("the local database was damaged and has been started anew");
                }
            }
        }
    }

    // While it lives, damage met on this thread is not looked into: the error goes on as it was
    // met, and the next write on another thread looks. For the window's thread, which never waits
    // for a look at the whole file.
    class NoLookOnThisThread {
    public:
        NoLookOnThisThread();
        ~NoLookOnThisThread();
        NoLookOnThisThread(const NoLookOnThisThread&) = delete;
        NoLookOnThisThread& operator=(const NoLookOnThisThread&) = delete;

    private:
        bool before_;
    };

    // While it lives, a look at the whole file that damage met by a read of this thread calls for
    // runs on a thread of the database's own, and the read is refused at once (SQLiteRefusal,
    // `checkRefusal`), the handler told that a check is under way: to be made again once it has
    // ended. For the window's workers, which a look would hold as long as the file is large.
    class LookOnAThreadOfItsOwn {
    public:
        LookOnAThreadOfItsOwn();
        ~LookOnAThreadOfItsOwn();
        LookOnAThreadOfItsOwn(const LookOnAThreadOfItsOwn&) = delete;
        LookOnAThreadOfItsOwn& operator=(const LookOnAThreadOfItsOwn&) = delete;

    private:
        bool before_;
    };

    // The words of a read refused while the file is checked for damage.
    static constexpr const char* checkRefusal = "the local database is being checked for damage";

    // Told true as a look at the whole file for damage begins, and false once it has ended with
    // what it called for (a mend, the file set aside): on the thread that looks, so it only
    // passes the news on. An empty handler stops it.
    void setCheckHandler(std::function<void(bool checking)> handler) const;
    // Whether a look or a mend is under way now. Any thread; waits for nothing.
    bool isChecking() const noexcept { return checking_.load(); }

    // Receives every notice, on the thread that made it; notices made before (at opening) are
    // handed to it at once. It runs under the database's own lock, so it only passes the notice
    // on. An empty handler stops the notices.
    void setNoticeHandler(std::function<void(const DatabaseNotice&)> handler) const;

    // Copies the write-ahead log into the file and truncates the log to nothing, so that a large
    // commit, or one that failed for want of space, leaves no large log behind. Runs on the
    // writer, after the writes queued before it; false when a reader kept the log (the next
    // call truncates it) or when the file system lacks the room the copy would take (the log
    // then stays whole, and the next call tries again). Nothing to do in memory.
    bool truncateLog() const;

    // After a scan's commit: lets the log checkpoint itself again as it grows, and truncates it
    // (one truncating checkpoint). With too little room for the copy the log stays as it is and
    // does not checkpoint itself either: a copy cut short by a full disk would take the room
    // that the next writes need.
    void checkpoint() const;

    // Gives back the memory the connections keep from earlier work: cached pages not in use,
    // and the pages of the file read through its mapping, which count as the process's own until
    // the file is mapped anew (the next read does that). For after a large commit, on a worker.
    void releaseMemory() const;

    // In the write transaction of a deletion whose freed pages keep their old content (secure
    // deletion off): records in the file that reclaimSpace() is owed. Should the process end
    // before that has run, settleOwedWork() runs it at the next start.
    static void recordReclaimOwed(SQLiteConnection& db);
    // Whether the file records that reclaimSpace() is owed (a clearing's, or a mend's that left
    // pages of an index unused).
    static bool isReclaimOwed(SQLiteConnection& db);

    // After a large deletion: the file is rebuilt from what remains (VACUUM), so it gives the
    // freed pages back to the file system and no freed page keeps its old content, and the log
    // is truncated; then the record of recordReclaimOwed() goes. The rebuild writes, and needs
    // free space and memory for, what remains only. Throws SQLite's error when the rebuild
    // fails; the record then stays. When only the log cannot be truncated (another reader
    // keeps it), the record says that only the truncation is owed.
    void reclaimSpace() const;

    // Does what the opening left owed (the migrations that take as long as the history is large)
    // and what a clearing cut short still owes: the rebuild, or only the log's truncation. For
    // the start, on a thread of its own: each takes as long as the file is large. Another
    // process holding the file leaves it owed, without a wait; so does any failure. Nothing to
    // do in memory or read-only.
    void settleOwedWork() const;

    // The start's check, at a cost that does not grow with the history: the search index's
    // structure against the segments its tables hold (a lookup a segment), read beside the writer
    // without its lock; the rest of its accounts are read before every save and in the idle check. After an unclean end (the last process left its log behind) the whole of
    // the idle check follows at once. Damage it finds is looked at and mended as a write's would
    // be, never set aside from here: the next write does that. False when something was found
    // damaged and is still; true when whole, mended, or not checked now.
    bool checkAtStart() const;
    // How many start checks (and whole idle checks) have ended.
    std::uint64_t idleChecksMade() const noexcept { return idleChecks_.load(); }

    // One slice of the idle check, which cycles through the history: the small tables and the
    // search index's accounts, then each stored scan part by part (its search rows against its
    // nodes, then each index of the nodes against them; see DerivedDataCheck), the scans never
    // checked first, newest first, then the one checked longest ago, each marked checked once
    // whole; then SQLite's quick check of the whole file. Each runs on a connection of its own
    // that only reads: no save, read or search waits for it, and it takes no lock of the file's.
    // Search rows at fault have the search index made anew from the nodes; anything else found is
    // looked at as a write's damage is (and mended, never set aside from here). False as
    // `checkAtStart()`. Any thread but the window's.
    bool checkIdleSlice() const;
    // After a scan's commit: every part of the newest scan not checked yet (the one just stored),
    // then it is marked checked. Stops between parts once `stop` says so.
    void checkNewestScan(const std::function<bool()>& stop = {}) const;
    // Runs checkIdleSlice() on a thread of its own, the first after `first` and then one every
    // `every`, until the quit (stopLockWaits()) or the database's end; and checkNewestScan() at
    // once whenever scanStored() says a scan was stored.
    void startIdleChecks(std::chrono::milliseconds first, std::chrono::milliseconds every) const;
    // After a scan's commit: has the idle check's thread, where there is one, check the new scan.
    void scanStored() const;
    // How many idle slices have ended, and how many of them ended a round through the history.
    std::uint64_t idleSlicesMade() const noexcept;
    std::uint64_t idleRoundsMade() const noexcept;

    // The start's check and then a whole round of the idle check at once, for a test or a
    // measurement that wants everything looked at now.
    bool checkSearchIndex() const;

    // How many times met damage was looked into at the whole file (a look that confirms a mend
    // not counted): each look is as long as the file is large.
    std::uint64_t looksMade() const noexcept { return looks_.load(); }

    // Inspection, one read block each.
    std::vector<std::string> integrityCheck() const;
    std::string journalMode() const;
    std::vector<std::string> tableNames() const;
    std::vector<std::string> appliedMigrations() const;

private:
    class PrivateFolder;
    struct FileIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };

    LocalDatabase(std::unique_ptr<SQLiteQueue> queue, std::optional<std::filesystem::path> url);
    // open() for a file another program holds.
    static std::shared_ptr<LocalDatabase> openWhenFree(const std::filesystem::path& url);

    // What recover() may do about damage its look finds.
    struct Remedies {
        bool mend = false;     // make damaged indexes anew from their rows
        bool setAside = false; // keep a damaged file aside and start a new one at its path
    };
    enum class Recovery {
        none,     // the file stays as it is, and the error goes on
        mended,   // the damaged indexes were made anew: the work may run again
        replaced, // a new database was started at the path (here or by another thread since)
    };
    // What the file had been through when damage was met: how often it was replaced, and how
    // often its indexes were mended.
    struct Seen {
        std::uint64_t generation = 0;
        std::uint64_t mends = 0;
        bool operator==(const Seen&) const = default;
    };
    Seen seenNow() const noexcept { return {generation_.load(), mends_.load()}; }
    // Counts a write that returns: the file may have changed since the last look.
    struct CountedWrite {
        explicit CountedWrite(std::atomic<std::uint64_t>& writes) : writes(writes) {}
        ~CountedWrite() {
            if (std::uncaught_exceptions() == exceptions) writes.fetch_add(1);
        }
        std::atomic<std::uint64_t>& writes;
        int exceptions = std::uncaught_exceptions();
    };
    // The file as a look found it: what it had been through, the writes of ours that returned
    // since it was opened, and the writes of other connections (SQLite's data version).
    struct FileState {
        Seen seen;
        std::uint64_t writes = 0;
        std::int64_t dataVersion = 0;
        bool operator==(const FileState&) const = default;
    };
    std::optional<FileState> fileState() const;
    // After damage was met: the look at the whole file (beside ours, in the writer's turn) and
    // what it calls for, unless the file was replaced or mended since it was `seen` (then the
    // work may run again at once). Without `mend` damaged indexes are left as they are;
    // without `setAside` a damaged file is too. A mend is followed by a look once more:
    // a file no better is damaged in its rows. A file looked at and found whole, or damaged but
    // left where it is, is not looked at again until it changes.
    Recovery recover(Seen seen, Remedies remedies) const;
    // One look at the whole file, beside the writer in its turn.
    DamageFinding look() const;
    // Under replacing_: starts the thread that makes recover(seen, {mend, no set-aside}) for a
    // read refused meanwhile; false when no thread could be started.
    bool handLookOn(Seen seen, bool mend) const;
    enum class Mend {
        done,
        notDone,     // cut short, or failed for a cause other than the rows: as it was
        rowsDamaged, // the rows cannot make an index anew (a UNIQUE constraint refused, a row unreadable)
    };
    // Makes the search index anew from its rows when the look found it damaged, and the indexes
    // the look found at fault from their tables, each in a transaction of its own on the writer,
    // so that the failure of one rolls back no other. One that fails for want of room is rolled
    // back and throws NoRoomError, which recover() and guarded() pass on.
    Mend mendDerived(const DamageFinding& finding) const;
    // Closes the connections, keeps a damaged file aside (moves away the leftovers of a deleted
    // one), opens the database at the path again and sends the notice; nothing when another
    // thread has done it since `seen`.
    void replaceFile(std::uint64_t seen, DatabaseNotice::Kind kind) const;
    void replaceFileLocked(DatabaseNotice::Kind kind) const;
    // replaceFileLocked() while the file held at the opening has not been opened yet: waits while
    // it is held, opens it as open() would, copies into it what was written in memory meanwhile
    // and takes its connections in place of those in memory.
    void openHeldAtStartLocked() const;
    // Waits while another program holds the file at the path so that it cannot be read (the
    // notice `held` sent once, when `told` is still false), for as long as it holds it; returns at
    // once when nothing is there or it can be read, or when it fails otherwise (the opening then
    // says why). False when the quit stopped the wait.
    bool waitWhileHeld(bool& told) const;
    void recordIdentity() const;
    // The rebuild of reclaimSpace(); without `waitForOthers` another process's write lock fails
    // it at once instead of being waited for.
    void rebuild(bool waitForOthers) const;
    // Records that only the log's truncation is owed, or that nothing is; false when that could
    // not be written.
    bool lowerOwedRecord(std::int64_t to, bool waitForOthers) const;
    void notify(const DatabaseNotice& notice) const;
    // From a look's beginning to the end of what it calls for: isChecking(), and the handler told.
    class CheckUnderWay {
    public:
        explicit CheckUnderWay(const LocalDatabase& database);
        ~CheckUnderWay();
        CheckUnderWay(const CheckUnderWay&) = delete;
        CheckUnderWay& operator=(const CheckUnderWay&) = delete;

    private:
        const LocalDatabase& database_;
    };
    void tellCheck(bool checking) const;
    // The two halves of largeWrite(), on the writer outside any transaction.
    void makeRoomForLargeWrite(SQLiteConnection& db) const;
    void giveBackLog(SQLiteConnection& db, const std::exception_ptr& error) const noexcept;
    // Whether a copy of the log into the file fits in the file system's free space.
    static bool roomToCheckpoint(SQLiteConnection& db);
    // The room `work` on the file is taken to need: the pages in use twice over (a copy of them
    // and the log that writes it back, or an index and its sort), with some to spare, against
    // what is free on the file's file system. Throws NoRoomError when it is not free; with
    // `failed`, the work has failed for want of room: throws NoRoomError all the same.
    static void requireRoom(SQLiteConnection& db, const std::string& work, bool failed = false);
    static bool truncate(SQLiteConnection& db);
    bool isFileBacked() const noexcept { return (url_ || scratch_) && !inMemoryNow_.load(); }

    // Before the queue: removed after the connections to its file are closed.
    std::unique_ptr<PrivateFolder> scratch_;
    // The file kept from every other reader of the process (ProtectedFiles) until it is closed.
    std::optional<ProtectedFiles::Hold> held_;
    std::unique_ptr<SQLiteQueue> queue_;
    std::optional<std::filesystem::path> url_;
    bool readOnly_ = false;

    mutable std::mutex replacing_; // one replacement at a time
    mutable std::atomic<std::uint64_t> generation_{0};
    mutable std::atomic<std::uint64_t> mends_{0};
    mutable std::atomic<std::uint64_t> writes_{0};
    mutable std::atomic<std::uint64_t> looks_{0};
    mutable std::atomic<std::uint64_t> idleChecks_{0};
    // The last look that found nothing to do but leave the file as it is (under replacing_).
    struct Looked {
        FileState state;
        bool damaged = false;
    };
    mutable std::optional<Looked> lastLook_;
    // Set once nothing could be started at the path: the data lives in memory from then on.
    mutable std::atomic<bool> inMemoryNow_{false};
    mutable std::mutex mutex_; // the identity, the handler and the notices not handed on yet
    mutable std::optional<FileIdentity> identity_;
    mutable std::function<void(const DatabaseNotice&)> handler_;
    mutable std::vector<DatabaseNotice> pending_;
    mutable std::atomic<bool> checking_{false};
    // A look handed on by a read, from then until its thread has ended its work.
    mutable std::atomic<bool> lookHandedOn_{false};
    mutable std::mutex lookerMutex_;
    mutable std::thread looker_;
    mutable std::mutex checkMutex_; // the check's handler
    mutable std::function<void(bool)> checkHandler_;
    // The idle check's round and thread (LocalDatabaseDerivedCheck.cpp).
    struct DerivedChecks;
    struct DerivedChecksEnd {
        void operator()(DerivedChecks* checks) const noexcept;
    };
    std::unique_ptr<DerivedChecks, DerivedChecksEnd> derivedChecks_;
    // Whether the last process to have the file open left its log behind (ended uncleanly).
    bool uncleanEnd_ = false;
    void makeDerivedChecks();
    void stopIdleChecks() const noexcept;
    // Whether the checks apply now: a file of ours, written, not quitting.
    bool checksApply() const noexcept;
    // Slices until a round through the history has ended.
    bool checkWholeRound() const;
    // Marks the scan checked now; a mark not written leaves it among the unchecked.
    void markChecked(std::int64_t snapshotSeq) const;
    // One slice's work once its connection is open; `seen` as when it began.
    bool runSlice(Seen seen) const;
    // The search index made anew from the nodes, its rows found at fault.
    bool mendSearchRows() const;
    // Whether `whole` (false: a fault found) is all; recover()'s look otherwise.
    bool afterFinding(bool whole, Seen seen) const;
    // openWhenFree()'s wait for the file, and whether it has ended.
    std::thread opener_;
    mutable std::atomic<bool> openerEnded_{false};
    // Set from openWhenFree() until the file held at the opening is opened (or found unusable).
    mutable std::atomic<bool> heldAtStart_{false};
    // The waits for another program's hold under way now.
    mutable std::atomic<int> heldWaits_{0};
    mutable std::atomic<bool> heldWaitGivenUp_{false};
};

} // namespace bytegarden
