// Targets, on a 1,000,000-node snapshot stored in a database file:
//   - a prefix query answers its first page of 200 (the application's request) in under 50 ms;
//   - insights over the whole catalogue complete in under 1 s.
// The snapshot is generated once per process (a home folder of projects with their
// dependencies, history and build output, caches, documents and downloads) and committed
// through the repository, so the index is the one the application writes.
#include "Insights/DetectorCatalog.hpp"
#include "Insights/InsightsEngine.hpp"
#include "Search/SQLiteSearchService.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Support/CompletedScans.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace bytegarden;

namespace {

// This caps the whole tree: the generator stops adding at this count, so the last project is
// usually cut short part-way and the snapshot still holds exactly this many nodes.
constexpr std::size_t targetNodes = 1'000'000;

// Names draw on a vocabulary of a few thousand made-up words with a skewed (Zipf-like) use:
// some words are everywhere, most are rare, as in real folders.
const char* const syllables[] = {"ba", "co", "de", "fi", "go", "ha", "ji", "ka", "lo", "mu", "ne", "po",
                                 "qui", "ra", "si", "tu", "ve", "wo", "xi", "yu", "za", "bre", "cla", "dro",
                                 "fla", "gri", "plo", "stra", "tri", "vin", "mon", "sel", "tor", "gan", "pex",
                                 "lum", "dor", "kin", "rus", "tel"};
constexpr std::size_t syllableCount = std::size(syllables);
constexpr std::size_t vocabularySize = 20'000;

// The fixed seed gives the same list in each process, which matters because a word's position is
// its rank of use: the queries below ask for ranks, and `word()` draws by them.
std::vector<std::string> makeVocabulary() {
    std::vector<std::string> words;
    words.reserve(vocabularySize);
    std::mt19937_64 rng(7);
    while (words.size() < vocabularySize) {
        std::string word;
        // This gives two, three or four syllables. Two of them make only 1,600 combinations (40 x
        // 40) while about a third of the 20,000 draws are that short, so some words hold several
        // ranks and are used more than one rank suggests.
        for (int n = 2 + static_cast<int>(rng() % 3); n > 0; --n) word += syllables[rng() % syllableCount];
        words.push_back(std::move(word));
    }
    return words;
}

const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = makeVocabulary();
    return words;
}

// Nodes are kept in one vector and named by index, with `parents_` running parallel to it. A node
// can only be added below one that exists, so a parent's index is below its children's; `finish`
// depends on that.
class Generator {
public:
    // The home folder is added first, so it is index 0 and its relative path stays empty. The
    // engine's sequence for a seed is fixed by the C++ standard, but the distributions' results
    // are not, so trees may differ between standard libraries.
    explicit Generator(SnapshotID snapshotID) : snapshotID_(snapshotID), rng_(20261212) {
        nodes_.reserve(targetNodes);
        add(std::nullopt, "Home", FileKind::directory, 0);
    }

    bool full() const { return nodes_.size() >= targetNodes; }

    // Appends one node below `parent` (an index); returns its index, or none once full.
    std::optional<std::size_t> add(std::optional<std::size_t> parent, std::string name, FileKind kind,
                                   std::int64_t bytes) {
        // An empty result travels down: `dir` and `file` do nothing below an empty parent, so the
        // nested loops of the callers run out harmlessly without testing for the limit themselves.
        if (full()) return std::nullopt;
        std::string path;
        std::optional<NodeID> parentID;
        if (parent) {
            const auto& p = nodes_[*parent];
            // The root's path is empty, so its children get "Downloads" and not "/Downloads";
            // deeper nodes join with a slash.
            path = p.relativePath.empty() ? name : p.relativePath + "/" + name;
            parentID = p.id;
        }
        std::optional<Date> modified = dateFromUnixSeconds(1.6e9 + static_cast<double>(rng_() % 100'000'000));
        // The node's position, as text, is the fourth argument, so it is unique within the
        // snapshot. Logical and allocated bytes start equal, and since `finish` sums both alike
        // they remain equal for folders too.
        nodes_.emplace_back(NodeID(), snapshotID_, parentID, std::to_string(nodes_.size()), path, name, kind, bytes,
                            bytes, modified, 0, FileNodeFlags(), std::nullopt);
        // Only the root has -1; `finish` stops before index 0, so this value is never turned into
        // an index.
        parents_.push_back(parent ? static_cast<std::int64_t>(*parent) : -1);
        return nodes_.size() - 1;
    }

    std::optional<std::size_t> dir(std::optional<std::size_t> parent, std::string name) {
        if (!parent) return std::nullopt;
        return add(parent, std::move(name), FileKind::directory, 0);
    }
    void file(std::optional<std::size_t> parent, std::string name, std::int64_t bytes) {
        if (parent) add(parent, std::move(name), FileKind::regular, bytes);
    }

    // Rank r is drawn with a probability about proportional to 1/r.
    const std::string& word() {
        double u = std::uniform_real_distribution<double>(0, 1)(rng_);
        // This computes vocabularySize to the power u: u = 0 gives rank 1, u = 0.5 gives 141, and
        // u near 1 gives 19,999. Rank 1 thus takes ln 2 / ln 20,000, about 7% of the draws.
        auto rank = static_cast<std::size_t>(std::exp(u * std::log(static_cast<double>(vocabularySize))));
        // The clamp covers a draw that rounds up to the end of the range. Ranks start at 1, hence
        // the subtraction.
        return vocabulary()[std::min(rank, vocabularySize) - 1];
    }
    // The median is about e^8.5, or 4,900 bytes, but the long tail lifts the mean to roughly
    // 36,000. Adding 1 keeps a fraction below one byte from becoming an empty file.
    std::int64_t fileSize() { return static_cast<std::int64_t>(sizeDistribution_(rng_)) + 1; }
    std::uint64_t next(std::uint64_t bound) { return rng_() % bound; }
    std::string name(const char* ext) { return word() + "-" + word() + "." + ext; }

    // Call this once, at the end: it fills the snapshot's totals and then moves the nodes out,
    // leaving the generator spent.
    std::vector<FileNode> finish(ScanSnapshot& snapshot) {
        // Roll sizes and counts up: children always come after their parents.
        for (std::size_t i = nodes_.size(); i-- > 1;) {
            // Going backwards, a folder is complete before it is added to its own parent. With
            // Home (0), src (1) and a 10-byte file (2), step 2 gives src 10 bytes and 1
            // descendant, then step 1 gives Home 10 bytes and 2 descendants.
            auto p = static_cast<std::size_t>(parents_[i]);
            nodes_[p].logicalBytes += nodes_[i].logicalBytes;
            nodes_[p].allocatedBytes += nodes_[i].allocatedBytes;
            nodes_[p].descendantCount += nodes_[i].descendantCount + 1;
        }
        snapshot.nodeCount = static_cast<std::int64_t>(nodes_.size());
        snapshot.rootNodeID = nodes_[0].id;
        snapshot.logicalBytes = nodes_[0].logicalBytes;
        snapshot.allocatedBytes = nodes_[0].allocatedBytes;
        return std::move(nodes_);
    }

private:
    SnapshotID snapshotID_;
    std::mt19937_64 rng_;
    std::lognormal_distribution<double> sizeDistribution_{8.5, 2.0};
    std::vector<FileNode> nodes_;
    std::vector<std::int64_t> parents_;
};

// A full project is about 1,330 nodes: 162 with its sources, some 853 under node_modules, 272
// under .git and 41 under build. The number in its name keeps projects apart when the same word is
// drawn twice.
void addProject(Generator& g, std::optional<std::size_t> projects, std::size_t number) {
    auto project = g.dir(projects, g.word() + "-app-" + std::to_string(number));
    auto src = g.dir(project, "src");
    for (int d = 0; d < 10; ++d) {
        auto folder = g.dir(src, g.word());
        for (int f = 0; f < 15; ++f) g.file(folder, g.name("ts"), g.fileSize());
    }
    auto modules = g.dir(project, "node_modules");
    for (int p = 0; p < 40; ++p) {
        auto package = g.dir(modules, g.word() + "-" + std::to_string(g.next(100)));
        g.file(package, "package.json", 900);
        g.file(package, "README.md", 4000);
        g.file(package, "index.js", g.fileSize());
        auto lib = g.dir(package, "lib");
        for (int f = 0; f < 15; ++f) g.file(lib, g.name("js"), g.fileSize());
        // About one package in ten gets a second level of dependencies, which adds 13 nodes: the
        // folder, two packages and five files in each.
        if (g.next(10) == 0) {
            auto nested = g.dir(package, "node_modules");
            for (int q = 0; q < 2; ++q) {
                auto inner = g.dir(nested, g.word());
                for (int f = 0; f < 5; ++f) g.file(inner, g.name("js"), g.fileSize());
            }
        }
    }
    auto git = g.dir(project, ".git");
    auto objects = g.dir(git, "objects");
    for (int d = 0; d < 30; ++d) {
        // Two hexadecimal digits and the terminating zero; the draw stays below 256, so "ff" is
        // the longest text.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(g.next(256)));
        auto folder = g.dir(objects, hex);
        for (int f = 0; f < 8; ++f) g.file(folder, std::to_string(g.next(1'000'000'000)) + "abcdef", g.fileSize());
    }
    auto build = g.dir(project, "build");
    for (int f = 0; f < 40; ++f) g.file(build, g.name("o"), g.fileSize());
}

// The benchmarks share one instance through `fixture()`. They first call it before their timed
// loops, so generating and committing the tree is not measured.
struct Fixture {
    std::filesystem::path folder;
    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<SQLiteSnapshotRepository> repository;
    SnapshotID snapshotID;

    bool keep = false;

    Fixture() {
        // BYTEGARDEN_SEARCH_BENCH_DATABASE names a database file to keep and reuse between runs.
        if (const char* kept = std::getenv("BYTEGARDEN_SEARCH_BENCH_DATABASE")) {
            keep = true;
            database = LocalDatabase::open(kept);
        } else {
            // `mkdtemp` writes the unique name over the X characters, so the pattern must be a
            // writable array and not a pointer to a literal.
            char pattern[] = "/tmp/bytegarden-search-bench-XXXXXX";
            folder = mkdtemp(pattern);
            database = LocalDatabase::open(folder / "local.sqlite");
        }
        repository = std::make_shared<SQLiteSnapshotRepository>(database);
        SQLiteLocalStore store(database);
        if (keep) {
            // A kept file that already holds a snapshot is used as it is, the lowest `seq` first.
            // Changes to the generator or to `targetNodes` therefore don't show until another file
            // is named or this one is removed.
            auto existing = database->read([](SQLiteConnection& db) {
                return db.fetchText("SELECT id FROM scan_snapshot ORDER BY seq LIMIT 1");
            });
            if (existing) {
                snapshotID = *SnapshotID::fromStorageValue(*existing);
                return;
            }
        }

        // The snapshot is needed before the tree, because each generated node carries its
        // identifier.
        ScanSnapshot snapshot = benchmarks::completedScanSnapshot(store, benchmarks::savedScope(store));
        snapshotID = snapshot.id;

        Generator g(snapshot.id);
        // Index 0 is the home folder added by the generator's constructor.
        std::optional<std::size_t> root = 0;
        auto downloads = g.dir(root, "Downloads");
        for (int i = 0; i < 300; ++i) {
            const char* ext = (i % 3 == 0) ? "dmg" : (i % 3 == 1) ? "zip" : "pdf";
            // Sizes are whole megabytes from 0 to 799, so an occasional download is empty.
            g.file(downloads, g.name(ext), static_cast<std::int64_t>(g.next(800)) * 1'000'000);
        }
        auto movies = g.dir(root, "Movies");
        for (int i = 0; i < 100; ++i) g.file(movies, g.name("mov"), static_cast<std::int64_t>(g.next(4000)) * 1'000'000);
        auto documents = g.dir(root, "Documents");
        // The folders above the projects take about 71,400 nodes in all, 30,300 of them here,
        // which leaves nearly 930,000 for some 700 projects.
        for (int d = 0; d < 300; ++d) {
            auto folder = g.dir(documents, g.word() + " " + std::to_string(d));
            for (int f = 0; f < 100; ++f) g.file(folder, g.name(f % 2 ? "pdf" : "docx"), g.fileSize());
        }
        auto caches = g.dir(g.dir(root, "Library"), "Caches");
        for (int a = 0; a < 200; ++a) {
            auto app = g.dir(caches, "com.vendor." + g.word() + std::to_string(a));
            for (int f = 0; f < 200; ++f) g.file(app, g.name("db"), g.fileSize());
        }
        auto trash = g.dir(root, ".Trash");
        for (int f = 0; f < 500; ++f) g.file(trash, g.name("tmp"), g.fileSize());
        auto projects = g.dir(root, "Projects");
        // This must come last, since it runs until the generator is full and anything added
        // afterwards would be dropped.
        for (std::size_t p = 0; !g.full(); ++p) addProject(g, projects, p);

        // `finish` has to run before the commit: it sets the snapshot's node count, root and byte
        // totals as well as handing over the nodes.
        auto nodes = g.finish(snapshot);
        auto start = std::chrono::steady_clock::now();
        repository->commit(snapshot, AsyncArray<FileNode>(std::move(nodes)));
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "committed %lld nodes in %.1f s\n", static_cast<long long>(snapshot.nodeCount), seconds);
    }

    // Both handles are let go before the folder is removed. The error code overload keeps a failed
    // removal from throwing out of a destructor.
    ~Fixture() {
        repository.reset();
        database.reset();
        if (keep) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

// The application's request: name and path, largest first, the first 200.
SearchRequest applicationRequest(const std::string& text) {
    SearchRequest request;
    request.snapshotID = fixture().snapshotID;
    request.text = text;
    request.field = SearchField::nameAndPath;
    request.sort = SearchSort::bytesDescending;
    request.limit = 200;
    request.offset = 0;
    return request;
}

// The service and the request are made outside the loop, so an iteration times the query alone.
void runQuery(benchmark::State& state, const std::string& text) {
    SQLiteSearchService service(fixture().database);
    auto request = applicationRequest(text);
    std::size_t found = 0;
    for (auto _ : state) {
        auto results = service.query(request);
        found = results.size();
        benchmark::DoNotOptimize(results.data());
    }
    // How many nodes the words select before the first page is taken.
    auto words = SQLiteSearchService::tokens(text);
    // This runs after the timed loop. It counts the whole selection, while `results` is the size
    // of the one page returned, which tells a slow query over many matches from one over few.
    auto matches = fixture().database->read([&](SQLiteConnection& db) {
        return db.fetchInteger("SELECT count(*) FROM search_document WHERE search_document MATCH ?",
                               {SQLiteSearchService::matchExpression(words, SearchField::nameAndPath)});
    });
    state.SetLabel("\"" + text + "\"");
    state.counters["matches"] = static_cast<double>(matches.value_or(0));
    state.counters["results"] = static_cast<double>(found);
}

// Ranks start at 1, as in `word()`, so 0 is not a valid argument. Words have at least four
// letters.
const std::string& ranked(std::size_t rank) { return vocabulary()[rank - 1]; }

} // namespace

// A rare word (rank 5,000 of 20,000), typed in part.
static void PrefixQuery_rareWord(benchmark::State& state) { runQuery(state, ranked(5000).substr(0, 5)); }
// A word of middling use (rank 200), typed in part.
static void PrefixQuery_typicalWord(benchmark::State& state) { runQuery(state, ranked(200).substr(0, 4)); }
// Two words, both required.
static void PrefixQuery_twoWords(benchmark::State& state) { runQuery(state, "src " + ranked(20).substr(0, 3)); }
// One of the most used words (rank 3), typed in part.
static void PrefixQuery_commonWord(benchmark::State& state) { runQuery(state, ranked(3).substr(0, 3)); }
// "index": every package has an index.js.
static void PrefixQuery_index(benchmark::State& state) { runQuery(state, "ind"); }
// One letter: a large part of the snapshot matches.
static void PrefixQuery_oneLetter(benchmark::State& state) { runQuery(state, "s"); }
BENCHMARK(PrefixQuery_rareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(PrefixQuery_typicalWord)->Unit(benchmark::kMillisecond);
BENCHMARK(PrefixQuery_twoWords)->Unit(benchmark::kMillisecond);
BENCHMARK(PrefixQuery_commonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(PrefixQuery_index)->Unit(benchmark::kMillisecond);
BENCHMARK(PrefixQuery_oneLetter)->Unit(benchmark::kMillisecond);

// The whole catalogue of detectors runs in each iteration, and the counter keeps the number of
// results of the last one.
static void InsightsOverTheCatalogue(benchmark::State& state) {
    InsightsEngine engine(fixture().repository);
    std::size_t results = 0;
    for (auto _ : state) {
        auto report = engine.run(fixture().snapshotID, DetectorCatalog::all());
        results = report.results.size();
        benchmark::DoNotOptimize(report.results.data());
    }
    state.counters["results"] = static_cast<double>(results);
}
BENCHMARK(InsightsOverTheCatalogue)->Unit(benchmark::kMillisecond);
