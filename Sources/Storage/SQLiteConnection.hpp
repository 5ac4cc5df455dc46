#pragma once
// A thin RAII layer over the SQLite C API: errors, bound values, statements, rows read by
// column name, and the connection handle that read and write blocks receive.

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bytegarden {

// An error reported by SQLite (or by this layer's own misuse checks). `code()` is the
// extended SQLite result code; `what()` is SQLite's message.
class SQLiteError : public std::exception {
public:
    SQLiteError(int code, std::string message, std::string sql = {});

    int code() const noexcept { return code_; }
    // The primary result code (SQLITE_CONSTRAINT for every constraint failure, ...).
    int primaryCode() const noexcept { return code_ & 0xff; }
    const std::string& message() const noexcept { return message_; }
    const std::string& sql() const noexcept { return sql_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int code_;
    std::string message_;
    std::string sql_;
};

// Result codes used by this layer for its own checks.
namespace SQLiteCodes {
inline constexpr int misuse = 21;       // SQLITE_MISUSE: nested access, wrong argument count
inline constexpr int mismatch = 20;     // SQLITE_MISMATCH: a column read as the wrong type or missing
inline constexpr int constraint = 19;   // SQLITE_CONSTRAINT
inline constexpr int readOnly = 8;      // SQLITE_READONLY
} // namespace SQLiteCodes

using SQLiteBlob = std::vector<std::uint8_t>;

// `text` inside double quotes, each double quote in it doubled: as an identifier in a statement,
// or as a string in a full-text query, it is taken as written.
std::string doubleQuoted(std::string_view text);

// One value bound to a "?" placeholder. Integers of any width, bool (1/0), double, text,
// bytes, NULL, and optionals of those (none → NULL).
class SQLiteValue {
public:
    using Storage = std::variant<std::nullptr_t, std::int64_t, double, std::string, SQLiteBlob>;

    SQLiteValue() : storage_(nullptr) {}
    SQLiteValue(std::nullptr_t) : storage_(nullptr) {}
    SQLiteValue(std::nullopt_t) : storage_(nullptr) {}
    template <std::integral T>
    SQLiteValue(T value) : storage_(static_cast<std::int64_t>(value)) {}
    SQLiteValue(double value) : storage_(value) {}
    SQLiteValue(const char* text) : storage_(std::string(text)) {}
    SQLiteValue(std::string text) : storage_(std::move(text)) {}
    SQLiteValue(std::string_view text) : storage_(std::string(text)) {}
    SQLiteValue(SQLiteBlob bytes) : storage_(std::move(bytes)) {}
    SQLiteValue(std::span<const std::uint8_t> bytes) : storage_(SQLiteBlob(bytes.begin(), bytes.end())) {}
    template <std::size_t N>
    SQLiteValue(const std::array<std::uint8_t, N>& bytes) : storage_(SQLiteBlob(bytes.begin(), bytes.end())) {}
    template <class T>
    SQLiteValue(const std::optional<T>& value) : storage_(nullptr) {
        if (value) *this = SQLiteValue(*value);
    }

    const Storage& storage() const noexcept { return storage_; }
    bool isNull() const noexcept { return std::holds_alternative<std::nullptr_t>(storage_); }

private:
    Storage storage_;
};

using SQLiteArguments = std::vector<SQLiteValue>;

class SQLiteStatement;

// The current row of a stepping statement; valid until the statement steps again or resets.
// Columns are found by name (the name SQLite reports, so an alias when the query gives one).
// Reading a missing column, or a value of another storage class than asked for, throws
// SQLiteError with code SQLITE_MISMATCH; decoders turn that into their own error.
class SQLiteRow {
public:
    explicit SQLiteRow(const SQLiteStatement& statement) : statement_(&statement) {}

    // Index of a column by name; throws when the row has no such column.
    int columnIndex(std::string_view name) const;
    bool hasColumn(std::string_view name) const;
    int columnCount() const;

    bool isNull(std::string_view name) const;

    // Required values: NULL or another storage class throws.
    std::string text(std::string_view name) const;
    std::int64_t integer(std::string_view name) const;
    double real(std::string_view name) const; // INTEGER values are widened
    SQLiteBlob blob(std::string_view name) const;
    // Borrowed bytes, valid like the row itself.
    std::span<const std::uint8_t> blobView(std::string_view name) const;
    std::string_view textView(std::string_view name) const;

    // NULL gives none; another storage class still throws.
    std::optional<std::string> optionalText(std::string_view name) const;
    std::optional<std::int64_t> optionalInteger(std::string_view name) const;
    std::optional<double> optionalReal(std::string_view name) const;
    std::optional<SQLiteBlob> optionalBlob(std::string_view name) const;

    // By index, for hot loops that looked the index up once.
    int storageClass(int index) const; // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    std::string_view textAt(int index) const;
    std::int64_t integerAt(int index) const;
    double realAt(int index) const;
    std::span<const std::uint8_t> blobAt(int index) const;

private:
    void requireClass(int index, int storageClass, std::string_view name) const;

    const SQLiteStatement* statement_;
};

// A prepared statement. Move-only; finalized on destruction.
class SQLiteStatement {
public:
    // `persistent` hints SQLite that the statement will be kept and reused.
    SQLiteStatement(sqlite3* db, std::string_view sql, bool persistent = false);
    ~SQLiteStatement();
    SQLiteStatement(SQLiteStatement&& other) noexcept;
    SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    const std::string& sql() const noexcept { return sql_; }
    int parameterCount() const;

    // Clears earlier bindings and binds all placeholders, which must match in number.
    void bind(const SQLiteArguments& arguments);
    // Single bindings, 1-based. Text and bytes are borrowed: they must outlive the next step.
    void bindNull(int index);
    void bindInteger(int index, std::int64_t value);
    void bindReal(int index, double value);
    void bindText(int index, std::string_view text);
    void bindBlob(int index, const void* data, std::size_t size);

    // One step: true when a row is available.
    bool step();
    // Steps to the end, then resets; the bindings stay.
    void execute();
    // Rewinds and clears the bindings.
    void reset() noexcept;

    SQLiteRow row() const { return SQLiteRow(*this); }
    sqlite3_stmt* handle() const noexcept { return stmt_; }
    // Column name → index, built once per statement.
    int columnIndex(std::string_view name) const;
    bool hasColumn(std::string_view name) const;

private:
    friend class SQLiteRow;
    void check(int rc) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
    mutable std::vector<std::string> columnNames_;
};

// The connection as seen from inside a read or write block. Not thread-safe by itself: the
// queue that owns it runs one block at a time.
class SQLiteConnection {
public:
    enum class Mode { readWrite, existing, readOnly, unchanging };

    // Opens the file at `path` (created when missing); ":memory:" gives an anonymous database.
    // An existing one is read and written as well but never made: a missing file fails
    // (SQLITE_CANTOPEN). A read-only connection needs an existing file and refuses every write
    // (SQLITE_READONLY). An unchanging one is read-only too and takes the file as one no process
    // changes (no locks, no log): for a file whose folder may not be written, so that no log
    // index can be made. `vfs` names another VFS than the default to open it through.
    explicit SQLiteConnection(const std::string& path, Mode mode = Mode::readWrite, const char* vfs = nullptr);
    ~SQLiteConnection();
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    // Runs one statement or a script of several; the arguments are consumed by the
    // placeholders in order, across statements, and must all be used.
    void execute(std::string_view sql, const SQLiteArguments& arguments = {});

    // A statement prepared once per connection for this text; bindings are cleared and the
    // statement is rewound when it is handed out.
    SQLiteStatement& cachedStatement(const std::string& sql);

    // Visits every row of a query.
    void forEachRow(std::string_view sql, const SQLiteArguments& arguments,
                    const std::function<void(const SQLiteRow&)>& visit);

    template <class Map>
    auto fetchAll(std::string_view sql, const SQLiteArguments& arguments, Map&& map)
        -> std::vector<std::invoke_result_t<Map&, const SQLiteRow&>> {
        std::vector<std::invoke_result_t<Map&, const SQLiteRow&>> result;
        SQLiteStatement statement(db_, sql);
        statement.bind(arguments);
        while (statement.step()) result.push_back(map(statement.row()));
        return result;
    }

    template <class Map>
    auto fetchOne(std::string_view sql, const SQLiteArguments& arguments, Map&& map)
        -> std::optional<std::invoke_result_t<Map&, const SQLiteRow&>> {
        SQLiteStatement statement(db_, sql);
        statement.bind(arguments);
        if (!statement.step()) return std::nullopt;
        return map(statement.row());
    }

    // The first column of the first row; none when there is no row or the value is NULL.
    std::optional<std::int64_t> fetchInteger(std::string_view sql, const SQLiteArguments& arguments = {});
    std::optional<std::string> fetchText(std::string_view sql, const SQLiteArguments& arguments = {});
    // The first column of every row as text (NULL rows skipped).
    std::vector<std::string> fetchTexts(std::string_view sql, const SQLiteArguments& arguments = {});

    std::int64_t lastInsertRowID() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    bool inTransaction() const;
    // Write transactions committed (or begun to commit) on the connection since it was opened: for
    // work done between other writes that must know whether one came in between.
    std::uint64_t commitsMade() const noexcept { return commits_.load(); }
    // The file as this connection sees it now: which connection it is (a number never given to
    // another in the process, so one opened where a closed one was is told apart from it), and the
    // writes of every other connection (SQLite's data version). Two are equal only when read on
    // one connection with no other connection's write in between; its own writes leave it as it is.
    struct FileSeen {
        std::uint64_t connection = 0;
        std::optional<std::int64_t> dataVersion;
        bool operator==(const FileSeen&) const = default;
    };
    FileSeen fileSeen();
    sqlite3* handle() const noexcept { return db_; }

    // Copies what it can of the log into the file, without waiting for a reader or a writer: the
    // pages a read begun before them still needs stay in the log. The bytes of the log left
    // uncopied (0 for a database without a log); none when it failed (interrupted, say).
    std::optional<std::int64_t> copyLog();

    // The flag, owned by whoever owns the connection and outliving it, that ends every LockWait
    // of the connection at once while it is set.
    void setLockWaitsStopped(const std::atomic<bool>* stopped) noexcept { lockWaitsStopped_ = stopped; }
    bool lockWaitsStopped() const noexcept { return lockWaitsStopped_ && lockWaitsStopped_->load(); }
    // Told of a long wait for another connection's write lock (a LockWait's `tell`), by whoever
    // opened the connection; set before the connection is used.
    void setWriteLockWaitWatcher(std::function<void(bool waiting)> watcher) { writeLockWaitWatcher_ = std::move(watcher); }
    const std::function<void(bool)>& writeLockWaitWatcher() const noexcept { return writeLockWaitWatcher_; }

    // Whether a LockWait of the connection waits now for another connection's lock (another
    // process's, in practice); and whether one gave up its wait because the connection's lock
    // waits were stopped. Any thread; neither waits.
    bool waitsForLock() const noexcept { return waitingForLock_.load(); }
    bool gaveUpWaitingForLock() const noexcept { return gaveUpWaitingForLock_.load(); }

    // Whether a StoppableWork of the connection runs and its lock waits are stopped: a long step of
    // it (a checkpoint) is not begun.
    bool workStopped() const noexcept { return stoppable_.load() && lockWaitsStopped(); }
    // Cuts short the StoppableWork running on the connection, if any: the statement or checkpoint
    // running fails with SQLITE_INTERRUPT. For whoever has just stopped the lock waits; any thread.
    void interruptStoppableWork() noexcept;

private:
    friend class StoppableWork;
    friend class LockWait;

    sqlite3* db_ = nullptr;
    const std::uint64_t serial_;
    std::unordered_map<std::string, std::unique_ptr<SQLiteStatement>> cache_;
    const std::atomic<bool>* lockWaitsStopped_ = nullptr;
    std::function<void(bool)> writeLockWaitWatcher_;
    std::mutex stopping_; // an interruption never reaches work begun after the StoppableWork ended
    std::atomic<bool> stoppable_{false};
    std::atomic<bool> waitingForLock_{false};
    std::atomic<bool> gaveUpWaitingForLock_{false};
    std::atomic<std::uint64_t> commits_{0};
};

// While it lives, the connection's work ends once its lock waits are stopped (the application
// quits): a statement fails with SQLITE_INTERRUPT, also one that runs when they are stopped and
// is interrupted by interruptStoppableWork(), and a checkpoint that runs then fails the same way.
// For work that may be left for later and leaves the file whole when cut short (a rebuild). One at
// a time on a connection. The stop is looked for every `everyOps` steps of a statement; at 1 it
// ends a statement begun just before the stop at its first step, before a long single step (an
// integrity check's walk of the file) begins. A statement also ends so once `giveWay` says so
// (asked on the connection's thread, as often as the stop is looked for).
class StoppableWork {
public:
    explicit StoppableWork(SQLiteConnection& db, int everyOps = 1000, std::function<bool()> giveWay = {});
    ~StoppableWork();
    StoppableWork(const StoppableWork&) = delete;
    StoppableWork& operator=(const StoppableWork&) = delete;

private:
    static int progress(void* work);

    SQLiteConnection& db_;
    std::function<bool()> giveWay_;
};

// While it lives, a statement of the connection that meets another connection's lock (another
// process's, in practice) waits for it up to `longest` (the connection's busy timeout when none is
// given), and not at all once the connection's lock waits are stopped or `stop` returns true: the
// statement then fails with SQLITE_BUSY, as after a timeout, and leaves nothing half done. The
// connection's busy timeout comes back after it. One at a time on a connection. `tell` hears true
// once a wait has lasted `toldAfter`, and false when that wait is over: for a wait for the write
// lock, the connection's writeLockWaitWatcher() (a checkpoint may wait for this process's readers).
class LockWait {
public:
    static constexpr std::chrono::milliseconds toldAfter{1000};

    explicit LockWait(SQLiteConnection& db, std::optional<std::chrono::milliseconds> longest = std::nullopt,
                      std::function<bool()> stop = {}, std::function<void(bool waiting)> tell = {});
    ~LockWait();
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;

private:
    static int retry(void* self, int count);

    SQLiteConnection& db_;
    int busyTimeout_ = 0; // milliseconds
    std::chrono::steady_clock::time_point begun_;
    std::chrono::steady_clock::time_point until_;
    std::function<bool()> stop_;
    std::function<void(bool)> tell_;
    bool told_ = false;
};

// Sets one of the connection's integer settings for a block and puts back the value it had
// (pragmas belong to the connection, not to a transaction). `name` is the program's own, never
// outside input. A value that could not be read is not put back.
class ScopedPragma {
public:
    ScopedPragma(SQLiteConnection& db, std::string name, std::int64_t value);
    ~ScopedPragma();
    ScopedPragma(const ScopedPragma&) = delete;
    ScopedPragma& operator=(const ScopedPragma&) = delete;

private:
    SQLiteConnection& db_;
    std::string name_;
    std::optional<std::int64_t> previous_; // none when nothing is to be put back
};

} // namespace bytegarden
