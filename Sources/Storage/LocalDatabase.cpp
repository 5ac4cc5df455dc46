#include "Storage/LocalDatabase.hpp"

#include "Storage/AccountsReadAhead.hpp"
#include "Storage/FileAtPath.hpp"
#include "Storage/IdleChecks.hpp"
#include "Storage/LocalDatabaseOpening.hpp"
#include "Storage/LogRoom.hpp"
#include "Storage/Migrations.hpp"
#include "Storage/OwedWork.hpp"
#include "Storage/PacedReads.hpp"
#include "Storage/SetAside.hpp"
#include "Storage/StorageDate.hpp"
#include "Domain/Date.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace bytegarden {

namespace {

namespace fs = std::filesystem;
using opening::configuration;
using opening::firstReadWait;
using opening::mappedBytes;
using opening::prepareFile;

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

// The file as the checks see it, and what they find told to the recovery.
class LocalDatabase::Checked final : public CheckedFile, public CheckFindings {
public:
    explicit Checked(LocalDatabase& database) : database_(database) {}

    bool checksApply() const noexcept override {
        return database_.url_ && !database_.readOnly_ && !database_.livesInMemory() && !stopped();
    }
    bool readsBeside() const noexcept override { return database_.queue_->hasReadConnection(); }
    bool stopped() const noexcept override { return database_.queue_->lockWaitsStopped(); }
    bool writesInBulk() const noexcept override { return database_.renumbersSearchRows(); }
    std::optional<LogRoom::LogWritten> logWritten() const noexcept override {
        try {
            return database_.url_ ? LogRoom::logWritten(*database_.url_) : std::nullopt;
        } catch (...) {
            return std::nullopt;
        }
    }

    void readBeside(const std::function<void(SQLiteConnection&)>& work, const std::function<bool()>& stop) override {
        readOnConnectionOfItsOwn(database_.url_->string(), work, stop);
    }
    void readOnQueue(const std::function<void(SQLiteConnection&)>& work) override { database_.queue_->read(work); }

    void markChecked(std::int64_t snapshotSeq, const std::function<bool()>& stop) override {
        // The longest a mark waits for another program's write lock: it is written again after
        // the next check.
        constexpr std::chrono::milliseconds markWait{250};
        try {
            database_.queue_->write(
                [&](SQLiteConnection& db) {
                    // On a disk nearly full the room goes to the saves: the scan stays unchecked.
                    if (!LogRoom::roomToCheckpoint(db)) return;
                    db.execute("UPDATE scan_snapshot SET checked_at = ? WHERE seq = ?",
                               {StorageDate::format(now()), snapshotSeq});
                },
                markWait, stop);
        } catch (const SQLiteError&) {
            // Not marked: checked again, first among the unchecked.
        }
    }

    Seen seen() const noexcept override {
        const auto seen = database_.recovery_->seenNow();
        return {seen.generation, seen.mends};
    }
    Outcome searchRowsAtFault() override { return {.whole = database_.recovery_->mendSearchRows(), .kept = {}}; }
    Outcome faultFound(Seen seen) override {
        auto& recovery = *database_.recovery_;
        const auto recovered = recovery.recover({seen.generation, seen.mends}, {.mend = true, .setAside = false});
        if (recovered != DamageRecovery::Recovery::none) return {.whole = true, .kept = {}};
        // Set aside only by a write that meets it: the scans it still holds stay readable.
        if (recovery.leftDamaged())
            return {.whole = false, .kept = "stored scans in it are damaged, and nothing can make them whole again"};
        return {.whole = false, .kept = {}};
    }
    void say(const std::string& words) override {
        database_.board_.post(DatabaseNotice{DatabaseNotice::Kind::faultKept, database_.url_.value_or(std::filesystem::path()),
                                             std::nullopt, words});
    }

private:
    LocalDatabase& database_;
};

LocalDatabase::LocalDatabase(std::unique_ptr<SQLiteQueue> queue, std::optional<std::filesystem::path> url,
                             bool uncleanEnd)
    : queue_(std::move(queue)), url_(std::move(url)) {
    if (url_) held_.emplace(*url_);
    owed_ = std::make_unique<OwedWork>(*queue_, [this] { return isFileBacked(); });
    recovery_ = std::make_unique<DamageRecovery>(*queue_, *owed_, board_, static_cast<DamagedFileOwner&>(*this));
    if (url_) file_ = std::make_unique<FileAtPath>(*url_, *queue_, *recovery_, board_);
    checked_ = std::make_unique<Checked>(*this);
    checks_ = std::make_unique<IdleChecks>(*checked_, *checked_, uncleanEnd, CheckPacing::ofThisComputer());
    ahead_ = std::make_unique<AccountsReadAhead>(*queue_, accountsRead_);
    // A save that waits for another program's write lock is told as the file held at the opening is.
    queue_->watchLongLockWaits([this](bool waiting) {
        board_.post(DatabaseNotice{waiting ? DatabaseNotice::Kind::held : DatabaseNotice::Kind::writeWaitOver,
                                   url_.value_or(std::filesystem::path()), std::nullopt});
    });
}

LocalDatabase::~LocalDatabase() {
    // Writes still pending run as the queue closes: this database hears of them no more.
    queue_->watchLongLockWaits(nullptr);
    // The checks and the read ahead work on the queue: ended first.
    ahead_.reset();
    checks_.reset();
    // A wait for the file another program holds ends at once: the file stays as that program leaves it.
    file_.reset();
    recovery_->endHandedOnLook();
    // Closed before the file is let go of: until then nothing else opens it.
    queue_.reset();
    held_.reset();
}

bool LocalDatabase::isOpenDatabaseFile(const std::filesystem::path& path) { return ProtectedFiles::isProtected(path); }


std::shared_ptr<LocalDatabase> LocalDatabase::open(const std::filesystem::path& url, WhenHeld whenHeld) {
    if (url.has_parent_path()) fs::create_directories(url.parent_path());
    std::unique_ptr<SQLiteQueue> queue;
    std::optional<DatabaseNotice> notice;
    // The last connection to close copies the log into the file and removes it: a log left
    // behind (by a process that ended in the middle of its work, or another still open) calls
    // for every scan to be checked again. SQLite keeps it beside the file the path's links lead to.
    std::error_code noLog;
    const bool logLeft = fs::file_size(LogRoom::logPath(url), noLog) > 0 && !noLog;
    // An opening that waits for a held file waits on a thread of its own (openWhenFree): here,
    // where the first window waits for the opening, another program's hold is not waited for.
    const auto firstRead = whenHeld == WhenHeld::wait ? std::chrono::milliseconds(0) : firstReadWait;
    try {
        queue = opening::openAtPath(url, notice, firstRead);
    } catch (const SQLiteError& error) {
        if (whenHeld != WhenHeld::wait || !isHeld(error)) throw;
        // In memory until the file is free, opened then on a thread of its own.
        std::shared_ptr<LocalDatabase> database(new LocalDatabase(
            std::make_unique<SQLiteQueue>(url.string(), configuration(), [](SQLiteConnection& db) { prepareFile(db); }),
            url));
        database->file_->openWhenFree();
        return database;
    }
    std::shared_ptr<LocalDatabase> database(new LocalDatabase(std::move(queue), url, logLeft));
    database->file_->recordIdentity();
    if (notice) database->board_.post(*notice);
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
        if (!isUnwritable(error) || present(LogRoom::logPath(url))) throw;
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

bool LocalDatabase::ensureFileInPlace() { return !file_ || readOnly_ || file_->ensureInPlace(); }

bool LocalDatabase::waitsForAnotherProgram() const noexcept { return file_ && file_->waitsForAnotherProgram(); }

bool LocalDatabase::gaveUpWaitingForAnotherProgram() const noexcept {
    return file_ && file_->gaveUpWaitingForAnotherProgram();
}

std::int64_t LocalDatabase::changesKeptUntilTheFileOpens() const { return file_ ? file_->changesKeptUntilOpen() : 0; }

void LocalDatabase::setAsideDamagedFile() {
    if (file_) file_->replaceLocked(DatabaseNotice::Kind::damaged);
}

bool LocalDatabase::livesInMemory() const noexcept { return file_ && file_->livesInMemory(); }

void LocalDatabase::mendingReadLoop(const std::function<void()>& read) {
    for (bool again = false;; again = true) {
        const auto seen = recovery_->seenNow();
        try {
            read();
            return;
        } catch (const SQLiteError& error) {
            if (again || !url_ || readOnly_ || !mayBeDamage(error)) throw;
            if (recovery_->recover(seen, {.mend = true, .setAside = false}) == DamageRecovery::Recovery::none) throw;
        }
    }
}

namespace {
// Counts a write that returns: the file may have changed since the last look.
struct CountedWrite {
    explicit CountedWrite(DamageRecovery& recovery) : recovery(recovery) {}
    ~CountedWrite() {
        if (std::uncaught_exceptions() == exceptions) recovery.writeReturned();
    }
    CountedWrite(const CountedWrite&) = delete;
    CountedWrite& operator=(const CountedWrite&) = delete;
    DamageRecovery& recovery;
    int exceptions = std::uncaught_exceptions();
};
} // namespace

void LocalDatabase::guardedLoop(const std::function<void()>& run) {
    for (bool mended = false;;) {
        const auto seen = recovery_->seenNow();
        try {
            const CountedWrite counted(*recovery_);
            run();
            return;
        } catch (const SQLiteError& error) {
            writeFailed(error);
            if (!url_ || readOnly_ || !mayBeDamage(error)) throw;
            switch (recovery_->recover(seen, {.mend = !mended, .setAside = true})) {
            case DamageRecovery::Recovery::none: throw;
            case DamageRecovery::Recovery::mended: mended = true; break;
            case DamageRecovery::Recovery::replaced:
                throw StoreReplaced("the local database was damaged and has been started anew");
            }
        }
    }
}

void LocalDatabase::writeFailed(const SQLiteError& error) noexcept {
    // A write refused for another program's lock, or cut short by the quit, wrote nothing.
    if (isHeld(error) || error.primaryCode() == SQLITE_INTERRUPT) return;
    // What it left may be anywhere: every scan is checked again, and the index's accounts before
    // the next save.
    accountsRead_.forget();
    checks_->writeFailed();
}

void LocalDatabase::makeRoomForLargeWrite(SQLiteConnection& db) {
    if (isFileBacked()) LogRoom::makeRoomForLargeWrite(db);
}

void LocalDatabase::giveBackLog(SQLiteConnection& db, const std::exception_ptr& error) noexcept {
    if (isFileBacked()) LogRoom::giveBackLog(*queue_, db, error);
}

bool LocalDatabase::truncateLog() {
    if (!isFileBacked()) return true;
    return queue_->inDatabase([](SQLiteConnection& db) { return LogRoom::truncate(db); });
}

std::optional<std::int64_t> LocalDatabase::copyLog() {
    if (!isFileBacked()) return std::nullopt;
    return queue_->copyLog();
}

void LocalDatabase::checkpoint() {
    if (!isFileBacked()) return;
    queue_->inDatabase([](SQLiteConnection& db) {
        if (!LogRoom::roomToCheckpoint(db)) return;
        db.execute("PRAGMA wal_autocheckpoint = " + std::to_string(automaticCheckpointPages));
        LogRoom::truncate(db);
    });
}

void LocalDatabase::releaseMemory() {
    const auto release = [](SQLiteConnection& db) {
        sqlite3_db_release_memory(db.handle());
        // Only a change of the size maps the file anew; the next read maps it again.
        if (db.fetchInteger("PRAGMA mmap_size").value_or(0) != mappedBytes) return;
        db.execute("PRAGMA mmap_size = 0");
        db.execute("PRAGMA mmap_size = " + std::to_string(mappedBytes));
    };
    queue_->inDatabase(release);
    queue_->onReadConnection(release);
}

void LocalDatabase::reclaimSpace() { owed_->rebuild(true); }

void LocalDatabase::settleOwedWork() {
    if (!url_ || readOnly_ || livesInMemory()) return;
    owed_->settle();
}

bool LocalDatabase::renumbersSearchRows() const noexcept { return owed_->renumbersSearchRows(); }

bool LocalDatabase::checkAtStart() { return checks_->checkAtStart(); }

void LocalDatabase::checkNewestScan(const std::function<bool()>& stop) { checks_->checkNewestScan(stop); }

void LocalDatabase::startIdleChecks(std::chrono::milliseconds first, std::chrono::milliseconds every) {
    checks_->start(first, every);
}

void LocalDatabase::scanStored() { checks_->scanStored(); }

void LocalDatabase::scanRunning(bool running) {
    checks_->scanRunning(running);
    // The renumbering's turns would give way to the read, and it to them.
    if (running && isFileBacked() && !readOnly_ && !waitsForAnotherProgram() && !renumbersSearchRows())
        ahead_->ask();
}

} // namespace bytegarden
