// The scan engine commits into a real database file through the snapshot repository; the
// snapshot must read back with the tree, sizes and search rows of the folder on disk.
#include "Accounting/AccountingPolicy.hpp"
#include "Domain/PathPolicy.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Scan/ScanCoordinator.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Support/OtherProcessLock.hpp"
#include "Support/ScanRunTestSupport.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

namespace bytegarden {
namespace {

namespace fs = std::filesystem;
using testing::OtherProcessLock;
using testing::waitUntil;

class ScanIntegrationTest : public ::testing::Test {
protected:
    fs::path workspace;
    fs::path folder;

    void SetUp() override {
        char pattern[] = "/tmp/bytegarden-scan-integration-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        workspace = pattern;
        folder = workspace / "Projects";
        fs::create_directories(folder / "sub" / "deeper");
        fs::create_directories(folder / "empty");
        writeFile(folder / "a.txt", 1000);
        writeFile(folder / "sub" / "b.bin", 5000);
        writeFile(folder / "sub" / "deeper" / "Caf\xC3\xA9 Notes.TXT", 12345);
        writeFile(folder / ".hidden", 7);
        fs::create_hard_link(folder / "a.txt", folder / "sub" / "a-link");
        fs::create_symlink("a.txt", folder / "to-a");
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(workspace, ec);
    }

    static void writeFile(const fs::path& path, std::size_t size) {
        std::ofstream out(path, std::ios::binary);
        out << std::string(size, 'x');
    }

    static std::int64_t allocated(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        return static_cast<std::int64_t>(st.st_blocks) * 512;
    }
};

TEST_F(ScanIntegrationTest, ScanCommitsIntoADatabaseFileAndReadsBack) {
    auto databasePath = workspace / "data" / "Bytegarden" / "local.sqlite";
    SnapshotID snapshotID;
    JobID jobID;
    ScopeID scopeID;
    {
        auto database = LocalDatabase::open(databasePath);
        auto repository = std::make_shared<SQLiteSnapshotRepository>(database);
        auto store = std::make_shared<SQLiteLocalStore>(database);
        ScanCoordinator coordinator(repository, store, store, std::make_shared<BookmarkScopeResolver>(false),
                                    AccountingPolicy::v1);
        auto scope = volumeScopeForSelectedURL(folder.string(), std::nullopt, false);
        scopeID = scope.id;
        ScanOptions options(6, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {});
        auto stream = coordinator.start(scope, options);

        std::optional<SnapshotID> completed;
        bool sawCommitting = false;
        auto events = stream->collect();
        ASSERT_FALSE(events.empty());
        ASSERT_NE(events.front().as<ScanEvent::Started>(), nullptr);
        jobID = events.front().as<ScanEvent::Started>()->jobID;
        for (const auto& event : events) {
            if (auto* progress = event.as<ScanProgress>())
                sawCommitting = sawCommitting || progress->phase == ScanPhase::committing;
            if (auto* done = event.as<ScanEvent::Completed>()) completed = done->snapshotID;
        }
        EXPECT_TRUE(sawCommitting);
        ASSERT_TRUE(completed);
        snapshotID = *completed;
    }

    // A fresh connection on the same file: everything came from disk.
    auto database = LocalDatabase::open(databasePath);
    EXPECT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
    SQLiteSnapshotRepository repository(database);
    SQLiteLocalStore store(database);

    auto job = store.job(jobID);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status(), ScanStatus::completed);
    EXPECT_EQ(job->scopeID, scopeID);
    ASSERT_TRUE(store.scope(scopeID));
    EXPECT_EQ(store.scope(scopeID)->displayName, "Projects");

    auto snapshot = repository.snapshot(snapshotID);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->completeness, SnapshotCompleteness::complete);
    EXPECT_EQ(snapshot->scopeID, scopeID);
    EXPECT_EQ(snapshot->jobID, jobID);
    EXPECT_EQ(snapshot->engineVersion, "scan-engine-0.1.0");
    EXPECT_EQ(snapshot->accountingPolicyVersion, "accounting-1");
    EXPECT_EQ(snapshot->exclusionPolicyVersion, "none");
    // root, a.txt, .hidden, to-a, empty, sub, sub/b.bin, sub/a-link, sub/deeper, its file
    EXPECT_EQ(snapshot->nodeCount, 10);
    EXPECT_EQ(repository.nodeCount(snapshotID), 10);
    EXPECT_EQ(repository.snapshots(scopeID).size(), 1u);

    auto nodes = repository.allNodes(snapshotID);
    std::map<std::string, FileNode> byPath;
    for (const auto& node : nodes) byPath.emplace(node.relativePath, node);
    ASSERT_EQ(byPath.size(), 10u);

    const std::string deepName = "Caf\xC3\xA9 Notes.TXT";
    const std::string deepPath = "sub/deeper/" + deepName;
    const FileNode& root = byPath.at("");
    const FileNode& first = byPath.at("a.txt");
    const FileNode& link = byPath.at("sub/a-link");
    const FileNode& symlink = byPath.at("to-a");
    EXPECT_EQ(root.parentID, std::nullopt);
    EXPECT_TRUE(root.flags.contains(FileNodeFlags::scopeRoot));
    EXPECT_EQ(root.displayName, "Projects");
    EXPECT_EQ(root.descendantCount, 9);
    EXPECT_EQ(snapshot->rootNodeID, root.id);
    EXPECT_EQ(repository.root(snapshotID)->id, root.id);

    EXPECT_EQ(first.kind, FileKind::regular);
    EXPECT_EQ(first.fileExtension, "txt");
    EXPECT_EQ(byPath.at(deepPath).fileExtension, "txt");
    EXPECT_EQ(byPath.at(deepPath).displayName, deepName);
    EXPECT_TRUE(byPath.at(".hidden").flags.contains(FileNodeFlags::hidden));
    EXPECT_EQ(symlink.kind, FileKind::symlink);
    EXPECT_EQ(symlink.logicalBytes, 5); // the link's own size: the length of "a.txt"
    EXPECT_EQ(byPath.at("empty").kind, FileKind::directory);
    EXPECT_EQ(byPath.at("empty").logicalBytes, 0);
    EXPECT_EQ(byPath.at("sub").descendantCount, 4);

    // The hard-linked file keeps its allocation at exactly one of its two names.
    EXPECT_EQ(first.logicalBytes, 1000);
    EXPECT_EQ(link.logicalBytes, 1000);
    EXPECT_NE(first.flags.contains(FileNodeFlags::hardLinkAlias), link.flags.contains(FileNodeFlags::hardLinkAlias));
    EXPECT_EQ(first.allocatedBytes + link.allocatedBytes, allocated(folder / "a.txt"));
    EXPECT_EQ(first.stableFileID, link.stableFileID);

    // Sizes roll up: logical is every name's size, allocated counts the shared file once.
    const std::int64_t logical = 1000 + 1000 + 5000 + 12345 + 7 + 5;
    const std::int64_t onDisk = allocated(folder / "a.txt") + allocated(folder / "sub" / "b.bin") +
                                allocated(folder / "sub" / "deeper" / deepName) + allocated(folder / ".hidden") +
                                allocated(folder / "to-a");
    EXPECT_EQ(root.logicalBytes, logical);
    EXPECT_EQ(root.allocatedBytes, onDisk);
    EXPECT_EQ(snapshot->logicalBytes, logical);
    EXPECT_EQ(snapshot->allocatedBytes, onDisk);
    EXPECT_EQ(byPath.at("sub").logicalBytes, 1000 + 5000 + 12345);
    EXPECT_EQ(byPath.at("sub/deeper").logicalBytes, 12345);

    // The identifiers ascend with the stored order (paths depth first), the root's the smallest.
    auto storedIDs = database->read([&](SQLiteConnection& db) {
        return db.fetchTexts("SELECT hex(n.uuid) FROM file_node n JOIN scan_snapshot s ON s.seq = n.snapshot_seq "
                             "WHERE s.id = ? ORDER BY n.seq",
                             {snapshotID.storageValue()});
    });
    ASSERT_EQ(storedIDs.size(), 10u);
    EXPECT_TRUE(std::is_sorted(storedIDs.begin(), storedIDs.end()));
    EXPECT_EQ(std::adjacent_find(storedIDs.begin(), storedIDs.end()), storedIDs.end());
    std::string rootHex = root.id.rawValue.text();
    std::erase(rootHex, '-');
    EXPECT_EQ(storedIDs.front(), rootHex);

    // Children: largest first, and each names its parent.
    auto children = repository.children(root.id, snapshotID);
    ASSERT_EQ(children.size(), 5u);
    EXPECT_EQ(children[0].relativePath, "sub");
    EXPECT_EQ(children[1].relativePath, "a.txt");
    for (const auto& child : children) EXPECT_EQ(child.parentID, root.id);
    auto deeper = repository.children(byPath.at("sub/deeper").id, snapshotID);
    ASSERT_EQ(deeper.size(), 1u);
    EXPECT_EQ(deeper[0], byPath.at(deepPath));

    // One search row per node, folded names and paths, and full-text matches that lead back to
    // the right node.
    EXPECT_EQ(repository.searchDocumentCount(snapshotID), 10);
    auto matchNames = [&](const std::string& query) {
        return database->read([&](SQLiteConnection& db) {
            return db.fetchTexts(
                "SELECT n.relative_path FROM search_document s JOIN file_node n ON n.seq = s.node_seq "
                "JOIN scan_snapshot p ON p.seq = s.snapshot_seq "
                "WHERE search_document MATCH ? AND p.id = ? ORDER BY n.relative_path",
                {query, snapshotID.storageValue()});
        });
    };
    EXPECT_EQ(matchNames("name:cafe"), std::vector<std::string>{deepPath});
    EXPECT_EQ(matchNames("name:notes"), std::vector<std::string>{deepPath});
    EXPECT_EQ(matchNames("path:deeper"), (std::vector<std::string>{"sub/deeper", deepPath}));
    EXPECT_EQ(matchNames("name:bin"), std::vector<std::string>{"sub/b.bin"});
    auto storedName = database->read([&](SQLiteConnection& db) {
        return db.fetchText(
            "SELECT s.name FROM search_document s JOIN file_node n ON n.seq = s.node_seq WHERE n.relative_path = ?",
            {deepPath});
    });
    EXPECT_EQ(storedName, PathPolicy::normalizedForSearch(deepName));
}


// The scan's parts over one database file, as the application builds them.
struct ScanOverFile {
    explicit ScanOverFile(const fs::path& file)
        : database(LocalDatabase::open(file)), repository(std::make_shared<SQLiteSnapshotRepository>(database)),
          store(std::make_shared<SQLiteLocalStore>(database)),
          coordinator(std::make_unique<ScanCoordinator>(repository, store, store,
                                                        std::make_shared<BookmarkScopeResolver>(false),
                                                        AccountingPolicy::v1)) {}

    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<SQLiteSnapshotRepository> repository;
    std::shared_ptr<SQLiteLocalStore> store;
    std::unique_ptr<ScanCoordinator> coordinator;
};

// Runs every delivery at once, on the thread that sends: the scan's own.
void deliverAtOnce(std::function<void()> delivery) { delivery(); }

// A subscriber that lets the coordinator go when the stream ends, on the scan's own thread: the
// run still makes its upkeep after the commit and reads nothing of the coordinator for it (the
// address sanitizer reports any read of it).
TEST_F(ScanIntegrationTest, TheRunOutlivesTheCoordinatorReleasedAtTheEndOfItsStream) {
    std::weak_ptr<LocalDatabase> used;
    AsyncChannel<ScanEvent>::Subscription subscription;
    std::promise<void> released;
    {
        ScanOverFile scan(workspace / "local.sqlite");
        used = scan.database;
        auto stream = scan.coordinator->start(volumeScopeForSelectedURL(folder.string(), std::nullopt, false),
                                              ScanOptions(2, std::chrono::hours(1), ExclusionPolicy::empty(), 200, {}));
        auto& coordinator = scan.coordinator;
        subscription = stream->subscribe(deliverAtOnce, [](ScanEvent) {}, [&](std::exception_ptr) {
            coordinator.reset();
            released.set_value();
        });
        ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    // The run holds the database until its upkeep has ended.
    EXPECT_TRUE(waitUntil([&] { return used.expired(); }, std::chrono::seconds(30)));
}

// Quitting right after a scan completed, while another process holds the file's write lock (an
// instance saving a large scan holds it for minutes): the upkeep after the commit gives up on the
// lock, and quitting returns at once. The scan itself is stored.
TEST_F(ScanIntegrationTest, QuittingRightAfterAScanNeverWaitsForAnotherProcessesLock) {
    const auto file = workspace / "local.sqlite";
    ScanOverFile scan(file);
    OtherProcessLock other(file);
    std::promise<SnapshotID> completed;
    auto stream = scan.coordinator->start(volumeScopeForSelectedURL(folder.string(), std::nullopt, false),
                                          ScanOptions(2, std::chrono::hours(1), ExclusionPolicy::empty(), 200, {}));
    // Taken once the scan is stored and its job completed, before the upkeep begins.
    auto subscription = stream->subscribe(deliverAtOnce, [&](ScanEvent event) {
        if (const auto* done = event.as<ScanEvent::Completed>()) {
            other.lock();
            completed.set_value(done->snapshotID);
        }
    });
    auto stored = completed.get_future();
    ASSERT_EQ(stored.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The quit comes once the upkeep has had the time to begin its merges, as a user's would.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // The other process holds its lock for two minutes at most: a quit that waited for it would
    // not end within the guard.
    auto quit = std::async(std::launch::async, [&] { scan.coordinator->cancelAllAndWait(); });
    const bool prompt = quit.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    other.unlock(); // a quit still waiting goes on only now
    quit.get();
    EXPECT_TRUE(prompt) << "the quit waited for the other process's lock";

    EXPECT_EQ(integrityCheck(*scan.database), std::vector<std::string>{"ok"});
    const auto snapshot = scan.repository->snapshot(stored.get());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(scan.store->job(snapshot->jobID)->status(), ScanStatus::completed);
}

} // namespace
} // namespace bytegarden
