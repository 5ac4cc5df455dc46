#pragma once
// The one open database of the application: it opens the file and hands out its one serialized
// writer (`queue()`), beside which a file database reads committed data on a connection of its
// own. Releasing the last reference closes it. What it does about its file is done by units of
// its own: damage met (DamageRecovery), the work a start owes (OwedWork), the file at its path
// replaced, deleted or held by another program (FileAtPath), the background checks (IdleChecks)
// and what is said of all that (NoticeBoard).

#include "Storage/DamageRecovery.hpp"
#include "Storage/DatabaseNotices.hpp"
#include "Storage/SQLiteQueue.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Storage/StorageError.hpp"
#include "Storage/ThroughLoop.hpp"
#include "Domain/StoreReplaced.hpp"
#include "Platform/ProtectedFiles.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace bytegarden {

class AccountsReadAhead;
class FileAtPath;
class IdleChecks;

class LocalDatabase : private DamagedFileOwner {
public:
    // Creates the folder, opens (or creates) the file in write-ahead logging and applies the
    // migrations (the long ones are left to settleOwedWork()). A damaged file is kept aside first
    // (a notice tells). Throws filesystem_error when the folder cannot be made, SQLiteError for
    // anything else SQLite refuses, an unwritable file or folder among it, and a file another
    // program holds so that it cannot be read, unless `whenHeld` says to wait: the database then
    // starts in memory and opens the file once that program lets it go (notices `held`, `freed`),
    // carrying over settings, rules and Trash records written meanwhile (`notCarried` if not).
    enum class WhenHeld { refuse, wait };
    static std::shared_ptr<LocalDatabase> open(const std::filesystem::path& url, WhenHeld whenHeld = WhenHeld::refuse);
    // The file as it is, for reading only (every write refused with SQLITE_READONLY).
    static std::shared_ptr<LocalDatabase> openReadOnly(const std::filesystem::path& url);
    // A private file in the temporary folder, removed with the database; truly in memory when no
    // such file can be made.
    static std::shared_ptr<LocalDatabase> inMemory();

    // The log's size, in pages, at which a write checkpoints it (SQLite's own default).
    static constexpr int automaticCheckpointPages = 1000;

    ~LocalDatabase();
    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    SQLiteQueue& queue() const noexcept { return *queue_; }
    const std::optional<std::filesystem::path>& url() const noexcept { return url_; }
    bool isReadOnly() const noexcept { return readOnly_; }

    // Committed data only; on a file database it neither waits for nor sees a running write.
    template <class F>
    auto read(F&& block) const {
        return queue_->read(std::forward<F>(block));
    }
    // read() for a read that needs its indexes whole (a search): damage met in what is derived
    // from the rows has them made anew and the read made again, once. Refused at once
    // (SQLiteRefusal) while another thread looks or mends.
    template <class F>
    auto readMending(F&& block) {
        return throughLoop([this](const std::function<void()>& run) { mendingReadLoop(run); },
                           [&] { return queue_->read(block); });
    }
    // A write that meets a damaged file keeps it aside, starts anew and throws StoreReplaced; one
    // that meets damaged indexes has them made anew and is made again.
    template <class F>
    auto write(F&& block) {
        return guarded([&] { return queue_->write(std::forward<F>(block)); });
    }
    // The queue's writeWithin() for a write that may grow the log by as much as the disk has room
    // for (a scan's commit): should it fail, the log is truncated and the disk has its room back.
    template <class Around, class F>
    auto largeWrite(Around&& around, F&& block) {
        return guarded([&] {
            return queue_->writeWithin(
                [&](SQLiteConnection& db) {
                    makeRoomForLargeWrite(db);
                    return around(db);
                },
                std::forward<F>(block), [&](SQLiteConnection& db, const std::exception_ptr& error) { giveBackLog(db, error); });
        });
    }
    template <class F>
    auto writeAsync(F block) {
        return queue_->writeAsync(std::move(block));
    }
    // Runs `run` (work on the queue that can run again); damage it meets is recovered from as
    // write() says. Takes as long as a look at the whole file: never on the window's thread.
    template <class Run>
    auto guarded(Run&& run) -> decltype(run()) {
        return throughLoop([this](const std::function<void()>& once) { guardedLoop(once); }, std::forward<Run>(run));
    }

    // Whether the open file is still the one at its path, with a header SQLite can read; when not,
    // the database is opened at the path again (a damaged file kept aside, a held one waited
    // for), a notice goes out and false is returned. Not on the window's thread.
    bool ensureFileInPlace();
    // Whether `path` names the file of a database open in this process, or its log or index.
    static bool isOpenDatabaseFile(const std::filesystem::path& path);

    // The file held by another program at the opening (see FileAtPath): whether it is waited for
    // now (any thread), whether the wait was given up for the quit (what waited was not stored),
    // and the settings, rules and Trash records written meanwhile.
    bool waitsForAnotherProgram() const noexcept;
    bool gaveUpWaitingForAnotherProgram() const noexcept;
    std::int64_t changesKeptUntilTheFileOpens() const;

    // The board's handlers: see NoticeBoard. Each runs under the board's lock.
    void setCheckHandler(std::function<void(bool checking)> handler) { board_.setCheckHandler(std::move(handler)); }
    bool isChecking() const noexcept { return board_.isChecking(); }
    void setNoticeHandler(std::function<void(const DatabaseNotice&)> handler) { board_.setHandler(std::move(handler)); }

    // The search index's whole accounts, read on the writer before a save takes the file's write
    // lock: again only once another connection wrote, or a write of ours failed.
    SearchIndexAccountsRead& searchIndexAccounts() noexcept { return accountsRead_; }

    // The log copied into the file and truncated to nothing, on the writer; false when a reader
    // kept it or the disk lacks room for the copy.
    bool truncateLog();
    // The log copied into the file, beside the writer where another connection may read (else in
    // the writer's turn): the bytes a read left open keeps in it; none when nothing was copied
    // (no file, the quit).
    std::optional<std::int64_t> copyLog();
    // After a scan's commit: the log checkpoints itself again, and is truncated once.
    void checkpoint();
    // The memory the connections keep from earlier work given back. On a worker.
    void releaseMemory();

    // Owed work (see OwedWork): the rebuild a large deletion owes; what the opening or a rebuild cut
    // short left owed, for the start on a thread of its own; and whether that work renumbers the
    // history's search rows now, a short write at a time (any thread; never waits).
    void reclaimSpace();
    void settleOwedWork();
    bool renumbersSearchRows() const noexcept;

    // The background checks (see IdleChecks): the start's, the newest scan's after a commit, and
    // the paced thread, which the window starts and tells when a scan runs. A scan that runs has
    // the search index's accounts read ahead for its save (see AccountsReadAhead).
    bool checkAtStart();
    void checkNewestScan(const std::function<bool()>& stop = {});
    void startIdleChecks(std::chrono::milliseconds first, std::chrono::milliseconds every);
    void scanStored();
    void scanRunning(bool running);

private:
    friend struct LocalDatabaseCounters; // tests and benchmarks
    class PrivateFolder;
    class Checked;
    // The loops of readMending() and guarded().
    void mendingReadLoop(const std::function<void()>& read);
    void guardedLoop(const std::function<void()>& run);

    LocalDatabase(std::unique_ptr<SQLiteQueue> queue, std::optional<std::filesystem::path> url,
                  bool uncleanEnd = false);

    void writeFailed(const SQLiteError& error) noexcept;
    void makeRoomForLargeWrite(SQLiteConnection& db);
    void giveBackLog(SQLiteConnection& db, const std::exception_ptr& error) noexcept;

    // DamagedFileOwner.
    void setAsideDamagedFile() override;
    bool livesInMemory() const noexcept override;
    bool isFileBacked() const noexcept { return (url_ || scratch_) && !livesInMemory(); }

    // Before the queue: removed after the connections to its file are closed.
    std::unique_ptr<PrivateFolder> scratch_;
    std::optional<ProtectedFiles::Hold> held_;
    std::unique_ptr<SQLiteQueue> queue_;
    std::optional<std::filesystem::path> url_;
    bool readOnly_ = false;

    NoticeBoard board_;
    SearchIndexAccountsRead accountsRead_;
    std::unique_ptr<OwedWork> owed_;
    std::unique_ptr<DamageRecovery> recovery_;
    std::unique_ptr<FileAtPath> file_; // a file database's alone
    std::unique_ptr<Checked> checked_;
    std::unique_ptr<IdleChecks> checks_;
    std::unique_ptr<AccountsReadAhead> ahead_;
};

} // namespace bytegarden
