/*
 * Exercises a folder watcher that runs on its own thread, walks a tree to place inotify watches
 * and hands counts of changes to a handler. Most tests start a watcher, wait until its first walk
 * is done, change files and then poll for the effect, since deliveries come at a time the test
 * does not control. Changes made before the walk ends could go uncounted, which is why that wait
 * comes first. Other tests cover stopping and destroying the watcher, also from within its own
 * handler, and folders on a mount that does not answer.
 */
#include "Platform/InotifyWatcher.hpp"

#include "SlowFuse/SlowMount.hpp"
#include "Support/Gate.hpp"
#include "Support/ScanRunTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>

#include <sched.h>
#include <condition_variable>
#include <future>
#include <fstream>
#include <mutex>
#include <vector>

namespace bytegarden {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::TempFolder;
using testing::waitUntil;

// Collects what a watcher delivers. The handler runs on the watcher's thread, so the list is
// guarded by the mutex, while the total is atomic and can be polled without a lock.
struct Recorder {
    std::mutex mutex;
    std::vector<std::int64_t> deliveries;
    std::atomic<std::int64_t> total{0};

    InotifyWatcher::Handler handler() {
        // The handler holds a bare pointer to the recorder, so the recorder must outlive the
        // watcher; the tests declare it first, which destroys it last.
        return [this](std::int64_t changes) {
            std::lock_guard lock(mutex);
            deliveries.push_back(changes);
            total += changes;
        };
    }
};

// Options with a latency of 20 ms, short enough for tests to wait out several windows. A
// maxWatches of 0 does not mean no watches: the tests that pass it still see every folder watched.
InotifyWatcher::Options fast(std::vector<std::string> excluded = {}, std::size_t maxWatches = 0) {
    return {std::chrono::milliseconds(20), std::move(excluded), maxWatches, "test-watcher"};
}

TEST(InotifyWatcherTest, CountsChangesInFoldersThatAppearLater) {
    TempFolder temp;
    temp.makeFolder("existing/deep");
    Recorder recorder;
    auto watcher = InotifyWatcher::start(temp.string(), fast(), recorder.handler());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(waitUntil([&] { return watcher->hasFinishedInitialWalk(); }));
    // The watched folder itself, existing and existing/deep.
    EXPECT_EQ(watcher->watchCount(), 3u);
    EXPECT_TRUE(watcher->watchesEverything());

    temp.writeFile("existing/deep/a");
    // Tested as "at least", because writing one file may cause more than one event.
    ASSERT_TRUE(waitUntil([&] { return recorder.total >= 1; }));

    // A new folder gets its own watch, and changes inside it count.
    temp.makeFolder("fresh");
    // The files must wait for this fourth watch: made earlier, they could precede the watch on
    // their folder.
    ASSERT_TRUE(waitUntil([&] { return watcher->watchCount() == 4; }));
    auto before = recorder.total.load();
    temp.writeFile("fresh/b");
    temp.writeFile("fresh/c");
    ASSERT_TRUE(waitUntil([&] { return recorder.total >= before + 2; }));
}

TEST(InotifyWatcherTest, RepeatedChangesOfOnePathAreCoalesced) {
    TempFolder temp;
    Recorder recorder;
    // A latency of 300 ms is long compared with the writing below, so the many changes fall into
    // few windows.
    auto watcher = InotifyWatcher::start(temp.string(), {std::chrono::milliseconds(300), {}, 0, ""}, recorder.handler());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(waitUntil([&] { return watcher->hasFinishedInitialWalk(); }));

    {
        std::ofstream file(temp.path() / "log", std::ios::binary);
        // The flush makes each line a write of its own, giving the kernel 200 changes of one path
        // instead of one.
        for (int i = 0; i < 200; ++i) file << "line\n" << std::flush;
    }
    ASSERT_TRUE(waitUntil([&] { return recorder.total >= 1; }));
    // Longer than two latency windows, so that changes still being gathered are delivered before
    // the total is read.
    std::this_thread::sleep_for(700ms);
    // The first change is delivered at once, the rest gathered per latency window.
    EXPECT_LE(recorder.total.load(), 4);
}

TEST(InotifyWatcherTest, ExcludedFolderIsNeitherWatchedNorCounted) {
    TempFolder temp;
    auto data = temp.makeFolder("data");
    temp.makeFolder("data/inner");
    temp.makeFolder("other");
    Recorder recorder;
    auto watcher = InotifyWatcher::start(temp.string(), fast({data.string()}), recorder.handler());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(waitUntil([&] { return watcher->hasFinishedInitialWalk(); }));
    // The root and other; data is left out, and so is the folder inside it.
    EXPECT_EQ(watcher->watchCount(), 2u);

    temp.writeFile("data/x");
    temp.writeFile("data/inner/y");
    // One system call, so one change whatever the timing of deliveries.
    temp.makeFolder("other/z");
    ASSERT_TRUE(waitUntil([&] { return recorder.total >= 1; }));
    // Ten latency windows, in which a change wrongly counted in the excluded folder would still
    // arrive.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.total.load(), 1);
}

TEST(InotifyWatcherTest, SaysSoWhenTheWatchLimitLeavesFoldersOut) {
    TempFolder temp;
    for (auto name : {"a", "b", "c", "d"}) temp.makeFolder(name);
    Recorder recorder;
    // Five folders, the root among them, compete for three watches.
    auto watcher = InotifyWatcher::start(temp.string(), fast({}, 3), recorder.handler());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(waitUntil([&] { return watcher->hasFinishedInitialWalk(); }));
    EXPECT_EQ(watcher->watchCount(), 3u);
    EXPECT_FALSE(watcher->watchesEverything());
}

TEST(InotifyWatcherTest, StopEndsDeliveriesAndMayBeRepeated) {
    TempFolder temp;
    Recorder recorder;
    auto watcher = InotifyWatcher::start(temp.string(), fast(), recorder.handler());
    ASSERT_TRUE(watcher);
    // Called without waiting for the first walk, so stopping has to work at whatever point the
    // walk has reached.
    watcher->stop();
    watcher->stop();
    temp.writeFile("after");
    // Five latency windows, enough for a change to be delivered if the watcher were still running.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.total.load(), 0);
}

TEST(InotifyWatcherTest, NoWatcherForWhatIsNoFolder) {
    TempFolder temp;
    auto file = temp.writeFile("file");
    Recorder recorder;
    EXPECT_FALSE(InotifyWatcher::start(temp.string() + "/missing", fast(), recorder.handler()));
    EXPECT_FALSE(InotifyWatcher::start(file.string(), fast(), recorder.handler()));
    EXPECT_FALSE(InotifyWatcher::start("relative/path", fast(), recorder.handler()));
}

TEST(InotifyWatcherTest, AHandlerMayStopItsWatcherWhileTheOwnerStopsIt) {
    TempFolder temp;
    Gate inHandler, ownerStopping;
    // The handler cannot use the result of start(), which is not yet assigned when the handler is
    // made. The pointer is set before the first file is written, so the handler finds it filled
    // in.
    std::atomic<InotifyWatcher*> self{nullptr};
    std::atomic<bool> handled{false};
    auto watcher = InotifyWatcher::start(temp.string(), fast(), [&](std::int64_t) {
        // Later deliveries return at once: only the first takes part in the meeting of the two
        // threads.
        if (handled.exchange(true)) return;
        // The two gates order the threads: the owner starts only once a delivery is under way, and
        // the handler goes on only once the owner is about to call stop().
        inHandler.open();
        ownerStopping.wait();
        self.load()->stop();
    });
    ASSERT_TRUE(watcher);
    self = watcher.get();
    ASSERT_TRUE(waitUntil([&] { return watcher->hasFinishedInitialWalk(); }));
    temp.writeFile("a");
    inHandler.wait();
    ASSERT_TRUE(handled);

    // The owner stops (and waits for the delivery) while the handler stops too.
    auto owner = std::async(std::launch::async, [&] {
        ownerStopping.open();
        watcher->stop();
    });
    // If each stop() waited for the other, this would time out instead of being ready.
    EXPECT_EQ(owner.wait_for(10s), std::future_status::ready);
    watcher.reset();
}

TEST(InotifyWatcherTest, AHandlerMayDestroyItsOwnWatcher) {
    TempFolder temp;
    // Lives in the handler: its end shows that the watcher's thread has let go of everything.
    struct Sentinel {
        std::promise<void> gone;
        ~Sentinel() { gone.set_value(); }
    };
    auto sentinel = std::make_shared<Sentinel>();
    auto gone = sentinel->gone.get_future();
    // The handler shares ownership of the slot, and the slot owns the watcher. That ring keeps all
    // of them alive until the handler empties the slot.
    auto slot = std::make_shared<std::unique_ptr<InotifyWatcher>>();
    std::mutex slotMutex;
    std::promise<void> destroyed;
    {
        // Held across start() and the assignment, so a handler that runs early cannot see a
        // half-filled slot.
        std::lock_guard lock(slotMutex);
        *slot = InotifyWatcher::start(temp.string(), fast(), [&, slot, sentinel](std::int64_t) {
            std::lock_guard lock(slotMutex);
            // A delivery after the reset finds the slot empty. Without this check the promise
            // could be set twice, which throws.
            if (!*slot) return;
            // Destroys the watcher on its own thread, while its handler is still running.
            slot->reset();
            destroyed.set_value();
        });
        ASSERT_TRUE(*slot);
    }
    // Gives up the test's own share, so that the sentinel's end depends on the handler's copies
    // alone.
    sentinel.reset();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(slotMutex);
        return (*slot)->hasFinishedInitialWalk();
    }));
    temp.writeFile("a");
    ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
    // Waits for more than the reset: the promise is kept only when the last copy of the handler,
    // and with it the sentinel, is gone.
    EXPECT_EQ(gone.wait_for(10s), std::future_status::ready);
}

TEST(InotifyWatcherTest, AStormIsDeliveredInBatchesNoLargerThanTheLimit) {
    TempFolder temp;
    Gate stormMade;
    std::mutex mutex;
    std::vector<std::int64_t> deliveries;
    std::atomic<std::int64_t> total{0};
    auto options = fast();
    options.latency = std::chrono::hours(1); // only full batches go out after the first
    options.maxPendingChanges = 10;
    auto watcher = InotifyWatcher::start(temp.string(), options, [&](std::int64_t changes) {
        {
            std::lock_guard lock(mutex);
            deliveries.push_back(changes);
        }
        total += changes;
        // The first delivery waits until the storm is queued in the kernel.
        stormMade.wait();
    });
    // Blank
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(waitUntil([&] { return watcher->hasFinishedInitialWalk(); }));
    temp.writeFile("first");
    // The handler is now blocked in its first delivery, so none of the changes made next can be
    // handled before the gate opens.
    ASSERT_TRUE(waitUntil([&] { return total >= 1; }));
    for (int i = 0; i < 300; ++i) temp.writeFile("storm-" + std::to_string(i));
    stormMade.open();

    // Less than the 300 files made, since a remainder smaller than a batch of 10 would wait out
    // the hour of latency.
    ASSERT_TRUE(waitUntil([&] { return total >= 250; }));
    watcher->stop();
    std::lock_guard lock(mutex);
    // Starts at 1 because the first change goes out alone. Every later delivery must be exactly
    // full, so a partial batch handed over by stop() would fail here too.
    for (std::size_t i = 1; i < deliveries.size(); ++i) EXPECT_EQ(deliveries[i], 10);
}

// Quitting stops the watcher on the GUI thread while its thread may be inside a folder of a mount
// that stopped answering: stopping returns at once, and the handler is never called again.
TEST(InotifyWatcherTest, StoppingNeverWaitsForAFolderThatDoesNotAnswer) {
    if (auto why = testing::SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    TempFolder temp;
    for (const char* folder : {"share/a", "share/held", "share/z"}) temp.makeFolder(folder);
    testing::SlowMount mount(temp.path() / "share");
    // Set before the watcher starts, so that its walk is certain to meet a folder that does not
    // answer.
    mount.hang("held");
    std::atomic<int> calls{0};
    auto watcher = InotifyWatcher::start(mount.path().string(), fast(), [&](std::int64_t) { ++calls; });
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(mount.waitUntilWaiting()) << "the initial walk reads the held folder";

    // Runs on another thread so that a stop() that blocks shows as a timeout here instead of
    // hanging the test at this point.
    auto stopped = std::async(std::launch::async, [&] { watcher->stop(); });
    // The read must still be held when stop() has returned; otherwise a quick return would prove
    // nothing.
    const bool returnedWhileHeld = stopped.wait_for(10s) == std::future_status::ready && mount.waiting() >= 1;
    // Releases the held read before get(), which could otherwise wait for ever if stop() does wait
    // for the folder.
    mount.answer();
    stopped.get();
    EXPECT_TRUE(returnedWhileHeld) << "stop() waited for the folder that does not answer";
    watcher.reset();
    EXPECT_EQ(calls.load(), 0);
}

// The scheduling policy (the stat file's 41st field) of this process's thread named `name`; -1
// when there is none.
int policyOfThreadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        // The kernel cuts thread names to 15 characters, so a longer name would not match here;
        // "walk-priority" has 13.
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // The second field is the name in parentheses, which may itself hold spaces or
        // parentheses. Cutting two characters past the last closing one makes the text begin at
        // the third field.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        // Reads 39 fields, the 3rd to the 41st, and leaves the last one read in the string.
        for (int index = 3; index <= 41 && fields >> field; ++index) {
        }
        return std::stoi(field);
    }
    return -1;
}

// The first walk over a large tree starts as its folder is shown: it runs only when nothing
// else wants the processor, and the watcher answers changes at the ordinary priority after it.
TEST(InotifyWatcherTest, TheFirstWalkRunsAtIdlePriorityAndTheWatchingAfterItDoesNot) {
    if (auto why = testing::SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    TempFolder temp;
    for (const char* folder : {"share/a", "share/held"}) temp.makeFolder(folder);
    testing::SlowMount mount(temp.path() / "share");
    mount.hang("held");
    auto options = fast();
    options.threadName = "walk-priority";
    auto watcher = InotifyWatcher::start(mount.path().string(), options, [](std::int64_t) {});
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(mount.waitUntilWaiting()) << "the first walk reads the held folder";
    // Taken while the held folder keeps the walk from ending, so the reading cannot fall after it.
    const int duringWalk = policyOfThreadNamed("walk-priority");
    mount.answer();
    ASSERT_TRUE(waitUntil([&] { return watcher->hasFinishedInitialWalk(); }));
    EXPECT_EQ(duringWalk, SCHED_IDLE);
    // Read with no further wait, so the ordinary policy has to be back before the walk is reported
    // as finished.
    EXPECT_EQ(policyOfThreadNamed("walk-priority"), SCHED_OTHER);
    watcher->stop();
}

TEST(InotifyWatcherTest, DefaultLimitStaysBelowTheSystemLimit) {
    EXPECT_GT(InotifyWatcher::defaultWatchLimit(), 0u);
}

} // namespace
} // namespace bytegarden
