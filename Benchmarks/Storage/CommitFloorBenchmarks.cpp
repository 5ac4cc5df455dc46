// A scan's commit against SQLite's own floor for the same rows, in one run: the floor is the
// simplest loop of prepared statements (one node row, then its search row, per node) in one
// transaction of the same schema, from rows made before the clock starts. The commit gets the
// snapshot as a scan hands it over (its records, in path order, identifiers ascending).
// Arg 0: an idle machine; arg 1: every processor kept busy by spinning threads of ordinary
// priority beside both. `ratio` is the commit's time over the floor's, summed over the rounds,
// which alternate which of the two goes first. Build with CMAKE_BUILD_TYPE=Release.

#include "Accounting/TreeAggregator.hpp"
#include "Domain/PathPolicy.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Storage/StorageDate.hpp"
#include "Support/MachineLoad.hpp"
#include "Support/SyntheticSnapshots.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::benchmarks;

namespace {

using Clock = std::chrono::steady_clock;

// The exact total is 200,041: the root, 40 top folders, and 2,000 folders that count 100 each with
// their files.
constexpr std::size_t topFolders = 40;
constexpr std::size_t foldersPerTop = 50;
constexpr std::size_t filesPerFolder = 99; // about 200,000 entries in all

// The empty entry stands for a file without an extension, and "so.6" for a name with more than one
// dot.
const char* const extensions[] = {"py", "so.6", "h", "txt", "png", "gz", "", "mo", "svg", "json", "pyc", "html"};

// A scan's records as the walk leaves them: folders, each with its files, parents first.
ScanRecordList scannedRecords() {
    // The seed is set anew on each call, so every round commits the same names, sizes and dates
    // and the rounds can be compared.
    std::mt19937_64 random(7);
    std::vector<ScanRecord> records;
    records.reserve(1 + topFolders * foldersPerTop * (filesPerFolder + 1) + topFolders);
    // Numbering starts at 2 because the root, made by hand below, takes 1.
    std::int64_t inode = 2;
    // Returns the new record's index, which callers pass back as the parent of what lies below it.
    const auto add = [&](std::int64_t parent, const std::string& folderPath, std::string name, FileKind kind,
                         std::int64_t size) {
        ScanRecord record;
        record.parentIndex = parent;
        record.stableFileID = "2049:" + std::to_string(inode++);
        // The path is built before the name is moved from on the next line. An empty folder path,
        // as the top folders have, gives the bare name without a leading slash.
        record.relativePath = folderPath.empty() ? name : folderPath + "/" + name;
        record.displayName = std::move(name);
        record.kind = kind;
        record.logicalBytes = size;
        // Rounds up to whole blocks of 4,096 bytes: 0 stays 0, 1 gives 4,096, and 4,097 gives
        // 8,192.
        record.allocatedBytes = (size + 4095) / 4096 * 4096;
        record.modifiedAt = dateFromUnixTime(1'700'000'000 + static_cast<std::int64_t>(random() % 10'000'000),
                                             static_cast<std::int64_t>(random() % 1'000'000'000));
        records.push_back(std::move(record));
        return static_cast<std::int64_t>(records.size() - 1);
    };
    // The root goes in first, since the top folders name index 0 as their parent. It has no
    // relative path and carries the flag that marks the scope's root.
    ScanRecord root;
    root.stableFileID = "2049:1";
    root.displayName = "usr";
    root.kind = FileKind::directory;
    root.flags = FileNodeFlags::scopeRoot;
    records.push_back(root);
    for (std::size_t t = 0; t < topFolders; ++t) {
        const std::string top = "share-" + std::to_string(t);
        const auto topIndex = add(0, "", top, FileKind::directory, 4096);
        for (std::size_t f = 0; f < foldersPerTop; ++f) {
            // Six folders in each fifty (0, 9, 18, 27, 36 and 45) get a name outside ASCII, so
            // ordering and normalizing also meet multi-byte text.
            const std::string name = (f % 9 == 0 ? "Übersetzung-" : "python3-module-") + std::to_string(f);
            const std::string path = top + "/" + name;
            const auto folder = add(topIndex, top, name, FileKind::directory, 4096);
            for (std::size_t i = 0; i < filesPerFolder; ++i) {
                const char* extension = extensions[random() % std::size(extensions)];
                // The random number may repeat within a folder; the running index `i` keeps the
                // names distinct, as in "lib_512_7.txt".
                add(folder, path, "lib_" + std::to_string(random() % 100'000) + "_" + std::to_string(i) +
                                      (*extension ? std::string(".") + extension : ""),
                    FileKind::regular, static_cast<std::int64_t>(random() % 2'000'000));
            }
        }
    }
    ScanRecordList list(std::move(records));
    TreeAggregator::aggregate(list);
    // Identifiers are issued in this step, so the root's identifier and the nodes' parent links
    // may only be read from the list after it.
    TreeAggregator::orderByPathIssuingIdentifiers(list);
    return list;
}

// The floor's rows, made before its clock starts.
struct FloorRows {
    // The four vectors are parallel: index i is the same node in each. `floorCommit` binds
    // pointers straight into them, so they must outlive it unchanged.
    std::vector<FileNode> nodes;
    std::vector<std::int64_t> parentPositions; // -1: none
    std::vector<std::string> names;
    std::vector<std::string> paths;
};

// Finding parents and normalizing text happen here so that the floor's time holds little besides
// SQLite's own work.
FloorRows floorRows(const ScanRecordList& records, const SnapshotID& snapshotID) {
    FloorRows rows;
    rows.nodes = TreeAggregator::nodes(records, snapshotID);
    std::unordered_map<NodeID, std::int64_t> positions;
    positions.reserve(rows.nodes.size());
    // All positions are gathered before any parent is looked up, so the lookup doesn't depend on
    // the order of the nodes. A parent that is absent makes `at` throw.
    for (std::size_t i = 0; i < rows.nodes.size(); ++i) positions.emplace(rows.nodes[i].id, i);
    for (const auto& node : rows.nodes) {
        rows.parentPositions.push_back(node.parentID ? positions.at(*node.parentID) : -1);
        rows.names.push_back(PathPolicy::normalizedForSearch(node.displayName));
        rows.paths.push_back(PathPolicy::normalizedForSearch(node.relativePath));
    }
    return rows;
}

// Preparing returns SQLITE_OK and a finished insert SQLITE_DONE. The message belongs to the
// connection's latest call, so check a result before making another call.
void check(int code, sqlite3* db) {
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) throw SQLiteError(code, sqlite3_errmsg(db));
}

// The simplest loop: both statements prepared once, one row per step, in one transaction.
void floorCommit(LocalDatabase& database, const ScanSnapshot& snapshot, const FloorRows& rows) {
    database.write([&](SQLiteConnection& connection) {
        sqlite3* db = connection.handle();
        sqlite3_stmt* snapshotInsert = nullptr;
        // The snapshot's row goes first because its row number is stored in every node and search
        // row. The byte totals are literal zeros; only the node count is bound.
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO scan_snapshot (id, scope_id, job_id, created_at, completeness, "
                                 "logical_bytes, allocated_bytes, inaccessible_bytes, inaccessible_count, node_count, "
                                 "root_node_id, engine_version, accounting_policy_version, exclusion_policy_version) "
                                 "VALUES (?, ?, ?, ?, 'complete', 0, 0, 0, 0, ?, ?, ?, ?, ?)",
                                 -1, &snapshotInsert, nullptr),
              db);
        // These named strings must live until the statement has been stepped: SQLITE_STATIC tells
        // SQLite to keep the pointer without copying, so binding a temporary would leave it
        // dangling.
        const std::string id = snapshot.id.storageValue(), scope = snapshot.scopeID.storageValue(),
                          job = snapshot.jobID.storageValue(), created = StorageDate::format(snapshot.createdAt),
                          root = snapshot.rootNodeID->storageValue();
        sqlite3_bind_text(snapshotInsert, 1, id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(snapshotInsert, 2, scope.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(snapshotInsert, 3, job.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(snapshotInsert, 4, created.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(snapshotInsert, 5, snapshot.nodeCount);
        sqlite3_bind_text(snapshotInsert, 6, root.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(snapshotInsert, 7, snapshot.engineVersion.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(snapshotInsert, 8, snapshot.accountingPolicyVersion.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(snapshotInsert, 9, snapshot.exclusionPolicyVersion.c_str(), -1, SQLITE_STATIC);
        check(sqlite3_step(snapshotInsert), db);
        sqlite3_finalize(snapshotInsert);
        // Read before the next insert, which would replace the value.
        const std::int64_t snapshotSeq = sqlite3_last_insert_rowid(db);
        // Node numbers are chosen here rather than by SQLite, so a parent's number is plain
        // arithmetic. On an empty table the base is 1, so a child of the node at position 0 gets
        // parent 1.
        const std::int64_t base = connection.fetchInteger("SELECT coalesce(max(seq), 0) + 1 FROM file_node").value_or(1);

        sqlite3_stmt* node = nullptr;
        sqlite3_stmt* search = nullptr;
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO file_node (seq, uuid, snapshot_seq, parent_seq, stable_file_id, "
                                 "relative_path, display_name, kind, logical_bytes, allocated_bytes, modified_at, "
                                 "descendant_count, flags, extension) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 -1, &node, nullptr),
              db);
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO search_document (name, path, node_seq, snapshot_seq) VALUES (?, ?, ?, ?)",
                                 -1, &search, nullptr),
              db);
        for (std::size_t i = 0; i < rows.nodes.size(); ++i) {
            const FileNode& n = rows.nodes[i];
            const std::int64_t number = base + static_cast<std::int64_t>(i);
            sqlite3_bind_int64(node, 1, number);
            sqlite3_bind_blob(node, 2, n.id.rawValue.bytes.data(), 16, SQLITE_STATIC);
            sqlite3_bind_int64(node, 3, snapshotSeq);
            // Each nullable column is bound to null explicitly, because resetting a statement
            // keeps its bindings: skipping the call would repeat the value of the row before.
            if (rows.parentPositions[i] >= 0) sqlite3_bind_int64(node, 4, base + rows.parentPositions[i]);
            else sqlite3_bind_null(node, 4);
            if (n.stableFileID) sqlite3_bind_text(node, 5, n.stableFileID->c_str(), -1, SQLITE_STATIC);
            else sqlite3_bind_null(node, 5);
            sqlite3_bind_text(node, 6, n.relativePath.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(node, 7, n.displayName.c_str(), -1, SQLITE_STATIC);
            // The length is passed, so the text needs no terminating zero.
            sqlite3_bind_text(node, 8, toText(n.kind).data(), static_cast<int>(toText(n.kind).size()), SQLITE_STATIC);
            sqlite3_bind_int64(node, 9, n.logicalBytes);
            sqlite3_bind_int64(node, 10, n.allocatedBytes);
            if (n.modifiedAt) sqlite3_bind_double(node, 11, unixSeconds(*n.modifiedAt));
            else sqlite3_bind_null(node, 11);
            sqlite3_bind_int64(node, 12, n.descendantCount);
            sqlite3_bind_int64(node, 13, n.flags.rawValue);
            sqlite3_bind_text(node, 14, n.fileExtension.c_str(), -1, SQLITE_STATIC);
            check(sqlite3_step(node), db);
            // A statement that has been stepped must be reset before it is bound again; otherwise
            // SQLite refuses the new bindings as misuse.
            sqlite3_reset(node);

            sqlite3_bind_text(search, 1, rows.names[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(search, 2, rows.paths[i].c_str(), -1, SQLITE_STATIC);
            // The search row points to its node by the number just inserted.
            sqlite3_bind_int64(search, 3, number);
            sqlite3_bind_int64(search, 4, snapshotSeq);
            check(sqlite3_step(search), db);
            sqlite3_reset(search);
        }
        sqlite3_finalize(node);
        sqlite3_finalize(search);
    });
}

// Keeps every processor busy with arithmetic at ordinary priority while it lives.
class Load {
public:
    explicit Load(bool on) {
        if (!on) return;
        // `hardware_concurrency` may return 0 when the count is unknown; one thread still runs
        // then.
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            threads_.emplace_back([this] {
                double x = 1;
                // The flag is looked at once per 10,000 roots, so the threads spend their time on
                // arithmetic. Relaxed order is enough, since no other data is passed through the
                // flag.
                while (!stop_.load(std::memory_order_relaxed))
                    for (int k = 0; k < 10'000; ++k) x = std::sqrt(x + k);
                benchmark::DoNotOptimize(x);
            });
    }
    ~Load() {
        // The flag has to be set before joining, or the threads would never end. Destroying a
        // thread that was not joined would terminate the program.
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

double millisecondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each round prepares two empty databases and the rows untimed, then times both writers on the
// same nodes. Only the commit is reported as the benchmark's time; the floor appears in the
// counters.
void BM_CommitAgainstFloor(benchmark::State& state) {
    const bool loaded = state.range(0) != 0;
    double commitMs = 0, floorMs = 0;
    std::int64_t round = 0;
    for (auto _ : state) {
        // The floor's database and the commit's, each new, each with the same scope and job.
        FreshDatabase floor;
        FreshDatabase committed;
        ScanSnapshot snapshot = syntheticSnapshot(floor.scope, floor.job);
        ScanRecordList records = scannedRecords();
        snapshot.nodeCount = static_cast<std::int64_t>(records.size());
        snapshot.rootNodeID = records.entry(0).id;
        const FloorRows rows = floorRows(records, snapshot.id);
        // The same snapshot is written to both databases, but scope and job must be those that the
        // receiving database holds.
        ScanSnapshot committedSnapshot = snapshot;
        committedSnapshot.scopeID = committed.scope;
        committedSnapshot.jobID = committed.job;
        // This moves the records away, so the count, the root's identifier and the floor's rows
        // are all taken above.
        const auto nodes = TreeAggregator::nodeSource(std::move(records), snapshot.id);

        double tookCommit = 0, tookFloor = 0;
        {
            // The inner block bounds the load: its threads start before either writer and are
            // joined at the closing brace, so preparing the next round runs without them.
            Load load(loaded);
            const auto runFloor = [&] { tookFloor = millisecondsOf([&] { floorCommit(*floor.database, snapshot, rows); }); };
            const auto runCommit = [&] {
                tookCommit = millisecondsOf(
                    [&] { committed.repository.commit(committedSnapshot, AsyncSequence<FileNode>(nodes)); });
            };
            // Rounds 0 and 2 run the floor first, rounds 1 and 3 the commit, so neither always
            // profits from what the other left warm.
            if (round % 2 == 0) {
                runFloor();
                runCommit();
            } else {
                runCommit();
                runFloor();
            }
        }
        ++round;
        commitMs += tookCommit;
        floorMs += tookFloor;
        // The framework expects seconds here, hence the division.
        state.SetIterationTime(tookCommit / 1000);
        state.SetItemsProcessed(state.items_processed() + snapshot.nodeCount);
    }
    state.counters["commit_ms"] = commitMs / static_cast<double>(round);
    state.counters["floor_ms"] = floorMs / static_cast<double>(round);
    // Summing first weighs long rounds more than a mean of ratios would: commits of 300 and 500 ms
    // over floors of 200 and 200 ms give 800 / 400 = 2.
    state.counters["ratio"] = floorMs > 0 ? commitMs / floorMs : 0;
    recordLoad(state);
}

} // namespace

// Keep the number of iterations even, so that each writer goes first equally often. Without manual
// time the framework would measure the preparation as well.
BENCHMARK(BM_CommitAgainstFloor)->ArgName("load")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(4)->UseManualTime();

BENCHMARK_MAIN();
