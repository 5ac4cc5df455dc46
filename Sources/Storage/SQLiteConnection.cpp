/*
 * Wraps SQLite's C interface: connections, prepared statements and typed reading of rows, with
 * failures thrown as SQLiteError. A statement is bound, stepped, and read through a row that
 * points into it, so what a row shows lasts only until the next step or reset. The connection
 * keeps prepared statements for reuse and runs whole scripts. Around it stand objects that change
 * a connection for as long as they live and put it back at their end: LockWait its waiting for
 * locks, StoppableWork its interruption, ScopedPragma one setting. The first two share flags of
 * the connection through which a wait or a running statement is ended.
 */
#include "Storage/SQLiteConnection.hpp"

#include "Storage/DescriptionLocks.hpp"
#include "Storage/TemporaryFileSystem.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>

namespace bytegarden {

SQLiteError::SQLiteError(int code, std::string message, std::string sql)
    : code_(code), message_(std::move(message)), sql_(std::move(sql)) {}

namespace {

// The connection's extended code is used only when it refines `rc`, that is, when their low bytes
// agree: 517 (busy, stale snapshot) refines 5 (busy). If the connection's last error is of another
// kind, `rc` stands.
[[noreturn]] void throwError(sqlite3* db, int rc, std::string_view sql = {}) {
    int code = db ? sqlite3_extended_errcode(db) : rc;
    if ((code & 0xff) != (rc & 0xff)) code = rc;
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw SQLiteError(code, std::move(message), std::string(sql));
}

const char* storageClassName(int storageClass) {
    switch (storageClass) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
    }
}

} // namespace

// Makes a name usable as an SQL identifier by doubling the quotes within it: a"b becomes "a""b".
std::string doubleQuoted(std::string_view text) {
    std::string quoted = "\"";
    for (char ch : text) {
        if (ch == '"') quoted += '"';
        quoted += ch;
    }
    return quoted + "\"";
}

// MARK: - Statement

SQLiteStatement::SQLiteStatement(sqlite3* db, std::string_view sql, bool persistent) : db_(db), sql_(sql) {
    const char* tail = nullptr;
    // The length goes along because a string_view need not end in a zero byte. The persistent flag
    // tells SQLite that the statement will be kept for long, as the cached ones are.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                persistent ? SQLITE_PREPARE_PERSISTENT : 0u, &stmt_,
                                &tail);
    if (rc != SQLITE_OK) throwError(db_, rc, sql);
    if (!stmt_) throw SQLiteError(SQLiteCodes::misuse, "empty statement", std::string(sql));
    // Only whitespace may follow a single statement; scripts go through SQLiteConnection::execute.
    for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
        // "SELECT 1; " passes, "SELECT 1; SELECT 2" does not; nor does a comment after the
        // semicolon.
        if (!std::strchr(" \t\r\n;", *p)) {
            // A constructor that throws gets no destructor call, so the statement is freed by
            // hand.
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
            throw SQLiteError(SQLiteCodes::misuse, "multiple statements in one prepared statement", std::string(sql));
        }
    }
}

SQLiteStatement::~SQLiteStatement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// The source is left with a null handle, so one object alone finalizes the statement.
SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_)),
      columnNames_(std::move(other.columnNames_)) {}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
    // Without this check, assigning an object to itself would finalize the statement it is to
    // keep.
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        sql_ = std::move(other.sql_);
        columnNames_ = std::move(other.columnNames_);
    }
    return *this;
}

void SQLiteStatement::check(int rc) const {
    if (rc != SQLITE_OK) throwError(db_, rc, sql_);
}

int SQLiteStatement::parameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

void SQLiteStatement::bind(const SQLiteArguments& arguments) {
    // SQLite refuses to bind to a statement that is still running. The result of the reset is
    // ignored: it would only repeat the failure of the last step.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // SQLite reads a placeholder left unbound as NULL without complaint, so a wrong count is
    // refused before anything is bound.
    if (static_cast<int>(arguments.size()) != parameterCount())
        throw SQLiteError(SQLiteCodes::misuse,
                          "wrong number of statement arguments: " + std::to_string(arguments.size()) + " for " +
                              std::to_string(parameterCount()) + " placeholders",
                          sql_);
    // SQLite counts placeholders from 1, but columns from 0.
    int index = 1;
    for (const auto& argument : arguments) {
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    check(sqlite3_bind_null(stmt_, index));
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    check(sqlite3_bind_int64(stmt_, index, value));
                } else if constexpr (std::is_same_v<T, double>) {
                    check(sqlite3_bind_double(stmt_, index, value));
                } else if constexpr (std::is_same_v<T, std::string>) {
                    // SQLITE_TRANSIENT makes SQLite copy the bytes, here and for blobs, so the
                    // arguments may be gone before the first step.
                    check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                              SQLITE_UTF8));
                } else {
                    check(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
                }
            },
            argument.storage());
        ++index;
    }
}

// The single binds neither reset the statement nor count the arguments: the caller starts from a
// reset statement and fills each placeholder.
void SQLiteStatement::bindNull(int index) { check(sqlite3_bind_null(stmt_, index)); }
void SQLiteStatement::bindInteger(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
void SQLiteStatement::bindReal(int index, double value) { check(sqlite3_bind_double(stmt_, index, value)); }
// SQLITE_STATIC means no copy: the caller's bytes must stay in place until the statement has run
// and is reset or bound anew. The same holds for bindBlob().
void SQLiteStatement::bindText(int index, std::string_view text) {
    // A non-null pointer keeps an empty text from binding as NULL.
    check(sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(), SQLITE_STATIC, SQLITE_UTF8));
}
void SQLiteStatement::bindBlob(int index, const void* data, std::size_t size) {
    static const std::uint8_t empty = 0;
    // The stand-by address with size 0 stores an empty blob, where a null pointer would store
    // NULL.
    check(sqlite3_bind_blob64(stmt_, index, data ? data : &empty, size, SQLITE_STATIC));
}

// True while there is a row to read, false at the end. On a failure the statement has been reset
// by the time the error is thrown.
bool SQLiteStatement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // sqlite3_step's own code is generic; reset gives the precise one.
    int code = sqlite3_reset(stmt_);
    throwError(db_, code != SQLITE_OK ? code : rc, sql_);
}

// Runs to the end and drops any rows. The bindings stay, so another call runs with the same
// values.
void SQLiteStatement::execute() {
    while (step()) {
    }
    sqlite3_reset(stmt_);
}

// Also lets go of the bindings, so that no pointer to a caller's text or blob outlasts its use.
void SQLiteStatement::reset() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// The names are fetched at the first question and kept, so later rows cost only a comparison of
// strings. The match is exact, case included; of two columns with one name the first is found, and
// -1 means none.
int SQLiteStatement::columnIndex(std::string_view name) const {
    if (columnNames_.empty()) {
        int count = sqlite3_column_count(stmt_);
        columnNames_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const char* columnName = sqlite3_column_name(stmt_, i);
            columnNames_.emplace_back(columnName ? columnName : "");
        }
    }
    for (std::size_t i = 0; i < columnNames_.size(); ++i)
        if (columnNames_[i] == name) return static_cast<int>(i);
    return -1;
}

bool SQLiteStatement::hasColumn(std::string_view name) const { return columnIndex(name) >= 0; }

// MARK: - Row

int SQLiteRow::columnIndex(std::string_view name) const {
    int index = statement_->columnIndex(name);
    if (index < 0)
        throw SQLiteError(SQLiteCodes::mismatch, "no column named " + std::string(name), statement_->sql());
    return index;
}

bool SQLiteRow::hasColumn(std::string_view name) const { return statement_->hasColumn(name); }
int SQLiteRow::columnCount() const { return sqlite3_column_count(statement_->handle()); }

// Ask before reading the value: once a read has converted it to another type, SQLite no longer
// defines what this returns.
int SQLiteRow::storageClass(int index) const { return sqlite3_column_type(statement_->handle(), index); }

void SQLiteRow::requireClass(int index, int wanted, std::string_view name) const {
    int actual = storageClass(index);
    // An integer passes where a real is wanted, as 3 reads as 3.0 without surprise. The reverse is
    // refused, and so is NULL: the optional readers look for that first.
    if (actual == wanted || (wanted == SQLITE_FLOAT && actual == SQLITE_INTEGER)) return;
    throw SQLiteError(SQLiteCodes::mismatch,
                      "column " + std::string(name) + " holds " + storageClassName(actual) + ", expected " +
                          storageClassName(wanted),
                      statement_->sql());
}

bool SQLiteRow::isNull(std::string_view name) const { return storageClass(columnIndex(name)) == SQLITE_NULL; }

std::string_view SQLiteRow::textAt(int index) const {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_->handle(), index));
    // The size is asked after the text because fetching the text may convert the value and change
    // its length in bytes.
    int size = sqlite3_column_bytes(statement_->handle(), index);
    return text ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
}

std::int64_t SQLiteRow::integerAt(int index) const { return sqlite3_column_int64(statement_->handle(), index); }
double SQLiteRow::realAt(int index) const { return sqlite3_column_double(statement_->handle(), index); }

// SQLite gives a null pointer for an empty blob as well as for NULL, so both come back as an empty
// span; requireClass() is what tells them apart.
std::span<const std::uint8_t> SQLiteRow::blobAt(int index) const {
    auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_->handle(), index));
    int size = sqlite3_column_bytes(statement_->handle(), index);
    return data ? std::span<const std::uint8_t>(data, static_cast<std::size_t>(size))
                : std::span<const std::uint8_t>();
}

// The pattern of the readers by name: find the column, check its class, then use the unchecked
// read by index. The view lasts until the statement moves on; text() copies it.
std::string_view SQLiteRow::textView(std::string_view name) const {
    int index = columnIndex(name);
    requireClass(index, SQLITE_TEXT, name);
    return textAt(index);
}

std::string SQLiteRow::text(std::string_view name) const { return std::string(textView(name)); }

std::int64_t SQLiteRow::integer(std::string_view name) const {
    int index = columnIndex(name);
    requireClass(index, SQLITE_INTEGER, name);
    return integerAt(index);
}

double SQLiteRow::real(std::string_view name) const {
    int index = columnIndex(name);
    requireClass(index, SQLITE_FLOAT, name);
    return realAt(index);
}

std::span<const std::uint8_t> SQLiteRow::blobView(std::string_view name) const {
    int index = columnIndex(name);
    requireClass(index, SQLITE_BLOB, name);
    return blobAt(index);
}

SQLiteBlob SQLiteRow::blob(std::string_view name) const {
    auto view = blobView(name);
    return SQLiteBlob(view.begin(), view.end());
}

// Only NULL gives nullopt, in this and the other optional readers. A missing column or a value of
// another class still throws.
std::optional<std::string> SQLiteRow::optionalText(std::string_view name) const {
    if (isNull(name)) return std::nullopt;
    return text(name);
}

std::optional<std::int64_t> SQLiteRow::optionalInteger(std::string_view name) const {
    if (isNull(name)) return std::nullopt;
    return integer(name);
}

std::optional<double> SQLiteRow::optionalReal(std::string_view name) const {
    if (isNull(name)) return std::nullopt;
    return real(name);
}

std::optional<SQLiteBlob> SQLiteRow::optionalBlob(std::string_view name) const {
    if (isNull(name)) return std::nullopt;
    return blob(name);
}

// MARK: - Connection

namespace {
// Every connection is used by one thread at a time, so SQLite's global memory statistics
// (a mutex around each allocation) buy nothing. Only possible before SQLite initializes;
// when something else initialized it first the call is refused and nothing changes.
void configureLibraryOnce() {
    // A local static is initialized once even when several threads open their first connections
    // together: the others wait until it is done.
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        // Before any file opens: a lock taken the process's way could not be handed over.
        DescriptionLocks::install();
        TemporaryFiles::install();
        return true;
    }();
    (void)configured;
}
} // namespace

namespace {
// A file path as a URI that SQLite reads back to the same bytes, with `parameters` added.
std::string fileURI(const std::string& path, const char* parameters) {
    static const char digits[] = "0123456789ABCDEF";
    std::string uri = "file:";
    // Taken as unsigned, so bytes above 0x7f index the digits correctly. "/a b?.db" with
    // "immutable=1" becomes "file:/a%20b%3F.db?immutable=1"; unescaped, its own question mark
    // would begin the parameters.
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7f) {
            uri += '%';
            uri += digits[c >> 4];
            uri += digits[c & 0xf];
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri + "?" + parameters;
}
} // namespace

namespace {
// Numbers start at 1 and are not given twice in a process, unlike addresses, which a later
// connection may reuse.
std::uint64_t nextSerial() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1) + 1;
}
} // namespace

SQLiteConnection::SQLiteConnection(const std::string& path, Mode mode, const char* vfs) : serial_(nextSerial()) {
    configureLibraryOnce();
    // The owning queue serializes every use, so SQLite's own mutexes are not needed.
    int flags = SQLITE_OPEN_NOMUTEX;
    std::string name = path;
    switch (mode) {
    case Mode::readWrite:
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        break;
    case Mode::existing:
        flags |= SQLITE_OPEN_READWRITE;
        break;
    case Mode::readOnly:
        flags |= SQLITE_OPEN_READONLY;
        break;
    case Mode::unchanging:
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        // Immutable makes SQLite take no locks and look for no changes, so the file must stay as
        // it is while it is open.
        name = fileURI(path, "immutable=1");
        break;
    }
    int rc = sqlite3_open_v2(name.c_str(), &db_, flags, vfs);
    if (rc != SQLITE_OK) {
        // SQLite usually gives a handle even when opening fails. The message and code are read
        // from it before it is closed, and it is closed here because the destructor will not run.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        int code = db_ ? sqlite3_extended_errcode(db_) : rc;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SQLiteError(code, std::move(message));
    }
    sqlite3_extended_result_codes(db_, 1);
    // Counts commits for other readers of the counter. The hook runs before the commit is
    // finished, and its 0 lets it go on; anything else would turn it into a rollback. SQLite keeps
    // the address of `commits_`, so the object must not move.
    sqlite3_commit_hook(
        db_,
        [](void* commits) {
            ++*static_cast<std::atomic<std::uint64_t>*>(commits);
            return 0;
        },
        &commits_);
}

SQLiteConnection::~SQLiteConnection() {
    // The cached statements go first: a connection closed with statements left lives on inside
    // SQLite until the last is finalized.
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
}

// Runs a script statement by statement and shares the arguments out in order: with three of them,
// an INSERT with two placeholders takes the first two and a DELETE after it the third. It opens no
// transaction, so without one around it the statements before a failure stay done.
void SQLiteConnection::execute(std::string_view sql, const SQLiteArguments& arguments) {
    const char* cursor = sql.data();
    const char* end = sql.data() + sql.size();
    std::size_t used = 0;
    while (cursor < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // Each statement is prepared only after the one before has run, since it may use a table
        // that one created.
        int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &raw, &tail);
        if (rc != SQLITE_OK) throwError(db_, rc, sql);
        if (!raw) break; // only whitespace or comments remain
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(raw, sqlite3_finalize);
        int count = sqlite3_bind_parameter_count(raw);
        if (used + static_cast<std::size_t>(count) > arguments.size())
            throw SQLiteError(SQLiteCodes::misuse, "too few statement arguments", std::string(sql));
        for (int i = 1; i <= count; ++i) {
            const auto& value = arguments[used++].storage();
            // No copies are needed here: the arguments outlive the statement, which is finalized
            // at the end of each round. The "" keeps an empty blob from becoming NULL.
            if (auto* integer = std::get_if<std::int64_t>(&value)) rc = sqlite3_bind_int64(raw, i, *integer);
            else if (auto* real = std::get_if<double>(&value)) rc = sqlite3_bind_double(raw, i, *real);
            else if (auto* text = std::get_if<std::string>(&value))
                rc = sqlite3_bind_text64(raw, i, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
            else if (auto* bytes = std::get_if<SQLiteBlob>(&value))
                rc = sqlite3_bind_blob64(raw, i, bytes->empty() ? "" : static_cast<const void*>(bytes->data()),
                                         bytes->size(), SQLITE_STATIC);
            else rc = sqlite3_bind_null(raw, i);
            if (rc != SQLITE_OK) throwError(db_, rc, sql);
        }
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            int code = sqlite3_reset(raw);
            throwError(db_, code != SQLITE_OK ? code : rc, sql);
        }
        cursor = tail;
    }
    // The number of placeholders is known only at the end of the script, so a surplus is noticed
    // after its statements have run.
    if (used != arguments.size())
        throw SQLiteError(SQLiteCodes::misuse, "too many statement arguments", std::string(sql));
}

// The reference survives growth of the cache, since the map holds only a pointer to the statement.
// Asking again for the same SQL gives the same statement, reset: do not do so while still stepping
// through it.
SQLiteStatement& SQLiteConnection::cachedStatement(const std::string& sql) {
    auto found = cache_.find(sql);
    if (found == cache_.end())
        found = cache_.emplace(sql, std::make_unique<SQLiteStatement>(db_, sql, true)).first;
    found->second->reset();
    return *found->second;
}

void SQLiteConnection::forEachRow(std::string_view sql, const SQLiteArguments& arguments,
                                  const std::function<void(const SQLiteRow&)>& visit) {
    // A statement of its own rather than a cached one, so `visit` may run the same SQL without
    // disturbing this loop.
    SQLiteStatement statement(db_, sql);
    statement.bind(arguments);
    while (statement.step()) visit(statement.row());
}

// No row, and NULL in the first column, both give nullopt. Further rows are not read.
std::optional<std::int64_t> SQLiteConnection::fetchInteger(std::string_view sql, const SQLiteArguments& arguments) {
    SQLiteStatement statement(db_, sql);
    statement.bind(arguments);
    if (!statement.step()) return std::nullopt;
    auto row = statement.row();
    if (row.columnCount() < 1 || row.storageClass(0) == SQLITE_NULL) return std::nullopt;
    return row.integerAt(0);
}

std::optional<std::string> SQLiteConnection::fetchText(std::string_view sql, const SQLiteArguments& arguments) {
    SQLiteStatement statement(db_, sql);
    statement.bind(arguments);
    if (!statement.step()) return std::nullopt;
    auto row = statement.row();
    if (row.columnCount() < 1 || row.storageClass(0) == SQLITE_NULL) return std::nullopt;
    // Copied, because the view would end with the statement.
    return std::string(row.textAt(0));
}

std::vector<std::string> SQLiteConnection::fetchTexts(std::string_view sql, const SQLiteArguments& arguments) {
    std::vector<std::string> texts;
    SQLiteStatement statement(db_, sql);
    statement.bind(arguments);
    while (statement.step()) {
        auto row = statement.row();
        // NULLs are left out, so the result can be shorter than the rows read.
        if (row.columnCount() >= 1 && row.storageClass(0) != SQLITE_NULL) texts.emplace_back(row.textAt(0));
    }
    return texts;
}

std::int64_t SQLiteConnection::lastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t SQLiteConnection::changes() const { return sqlite3_changes64(db_); }
// SQLite turns autocommit off at BEGIN and on again when the transaction ends, also when it rolled
// back by itself.
bool SQLiteConnection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

LockWait::LockWait(SQLiteConnection& db, std::optional<std::chrono::milliseconds> longest, std::function<bool()> stop,
                   std::function<void(bool)> tell)
    : db_(db), stop_(std::move(stop)), tell_(std::move(tell)) {
    // Read before the handler below is set, because setting one clears the timeout. The destructor
    // needs the value to put it back.
    auto& current = db_.cachedStatement("PRAGMA busy_timeout");
    if (current.step()) busyTimeout_ = static_cast<int>(current.row().integerAt(0));
    current.reset();
    begun_ = std::chrono::steady_clock::now();
    // One deadline for the whole life of the object, not one for each lock: several waits share
    // the time.
    until_ = begun_ + longest.value_or(std::chrono::milliseconds(busyTimeout_));
    sqlite3_busy_handler(db_.handle(), &LockWait::retry, this);
}

LockWait::~LockWait() {
    db_.waitingForLock_.store(false);
    // Setting the timeout replaces the handler, so SQLite no longer calls into an object that is
    // ending.
    sqlite3_busy_timeout(db_.handle(), busyTimeout_);
    if (!told_) return;
    try {
        tell_(false);
    } catch (...) {
        // Whoever listens has gone: the wait is over all the same.
    }
}

// SQLite calls this when a lock is held by another, with the number of calls so far for that lock.
// 0 gives up and the statement fails as busy; 1 tries again. Exceptions are caught within, as they
// must not pass through SQLite's C code.
int LockWait::retry(void* self, int count) {
    auto& wait = *static_cast<LockWait*>(self);
    auto& waiting = wait.db_.waitingForLock_;
    if (wait.db_.lockWaitsStopped()) {
        // Set for this cause alone, so that a wait ended by the connection's stop can be told from
        // one that ran out of time.
        wait.db_.gaveUpWaitingForLock_.store(true);
        waiting.store(false);
        return 0;
    }
    try {
        if (wait.stop_ && wait.stop_()) {
            waiting.store(false);
            return 0;
        }
    } catch (...) {
        waiting.store(false);
        return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= wait.until_) {
        waiting.store(false);
        return 0;
    }
    waiting.store(true);
    if (wait.tell_ && !wait.told_ && now - wait.begun_ >= toldAfter) {
        // Set before the call, so that a listener that throws is not told again, and still hears
        // the end from the destructor.
        wait.told_ = true;
        try {
            wait.tell_(true);
        } catch (...) {
            // Untold: the wait goes on.
        }
    }
    // SQLite's own first steps, then never more than a short step, so that a stop ends the wait
    // at once.
    static constexpr int steps[] = {1, 2, 5, 10, 15, 20, 25};
    constexpr int last = static_cast<int>(std::size(steps)) - 1;
    // Call 0 sleeps 1 ms, call 2 sleeps 5 ms, and from call 6 on each sleeps 25 ms.
    const std::chrono::steady_clock::duration step = std::chrono::milliseconds(steps[std::clamp(count, 0, last)]);
    // Cut to the time left: with 8 ms to go, a 25 ms step sleeps 8, SQLite tries once more, and
    // the next call gives up.
    std::this_thread::sleep_for(std::min(step, wait.until_ - now));
    return 1;
}

void SQLiteConnection::interruptStoppableWork() noexcept {
    // The lock keeps the flag from being lowered between the look and the interruption, so one
    // meant for stoppable work does not land on what follows it.
    std::lock_guard lock(stopping_);
    if (stoppable_.load()) sqlite3_interrupt(db_);
}

// The version changes when another connection commits, not for this one's own commits, and
// compares only within one connection; hence the serial beside it.
SQLiteConnection::FileSeen SQLiteConnection::fileSeen() {
    return {serial_, fetchInteger("PRAGMA data_version")};
}

// Copies what it can of the log into the file without waiting for readers or writers. Returns the
// bytes still to copy, 0 when none are left, and nullopt when stopped or failed.
std::optional<std::int64_t> SQLiteConnection::copyLog() {
    if (workStopped()) return std::nullopt;
    int frames = 0;
    int copied = 0;
    if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) != SQLITE_OK)
        return std::nullopt;
    // Without a log SQLite reports -1 for both, which also ends here as 0.
    if (frames <= copied) return 0;
    // A frame of the log is a page and its header.
    constexpr std::int64_t frameHeader = 24;
    // With 10 frames, 7 of them copied, and pages of 4096 bytes, 3 × 4120 = 12360 bytes are left.
    return std::int64_t{frames - copied} * (fetchInteger("PRAGMA page_size").value_or(0) + frameHeader);
}

StoppableWork::StoppableWork(SQLiteConnection& db, int everyOps, std::function<bool()> giveWay)
    : db_(db), giveWay_(std::move(giveWay)) {
    {
        // The flag goes up under the same lock that interruptStoppableWork() takes; until then an
        // interruption is not passed on.
        std::lock_guard lock(db_.stopping_);
        db_.stoppable_.store(true);
    }
    // An interruption only reaches a statement already running: the progress handler ends one
    // begun after the stop as well.
    sqlite3_progress_handler(db_.handle(), std::max(everyOps, 1), &StoppableWork::progress, this);
}

StoppableWork::~StoppableWork() {
    // A connection has a single progress handler, and this removes it rather than restoring an
    // earlier one, so only one such object may live on a connection at a time.
    sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr);
    {
        std::lock_guard lock(db_.stopping_);
        db_.stoppable_.store(false);
    }
    // An interruption that came after the work's last statement would still end the next
    // checkpoint; a statement begun with none running clears it.
    if (!db_.lockWaitsStopped()) return;
    try {
        db_.cachedStatement("SELECT 1").execute();
    } catch (...) {
    }
}

int StoppableWork::progress(void* work) {
    const auto& self = *static_cast<StoppableWork*>(work);
    // Anything but 0 ends the running statement with SQLITE_INTERRUPT. The connection's own stop
    // is looked at first, then the work's reason to give way, if it has one.
    return self.db_.lockWaitsStopped() || (self.giveWay_ && self.giveWay_()) ? 1 : 0;
}

ScopedPragma::ScopedPragma(SQLiteConnection& db, std::string name, std::int64_t value)
    : db_(db), name_(std::move(name)), previous_(db.fetchInteger("PRAGMA " + name_)) {
    // Already at the wanted value: forgetting the previous one leaves the destructor nothing to
    // undo.
    if (previous_ == value) {
        previous_.reset();
        return;
    }
    // The name goes into the SQL as it is, so it must be that of a setting that reads back as an
    // integer. One that reads back nothing is set but not restored.
    db_.execute("PRAGMA " + name_ + " = " + std::to_string(value));
}

ScopedPragma::~ScopedPragma() {
    if (!previous_) return;
    try {
        db_.execute("PRAGMA " + name_ + " = " + std::to_string(*previous_));
    } catch (...) {
        // The connection keeps the block's value; nothing stored depends on it.
    }
}

} // namespace bytegarden
