#include "Platform/ForeignFiles.hpp"
#include "Platform/ProtectedFiles.hpp"

#include "Support/ScanRunTestSupport.hpp"
#include "Support/Unprivileged.hpp"
#include "Support/WithoutProc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

namespace bytegarden {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using ForeignFiles::Links;

// A folder of every kind of name a reader meets: a file, links to it, a folder, a FIFO, a file
// over the limit, and a database with its log and index, held as the process's own, met under
// other names (symbolic and hard links, a folder linked on the way).
class ForeignFilesTest : public ::testing::Test {
protected:
    static constexpr std::size_t limit = 16;

    void SetUp() override {
        temp_.writeFile("plain.txt", "plain text");
        temp_.writeFile("exactly.txt", std::string(limit, 'e'));
        temp_.writeFile("over.txt", std::string(limit + 1, 'o'));
        temp_.writeFile("long.txt", "0123456789abcdefghijklmnopqrstuvwxyz");
        fs::create_symlink("plain.txt", temp_.path() / "link.txt");
        fs::create_directory_symlink(".", temp_.path() / "here");
        temp_.makeFolder("folder");
        ASSERT_EQ(::mkfifo((temp_.path() / "fifo").c_str(), 0600), 0);
        const auto data = temp_.makeFolder("data");
        for (const char* suffix : {"", "-wal", "-shm"}) temp_.writeFile("data/local.sqlite" + std::string(suffix), "db");
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::string name = "local.sqlite" + std::string(suffix);
            fs::create_symlink(data / name, temp_.path() / ("symlink" + std::string(suffix)));
            fs::create_hard_link(data / name, temp_.path() / ("hardlink" + std::string(suffix)));
        }
        fs::create_directory_symlink(data, temp_.path() / "linked-data");
    }

    // What the reader gives, on a thread of its own: a reader that blocks on a FIFO fails the test
    // instead of holding it up (a writer is opened to let it go).
    std::optional<std::string> read(const std::function<std::optional<std::string>()>& reader) const {
        auto result = std::async(std::launch::async, reader);
        if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return result.get();
        ADD_FAILURE() << "the reader blocked";
        const int writer = ::open((temp_.path() / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        result.wait();
        if (writer >= 0) ::close(writer);
        return std::nullopt;
    }

    TempFolder temp_;
};

TEST_F(ForeignFilesTest, ReadsOnlyARegularFileThatIsNoneOfTheProcesssOwn) {
    struct Case {
        const char* name;
        Links links;
        std::optional<std::string> whole; // read()
        std::optional<std::string> head;  // readHead() of `limit` bytes
    };
    const std::string exactly(limit, 'e');
    const std::optional<std::string> none;
    const Case cases[] = {
        {"plain.txt", Links::refuse, "plain text", "plain text"},
        {"plain.txt", Links::follow, "plain text", "plain text"},
        {"link.txt", Links::follow, "plain text", "plain text"},
        {"link.txt", Links::refuse, none, none},
        {"here/plain.txt", Links::refuse, "plain text", "plain text"}, // a link on the way is followed
        {"exactly.txt", Links::refuse, exactly, exactly},
        {"over.txt", Links::refuse, none, std::string(limit, 'o')},
        {"long.txt", Links::refuse, none, "0123456789abcdef"},
        {"folder", Links::follow, none, none},
        {"fifo", Links::follow, none, none},
        {"missing", Links::follow, none, none},
        {"data/local.sqlite", Links::follow, none, none},
        {"data/local.sqlite-wal", Links::follow, none, none},
        {"data/local.sqlite-shm", Links::follow, none, none},
        {"symlink", Links::follow, none, none},
        {"symlink-wal", Links::follow, none, none},
        {"symlink-shm", Links::follow, none, none},
        {"hardlink", Links::refuse, none, none},
        {"hardlink-wal", Links::refuse, none, none},
        {"hardlink-shm", Links::refuse, none, none},
        {"linked-data/local.sqlite", Links::refuse, none, none},
        {"linked-data/local.sqlite-wal", Links::refuse, none, none},
    };
    const ProtectedFiles::Hold held(temp_.path() / "data" / "local.sqlite");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.links == Links::follow ? " (links followed)" : " (links refused)"));
        const fs::path path = temp_.path() / c.name;
        EXPECT_EQ(read([&] { return ForeignFiles::read(path, limit, c.links); }), c.whole);
        EXPECT_EQ(read([&] { return ForeignFiles::readHead(path, limit, c.links); }), c.head);
    }
}

TEST_F(ForeignFilesTest, ReadsANameInAFolderOpenAsADescriptorAlike) {
    const int folder = ::open(temp_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const ProtectedFiles::Hold held(temp_.path() / "data" / "local.sqlite");
    EXPECT_EQ(ForeignFiles::read(folder, "plain.txt", limit, Links::refuse), "plain text");
    EXPECT_EQ(ForeignFiles::readHead(folder, "long.txt", 4, Links::refuse), "0123");
    EXPECT_EQ(ForeignFiles::read(folder, "link.txt", limit, Links::refuse), std::nullopt);
    EXPECT_EQ(ForeignFiles::read(folder, "hardlink", limit, Links::refuse), std::nullopt);
    EXPECT_EQ(ForeignFiles::readHead(folder, "hardlink-wal", limit, Links::refuse), std::nullopt);
    ::close(folder);
}

// The files are refused while a database holds them, by any name, and read once it lets them go;
// holds of the same file add up. A database opened through a link has its log beside the file the
// link leads to, where SQLite makes it.
TEST_F(ForeignFilesTest, TheProcesssOwnFilesAreRefusedWhileHeld) {
    const fs::path file = temp_.path() / "data" / "local.sqlite";
    const auto readable = [&](const char* name) {
        return ForeignFiles::read(temp_.path() / name, limit, Links::follow).has_value();
    };
    EXPECT_TRUE(readable("hardlink"));
    {
        const ProtectedFiles::Hold first(file);
        std::optional<ProtectedFiles::Hold> second(file);
        EXPECT_TRUE(ProtectedFiles::isProtected(temp_.path() / "hardlink-shm"));
        second.reset();
        EXPECT_FALSE(readable("hardlink")) << "one hold of the file is left";
        EXPECT_FALSE(readable("hardlink-wal"));
    }
    EXPECT_TRUE(readable("hardlink"));
    EXPECT_TRUE(readable("hardlink-wal"));
    EXPECT_FALSE(ProtectedFiles::isProtected(temp_.path() / "hardlink-shm"));

    fs::create_symlink(file, temp_.path() / "opened-through.sqlite");
    ProtectedFiles::Hold throughLink(temp_.path() / "opened-through.sqlite");
    EXPECT_FALSE(readable("hardlink"));
    EXPECT_FALSE(readable("hardlink-wal")) << "the log beside the file the link leads to";
    ProtectedFiles::Hold moved(std::move(throughLink));
    EXPECT_FALSE(readable("hardlink-shm")) << "a hold moved still holds";
    EXPECT_FALSE(ProtectedFiles::isProtected(temp_.path() / "missing"));
}

// A log or its index not made yet is protected by its name: a file made there, through whatever
// link, would be taken for it.
TEST_F(ForeignFilesTest, NamesOfTheProcesssOwnFilesNotMadeYetAreProtected) {
    const fs::path data = temp_.path() / "data";
    fs::remove(data / "local.sqlite-shm");
    fs::create_symlink("local.sqlite-shm", data / "index link");
    const fs::path names[] = {data / "local.sqlite-shm", temp_.path() / "symlink-shm",
                              temp_.path() / "linked-data" / "local.sqlite-shm", data / "index link",
                              temp_.path() / "here" / "data" / "local.sqlite-shm"};
    for (const auto& name : names) EXPECT_FALSE(ProtectedFiles::isProtected(name)) << name << ", held by none";
    {
        const ProtectedFiles::Hold held(temp_.path() / "linked-data" / "local.sqlite");
        for (const auto& name : names) EXPECT_TRUE(ProtectedFiles::isProtected(name)) << name;
        EXPECT_FALSE(ProtectedFiles::isProtected(data / "local.sqlite-shm2"));
        EXPECT_FALSE(ProtectedFiles::isProtected(temp_.path() / "local.sqlite-shm"));
        EXPECT_FALSE(ProtectedFiles::isProtected(data / "missing" / "local.sqlite-shm"));
    }
    fs::create_symlink(data / "local.sqlite", temp_.path() / "opened-through.sqlite");
    const ProtectedFiles::Hold throughLink(temp_.path() / "opened-through.sqlite");
    EXPECT_TRUE(ProtectedFiles::isProtected(data / "local.sqlite-shm")) << "beside the file the link leads to";
    EXPECT_TRUE(ProtectedFiles::isProtected(temp_.path() / "opened-through.sqlite-shm")) << "beside the name held";
}

// Without /proc the file checked cannot be opened again as itself: nothing is read.
TEST_F(ForeignFilesTest, ReadsNothingWithoutProc) {
    const fs::path plain = temp_.path() / "plain.txt";
    const auto run = test::runChildProcess(test::leaveProcBehind, [&] {
        return ForeignFiles::read(plain, limit, Links::follow).value_or("(none)");
    });
    ASSERT_NE(run.ended, test::ChildRun::Ended::failed) << "the read without /proc failed in its process";
    if (run.ended == test::ChildRun::Ended::notPrepared) GTEST_SKIP() << "cannot unmount /proc in a mount namespace of its own";
    EXPECT_EQ(run.out, "(none)");
}

} // namespace
} // namespace bytegarden
