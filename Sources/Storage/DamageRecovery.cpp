#include "Storage/DamageRecovery.hpp"

#include "Platform/Memory.hpp"
#include "Storage/IndexMend.hpp"
#include "Storage/LogRoom.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Storage/StorageError.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace bytegarden {

namespace {

// The most mends one damage met may call for, each followed by a look: one structure found at
// fault only once another is mended, and so on.
constexpr int maximumMends = 4;

// Whether a structure the mend made anew is at fault again in the look that followed.
bool stillAtFault(const DamageFinding& mended, const DamageFinding& after) {
    if (mended.searchIndex && after.searchIndex) return true;
    const auto faulty = [&](const std::string& index) {
        for (const auto* names : {&after.indexes, &after.unreadableIndexes})
            if (std::find(names->begin(), names->end(), index) != names->end()) return true;
        return false;
    };
    const auto rowAtFault = [&](const std::string& index) {
        return std::find(after.indexRows.begin(), after.indexRows.end(), index) != after.indexRows.end();
    };
    return std::any_of(mended.indexes.begin(), mended.indexes.end(), faulty) ||
           std::any_of(mended.unreadableIndexes.begin(), mended.unreadableIndexes.end(), faulty) ||
           std::any_of(mended.indexRows.begin(), mended.indexRows.end(), rowAtFault);
}

// Set while a NoLookOnThisThread of the thread lives.
thread_local bool lookRefusedOnThisThread = false;
// Set while a LookOnAThreadOfItsOwn of the thread lives.
thread_local bool lookHandedOnFromThisThread = false;
// Set on the thread a look was handed on to: it waits for its turn.
thread_local bool lookerThread = false;
// Whether the thread's last recover() left a file damaged in its rows as it is.
thread_local bool leftDamagedOnThisThread = false;

} // namespace

NoLookOnThisThread::NoLookOnThisThread() : before_(lookRefusedOnThisThread) { lookRefusedOnThisThread = true; }

NoLookOnThisThread::~NoLookOnThisThread() { lookRefusedOnThisThread = before_; }

LookOnAThreadOfItsOwn::LookOnAThreadOfItsOwn() : before_(lookHandedOnFromThisThread) {
    lookHandedOnFromThisThread = true;
}

LookOnAThreadOfItsOwn::~LookOnAThreadOfItsOwn() { lookHandedOnFromThisThread = before_; }

DamageRecovery::DamageRecovery(SQLiteQueue& queue, OwedWork& owed, NoticeBoard& board, DamagedFileOwner& owner)
    : queue_(queue), owed_(owed), board_(board), owner_(owner) {}

DamageRecovery::~DamageRecovery() { endHandedOnLook(); }

void DamageRecovery::endHandedOnLook() {
    // A look handed on works on the queue: cut short, as the quit cuts any look, and ended.
    std::lock_guard lock(lookerMutex_);
    if (looker_.joinable()) {
        queue_.stopLockWaits();
        looker_.join();
    }
}

void DamageRecovery::replaceUnlessSince(std::uint64_t seen, const std::function<void()>& replace) {
    std::lock_guard one(replacing_);
    if (generation_.load() == seen) replace();
}

std::optional<DamageRecovery::FileState> DamageRecovery::fileState() {
    try {
        const auto version =
            queue_.inDatabase([](SQLiteConnection& db) { return db.fetchInteger("PRAGMA data_version").value_or(0); });
        return FileState{seenNow(), writes_.load(), version};
    } catch (const SQLiteError&) {
        return std::nullopt;
    }
}

DamageFinding DamageRecovery::look() {
    try {
        return queue_.longWork(true, checkRefusal, lookForDamage);
    } catch (const SQLiteError& error) {
        // The connection beside ours could not even be made ready: a file it finds damaged (its
        // header, say) is; otherwise nothing is known.
        if (isDamage(error) && !queue_.lockWaitsStopped()) return DamageFinding::Kind::damaged;
        return DamageFinding::Kind::notLooked;
    }
}

bool DamageRecovery::leftDamaged() const noexcept { return leftDamagedOnThisThread; }

DamageRecovery::Recovery DamageRecovery::recover(Seen seen, Remedies remedies) {
    leftDamagedOnThisThread = false;
    if (owner_.livesInMemory() || lookRefusedOnThisThread) return Recovery::none;
    std::unique_lock one(replacing_, std::defer_lock);
    // A read does not wait while another thread looks or mends: it would hold its worker as long.
    if (remedies.setAside || lookerThread) one.lock();
    else if (!one.try_lock() || lookHandedOn_.load()) throw SQLiteRefusal(checkRefusal);
    const Seen now = seenNow();
    if (now.generation != seen.generation) return Recovery::replaced;
    // Mended by another thread meanwhile, perhaps of what this one met: no second look for it.
    if (now.mends != seen.mends) return Recovery::mended;
    // Met again in a file no one changed since the last look (searches typed one after another,
    // saves that meet what a mend could not mend): that look's word stands.
    const auto state = fileState();
    if (state && lastLook_ && lastLook_->state == *state) {
        leftDamagedOnThisThread = lastLook_->damaged;
        if (!lastLook_->damaged || !remedies.setAside) return Recovery::none;
        owner_.setAsideDamagedFile();
        return Recovery::replaced;
    }
    if (lookHandedOnFromThisThread && !remedies.setAside && handLookOn(seen, remedies.mend))
        throw SQLiteRefusal(checkRefusal);
    const NoticeBoard::CheckUnderWay checking(board_);
    const auto leftAsItIs = [&](bool damaged) {
        if (const auto after = fileState()) lastLook_ = Looked{*after, damaged};
        leftDamagedOnThisThread = damaged;
        return Recovery::none;
    };
    // One look at what was met; the looks that confirm its mends are not counted.
    looks_.fetch_add(1);
    DamageFinding finding = look();
    bool mended = false;
    bool giveBack = false;
    // Each mend is followed by a look once more before the file is called whole. A structure at
    // fault again is one its rows cannot make whole: damage of the rows. One found only once
    // another was mended (the check then reads further) is mended in turn.
    for (int round = 0; finding.kind == DamageFinding::Kind::derivedDamaged; ++round) {
        if (!remedies.mend) return mended ? Recovery::mended : Recovery::none;
        giveBack = giveBack || finding.unusedPages || finding.searchIndexPages || !finding.unreadableIndexes.empty() ||
                   !finding.indexRows.empty();
        // Pages of an index left unused by a mend, and nothing else: the rebuild gives them back.
        if (!finding.remakesIndexes() && !finding.searchIndex) {
            finding.kind = DamageFinding::Kind::whole;
            if (!mended) mends_.fetch_add(1);
            mended = true;
            break;
        }
        if (round == maximumMends) {
            finding.kind = DamageFinding::Kind::damaged;
            break;
        }
        const Mend mend = mendDerived(finding);
        if (mend == Mend::notDone) return mended ? Recovery::mended : Recovery::none;
        if (mend == Mend::rowsDamaged) {
            finding.kind = DamageFinding::Kind::damaged;
            break;
        }
        if (!mended) mends_.fetch_add(1);
        mended = true;
        DamageFinding after = look();
        if (after.kind == DamageFinding::Kind::derivedDamaged && stillAtFault(finding, after))
            after.kind = DamageFinding::Kind::damaged;
        finding = std::move(after);
    }
    switch (finding.kind) {
    case DamageFinding::Kind::derivedDamaged:
    case DamageFinding::Kind::notLooked:
        if (!mended) return Recovery::none;
        [[fallthrough]];
    case DamageFinding::Kind::whole:
        if (!mended) return leftAsItIs(false);
        // The looks' connections and the mend's statements are gone: their heap goes back to the
        // system instead of staying with the idle process.
        returnFreedMemory();
        if (giveBack) {
            // Gives the unused pages back. Should it fail or be cut short, the record says it is
            // owed, and the next start does it.
            try {
                owed_.rebuild(true);
            } catch (const std::exception&) {
            }
        }
        return Recovery::mended;
    case DamageFinding::Kind::damaged: break;
    }
    if (!remedies.setAside) return leftAsItIs(true);
    owner_.setAsideDamagedFile();
    return Recovery::replaced;
}

DamageRecovery::Mend DamageRecovery::mendDerived(const DamageFinding& finding) {
    const bool indexes = finding.remakesIndexes();
    const char* refusal = indexes ? "the local database's indexes are being rebuilt"
                                  : "the local database's search index is being rebuilt";
    // One transaction on the writer: rolled back whole when `work` fails.
    const auto transaction = [](SQLiteConnection& db, const auto& work) {
        if (db.lockWaitsStopped()) throw SQLiteError(SQLITE_INTERRUPT, "the rebuild is left for later");
        {
            const LockWait wait(db, std::nullopt, {}, db.writeLockWaitWatcher());
            db.execute("BEGIN IMMEDIATE");
        }
        try {
            work();
            db.execute("COMMIT");
        } catch (const SQLiteError& error) {
            if (db.inTransaction()) db.execute("ROLLBACK");
            // Rolled back whole: the words say how much room the mend needs.
            if (error.primaryCode() == SQLITE_FULL && !db.lockWaitsStopped())
                LogRoom::requireRoom(db, "mending the database", true);
            throw;
        } catch (...) {
            if (db.inTransaction()) db.execute("ROLLBACK");
            throw;
        }
    };
    try {
        return queue_.longWork(false, refusal, [&](SQLiteConnection& db) {
            if (finding.searchIndex)
                transaction(db, [&] {
                    remakeSearchIndex(db, finding.searchIndexPages);
                    // The pages the index leaves unread are used by nothing until the file is
                    // rebuilt: owed, should the rebuild after the mend not be made.
                    if (finding.searchIndexPages) recordReclaimOwed(db);
                });
            if (!indexes) return Mend::done;
            try {
                transaction(db, [&] {
                    if (!finding.indexRows.empty()) writeIndexRowsAgain(db, finding.indexRows);
                    remakeIndexes(db, finding.indexes, finding.unreadableIndexes);
                });
            } catch (const SQLiteError& error) {
                // The table's rows cannot make the index: two rows with one key, a row that
                // cannot be read. The rows are damaged; the mend would fail every time.
                if (!db.lockWaitsStopped() && (error.primaryCode() == SQLITE_CONSTRAINT || isDamage(error)))
                    return Mend::rowsDamaged;
                throw;
            }
            return Mend::done;
        });
    } catch (const NoRoomError&) {
        throw;
    } catch (const SQLiteError&) {
        // Cut short, or the file's write lock not had: what was not committed stays as it was,
        // and the next write that meets it tries again.
        return Mend::notDone;
    }
}

bool DamageRecovery::mendSearchRows() {
    std::lock_guard one(replacing_);
    const NoticeBoard::CheckUnderWay checking(board_);
    DamageFinding finding(DamageFinding::Kind::derivedDamaged);
    finding.searchIndex = true;
    if (mendDerived(finding) != Mend::done) return false;
    mends_.fetch_add(1);
    returnFreedMemory();
    return true;
}

bool DamageRecovery::handLookOn(Seen seen, bool mend) {
    std::lock_guard lock(lookerMutex_);
    // The last one handed on has done its work (no look is handed on while one is): at most its
    // last words are left to say.
    if (looker_.joinable()) looker_.join();
    lookHandedOn_.store(true);
    // Told before the read is refused: whoever made it hears of the end, not of a check not begun.
    board_.tellCheck(true);
    try {
        looker_ = std::thread([this, seen, mend] {
            lookerThread = true;
            try {
                recover(seen, {.mend = mend, .setAside = false});
            } catch (const std::exception&) {
                // Cut short, or the file could not be read: the next read or write that meets the
                // damage looks again.
            }
            try {
                board_.tellCheck(false);
            } catch (...) {
                // A handler that failed to pass the news on: the flag is down all the same.
            }
            lookHandedOn_.store(false);
        });
    } catch (const std::system_error&) {
        lookHandedOn_.store(false);
        return false;
    }
    return true;
}

} // namespace bytegarden
