// SQLite's locks on a database held by the connection's own open file description: no other
// descriptor of the file, closed anywhere in the process under any name, drops them; one
// connection closing while another holds a lock leaves that lock; and another process, locking the
// POSIX way as the sqlite3 shell does, is still kept out. On a kernel without such locks, SQLite
// locks the POSIX way again, and no lock of one thread is lost while another meets the refusal.
#include "Storage/DescriptionLocks.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "StorageTests/LocalDatabaseTestSupport.hpp"
#include "Support/OtherProcessLock.hpp"
#include "Support/ProcessLocks.hpp"
#include "Support/Unprivileged.hpp"
#include "Support/WithoutProc.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

class LocksOfADescription : public ::testing::Test {
protected:
    TemporaryFolder workspace;
    fs::path database = workspace.path() / "local.sqlite";

    void SetUp() override {
        auto db = connect();
        db->execute("PRAGMA journal_mode = WAL");
        db->execute("CREATE TABLE scan_snapshot (id INTEGER PRIMARY KEY, name TEXT)");
        db->execute("INSERT INTO scan_snapshot (name) VALUES ('first')");
        // The first connection out removes the log: each test opens its own.
    }

    std::unique_ptr<SQLiteConnection> connect(SQLiteConnection::Mode mode = SQLiteConnection::Mode::readWrite) {
        auto db = std::make_unique<SQLiteConnection>(database.string(), mode);
        db->execute("PRAGMA busy_timeout = 10000");
        return db;
    }
    fs::path file(const std::string& suffix) const { return database.string() + suffix; }

    // Every name the process may meet the file under: its own, a hard link, a symbolic link.
    std::vector<fs::path> namesOf(const std::string& suffix) {
        const fs::path hard = workspace.path() / ("hard" + suffix);
        const fs::path soft = workspace.path() / ("soft" + suffix);
        if (!fs::exists(hard)) fs::create_hard_link(file(suffix), hard);
        if (!fs::is_symlink(soft)) fs::create_symlink(file(suffix), soft);
        return {file(suffix), hard, soft};
    }
    // A library of the process reading the file and closing it again.
    static void openAndClose(const fs::path& path) {
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0) << path;
        char byte;
        (void)::read(descriptor, &byte, 1);
        ::close(descriptor);
    }
};

// The kernel of a machine without description locks, for every thread of this process from now
// on: each such command is refused as unknown (EINVAL), as older kernels do; every other call goes
// through. False where the process cannot be filtered.
bool refuseDescriptionLocks() {
#if defined(__x86_64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // The command is the low word of the second argument (both machines are little-endian).
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + sizeof(std::uint64_t)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, F_OFD_GETLK, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, F_OFD_SETLKW, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

// While it lives, the process can open no descriptor more: every free number below its highest
// open one is taken, and the limit set just above it.
class NoMoreDescriptors {
public:
    NoMoreDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &limit_);
        int highest = 2;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(entry.path().filename()));
        const int empty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        for (int number = 3; number < highest; ++number)
            if (::fcntl(number, F_GETFD) < 0 && ::dup3(empty, number, O_CLOEXEC) == number) fillers_.push_back(number);
        if (empty != highest) fillers_.push_back(empty);
        rlimit lowered = limit_;
        lowered.rlim_cur = static_cast<rlim_t>(std::max(highest, empty)) + 1;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~NoMoreDescriptors() {
        ::setrlimit(RLIMIT_NOFILE, &limit_);
        for (const int filler : fillers_) ::close(filler);
    }
    NoMoreDescriptors(const NoMoreDescriptors&) = delete;
    NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;

private:
    rlimit limit_{};
    std::vector<int> fillers_;
};

// Runs `check` in a process started afresh, since this one may run threads a fork would cut
// short, and fails with what it found wrong; an empty answer is a pass.
template <class Check>
void expectLockedAsAlways(Check check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string failure;
            try {
                failure = check();
            } catch (const std::exception& error) {
                failure = error.what();
            }
            std::fprintf(stderr, "%s\n", failure.empty() ? "locked as always" : failure.c_str());
            std::fflush(stderr);
            ::_exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "locked as always");
}

// Whether a process may filter its calls here (a container may forbid it): asked by a child.
bool canRefuseDescriptionLocks() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(refuseDescriptionLocks() ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST_F(LocksOfADescription, AreInUseOnLinux) { EXPECT_TRUE(bytegarden::DescriptionLocks::inUse()); }

// The write lock (in the log's index) and the reader's lock on the file itself outlive every other
// descriptor of the file, its log and the index, opened and closed under any name: the other
// process neither writes beside the writer nor, reading, removes the log.
TEST_F(LocksOfADescription, OtherDescriptorsClosedUnderAnyNameLeaveTheLocks) {
    auto writer = connect();
    writer->execute("BEGIN IMMEDIATE");
    writer->execute("INSERT INTO scan_snapshot (name) VALUES ('second')");
    ASSERT_TRUE(holdsLock(::getpid(), file("-shm")));
    OtherProcessLock other(database);
    ASSERT_FALSE(other.tryLock()) << "the other process wrote beside the writer before any close";
    for (const std::string suffix : {"", "-wal", "-shm"})
        for (const auto& name : namesOf(suffix)) openAndClose(name);

    EXPECT_TRUE(holdsLock(::getpid(), database));
    EXPECT_TRUE(holdsLock(::getpid(), file("-shm")));
    EXPECT_FALSE(other.tryLock()) << "the write lock went with another descriptor's close";
    writer->execute("COMMIT");

    // Only reading now: the other process, the last one out as far as it can tell, must leave the log.
    ASSERT_TRUE(writer->fetchInteger("SELECT count(*) FROM scan_snapshot"));
    for (const std::string suffix : {"", "-wal", "-shm"})
        for (const auto& name : namesOf(suffix)) openAndClose(name);
    EXPECT_EQ(other.read(), "2");
    EXPECT_TRUE(fs::exists(file("-wal")));
    EXPECT_TRUE(fs::exists(file("-shm")));
    EXPECT_EQ(writer->fetchInteger("SELECT count(*) FROM scan_snapshot"), 2);
}

// Another process locking the POSIX way is kept out while the lock is held and has its turn
// after; while it holds the write lock, ours waits for it.
TEST_F(LocksOfADescription, ExcludeAnotherProcessesPOSIXLocks) {
    auto writer = connect();
    OtherProcessLock other(database);
    writer->execute("BEGIN IMMEDIATE");
    EXPECT_FALSE(other.tryLock());
    writer->execute("COMMIT");
    ASSERT_TRUE(other.tryLock());
    writer->execute("PRAGMA busy_timeout = 0");
    try {
        writer->execute("BEGIN IMMEDIATE");
        ADD_FAILURE() << "took the write lock the other process holds";
        writer->execute("ROLLBACK");
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.primaryCode(), SQLITE_BUSY) << error.what();
    }
    other.unlock();
    writer->execute("BEGIN IMMEDIATE");
    writer->execute("COMMIT");
}

// Connections of one process share SQLite's locks on a file, and one may give back a lock another
// took. A reader's read-only connection locks first; a writer beside it then writes, the reader
// closes while the writer holds the write lock, and the writer commits: every lock taken is given
// back, and none is lost on the way.
TEST_F(LocksOfADescription, ConnectionsOfOneProcessShareTheirLocks) {
    auto writer = connect();
    {
        auto reader = connect(SQLiteConnection::Mode::readOnly);
        reader->execute("BEGIN");
        ASSERT_EQ(reader->fetchInteger("SELECT count(*) FROM scan_snapshot"), 1);
        writer->execute("BEGIN IMMEDIATE");
        writer->execute("INSERT INTO scan_snapshot (name) VALUES ('second')");
        reader->execute("COMMIT");
        reader.reset();
        OtherProcessLock other(database);
        EXPECT_FALSE(other.tryLock()) << "the reader's close gave the writer's lock away";
        writer->execute("COMMIT");
        EXPECT_TRUE(other.tryLock()) << "a lock was kept after every connection gave it back";
    }

    // In the rollback journal's way, where a commit takes the lock on the file itself exclusively:
    // the shared lock a reader took is given back through another connection, and the write that
    // follows finds nothing left of it.
    writer->execute("PRAGMA journal_mode = DELETE");
    auto reader = connect(SQLiteConnection::Mode::readOnly);
    auto second = connect();
    reader->execute("BEGIN");
    ASSERT_EQ(reader->fetchInteger("SELECT count(*) FROM scan_snapshot"), 2);
    second->execute("BEGIN");
    ASSERT_EQ(second->fetchInteger("SELECT count(*) FROM scan_snapshot"), 2);
    reader->execute("COMMIT");
    second->execute("PRAGMA busy_timeout = 0");
    second->execute("INSERT INTO scan_snapshot (name) VALUES ('third')");
    EXPECT_NO_THROW(second->execute("COMMIT"));
    reader.reset();
    second.reset();
    writer.reset();
    EXPECT_FALSE(holdsLock(::getpid(), database)) << "a lock outlived every connection";
    OtherProcessLock other(database);
    EXPECT_EQ(other.read(), "3");
}

// Where the kernel refuses description locks, SQLite locks the POSIX way from the first refusal on.
// Readers on threads of their own take their first locks at once, so that one meets the refusal
// while others lock: every read lock is still held afterwards, and another process is still kept
// out of the writer's turn and reads every row after it. In a process of its own, whose kernel
// refuses from the start.
TEST_F(LocksOfADescription, WhereTheKernelRefusesThemSQLiteLocksAsItAlwaysDid) {
    if (!canRefuseDescriptionLocks()) GTEST_SKIP() << "this machine lets no process filter its calls";
    const auto refused = [&]() -> std::string {
        if (!refuseDescriptionLocks()) return "the process could not be filtered";
        {
            const int descriptor = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
            struct flock probe {};
            probe.l_type = F_RDLCK;
            probe.l_len = 1;
            const bool taken = ::fcntl(descriptor, F_OFD_GETLK, &probe) == 0 || errno != EINVAL;
            ::close(descriptor);
            if (taken) return "the kernel still answered a description lock";
        }
        constexpr int readers = 8;
        std::vector<std::unique_ptr<SQLiteConnection>> reading(readers);
        std::vector<std::string> failures(readers);
        std::latch together(readers);
        std::vector<std::thread> threads;
        for (int index = 0; index < readers; ++index)
            threads.emplace_back([&, index] {
                try {
                    reading[index] = connect(SQLiteConnection::Mode::readOnly);
                    together.arrive_and_wait();
                    reading[index]->execute("BEGIN");
                    if (reading[index]->fetchInteger("SELECT count(*) FROM scan_snapshot") != 1)
                        failures[index] = "a reader counted other than one row";
                } catch (const std::exception& error) {
                    failures[index] = error.what();
                }
            });
        for (auto& thread : threads) thread.join();
        for (const auto& failure : failures)
            if (!failure.empty()) return failure;
        if (bytegarden::DescriptionLocks::inUse()) return "description locks told in use";
        if (holdsDescriptionLock(::getpid(), file("-shm"))) return "a description lock was taken";
        if (!holdsLock(::getpid(), database) || !holdsLock(::getpid(), file("-shm")))
            return "the readers' locks were lost";

        auto writer = connect();
        writer->execute("BEGIN IMMEDIATE");
        writer->execute("INSERT INTO scan_snapshot (name) VALUES ('second')");
        OtherProcessLock other(database);
        if (other.tryLock()) return "the other process wrote beside the writer";
        writer->execute("COMMIT");
        for (auto& reader : reading) {
            reader->execute("COMMIT");
            reader.reset();
        }
        if (!other.tryLock()) return "a lock was kept after every connection gave it back";
        other.unlock();
        if (const auto read = other.read(); read != "2") return "the other process read " + read;
        return {};
    };
    expectLockedAsAlways(refused);
}

// Where no description of our own can be made when SQLite first locks a file (the process is out of
// descriptors), that file's locks stay SQLite's own until every descriptor that locked it is
// closed: a description lock taken beside them would be refused by the process's own read lock,
// and the commit would wait on itself. In the rollback journal's way, where the commit locks the
// file itself. In a process of its own, whose limit is lowered.
TEST_F(LocksOfADescription, AFileFirstLockedWithNoDescriptorLeftKeepsSQLitesOwnLocks) {
    const auto outOfDescriptors = [&]() -> std::string {
        connect()->execute("PRAGMA journal_mode = DELETE");
        auto writer = connect();
        writer->execute("PRAGMA busy_timeout = 0");
        {
            NoMoreDescriptors none;
            if (::dup(0) >= 0) return "the process could still open a descriptor";
            writer->execute("BEGIN");
            if (writer->fetchInteger("SELECT count(*) FROM scan_snapshot") != 1) return "the reader counted other than one row";
        }
        if (holdsDescriptionLock(::getpid(), database) || !holdsLock(::getpid(), database))
            return "the first read lock was not SQLite's own";
        writer->execute("INSERT INTO scan_snapshot (name) VALUES ('second')");
        OtherProcessLock other(database);
        if (other.tryLock()) return "the other process wrote beside the writer";
        writer->execute("COMMIT");
        writer.reset();
        if (holdsLock(::getpid(), database)) return "a lock outlived the connection";
        if (!other.tryLock()) return "the other process found the file still locked";
        other.unlock();

        // Once the file is closed, its next connection locks by description again.
        auto reader = connect();
        reader->execute("BEGIN");
        if (reader->fetchInteger("SELECT count(*) FROM scan_snapshot") != 2) return "the reader counted other than two rows";
        if (!holdsDescriptionLock(::getpid(), database)) return "the next connection locked the POSIX way";
        reader->execute("COMMIT");
        return {};
    };
    expectLockedAsAlways(outOfDescriptors);
}

// Where /proc is not mounted, a reader's read-only descriptor cannot be reopened for writing: a
// description made from it would refuse the write lock of a writer of the process later. The
// file's locks are then SQLite's own, and the writer commits. In the rollback journal's way, where
// the commit locks the file itself; in a process of its own, without /proc.
TEST_F(LocksOfADescription, AReaderFirstWhereNoDescriptorCanBeReopenedLeavesTheWriterItsLocks) {
    connect()->execute("PRAGMA journal_mode = DELETE");
    const auto run = bytegarden::test::runChildProcess(bytegarden::test::leaveProcBehind, [&]() -> std::string {
        auto reader = connect(SQLiteConnection::Mode::readOnly);
        reader->execute("BEGIN");
        if (reader->fetchInteger("SELECT count(*) FROM scan_snapshot") != 1) return "the reader counted other than one row";
        auto writer = connect();
        writer->execute("PRAGMA busy_timeout = 0");
        reader->execute("COMMIT");
        try {
            writer->execute("BEGIN IMMEDIATE");
            writer->execute("INSERT INTO scan_snapshot (name) VALUES ('second')");
            writer->execute("COMMIT");
        } catch (const std::exception& error) {
            return error.what();
        }
        return writer->fetchInteger("SELECT count(*) FROM scan_snapshot") == 2 ? "committed" : "the row is missing";
    });
    if (run.ended == bytegarden::test::ChildRun::Ended::notPrepared) GTEST_SKIP() << "no process without /proc here";
    ASSERT_TRUE(run) << "the child process failed";
    EXPECT_EQ(run.out, "committed");
    OtherProcessLock other(database);
    EXPECT_EQ(other.read(), "2");
}
