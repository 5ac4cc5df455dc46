#include "Storage/LocalDatabase.hpp"

#include "Platform/Memory.hpp"
#include "Storage/DamageLook.hpp"
#include "Storage/IndexMend.hpp"
#include "Storage/LocalDatabaseOpening.hpp"
#include "Storage/Schema.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Storage/SetAside.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace bytegarden {

namespace opening {

SQLiteConfiguration configuration(Sharing sharing) {
    SQLiteConfiguration config;
    config.foreignKeys = true;
    // Reads of a large snapshot go through the mapped file instead of copying every page into
    // the connection's cache (a file database only).
    config.prepareConnection = [sharing](SQLiteConnection& db) {
        // Another program's last connection out holds the whole file while it folds its log back
        // in: the first read of the schema (by `synchronous` below) waits for that, a few seconds
        // at most, so that a program holding the file alone for good (where shared memory cannot
        // be had) still refuses this one soon.
        db.execute("PRAGMA busy_timeout = " + std::to_string(firstReadWait.count()));
        // Before anything reads the file: only then does SQLite keep the index in memory of its own.
        if (sharing == Sharing::exclusive) db.execute("PRAGMA locking_mode = EXCLUSIVE");
        db.execute("PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY; PRAGMA mmap_size = " +
                   std::to_string(LocalDatabase::mappedBytes));
        // Another process (an instance still saving a scan as it quits) may hold the file's
        // write lock for as long as a large commit takes: a write waits for it instead of failing.
        db.execute("PRAGMA busy_timeout = 120000");
        db.execute("PRAGMA journal_size_limit = " + std::to_string(LocalDatabase::logSizeLimit));
    };
    return config;
}

// Larger pages make the B-trees of a large snapshot shallower and its commit cheaper; the size
// takes effect only when the file is created and is kept by an existing one.
std::string prepareFile(SQLiteConnection& db) {
    db.execute("PRAGMA page_size = 16384");
    auto journalMode = db.fetchText("PRAGMA journal_mode = WAL").value_or("");
    Migrations::migrator().migrate(db);
    // An index whose row of the schema is gone or names it wrongly is made anew at once: nothing
    // else would meet it (a save writes on without it).
    mendIndexRows(db);
    return journalMode;
}

} // namespace opening

namespace {

namespace fs = std::filesystem;
using opening::configuration;
using opening::firstReadWait;
using opening::prepareFile;
using opening::Sharing;

// Whether SQLite could not make or map the log's index in shared memory.
bool sharedIndexFailed(const SQLiteError& error) {
    switch (error.code()) {
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMMAP:
    case SQLITE_IOERR_SHMLOCK: return true;
    default: return false;
    }
}

std::unique_ptr<SQLiteQueue> openFile(const fs::path& url, Sharing sharing) {
    auto queue = std::make_unique<SQLiteQueue>(url.string(), configuration(sharing));
    std::string journalMode;
    try {
        journalMode = queue->inDatabase([](SQLiteConnection& db) { return prepareFile(db); });
    } catch (const SQLiteError& error) {
        // A damaged file is kept with its log as they are; so is a log that could not be read.
        if (LocalDatabase::isDamage(error) || sharedIndexFailed(error)) queue->keepLogFilesOnClose();
        throw;
    }
    // SQLite opens a file it may not write read-only without a word, and a folder it may not
    // write (the log is made there) fails only at a commit: a database that cannot keep a scan
    // is refused here, so that the application says so. No write is tried: another process may
    // hold the writer's lock for a while.
    queue->inDatabase([](SQLiteConnection& db) {
        if (sqlite3_db_readonly(db.handle(), "main") == 1)
            throw SQLiteError(SQLiteCodes::readOnly, "the database file cannot be written");
    });
    const auto folder = url.has_parent_path() ? url.parent_path() : fs::path(".");
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0)
        throw SQLiteError(SQLiteCodes::readOnly, "the database folder cannot be written");
    // Reads that need only committed data then run beside a long commit instead of behind it.
    // A file that cannot use WAL would make them wait on the writer's locks all the same, so it
    // keeps the one connection; so does one whose second connection SQLite refuses, since the
    // writer serves reads correctly, only not beside a commit, and one held by the writer alone.
    if (journalMode == "wal" && sharing == Sharing::shared) {
        try {
            queue->openReadConnection();
        } catch (const SQLiteError&) {
        }
    }
    return queue;
}

std::unique_ptr<SQLiteQueue> openFile(const fs::path& url) {
    try {
        return openFile(url, Sharing::shared);
    } catch (const SQLiteError& error) {
        if (!sharedIndexFailed(error)) throw;
    }
    // A file system that maps no shared pages (some network and user-space ones): the file keeps
    // the log, held by this process alone while it runs.
    return openFile(url, Sharing::exclusive);
}

// Whether the first bytes of the connection's file are a header SQLite can open: its text, a page
// size it knows, file format numbers it reads and the payload fractions every file has. An empty
// file (one being made) passes, and so does one that cannot be read now: SQLite says so itself at
// the next write. Read through the connection's own file: a descriptor of ours opened and closed
// beside it would take every lock the process holds on the file with it (POSIX advisory locks go
// with the first close of any descriptor of the file), and another process would then checkpoint
// and remove the log under the connections, or write beside them.
bool readableHeader(SQLiteConnection& db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return true;
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size == 0) return true;
    unsigned char header[100];
    if (size < static_cast<sqlite3_int64>(sizeof header)) return false;
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return true;
    static constexpr unsigned char text[] = "SQLite format 3";
    if (std::memcmp(header, text, sizeof text) != 0) return false;
    const unsigned pageSize = header[16] << 8 | header[17];
    const bool knownSize = pageSize == 1 || (pageSize >= 512 && pageSize <= 32768 && (pageSize & (pageSize - 1)) == 0);
    const bool knownFormat = header[18] >= 1 && header[18] <= 2 && header[19] >= 1 && header[19] <= 2;
    return knownSize && knownFormat && header[21] == 64 && header[22] == 32 && header[23] == 32;
}

// mendIndexRows() on a connection of its own to the closed file, which SQLite may not open as a
// database of ours.
bool mendIndexRowsOf(const fs::path& url) {
    try {
        SQLiteConnection db(url.string(), SQLiteConnection::Mode::existing);
        // A file left as it was is kept aside with its log as it is.
        sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        db.execute("PRAGMA busy_timeout = " + std::to_string(firstReadWait.count()));
        return mendIndexRows(db);
    } catch (const SQLiteError&) {
        return false;
    }
}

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

} // namespace

// A folder of our own in the temporary folder, removed with everything in it.
class LocalDatabase::PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern = (fs::temp_directory_path() / "bytegarden-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw fs::filesystem_error("No private temporary folder", std::error_code(errno, std::generic_category()));
        path_ = pattern;
        // Before SQLite opens it: nothing else in the process opens it by another name.
        file_.emplace(path_ / "local.sqlite");
    }
    ~PrivateFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
    std::optional<ProtectedFiles::Hold> file_;
};

LocalDatabase::LocalDatabase(std::unique_ptr<SQLiteQueue> queue, std::optional<std::filesystem::path> url)
    : queue_(std::move(queue)), url_(std::move(url)) {
    if (url_) held_.emplace(*url_);
    makeDerivedChecks();
    // A save that waits for another program's write lock is told as the file held at the opening is.
    queue_->watchLongLockWaits([this](bool waiting) {
        notify(DatabaseNotice{waiting ? DatabaseNotice::Kind::held : DatabaseNotice::Kind::writeWaitOver,
                              url_.value_or(std::filesystem::path()), std::nullopt});
    });
}

LocalDatabase::~LocalDatabase() {
    // Writes still pending run as the queue closes: this database hears of them no more.
    queue_->watchLongLockWaits(nullptr);
    // The idle check works on the queue: ended first.
    stopIdleChecks();
    // A wait for the file another program holds ends at once: the file stays as that program leaves it.
    if (opener_.joinable()) {
        if (!openerEnded_.load()) queue_->stopLockWaits();
        opener_.join();
    }
    {
        // A look handed on works on the queue: cut short, as the quit cuts any look, and ended.
        std::lock_guard lock(lookerMutex_);
        if (looker_.joinable()) {
            queue_->stopLockWaits();
            looker_.join();
        }
    }
    // Closed before the file is let go of: until then nothing else opens it.
    queue_.reset();
    held_.reset();
}

bool LocalDatabase::isOpenDatabaseFile(const std::filesystem::path& path) { return ProtectedFiles::isProtected(path); }

namespace opening {

std::unique_ptr<SQLiteQueue> openAtPath(const fs::path& url, std::optional<DatabaseNotice>& notice) {
    std::unique_ptr<SQLiteQueue> queue;
    try {
        queue = openFile(url);
    } catch (const SQLiteError& error) {
        if (!LocalDatabase::isDamage(error)) throw;
    }
    // A schema SQLite cannot read because of the rows of our indexes alone: those rows are written
    // again and the indexes made anew, every table as it was.
    if (!queue && mendIndexRowsOf(url)) {
        try {
            queue = openFile(url);
        } catch (const SQLiteError& error) {
            if (!LocalDatabase::isDamage(error)) throw;
        }
    }
    if (!queue) {
        // Closed by now (the queue went with the throw): the file and its log move together.
        auto kept = setAside(url, "damaged");
        queue = openFile(url);
        notice = DatabaseNotice{DatabaseNotice::Kind::damaged, url, kept};
    }
    return queue;
}

} // namespace opening

std::shared_ptr<LocalDatabase> LocalDatabase::open(const std::filesystem::path& url, WhenHeld whenHeld) {
    if (url.has_parent_path()) fs::create_directories(url.parent_path());
    std::unique_ptr<SQLiteQueue> queue;
    std::optional<DatabaseNotice> notice;
    // The last connection to close copies the log into the file and removes it: a log left
    // behind (by a process that ended in the middle of its work, or another still open) calls
    // for the whole of the idle check at the start.
    std::error_code noLog;
    const bool logLeft = fs::file_size(url.string() + "-wal", noLog) > 0 && !noLog;
    try {
        queue = opening::openAtPath(url, notice);
    } catch (const SQLiteError& error) {
        if (whenHeld == WhenHeld::wait && isHeld(error)) return openWhenFree(url);
        throw;
    }
    std::shared_ptr<LocalDatabase> database(new LocalDatabase(std::move(queue), url));
    database->recordIdentity();
    database->uncleanEnd_ = logLeft;
    if (notice) database->pending_.push_back(*notice);
    return database;
}

std::shared_ptr<LocalDatabase> LocalDatabase::openReadOnly(const std::filesystem::path& url) {
    auto config = configuration();
    config.readOnly = true;
    const auto current = [](SQLiteConnection& db) {
        if (!Migrations::migrator().isReadable(db))
            throw SQLiteError(SQLiteCodes::readOnly, "the database file cannot be written to bring it up to date");
    };
    std::unique_ptr<SQLiteQueue> queue;
    try {
        queue = std::make_unique<SQLiteQueue>(url.string(), config);
        queue->inDatabase(current);
    } catch (const SQLiteError& error) {
        // A log's index cannot be made in a folder that may not be written. With no log beside
        // it the file holds everything, and read as unchanging it needs no index.
        if (!isUnwritable(error) || present(url.string() + "-wal")) throw;
        queue.reset();
        config.unchanging = true;
        queue = std::make_unique<SQLiteQueue>(url.string(), config);
        queue->inDatabase(current);
    }
    std::shared_ptr<LocalDatabase> database(new LocalDatabase(std::move(queue), url));
    database->readOnly_ = true;
    return database;
}

std::shared_ptr<LocalDatabase> LocalDatabase::inMemory() {
    // A shared-cache database in memory would let a second connection read only what is
    // committed by waiting for the writer's table locks, or without waiting only by reading
    // uncommitted rows; a private file in WAL mode gives that connection the committed state at
    // once, as on the user's file.
    try {
        auto scratch = std::make_unique<PrivateFolder>();
        auto queue = std::make_unique<SQLiteQueue>((scratch->path() / "local.sqlite").string(), configuration());
        const auto journalMode = queue->inDatabase([](SQLiteConnection& db) {
            // Nothing of it outlives the process, so nothing is synced for a crash.
            db.execute("PRAGMA synchronous = OFF");
            return prepareFile(db);
        });
        if (journalMode != "wal") throw SQLiteError(SQLiteCodes::misuse, "no write-ahead log for the private file");
        queue->openReadConnection();
        std::shared_ptr<LocalDatabase> database(new LocalDatabase(std::move(queue), std::nullopt));
        database->scratch_ = std::move(scratch);
        return database;
    } catch (const std::exception&) {
        // No private file (no temporary folder, no room): the one connection serves reads too.
    }
    auto queue = std::make_unique<SQLiteQueue>(":memory:", configuration());
    Migrations::migrator().migrate(*queue);
    return std::shared_ptr<LocalDatabase>(new LocalDatabase(std::move(queue), std::nullopt));
}

LocalDatabase::NoLookOnThisThread::NoLookOnThisThread() : before_(lookRefusedOnThisThread) {
    lookRefusedOnThisThread = true;
}

LocalDatabase::NoLookOnThisThread::~NoLookOnThisThread() { lookRefusedOnThisThread = before_; }

LocalDatabase::LookOnAThreadOfItsOwn::LookOnAThreadOfItsOwn() : before_(lookHandedOnFromThisThread) {
    lookHandedOnFromThisThread = true;
}

LocalDatabase::LookOnAThreadOfItsOwn::~LookOnAThreadOfItsOwn() { lookHandedOnFromThisThread = before_; }

bool LocalDatabase::isDamage(const SQLiteError& error) noexcept {
    return error.primaryCode() == SQLITE_CORRUPT || error.primaryCode() == SQLITE_NOTADB;
}

bool LocalDatabase::mayBeDamage(const SQLiteError& error) noexcept {
    return isDamage(error) || error.code() == SQLITE_CONSTRAINT || error.code() == SQLITE_CONSTRAINT_PRIMARYKEY ||
           namesSearchIndex(error);
}

bool LocalDatabase::isHeld(const SQLiteError& error) noexcept {
    return error.primaryCode() == SQLITE_BUSY || error.primaryCode() == SQLITE_LOCKED;
}

bool LocalDatabase::isUnwritable(const SQLiteError& error) noexcept {
    return error.primaryCode() == SQLITE_READONLY || error.primaryCode() == SQLITE_CANTOPEN ||
           error.primaryCode() == SQLITE_PERM;
}

void LocalDatabase::recordIdentity() const {
    if (!url_) return;
    struct stat status {};
    std::lock_guard lock(mutex_);
    if (::stat(url_->c_str(), &status) == 0)
        identity_ = FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    else
        identity_.reset();
}

bool LocalDatabase::ensureFileInPlace() const {
    if (!url_ || readOnly_ || inMemoryNow_.load()) return true;
    const Seen seen = seenNow();
    // The path names the open file exactly when device and inode agree: an open file is never
    // freed, so its inode cannot have been given to a new file meanwhile.
    struct stat status {};
    const bool found = ::stat(url_->c_str(), &status) == 0;
    bool same = false;
    {
        std::lock_guard lock(mutex_);
        same = found && identity_ && identity_->device == static_cast<std::uint64_t>(status.st_dev) &&
               identity_->inode == static_cast<std::uint64_t>(status.st_ino);
    }
    if (!same) {
        replaceFile(seen.generation, found ? DatabaseNotice::Kind::replaced : DatabaseNotice::Kind::deleted);
        return false;
    }
    // The connections keep their own copy of the first page, so a header overwritten under them
    // shows only to a connection that reads it afresh (the next start, or a read after the log
    // was emptied): a write would go on into a file no one can open again.
    try {
        if (queue_->inDatabaseUnlessRefused([](SQLiteConnection& db) { return readableHeader(db); })) return true;
    } catch (const SQLiteRefusal&) {
        // A look at the whole file is under way: not waited for (the worker asking would be held).
        return true;
    }
    // A file SQLite still finds whole when it reads it afresh (its log holds the first page) stays.
    return recover(seen, {.mend = false, .setAside = true}) != Recovery::replaced;
}

std::optional<LocalDatabase::FileState> LocalDatabase::fileState() const {
    try {
        const auto version = queue_->inDatabase(
            [](SQLiteConnection& db) { return db.fetchInteger("PRAGMA data_version").value_or(0); });
        return FileState{seenNow(), writes_.load(), version};
    } catch (const SQLiteError&) {
        return std::nullopt;
    }
}

DamageFinding LocalDatabase::look() const {
    try {
        return queue_->longWork(true, checkRefusal, lookForDamage);
    } catch (const SQLiteError& error) {
        // The connection beside ours could not even be made ready: a file it finds damaged (its
        // header, say) is; otherwise nothing is known.
        if (isDamage(error) && !queue_->lockWaitsStopped()) return DamageFinding::Kind::damaged;
        return DamageFinding::Kind::notLooked;
    }
}

LocalDatabase::Recovery LocalDatabase::recover(Seen seen, Remedies remedies) const {
    if (inMemoryNow_.load() || lookRefusedOnThisThread) return Recovery::none;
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
        if (!lastLook_->damaged || !remedies.setAside) return Recovery::none;
        replaceFileLocked(DatabaseNotice::Kind::damaged);
        return Recovery::replaced;
    }
    if (lookHandedOnFromThisThread && !remedies.setAside && handLookOn(seen, remedies.mend))
        throw SQLiteRefusal(checkRefusal);
    const CheckUnderWay checking(*this);
    const auto leftAsItIs = [&](bool damaged) {
        if (const auto after = fileState()) lastLook_ = Looked{*after, damaged};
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
                rebuild(true);
            } catch (const std::exception&) {
            }
        }
        return Recovery::mended;
    case DamageFinding::Kind::damaged: break;
    }
    if (!remedies.setAside) return leftAsItIs(true);
    replaceFileLocked(DatabaseNotice::Kind::damaged);
    return Recovery::replaced;
}

LocalDatabase::Mend LocalDatabase::mendDerived(const DamageFinding& finding) const {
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
            if (error.primaryCode() == SQLITE_FULL && !db.lockWaitsStopped()) requireRoom(db, "mending the database", true);
            throw;
        } catch (...) {
            if (db.inTransaction()) db.execute("ROLLBACK");
            throw;
        }
    };
    try {
        return queue_->longWork(false, refusal, [&](SQLiteConnection& db) {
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

bool LocalDatabase::handLookOn(Seen seen, bool mend) const {
    std::lock_guard lock(lookerMutex_);
    // The last one handed on has done its work (no look is handed on while one is): at most its
    // last words are left to say.
    if (looker_.joinable()) looker_.join();
    lookHandedOn_.store(true);
    // Told before the read is refused: whoever made it hears of the end, not of a check not begun.
    tellCheck(true);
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
                tellCheck(false);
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

void LocalDatabase::notify(const DatabaseNotice& notice) const {
    std::lock_guard lock(mutex_);
    if (handler_)
        handler_(notice);
    else
        pending_.push_back(notice);
}

void LocalDatabase::setNoticeHandler(std::function<void(const DatabaseNotice&)> handler) const {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    if (!handler_) return;
    for (const auto& notice : pending_) handler_(notice);
    pending_.clear();
}


std::vector<std::string> LocalDatabase::integrityCheck() const {
    return read([](SQLiteConnection& db) { return db.fetchTexts("PRAGMA integrity_check"); });
}

std::string LocalDatabase::journalMode() const {
    return read([](SQLiteConnection& db) { return db.fetchText("PRAGMA journal_mode").value_or(""); });
}

std::vector<std::string> LocalDatabase::tableNames() const {
    return read([](SQLiteConnection& db) {
        return db.fetchTexts(
            "SELECT name FROM sqlite_master WHERE type IN ('table') AND name NOT LIKE 'sqlite_%' ORDER BY name");
    });
}

std::vector<std::string> LocalDatabase::appliedMigrations() const {
    return read([](SQLiteConnection& db) { return Migrations::migrator().appliedIdentifiers(db); });
}

} // namespace bytegarden
