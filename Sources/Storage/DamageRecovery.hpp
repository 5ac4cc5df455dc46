#pragma once
// What is done about damage met in the file: one look at the whole file, then the indexes mended
// from the stored rows, or the file set aside and a new one started at its path, or the file left
// as it is, never looked at twice unchanged. A look takes as long as the file is large, so one
// runs at a time, and a read of the window's never waits for it.

#include "Storage/DamageLook.hpp"
#include "Storage/DatabaseNotices.hpp"
#include "Storage/OwedWork.hpp"
#include "Storage/SQLiteQueue.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace bytegarden {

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
// runs on a thread of the recovery's own, and the read is refused at once (SQLiteRefusal,
// `checkRefusal`), the board told that a check is under way: to be made again once it has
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
inline constexpr const char* checkRefusal = "the local database is being checked for damage";

// What the recovery asks of the database that owns the file.
class DamagedFileOwner {
public:
    // Keeps the damaged file aside and starts a new database at its path (the notice posted);
    // under the recovery's lock.
    virtual void setAsideDamagedFile() = 0;
    // Whether the data lives in memory now, nothing being possible at the path.
    virtual bool livesInMemory() const noexcept = 0;

protected:
    ~DamagedFileOwner() = default;
};

class DamageRecovery {
public:
    DamageRecovery(SQLiteQueue& queue, OwedWork& owed, NoticeBoard& board, DamagedFileOwner& owner);
    ~DamageRecovery();
    DamageRecovery(const DamageRecovery&) = delete;
    DamageRecovery& operator=(const DamageRecovery&) = delete;

    // What the file had been through when damage was met: how often it was replaced, and how
    // often its indexes were mended.
    struct Seen {
        std::uint64_t generation = 0;
        std::uint64_t mends = 0;
        bool operator==(const Seen&) const = default;
    };
    Seen seenNow() const noexcept { return {generation_.load(), mends_.load()}; }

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
    // After damage was met: the look at the whole file (beside ours, in the writer's turn) and
    // what it calls for, unless the file was replaced or mended since it was `seen` (then the
    // work may run again at once). Without `mend` damaged indexes are left as they are;
    // without `setAside` a damaged file is too. A mend is followed by a look once more:
    // a file no better is damaged in its rows. A file looked at and found whole, or damaged but
    // left where it is, is not looked at again until it changes. A mend that has no room throws
    // NoRoomError, rolled back.
    Recovery recover(Seen seen, Remedies remedies);

    // The search index made anew from the nodes, its rows found at fault by a check. Throws
    // NoRoomError when the disk has no room for it (rolled back); false when it could not be
    // made now otherwise.
    bool mendSearchRows();

    // A write of ours returned: the file may have changed since the last look.
    void writeReturned() noexcept { writes_.fetch_add(1); }

    // Runs `replace` under the recovery's lock (one replacement, look or mend at a time) unless
    // the file was replaced since generation `seen`.
    void replaceUnlessSince(std::uint64_t seen, const std::function<void()>& replace);
    // The owner has replaced the file (under the lock): what was seen before is out of date.
    void fileReplaced() noexcept { generation_.fetch_add(1); }

    // Ends a look handed on to a thread of its own; the owner stops the queue's waits first.
    void endHandedOnLook();

    // How many times met damage was looked into at the whole file (a look that confirms a mend
    // not counted).
    std::uint64_t looksMade() const noexcept { return looks_.load(); }
    // Whether the last recover() on this thread left the file as it is, found damaged in its rows.
    bool leftDamaged() const noexcept;

private:
    DamageFinding look();
    bool handLookOn(Seen seen, bool mend);
    enum class Mend {
        done,
        notDone,     // cut short, or failed for a cause other than the rows: as it was
        rowsDamaged, // the rows cannot make an index anew (a UNIQUE constraint refused, a row unreadable)
    };
    // Makes the search index anew from its rows when the look found it damaged, and the indexes
    // the look found at fault from their tables, each in a transaction of its own on the writer,
    // so that the failure of one rolls back no other. One that fails for want of room is rolled
    // back and throws NoRoomError.
    Mend mendDerived(const DamageFinding& finding);

    // The file as a look found it: what it had been through, the writes of ours that returned
    // since it was opened, and the writes of other connections (SQLite's data version).
    struct FileState {
        Seen seen;
        std::uint64_t writes = 0;
        std::int64_t dataVersion = 0;
        bool operator==(const FileState&) const = default;
    };
    std::optional<FileState> fileState();

    SQLiteQueue& queue_;
    OwedWork& owed_;
    NoticeBoard& board_;
    DamagedFileOwner& owner_;

    std::mutex replacing_; // one replacement, look or mend at a time
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> mends_{0};
    std::atomic<std::uint64_t> writes_{0};
    std::atomic<std::uint64_t> looks_{0};
    // The last look that found nothing to do but leave the file as it is (under replacing_).
    struct Looked {
        FileState state;
        bool damaged = false;
    };
    std::optional<Looked> lastLook_;
    // A look handed on by a read, from then until its thread has ended its work.
    std::atomic<bool> lookHandedOn_{false};
    std::mutex lookerMutex_;
    std::thread looker_;
};

} // namespace bytegarden
