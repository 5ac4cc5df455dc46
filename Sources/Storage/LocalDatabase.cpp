#include "Storage/LocalDatabase.hpp"

#include "Storage/Schema.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <regex>
#include <system_error>

namespace bytegarden {

namespace {

namespace fs = std::filesystem;

// How the file is shared with other processes while it is open.
enum class Sharing {
    // The log's index lives in shared memory beside the file: other processes (and a second
    // connection of ours) read and write beside the writer.
    shared,
    // For a file system that cannot map shared memory: the file is this connection's alone, and
    // the log's index lives in the process's own memory.
    exclusive,
};

SQLiteConfiguration configuration(Sharing sharing = Sharing::shared) {
    SQLiteConfiguration config;
    config.foreignKeys = true;
    // Reads of a large snapshot go through the mapped file instead of copying every page into
    // the connection's cache (a file database only).
    config.prepareConnection = [sharing](SQLiteConnection& db) {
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
// takes effect only when the file is created and is kept by an existing one. Returns the journal
// mode the file ends up in.
std::string prepareFile(SQLiteConnection& db) {
    db.execute("PRAGMA page_size = 16384");
    auto journalMode = db.fetchText("PRAGMA journal_mode = WAL").value_or("");
    Migrations::migrator().migrate(db);
    return journalMode;
}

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

// The header's user version while a clearing's freed pages may still hold what it removed; 0
// otherwise. VACUUM keeps it, with the header's other fields.
constexpr std::int64_t reclaimOwed = 1;
// The file is rebuilt, but older frames of the log may still hold what the clearing removed.
constexpr std::int64_t logTruncationOwed = 2;

std::int64_t owedRecord(SQLiteConnection& db) { return db.fetchInteger("PRAGMA user_version").value_or(0); }

std::optional<std::int64_t> logSize(SQLiteConnection& db) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file) return std::nullopt;
    struct stat status {};
    if (::stat((std::string(file) + "-wal").c_str(), &status) != 0) return std::nullopt;
    return static_cast<std::int64_t>(status.st_size);
}

// How much the file grows when the log is copied into it: the copy grows it to the database's
// size and rewrites the pages it has in place. 0 for a database that is no file.
std::int64_t logGrowth(SQLiteConnection& db) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file) return 0;
    const auto pages = db.fetchInteger("PRAGMA page_count").value_or(0);
    const auto pageSize = db.fetchInteger("PRAGMA page_size").value_or(0);
    struct stat status {};
    if (::stat(file, &status) != 0) return 0;
    return pages * pageSize - static_cast<std::int64_t>(status.st_size);
}

// Whether a copy of the log into the file leaves at least `margin` bytes of the file system free.
bool roomToCopyLog(SQLiteConnection& db, std::int64_t margin) {
    const std::int64_t growth = logGrowth(db);
    if (growth <= 0) return true;
    struct statvfs volume {};
    if (::statvfs(fs::path(sqlite3_db_filename(db.handle(), "main")).parent_path().c_str(), &volume) != 0) return true;
    const auto available = static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
    return available >= growth + margin;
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

bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

// What a look at the whole file found.
struct Finding {
    enum class Kind {
        whole,
        // Damage in what is derived from the stored rows only (indexes that disagree with their
        // tables, the search index), made anew from them.
        derivedDamaged,
        // Damage in the stored rows themselves (or in the file's structure).
        damaged,
        // Nothing is known: the look was cut short, or could not be made (another process holds
        // the file's write lock, an error of the disk).
        notLooked,
    };
    Kind kind = Kind::notLooked;
    // For derivedDamaged: the indexes whose entries disagree with their tables, and whether the
    // search index is damaged.
    std::vector<std::string> indexes;
    bool searchIndex = false;

    Finding(Kind kind = Kind::notLooked) : kind(kind) {}
};

// The indexes the integrity check's report names when all it reports is entries of indexes that
// disagree with their tables (missing, extra, repeated), each an index the file has: made anew
// from their tables, they are whole again. Nothing when anything else is reported.
std::optional<std::vector<std::string>> misindexed(SQLiteConnection& db, const std::vector<std::string>& report) {
    static const std::regex entryFault("(?:row [0-9]+ missing from|wrong # of entries in|non-unique entry in) "
                                       "index (.+)");
    std::vector<std::string> indexes;
    for (const auto& line : report) {
        std::smatch match;
        if (!std::regex_match(line, match, entryFault)) return std::nullopt;
        const std::string name = match[1];
        if (std::find(indexes.begin(), indexes.end(), name) != indexes.end()) continue;
        if (db.fetchInteger("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {name}) != 1)
            return std::nullopt;
        indexes.push_back(name);
    }
    return indexes;
}

// Looks at the whole file through `db`, which reads it afresh (its pages are read again, with the
// log): SQLite's integrity check first, then the search index's own (the header tells why the two
// findings differ). Nothing is written.
Finding lookForDamage(SQLiteConnection& db) {
    // Anything seen once the quit has begun may be the work cut short speaking.
    const auto stopped = [&] { return db.lockWaitsStopped(); };
    if (stopped()) return Finding::Kind::notLooked;
    Finding finding(Finding::Kind::whole);
    try {
        // Pages kept from earlier reads are read again (the writer's, when the look runs on it).
        sqlite3_db_release_memory(db.handle());
        const auto report = db.fetchTexts("PRAGMA integrity_check");
        if (stopped()) return Finding::Kind::notLooked;
        if (report != std::vector<std::string>{"ok"}) {
            auto indexes = misindexed(db, report);
            if (!indexes) return Finding::Kind::damaged;
            finding.indexes = std::move(*indexes);
        }
    } catch (const SQLiteError& error) {
        if (stopped() || !LocalDatabase::isDamage(error)) return Finding::Kind::notLooked;
        return Finding::Kind::damaged;
    }
    try {
        // The index's check is a write that changes nothing: it takes the file's write lock.
        const LockWait wait(db);
        db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
    } catch (const SQLiteError& error) {
        if (stopped() || !LocalDatabase::isDamage(error)) return Finding::Kind::notLooked;
        if (error.code() != SQLITE_CORRUPT_VTAB) return Finding::Kind::damaged;
        finding.searchIndex = true;
    }
    if (stopped()) return Finding::Kind::notLooked;
    if (!finding.indexes.empty() || finding.searchIndex) finding.kind = Finding::Kind::derivedDamaged;
    return finding;
}

// The search index's table made in the connection's temporary schema exactly as the schema makes
// it: its empty structure and averages records are those of an index with nothing in it.
std::string blankSearchIndexStatement() {
    std::string statement(Migrations::searchDocumentTableStatement);
    const std::string_view name = "search_document";
    statement.replace(statement.find(name), name.size(), "temp.search_document_blank");
    return statement;
}

// Set while a NoLookOnThisThread of the thread lives.
thread_local bool lookRefusedOnThisThread = false;

// Moves `from` to `to` unless something is there already.
bool moveIfFree(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the exclusive rename: the check and the move are two steps.
    return !present(to) && std::rename(from.c_str(), to.c_str()) == 0;
}

// Moves the database file and its log and index files (those that exist) beside themselves, to
// "<name>-<what>-<local date and time><extension>" plus each one's own suffix, so that SQLite
// still pairs them up; never over another file, never deleting one. Returns the file's new name
// (the name it would have had when only its log was left). All or nothing.
fs::path setAside(const fs::path& url, const char* what) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d-%H%M%S", &local);
    const std::string suffixes[] = {"", "-wal", "-shm"};
    for (int attempt = 1; attempt < 1000; ++attempt) {
        std::string name = url.stem().string() + "-" + what + "-" + date;
        if (attempt > 1) name += "-" + std::to_string(attempt);
        const fs::path kept = url.parent_path() / (name + url.extension().string());
        bool free = true;
        for (const auto& suffix : suffixes) free = free && !present(kept.string() + suffix);
        if (!free) continue;
        std::vector<std::string> moved;
        for (const auto& suffix : suffixes) {
            const std::string from = url.string() + suffix;
            if (!present(from)) continue;
            if (!moveIfFree(from, kept.string() + suffix)) {
                const auto error = std::error_code(errno, std::generic_category());
                for (const auto& back : moved) std::rename((kept.string() + back).c_str(), (url.string() + back).c_str());
                throw fs::filesystem_error("The database file could not be kept aside", from, error);
            }
            moved.push_back(suffix);
        }
        return kept;
    }
    throw fs::filesystem_error("No free name to keep the database file aside", url,
                               std::make_error_code(std::errc::file_exists));
}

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
}

LocalDatabase::~LocalDatabase() {
    // Closed before the file is let go of: until then nothing else opens it.
    queue_.reset();
    held_.reset();
}

bool LocalDatabase::isOpenDatabaseFile(const std::filesystem::path& path) { return ProtectedFiles::isProtected(path); }

std::shared_ptr<LocalDatabase> LocalDatabase::open(const std::filesystem::path& url) {
    if (url.has_parent_path()) fs::create_directories(url.parent_path());
    std::unique_ptr<SQLiteQueue> queue;
    std::optional<DatabaseNotice> notice;
    try {
        queue = openFile(url);
    } catch (const SQLiteError& error) {
        if (!isDamage(error)) throw;
        // Closed by now (the queue went with the throw): the file and its log move together.
        auto kept = setAside(url, "damaged");
        queue = openFile(url);
        notice = DatabaseNotice{DatabaseNotice::Kind::damaged, url, kept};
    }
    std::shared_ptr<LocalDatabase> database(new LocalDatabase(std::move(queue), url));
    database->recordIdentity();
    if (notice) database->pending_.push_back(*notice);
    return database;
}

std::shared_ptr<LocalDatabase> LocalDatabase::openReadOnly(const std::filesystem::path& url) {
    auto config = configuration();
    config.readOnly = true;
    const auto current = [](SQLiteConnection& db) {
        if (!Migrations::migrator().isCurrent(db))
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

bool LocalDatabase::isDamage(const SQLiteError& error) noexcept {
    return error.primaryCode() == SQLITE_CORRUPT || error.primaryCode() == SQLITE_NOTADB;
}

bool LocalDatabase::mayBeDamage(const SQLiteError& error) noexcept {
    return isDamage(error) || error.code() == SQLITE_CONSTRAINT || error.code() == SQLITE_CONSTRAINT_PRIMARYKEY;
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
    return recover(seen, false) != Recovery::replaced;
}

LocalDatabase::Recovery LocalDatabase::recover(Seen seen, bool mayMend, bool maySetAside) const {
    if (inMemoryNow_.load() || lookRefusedOnThisThread) return Recovery::none;
    std::unique_lock one(replacing_, std::defer_lock);
    // A read does not wait while another thread looks or mends: it would hold its worker as long.
    if (maySetAside) one.lock();
    else if (!one.try_lock()) throw SQLiteRefusal(checkRefusal);
    const Seen now = seenNow();
    if (now.generation != seen.generation) return Recovery::replaced;
    // Mended by another thread meanwhile, perhaps of what this one met: no second look for it.
    if (now.mends != seen.mends) return Recovery::mended;
    // Reads (searches typed one after another) would each look again at what is no better.
    if (!maySetAside && lookedForRead_ == now) return Recovery::none;
    const CheckUnderWay checking(*this);
    Finding finding;
    try {
        finding = queue_->longWork(true, checkRefusal, lookForDamage);
    } catch (const SQLiteError& error) {
        // The connection beside ours could not even be made ready: a file it finds damaged (its
        // header, say) is; otherwise nothing is known.
        if (isDamage(error) && !queue_->lockWaitsStopped()) finding = Finding::Kind::damaged;
    }
    if (!maySetAside && finding.kind != Finding::Kind::notLooked) lookedForRead_ = now;
    switch (finding.kind) {
    case Finding::Kind::whole:
    case Finding::Kind::notLooked: return Recovery::none;
    case Finding::Kind::derivedDamaged:
        if (!mayMend || !mendIndexes(finding.indexes, finding.searchIndex)) return Recovery::none;
        mends_.fetch_add(1);
        return Recovery::mended;
    case Finding::Kind::damaged:
        if (!maySetAside) return Recovery::none;
        break;
    }
    replaceFileLocked(DatabaseNotice::Kind::damaged);
    return Recovery::replaced;
}

bool LocalDatabase::mendIndexes(const std::vector<std::string>& indexes, bool searchIndex) const {
    const char* refusal = indexes.empty() ? "the local database's search index is being rebuilt"
                                          : "the local database's indexes are being rebuilt";
    try {
        queue_->longWork(false, refusal, [&](SQLiteConnection& db) {
            if (db.lockWaitsStopped()) throw SQLiteError(SQLITE_INTERRUPT, "the rebuild is left for later");
            {
                const LockWait wait(db);
                db.execute("BEGIN IMMEDIATE");
            }
            try {
                for (const auto& index : indexes) db.execute("REINDEX " + doubleQuoted(index));
                if (searchIndex) {
                    // The damaged structure gives way to an empty one, so that the index opens
                    // again; the rebuild then makes it anew from its rows.
                    db.execute(blankSearchIndexStatement());
                    db.execute("INSERT OR REPLACE INTO main.search_document_data (id, block) "
                               "SELECT id, block FROM temp.search_document_blank_data");
                    db.execute("DROP TABLE temp.search_document_blank");
                    db.execute("INSERT INTO search_document (search_document) VALUES ('rebuild')");
                }
                db.execute("COMMIT");
            } catch (...) {
                if (db.inTransaction()) db.execute("ROLLBACK");
                throw;
            }
        });
        return true;
    } catch (const SQLiteError&) {
        // Cut short, or the file's write lock not had: the indexes stay as they are, and the
        // next write that meets them tries again.
        return false;
    }
}

void LocalDatabase::replaceFile(std::uint64_t seen, DatabaseNotice::Kind kind) const {
    std::lock_guard one(replacing_);
    if (generation_.load() == seen) replaceFileLocked(kind);
}

void LocalDatabase::replaceFileLocked(DatabaseNotice::Kind kind) const {
    std::optional<fs::path> kept;
    const bool atPath = queue_->reopen(
        [&] {
            // A file deleted with its folder is made anew where it was, as open() would.
            if (url_->has_parent_path()) fs::create_directories(url_->parent_path());
            if (kind == DatabaseNotice::Kind::damaged) {
                kept = setAside(*url_, "damaged");
            } else if (!present(*url_) && (present(url_->string() + "-wal") || present(url_->string() + "-shm"))) {
                // The log of a deleted file, left by another process that still has it open,
                // would be read into the new file as its own.
                setAside(*url_, "deleted");
            }
        },
        [](SQLiteConnection& db) { prepareFile(db); });
    if (!atPath) inMemoryNow_.store(true);
    generation_.fetch_add(1);
    recordIdentity();
    if (!atPath)
        notify(DatabaseNotice{DatabaseNotice::Kind::unusable, *url_, std::nullopt});
    else
        notify(DatabaseNotice{kind, *url_, kept});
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

bool LocalDatabase::roomToCheckpoint(SQLiteConnection& db) {
    // A little to spare for the writes that follow.
    constexpr std::int64_t margin = 4 * 1024 * 1024;
    return roomToCopyLog(db, margin);
}

bool LocalDatabase::truncate(SQLiteConnection& db) {
    if (!roomToCheckpoint(db)) return false;
    // A reader still on an older state holds the log's start; wait for it a little (not at all
    // once the application quits), then give the writer back its own wait for other processes'
    // locks.
    const LockWait wait(db, std::chrono::seconds(2));
    if (db.workStopped()) return false;
    int rc = sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    return rc == SQLITE_OK;
}

bool LocalDatabase::truncateLog() const {
    if (!isFileBacked()) return true;
    return queue_->inDatabase([](SQLiteConnection& db) { return truncate(db); });
}

void LocalDatabase::makeRoomForLargeWrite(SQLiteConnection& db) const {
    // Pages the log holds beyond the file's end would take new room to copy; pages within it are
    // copied in place, after a failure as well as now, so they are left to the usual checkpoints.
    if (!isFileBacked() || logGrowth(db) <= 0 || !roomToCopyLog(db, 0)) return;
    // Without waiting: reads go on beside it, and only the frames a read started before the
    // last write still needs stay in the log.
    sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void LocalDatabase::giveBackLog(SQLiteConnection& db, const std::exception_ptr& error) const noexcept {
    // Work cut short by the quit waits for no read either: the next start gives the room back.
    if (!isFileBacked() || db.workStopped()) return;
    try {
        try {
            std::rethrow_exception(error);
        } catch (const SQLiteError& failure) {
            // A damaged file is kept aside with its log as they are; a write that found the file
            // locked wrote nothing, and the lock would only hold the truncation up.
            if (isDamage(failure) || failure.primaryCode() == SQLITE_BUSY || failure.primaryCode() == SQLITE_LOCKED)
                return;
        } catch (...) {
        }
        // The failed write's frames are needed by no one. A read of ours that began while the log
        // held frames would keep it whole: it ends first, and the next waits.
        SQLiteQueue::ReadsPaused paused(*queue_);
        truncate(db);
    } catch (...) {
        // What the next truncation gives back, or the log's own limit once it starts over.
    }
}

void LocalDatabase::checkpoint() const {
    if (!isFileBacked()) return;
    queue_->inDatabase([](SQLiteConnection& db) {
        if (!roomToCheckpoint(db)) return;
        db.execute("PRAGMA wal_autocheckpoint = " + std::to_string(automaticCheckpointPages));
        truncate(db);
    });
}

void LocalDatabase::releaseMemory() const {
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

void LocalDatabase::recordReclaimOwed(SQLiteConnection& db) {
    db.execute("PRAGMA user_version = " + std::to_string(reclaimOwed));
}

void LocalDatabase::reclaimSpace() const { rebuild(true); }

void LocalDatabase::rebuild(bool waitForOthers) const {
    queue_->inDatabase([&](SQLiteConnection& db) {
        // Neither waited for nor run to its end once the application quits: the rebuild rolls
        // back and is owed to the next start.
        const StoppableWork stoppable(db);
        const LockWait wait(db, waitForOthers ? std::nullopt : std::optional(std::chrono::milliseconds(0)));
        makeRoomForLargeWrite(db);
        try {
            db.execute("VACUUM");
        } catch (...) {
            giveBackLog(db, std::current_exception());
            throw;
        }
    });
    // The log's older frames may hold what was removed as well: the record goes once it is
    // empty. Until then the log alone is owed; the rebuild is done. Copying the rebuilt file's
    // log back is as long as the rebuild, and left to the next start by a quit.
    const bool truncated = !isFileBacked() || queue_->inDatabase([](SQLiteConnection& db) {
        const StoppableWork stoppable(db);
        return truncate(db);
    });
    if (!truncated) {
        lowerOwedRecord(logTruncationOwed, waitForOthers);
        return;
    }
    if (lowerOwedRecord(0, waitForOthers)) truncateLog();
}

bool LocalDatabase::lowerOwedRecord(std::int64_t to, bool waitForOthers) const {
    try {
        return queue_->inDatabase([&](SQLiteConnection& db) {
            const auto owed = owedRecord(db);
            if (owed == 0 || owed == to) return false;
            const LockWait wait(db, waitForOthers ? std::nullopt : std::optional(std::chrono::milliseconds(0)));
            db.execute("PRAGMA user_version = " + std::to_string(to));
            return true;
        });
    } catch (const SQLiteError&) {
        // The record stays as it was: the next start does what it says.
        return false;
    }
}

void LocalDatabase::settleOwedWork() const {
    if (!url_ || readOnly_ || inMemoryNow_.load()) return;
    // Another instance holding the file leaves the work to a later start; this one does not
    // wait for it.
    try {
        const auto owed = queue_->inDatabase(owedRecord);
        if (owed == reclaimOwed) {
            rebuild(false);
            return;
        }
        // A log left larger than it keeps (a process that ended in a large write) is given back.
        const bool large = queue_->inDatabase([](SQLiteConnection& db) { return logSize(db).value_or(0) > logSizeLimit; });
        if (owed != logTruncationOwed && !large) return;
        if (truncateLog() && lowerOwedRecord(0, false)) truncateLog();
    } catch (const SQLiteError&) {
    }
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
