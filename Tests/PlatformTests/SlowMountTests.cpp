// The slow file system the tests of hung mounts stand on: it mirrors its folder, holds what the
// rule says and lets go when told.
#include "Platform/FileSystemType.hpp"
#include "SlowFuse/SlowMount.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using bytegarden::testing::SlowMount;

namespace {

struct SlowMountTests : ::testing::Test {
    void SetUp() override {
        if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        char pattern[] = "/tmp/slow-source-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        source = pattern;
        std::filesystem::create_directories(source / "share" / "sub");
        std::ofstream(source / "share" / "sub" / "file.txt") << "hello";
        std::ofstream(source / "top.txt") << "top";
    }
    void TearDown() override {
        std::error_code ignored;
        if (!source.empty()) std::filesystem::remove_all(source, ignored);
    }

    std::filesystem::path source;
};

} // namespace

TEST_F(SlowMountTests, MirrorsItsFolderAndHoldsOnlyWhatTheRuleNamesUntilToldToAnswer) {
    SlowMount mount(source);
    std::ifstream in(mount.path() / "share" / "sub" / "file.txt");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "hello");

    mount.hang("share/sub");
    struct stat info {};
    EXPECT_EQ(::lstat((mount.path() / "top.txt").c_str(), &info), 0) << "outside the held folder all answers";

    std::atomic<bool> answered{false};
    std::thread held([&] {
        struct stat file {};
        ::lstat((mount.path() / "share" / "sub" / "file.txt").c_str(), &file);
        answered = true;
    });
    ASSERT_TRUE(mount.waitUntilWaiting());
    EXPECT_FALSE(answered.load());

    mount.answer();
    held.join();
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(mount.waiting(), 0);
}

TEST_F(SlowMountTests, UnmountingLetsAHeldCallerGoAndLeavesNoMountBehind) {
    std::filesystem::path point;
    std::atomic<bool> answered{false};
    std::thread held;
    {
        SlowMount mount(source);
        point = mount.path();
        mount.hang();
        held = std::thread([&, path = mount.path() / "top.txt"] {
            struct stat file {};
            ::lstat(path.c_str(), &file);
            answered = true;
        });
        ASSERT_TRUE(mount.waitUntilWaiting());
    }
    held.join();
    EXPECT_TRUE(answered.load());
    EXPECT_FALSE(std::filesystem::exists(point));
}

// A rule is in force once its setter returns: the very next call is held, and after answer() the
// next call is not. Round after round, so that a rule that takes hold only later shows.
TEST_F(SlowMountTests, TheNextCallMeetsTheRuleJustSet) {
    SlowMount mount(source);
    const auto file = mount.path() / "top.txt";
    auto statOf = [](std::filesystem::path path) {
        return std::async(std::launch::async, [path] {
            struct stat info {};
            ::lstat(path.c_str(), &info);
        });
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        mount.hang();
        auto call = statOf(file);
        while (mount.waiting() < 1 && call.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        }
        const bool held = mount.waiting() >= 1;
        mount.answer();
        call.get();
        ASSERT_TRUE(held) << "answered under the rule before";
        EXPECT_EQ(mount.waiting(), 0);
    }
}

// Folders whose reported times never move, as some network and user-space file systems report them;
// no user-space file system is trusted to move a folder's times, whatever it reports.
TEST_F(SlowMountTests, AMountWithFixedFolderTimesKeepsThemWhateverChangesInside) {
    SlowMount mount(source, SlowMount::FolderTimes::fixed);
    struct stat before {}, after {};
    ASSERT_EQ(::stat((mount.path() / "share").c_str(), &before), 0);
    std::ofstream(mount.path() / "share" / "new.txt") << "new";
    ASSERT_EQ(::stat((mount.path() / "share").c_str(), &after), 0);
    EXPECT_TRUE(before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec);
    EXPECT_TRUE(before.st_ctim.tv_sec == after.st_ctim.tv_sec && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec);
    EXPECT_EQ(std::ifstream(source / "share" / "new.txt").get(), 'n') << "the change reached the source";

    for (const auto& [folder, trusted] : {std::pair{mount.path(), false}, std::pair{source, true}}) {
        const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(bytegarden::stampsFolderChanges(fd), trusted) << folder;
        ::close(fd);
    }
}
