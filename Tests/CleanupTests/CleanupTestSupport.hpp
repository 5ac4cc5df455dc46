#pragma once
// A real folder tree, a real database holding a scan of it, and a Trash inside a temporary
// XDG_DATA_HOME, for the cleanup executor's tests.
#include "Cleanup/TrashCleanupExecutor.hpp"
#include "Platform/UserFolders.hpp"
#include "Domain/ScanJob.hpp"
#include "Platform/DirectoryReading.hpp"
#include "Platform/VolumeInfo.hpp"
#include "Scan/DirectoryReader.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Support/LockWait.hpp"
#include "Support/OtherConnection.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bytegarden::cleanuptest {

namespace fs = std::filesystem;

class EnvironmentOverride {
public:
    EnvironmentOverride(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentOverride() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// Until `condition` holds, or false once `timeout` has passed.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether the file system keeps a birth time for `path`, asked of it directly: a test that skipped
// on what the code under test reports would pass with the birth time never read.
inline bool keepsBirthTime(const fs::path& path) {
    struct statx status {};
    return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) == 0 &&
           (status.stx_mask & STATX_BTIME) != 0;
}

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline struct stat lstatOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat " + path.string());
    return info;
}

// Sets a path's modification time (nanoseconds), leaving the access time alone.
inline void setModified(const fs::path& path, timespec when) {
    timespec times[2] = {{0, UTIME_OMIT}, when};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat " + path.string());
}

// Stored dates keep milliseconds: equal when within one.
inline bool sameTime(Date a, Date b) {
    auto distance = a > b ? a - b : b - a;
    return distance < std::chrono::milliseconds(1);
}

inline bool sameTime(const std::optional<Date>& a, const std::optional<Date>& b) {
    return a.has_value() == b.has_value() && (!a || sameTime(*a, *b));
}

// Records compared with their dates as stored.
inline bool sameAsStored(CleanupAction a, const CleanupAction& b) {
    if (!sameTime(a.recordedAt, b.recordedAt)) return false;
    a.recordedAt = b.recordedAt;
    return a == b;
}

inline bool sameAsStored(CleanupPlan a, const CleanupPlan& b) {
    if (!sameTime(a.createdAt, b.createdAt) || !sameTime(a.confirmedAt, b.confirmedAt)) return false;
    a.createdAt = b.createdAt;
    a.confirmedAt = b.confirmedAt;
    return a == b;
}

inline bool sameAsStored(const std::vector<CleanupAction>& a, const std::vector<CleanupAction>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameAsStored(a[i], b[i])) return false;
    return true;
}

// The action a run logged for `node`, or none.
inline const CleanupAction* actionFor(const std::vector<CleanupAction>& actions, const NodeID& node) {
    auto found = std::find_if(actions.begin(), actions.end(), [&](const CleanupAction& a) { return a.nodeID == node; });
    return found == actions.end() ? nullptr : &*found;
}

// Hands out one fixed folder for every scope, or refuses; counts accesses and releases.
class TestResolver final : public ScopeResolver {
public:
    explicit TestResolver(std::string path) : path_(std::move(path)) {}
    ScopeAccess access(const VolumeScope&) const override {
        if (refuse) throw ScanFailure(ScanFailureCode::scopeUnavailable, "refused");
        ++accesses;
        return ScopeAccess(path_, [this] { ++releases; });
    }
    std::atomic<bool> refuse{false};
    mutable std::atomic<int> accesses{0};
    mutable std::atomic<int> releases{0};

private:
    std::string path_;
};

// Mounts made below a folder, each undone at the end wherever it went meanwhile (a folder moved
// with a mount inside takes the mount along), the deepest first.
class MountsBelow {
public:
    explicit MountsBelow(fs::path root) : root_(std::move(root)) {}
    ~MountsBelow() {
        const auto mounts = VolumeInfo::currentMounts();
        for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount)
            if (mount->mountPoint.rfind(root_.string() + "/", 0) == 0) ::umount2(mount->mountPoint.c_str(), MNT_DETACH);
    }
    MountsBelow(const MountsBelow&) = delete;
    MountsBelow& operator=(const MountsBelow&) = delete;

    // A folder on a folder (made when missing), a file on a file that is there.
    bool bind(const fs::path& source, const fs::path& at) {
        if (fs::is_directory(source)) fs::create_directories(at);
        return ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    bool disk(const fs::path& at) {
        fs::create_directories(at);
        return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
    }

private:
    fs::path root_;
};

class CleanupFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bg-cleanup-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        scopeDir = root / "scope";
        fs::create_directories(scopeDir);
        trash = root / "data" / "Trash";
        dataHome.emplace("XDG_DATA_HOME", (root / "data").string());

        database = LocalDatabase::open(root / "db" / "local.sqlite");
        repository = std::make_shared<SQLiteSnapshotRepository>(database);
        store = std::make_shared<SQLiteLocalStore>(database);
        resolver = std::make_shared<TestResolver>(scopeDir.string());

        scope.id = ScopeID();
        scope.volumeUUID = "unknown";
        scope.bookmark = {1, 2, 3};
        scope.displayName = "scope";
        scope.createdAt = now();
        scope.updatedAt = scope.createdAt;
        store->save(scope);
    }

    void TearDown() override {
        dataHome.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Records the tree below scopeDir as a snapshot, the way a scan would (names that are not valid
    // UTF-8 stored with U+FFFD and their clash suffixes). `adjust` may change a
    // node (by relative path) before it is stored.
    // An adjustment for scan() that stores the folders at `paths` as packages, the kind a stored
    // snapshot may hold though no Linux scan gives it.
    static std::function<void(FileNode&)> packagesAt(std::vector<std::string> paths) {
        return [paths = std::move(paths)](FileNode& node) {
            if (std::find(paths.begin(), paths.end(), node.relativePath) != paths.end()) node.kind = FileKind::package;
        };
    }

    SnapshotID scan(const std::function<void(FileNode&)>& adjust = {}) {
        SnapshotID snapshotID;
        JobID jobID;
        ScanJob job(jobID, scope.id, now(), now(), ScanPhase::finished, ScanStatus::completed, ScanCounters{},
                    "scan-engine-0.1.0", "none", std::nullopt);
        store->save(job);
        nodes.clear();
        std::vector<FileNode> list;
        record(scopeDir, "", scopeDir.filename().string(), std::nullopt, snapshotID, list);
        if (adjust)
            for (auto& node : list) adjust(node);
        for (const auto& node : list) nodes.insert_or_assign(node.relativePath, node.id);

        ScanSnapshot snapshot;
        snapshot.id = snapshotID;
        snapshot.scopeID = scope.id;
        snapshot.jobID = jobID;
        snapshot.createdAt = now();
        snapshot.logicalBytes = list.front().logicalBytes;
        snapshot.allocatedBytes = list.front().allocatedBytes;
        snapshot.nodeCount = static_cast<std::int64_t>(list.size());
        snapshot.rootNodeID = list.front().id;
        snapshot.engineVersion = "scan-engine-0.1.0";
        snapshot.accountingPolicyVersion = "accounting-1";
        snapshot.exclusionPolicyVersion = "none";
        repository->commit(snapshot, AsyncSequence<FileNode>(AsyncArray<FileNode>(list)));
        return snapshotID;
    }

    NodeID id(const std::string& relativePath) const {
        auto found = nodes.find(relativePath);
        if (found == nodes.end()) throw std::runtime_error("no node " + relativePath);
        return found->second;
    }

    std::shared_ptr<TrashCleanupExecutor> executor(TrashCleanupExecutor::BeforeMove beforeMove = {},
                                                   std::optional<ProtectedPathPolicy> policy = std::nullopt) {
        return std::make_shared<TrashCleanupExecutor>(repository, store, store, resolver,
                                                      policy ? *policy : ProtectedPathPolicy::defaultPolicy(),
                                                      realHomeFolder(), std::move(beforeMove));
    }

    // Plans, confirms and carries out a selection.
    TrashCleanupExecutor::TrashRun planAndRun(TrashCleanupExecutor& cleaner, const std::vector<NodeID>& selection,
                                              const SnapshotID& snapshotID) {
        auto plan = cleaner.makePlan(selection, snapshotID);
        cleaner.confirm(plan.id);
        lastPlan = plan.id;
        return cleaner.run(plan.id);
    }

    std::vector<std::string> trashedNames() const {
        std::vector<std::string> names;
        if (!fs::exists(trash / "files")) return names;
        for (const auto& entry : fs::directory_iterator(trash / "files")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root;
    fs::path scopeDir;
    fs::path trash;
    std::optional<EnvironmentOverride> dataHome;
    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<SQLiteSnapshotRepository> repository;
    std::shared_ptr<SQLiteLocalStore> store;
    std::shared_ptr<TestResolver> resolver;
    VolumeScope scope;
    std::map<std::string, NodeID> nodes;
    PlanID lastPlan;

private:
    // Depth first, a folder before its contents; returns the index of the recorded node.
    std::size_t record(const fs::path& path, const std::string& relativePath, const std::string& name,
                       std::optional<NodeID> parentID, const SnapshotID& snapshotID, std::vector<FileNode>& list) {
        auto info = lstatOf(path);
        FileKind kind = S_ISDIR(info.st_mode)   ? FileKind::directory
                        : S_ISREG(info.st_mode) ? FileKind::regular
                        : S_ISLNK(info.st_mode) ? FileKind::symlink
                                                : FileKind::special;
        Date modified{std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)};
        NodeID nodeID;
        std::size_t index = list.size();
        list.emplace_back(nodeID, snapshotID, parentID, stableFileID(info.st_dev, info.st_ino), relativePath, name, kind,
                          static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_blocks) * 512,
                          modified, 0, relativePath.empty() ? FileNodeFlags::scopeRoot : FileNodeFlags(),
                          std::nullopt);
        if (S_ISDIR(info.st_mode)) {
            std::vector<fs::path> children;
            for (const auto& entry : fs::directory_iterator(path)) children.push_back(entry.path());
            std::sort(children.begin(), children.end());
            RawNameList raw;
            for (const auto& child : children) raw.add(child.filename().native());
            raw.sort();
            std::vector<std::string> stored;
            DirectoryReader::storedNames(raw, stored);
            std::map<std::string, std::string> storedName;
            for (std::size_t i = 0; i < raw.size(); ++i) storedName.emplace(std::string(raw[i]), stored[i]);
            std::int64_t logical = 0, allocated = 0, count = 0;
            for (const auto& child : children) {
                const std::string& childName = storedName.at(child.filename().native());
                std::string childPath = relativePath.empty() ? childName : relativePath + "/" + childName;
                auto childIndex = record(child, childPath, childName, nodeID, snapshotID, list);
                logical += list[childIndex].logicalBytes;
                allocated += list[childIndex].allocatedBytes;
                count += 1 + list[childIndex].descendantCount;
            }
            list[index].logicalBytes = logical;
            list[index].allocatedBytes += allocated;
            list[index].descendantCount = count;
        }
        return index;
    }

protected:
    struct LockedRun {
        bool waited = false; // the move waited for the lock, and `meanwhile` ran
        std::optional<TrashCleanupExecutor::TrashRun> run;
    };
    // Runs the plan while another connection holds the database's write lock, and calls `meanwhile`
    // once the move waits for that lock to log the item as begun.
    LockedRun runWhileTheLogIsLocked(TrashCleanupExecutor& cleaner, const PlanID& planID,
                                     const std::function<void()>& meanwhile) {
        bytegarden::testing::OtherConnection other((root / "db" / "local.sqlite").string());
        other.execute("BEGIN IMMEDIATE");
        std::promise<pid_t> mover;
        LockedRun locked;
        std::thread moving([&] {
            mover.set_value(::gettid());
            locked.run = cleaner.run(planID);
        });
        const pid_t tid = mover.get_future().get();
        locked.waited = waitUntil([&] { return bytegarden::testing::sleepsInNanosleep(tid); });
        if (locked.waited) meanwhile();
        other.execute("COMMIT");
        moving.join();
        return locked;
    }
};

} // namespace bytegarden::cleanuptest
