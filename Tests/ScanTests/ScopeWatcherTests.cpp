/*
 * Checks ScopeWatcher on real folders: which path it watches, how its total of changes grows, what
 * it leaves out and when it falls silent. The tests make a change and then poll the total, because
 * changes are delivered some time after they happen. Where nothing may arrive, they wait a fixed
 * time instead and compare the total with its earlier value. Totals records what the handler is
 * told, and DataHome moves the application's data folder for one test.
 */
#include "Scan/ScopeWatcher.hpp"

#include "Support/ScanRunTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace bytegarden {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;
using testing::waitUntil;

constexpr double testLatency = 0.02;

// The handler keeps a pointer to this object, so it must outlive the watcher; the tests declare it
// first for that reason.
struct Totals {
    std::mutex mutex;
    std::vector<std::int64_t> seen;

    ScopeWatcher::ChangeHandler handler() {
        return [this](std::int64_t total) {
            std::lock_guard lock(mutex);
            seen.push_back(total);
        };
    }
    // Returns a copy, so a test can go through it without holding the lock against further calls.
    std::vector<std::int64_t> snapshot() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// Sets XDG_DATA_HOME for one test and puts the old value back.
class DataHome {
public:
    explicit DataHome(const std::string& value) {
        // Copied before setenv, which may make the pointer from getenv invalid.
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
        setenv("XDG_DATA_HOME", value.c_str(), 1);
    }
    ~DataHome() {
        // A variable that was not set before is removed again, since an empty value would not be
        // the same as none.
        if (saved_)
            setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }

private:
    std::optional<std::string> saved_;
};

TEST(ScopeWatcherTest, WatchesTheResolvedRealPath) {
    TempFolder temp;
    auto folder = temp.makeFolder("real/scope");
    std::filesystem::create_directory_symlink(folder, temp.path() / "link");
    // A dot, a doubled slash, a step up and back, a trailing slash and a link: all have to lead to
    // the one real path.
    for (auto given : {temp.string() + "/real/./scope", temp.string() + "//real/../real/scope/", temp.string() + "/link"}) {
        auto watcher = ScopeWatcher::create(given, testLatency, {});
        ASSERT_TRUE(watcher) << given;
        EXPECT_EQ(watcher->watchedPath(), folder.string()) << given;
        watcher->stop();
    }
}

TEST(ScopeWatcherTest, HandlerSeesAGrowingRunningTotal) {
    TempFolder temp;
    Totals totals;
    auto watcher = ScopeWatcher::create(temp.string(), testLatency, totals.handler());
    ASSERT_TRUE(watcher);
    EXPECT_EQ(watcher->total(), 0);

    for (auto name : {"one", "two", "three"}) temp.writeFile(name);
    // At least 3 and not exactly 3, because creating a file and writing it can count as separate
    // changes.
    ASSERT_TRUE(waitUntil([&] { return watcher->total() >= 3; }));
    temp.makeFolder("sub");
    ASSERT_TRUE(waitUntil([&] { return watcher->total() >= 4; }));

    // Stopped before the comparison, so no delivery can come between reading the list and reading
    // the total.
    watcher->stop();
    auto seen = totals.snapshot();
    ASSERT_FALSE(seen.empty());
    // Strictly growing: the handler is not called again with a total it has already been given.
    // Several changes may share one call, so the number of calls is left open.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(seen.back(), watcher->total());
    EXPECT_TRUE(watcher->watchesEverything());
}

TEST(ScopeWatcherTest, ChangesBeforeCreationAndInTheDataFolderAreNotCounted) {
    TempFolder temp;
    // Puts the data folder inside the watched one, where its changes would count if they were not
    // left out.
    DataHome dataHome(temp.string() + "/xdg");
    EXPECT_EQ(ScopeWatcher::applicationDataFolder(), temp.string() + "/xdg/Bytegarden");
    // Made before the watcher, so that creating xdg itself is not one of the counted changes.
    temp.makeFolder("xdg/Bytegarden");
    temp.writeFile("before");

    Totals totals;
    auto watcher = ScopeWatcher::create(temp.string(), testLatency, totals.handler());
    ASSERT_TRUE(watcher);
    // Nothing from before the watcher shows up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(watcher->total(), 0);

    temp.writeFile("xdg/Bytegarden/local.sqlite", "database");
    temp.makeFolder("xdg/Bytegarden/cache");
    // One system call, so one change whatever the timing of deliveries.
    temp.makeFolder("counted");
    ASSERT_TRUE(waitUntil([&] { return watcher->total() >= 1; }));
    // Leaves time for late deliveries, so a change in the data folder that did count would push
    // the total past 1.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(watcher->total(), 1);
    watcher->stop();
}

TEST(ScopeWatcherTest, StopTwiceAndNothingAfterwards) {
    TempFolder temp;
    Totals totals;
    auto watcher = ScopeWatcher::create(temp.string(), testLatency, totals.handler());
    ASSERT_TRUE(watcher);
    temp.writeFile("a");
    ASSERT_TRUE(waitUntil([&] { return watcher->total() >= 1; }));
    watcher->stop();
    // Read after the first stop, as the values that neither the second stop nor the later files
    // may change.
    auto total = watcher->total();
    auto calls = totals.snapshot().size();
    watcher->stop();

    temp.writeFile("b");
    temp.writeFile("c");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(watcher->total(), total);
    EXPECT_EQ(totals.snapshot().size(), calls);
}

TEST(ScopeWatcherTest, NoWatcherForAFolderThatCannotBeWatched) {
    TempFolder temp;
    auto file = temp.writeFile("plain");
    std::atomic<int> calls{0};
    auto count = [&](std::int64_t) { ++calls; };
    EXPECT_FALSE(ScopeWatcher::create(temp.string() + "/missing", testLatency, count));
    EXPECT_FALSE(ScopeWatcher::create(file.string(), testLatency, count));
    // A change next to the plain file, after both refusals: a failed creation must leave nothing
    // behind that still calls the handler.
    temp.writeFile("more");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 0);
}

} // namespace
} // namespace bytegarden
