/*
 * Runs the insights engine over small stored snapshots and checks what it reports: which paths
 * each detector of the catalogue finds, how nested matches are collapsed, how sizes are added up
 * and in what order results and matches come. In each test a snapshot is committed first, and its
 * id then goes to the engine together with a list of detectors. Detectors without matches do not
 * appear in the report, so tests look a result up by id and handle its absence. The kind and
 * extension breakdowns are filled whatever the detectors find.
 */
#include "Insights/DetectorCatalog.hpp"
#include "Insights/InsightsEngine.hpp"

#include "Domain/PathPolicy.hpp"
#include "Support/ScanRunTestSupport.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/SearchInsightsSnapshots.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

namespace bytegarden {
namespace {

using testing::SnapshotEntry;
using testing::StoredSnapshots;

// Decimal, like the catalogue's limits: 50 * MB is exactly the 50'000'000 of the installers
// clause, so one byte less falls below it.
constexpr std::int64_t MB = 1'000'000;

// Keeps the order of the matches, so callers can check the order as well as the contents.
std::vector<std::string> pathsOf(const InsightResult& result) {
    std::vector<std::string> out;
    for (const auto& node : result.matches) out.push_back(node.relativePath);
    return out;
}

// Returns a pointer into the report, which therefore has to outlive it. The result is nullptr when
// the detector matched nothing, because such detectors are not reported.
const InsightResult* find(const InsightsReport& report, const std::string& id) {
    for (const auto& result : report.results)
        if (result.id() == id) return &result;
    return nullptr;
}

StorageDetector detector(std::string id, std::vector<PathClause> clauses, bool collapse) {
    StorageDetector d;
    d.id = std::move(id);
    // Copied from d.id and not from the parameter, which has been moved from by now.
    d.title = d.id;
    d.clauses = std::move(clauses);
    d.collapseNested = collapse;
    return d;
}

// MARK: - The catalogue against a representative home folder

TEST(CatalogMatchingTests, EachDetectorFindsItsSinksAndNothingElse) {
    StoredSnapshots stored;
    // Committing a path also creates the folders above it: DerivedData is expected below although
    // only a file deep inside it is listed. The numbers are the logical size and then the size on
    // disk. small.dmg is one byte short of 50 MB but takes 80 MB on disk, and it is not expected,
    // so the limits look at the logical size.
    auto snapshotID = stored.commit({
        {"proj/node_modules", FileKind::directory},
        {"proj/node_modules/pkg/node_modules/x.js", FileKind::regular, 10},
        {"proj/node_modules.old/node_modules", FileKind::directory},
        {"notes/node_modules", FileKind::regular, 3},
        {"Library/Developer/Xcode/DerivedData/App-abc/Build/x.o", FileKind::regular, 40},
        {"Library/Developer/Xcode/Archives/2026", FileKind::directory},
        {"Library/Developer/Xcode/iOS DeviceSupport/17.0", FileKind::directory},
        {"Library/Developer/Xcode/watchOS DeviceSupport", FileKind::directory},
        {"Library/Developer/CoreSimulator/Devices/A", FileKind::directory},
        {"Library/Developer/CoreSimulator/Caches", FileKind::directory},
        {"Library/Caches/Homebrew/bottle.tar.gz", FileKind::regular, 60 * MB},
        {"Library/Caches/CocoaPods", FileKind::directory},
        {"Users/bob/Library/Caches", FileKind::directory},
        {"old/library/caches", FileKind::directory},
        {"MyLibrary/Caches", FileKind::directory},
        {"Library/Containers/com.docker.docker/Data/vms/0/Docker.raw", FileKind::regular, 80},
        {"elsewhere/Docker.raw", FileKind::directory},
        {"stray/Docker.raw", FileKind::regular, 1},
        {".npm", FileKind::directory},
        {"deep/.npm", FileKind::regular, 1},
        {".cache/pip", FileKind::directory},
        {".cargo/registry", FileKind::directory},
        {".m2/repository", FileKind::directory},
        {"app/build", FileKind::directory},
        {"app/build/sub/build", FileKind::directory},
        {"app/target", FileKind::directory},
        {"app/dist", FileKind::regular, 2},
        {"app/.git", FileKind::directory},
        {"submodule/.git", FileKind::regular, 1},
        {"Downloads/big.dmg", FileKind::regular, 50 * MB},
        {"Downloads/small.dmg", FileKind::regular, 50 * MB - 1, 80 * MB},
        {"Downloads/OLD.DMG", FileKind::regular, 70 * MB},
        {"Downloads/.dmg", FileKind::regular, 70 * MB},
        {"Downloads/folder.dmg", FileKind::directory},
        {"Downloads/a/b.iso", FileKind::regular, 100 * MB},
        {"Downloads/c.bin", FileKind::regular, 100 * MB - 1},
        {"Users/bob/Downloads/huge.bin", FileKind::regular, 300 * MB},
        {"vm/disk.qcow2", FileKind::regular, 100 * MB},
        {"vm/Mac.utm", FileKind::package},
        {"vm/Mac.utm/disk.img", FileKind::regular, 200 * MB},
        {"movies/cut.MOV", FileKind::regular, 500 * MB},
        {"movies/short.mp4", FileKind::regular, 500 * MB - 1},
        {".Trash", FileKind::directory},
        {".Trash/old.txt", FileKind::regular, 5},
    });
    InsightsEngine engine(stored.repository);
    auto report = engine.run(snapshotID, DetectorCatalog::all());

    // Near misses are absent here. The node_modules inside proj/node_modules is collapsed into it,
    // while the one in proj/node_modules.old stays, since sharing the first letters of a path is
    // not lying inside it. "MyLibrary/Caches" fails because a suffix has to begin at a path
    // component. "Downloads/.dmg" has no extension, and folder.dmg is a folder. Detectors do not
    // exclude each other: bottle.tar.gz is an installer and also lies within the Homebrew cache.
    const std::map<std::string, std::set<std::string>> expected{
        {"node_modules", {"proj/node_modules", "proj/node_modules.old/node_modules"}},
        {"xcode-deriveddata", {"Library/Developer/Xcode/DerivedData"}},
        {"xcode-archives", {"Library/Developer/Xcode/Archives"}},
        {"ios-devicesupport",
         {"Library/Developer/Xcode/iOS DeviceSupport", "Library/Developer/Xcode/watchOS DeviceSupport"}},
        {"simulators", {"Library/Developer/CoreSimulator/Devices", "Library/Developer/CoreSimulator/Caches"}},
        {"library-caches", {"Library/Caches", "Users/bob/Library/Caches", "old/library/caches", ".cache"}},
        {"docker", {"Library/Containers/com.docker.docker/Data/vms", "stray/Docker.raw"}},
        {"homebrew-cache", {"Library/Caches/Homebrew"}},
        {"package-caches", {".npm", ".cache/pip", ".cargo/registry", ".m2/repository", "Library/Caches/CocoaPods"}},
        {"build-output", {"app/build", "app/target"}},
        {"git", {"app/.git"}},
        {"installers",
         {"Downloads/big.dmg", "Downloads/OLD.DMG", "Downloads/a/b.iso", "Library/Caches/Homebrew/bottle.tar.gz"}},
        {"vm-images", {"vm/disk.qcow2"}},
        {"large-media", {"movies/cut.MOV"}},
        {"downloads", {"Downloads/a/b.iso"}},
        {"trash", {".Trash"}},
    };
    std::set<std::string> reported;
    for (const auto& result : report.results) {
        SCOPED_TRACE(result.id());
        auto found = pathsOf(result);
        // Compared as sets, since order is checked in other tests. at() throws on an id that is
        // not in the map, so an unexpected detector cannot slip through.
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected.at(result.id()));
        EXPECT_EQ(found.size(), result.count());
        reported.insert(result.id());
    }
    // The loop sees reported detectors alone. One that found nothing would be absent from it
    // without a failure, and this count catches that.
    EXPECT_EQ(reported.size(), expected.size());
}

// Each Linux place of a sink, in a scan of the home folder or of "/", and the match it gives.
TEST(CatalogMatchingTests, TheLinuxPlacesOfEachSinkMatchTheirDetector) {
    // One entry to store, the detector that should react to it, and the path that should be
    // matched, often a folder above the entry: ".cache/thumbnails/a.png" leads to ".cache".
    struct Place {
        bool wholeComputer; // scanned from "/" rather than from the home folder
        const char* path;
        FileKind kind;
        std::int64_t bytes;
        const char* detector;
        const char* match;
    };
    // The table keeps pointers into this string, so it has to live as long as the table does.
    const std::string volumeTrash = "media/usb/.Trash-" + std::to_string(::getuid());
    const Place places[] = {
        {false, ".cache/thumbnails/a.png", FileKind::regular, 1, "library-caches", ".cache"},
        {false, ".local/share/Trash/files/old.txt", FileKind::regular, 1, "trash", ".local/share/Trash"},
        {true, volumeTrash.c_str(), FileKind::directory, 0, "trash", volumeTrash.c_str()},
        {false, ".local/share/docker/overlay2", FileKind::directory, 0, "docker", ".local/share/docker"},
        {false, ".local/share/containers/storage", FileKind::directory, 0, "docker", ".local/share/containers"},
        {true, "var/lib/docker/overlay2", FileKind::directory, 0, "docker", "var/lib/docker"},
        {true, "var/lib/containers/storage", FileKind::directory, 0, "docker", "var/lib/containers"},
        {false, ".cache/Homebrew/downloads", FileKind::directory, 0, "homebrew-cache", ".cache/Homebrew"},
        {false, ".cache/pip/http", FileKind::directory, 0, "package-caches", ".cache/pip"},
        {false, ".npm/_cacache/index-v5", FileKind::directory, 0, "package-caches", ".npm"},
        {false, ".cargo/registry/cache", FileKind::directory, 0, "package-caches", ".cargo/registry"},
        {false, "go/pkg/mod/cache", FileKind::directory, 0, "package-caches", "go/pkg/mod"},
        {false, ".cache/go-build/00", FileKind::directory, 0, "package-caches", ".cache/go-build"},
        {false, ".gradle/caches/modules-2", FileKind::directory, 0, "package-caches", ".gradle/caches"},
        {false, ".m2/repository/org", FileKind::directory, 0, "package-caches", ".m2/repository"},
        {false, ".cache/yarn/v6", FileKind::directory, 0, "package-caches", ".cache/yarn"},
        {true, "var/cache/apt/archives/partial", FileKind::directory, 0, "package-caches", "var/cache/apt/archives"},
        {false, "Downloads/tool.deb", FileKind::regular, 50 * MB, "installers", "Downloads/tool.deb"},
        {false, "pkgs/tool.rpm", FileKind::regular, 50 * MB, "installers", "pkgs/tool.rpm"},
        {false, "pkgs/Tool.ISO", FileKind::regular, 50 * MB, "installers", "pkgs/Tool.ISO"},
        {false, "pkgs/app.flatpak", FileKind::regular, 50 * MB, "installers", "pkgs/app.flatpak"},
        {false, "pkgs/app.snap", FileKind::regular, 50 * MB, "installers", "pkgs/app.snap"},
        {false, "pkgs/setup.run", FileKind::regular, 50 * MB, "installers", "pkgs/setup.run"},
        {false, "vms/a.qcow2", FileKind::regular, 100 * MB, "vm-images", "vms/a.qcow2"},
        {false, "vms/b.vdi", FileKind::regular, 100 * MB, "vm-images", "vms/b.vdi"},
        {false, "vms/c.vmdk", FileKind::regular, 100 * MB, "vm-images", "vms/c.vmdk"},
        {false, "vms/d.vhd", FileKind::regular, 100 * MB, "vm-images", "vms/d.vhd"},
        {false, "vms/e.vhdx", FileKind::regular, 100 * MB, "vm-images", "vms/e.vhdx"},
        {false, ".local/share/gnome-boxes/images/fedora", FileKind::regular, 1, "vm-images",
         ".local/share/gnome-boxes/images"},
        {false, "VirtualBox VMs/Debian/Debian.vdi", FileKind::regular, 100 * MB, "vm-images", "VirtualBox VMs"},
        {true, "var/lib/libvirt/images/win.qcow2", FileKind::regular, 100 * MB, "vm-images", "var/lib/libvirt/images"},
        {false, "T\u00E9l\u00E9chargements/film.mkv", FileKind::regular, 100 * MB, "downloads",
         "T\u00E9l\u00E9chargements/film.mkv"},
    };
    // The desktop's user folders name the download folder in the user's language.
    const auto catalog = DetectorCatalog::build("T\u00E9l\u00E9chargements");
    // Paths are relative to the scanned folder, so places below the home folder and places below
    // "/" go into two separate snapshots.
    for (bool wholeComputer : {false, true}) {
        std::vector<SnapshotEntry> entries;
        for (const auto& place : places)
            if (place.wholeComputer == wholeComputer) entries.emplace_back(place.path, place.kind, place.bytes);
        StoredSnapshots stored;
        auto report = InsightsEngine(stored.repository).run(stored.commit(entries), catalog);
        for (const auto& place : places) {
            if (place.wholeComputer != wholeComputer) continue;
            SCOPED_TRACE(place.path);
            const auto* result = find(report, place.detector);
            // Ends the test here, because the result is read through the pointer next.
            ASSERT_NE(result, nullptr);
            auto found = pathsOf(*result);
            // Asks only that the place is among the matches. Other places in the same snapshot
            // give matches to the same detector, as the package caches do.
            EXPECT_NE(std::find(found.begin(), found.end(), place.match), found.end());
        }
    }
}

// The home Trash lies in the data folder, wherever $XDG_DATA_HOME puts it: each scan that holds it
// (of the home folder, of the data folder, of the Trash itself) finds it at its place, and a folder
// of the same name anywhere else is no Trash.
TEST(CatalogMatchingTests, TheHomeTrashIsFoundWhereverTheDataFolderIs) {
    testing::TempFolder home;
    const auto data = home.path() / "data";
    std::filesystem::create_directories(data / "Trash");
    std::filesystem::create_directories(home.path() / "elsewhere");
    // Has to be set before build() makes the catalogue for this data folder. The shared catalogue
    // from all() would not do: it is built once per process, perhaps before the variable was
    // changed.
    testing::ScopedEnvironment given("XDG_DATA_HOME", data.string());
    const auto catalog = DetectorCatalog::build(std::nullopt);
    struct Case {
        std::filesystem::path scanned;
        std::optional<std::string> trash; // the home Trash's relative path in the scan; none: not in it
        std::int64_t bytes;                // what it holds
    };
    // Each snapshot holds 5 bytes in files/old.iso and 7 in projects/Trash/kept.txt. When the home
    // folder or the data folder is scanned, only the 5 count. When the Trash itself is scanned,
    // its relative path is empty and both files lie in it, so 5 + 7 = 12.
    const Case cases[] = {
        {home.path(), "data/Trash", 5},
        {data, "Trash", 5},
        {data / "Trash", "", 12}, // the scanned folder itself: all of the scan
        {home.path() / "elsewhere", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scanned.string());
        StoredSnapshots stored;
        stored.scanned(c.scanned.string());
        // In the last case there is no home Trash in the scan, and the file goes to data/Trash
        // below "elsewhere". That has the right relative path under the wrong scanned folder, so
        // it must not be found.
        const std::string inTrash = PathPolicy::join(c.trash.value_or("data/Trash"), "files/old.iso");
        auto report = InsightsEngine(stored.repository)
                          .run(stored.commit({{inTrash, FileKind::regular, 5}, {"projects/Trash/kept.txt", FileKind::regular, 7}}),
                               catalog);
        const auto* trash = find(report, "trash");
        if (!c.trash) {
            EXPECT_EQ(trash, nullptr);
            // Nothing was found, as it should be, so there is no result to look into.
            continue;
        }
        ASSERT_NE(trash, nullptr);
        EXPECT_EQ(pathsOf(*trash), std::vector<std::string>{*c.trash});
        EXPECT_EQ(trash->totalLogical, c.bytes);
    }
}

TEST(CatalogMatchingTests, ImageFoldersCountTheirDisksOnce) {
    StoredSnapshots stored;
    auto snapshotID = stored.commit({{"VirtualBox VMs/Debian/Debian.vdi", FileKind::regular, 300 * MB},
                                     {"VirtualBox VMs/Debian/Debian.vbox", FileKind::regular, 1 * MB}});
    auto report = InsightsEngine(stored.repository).run(snapshotID, DetectorCatalog::all());
    const auto* vms = find(report, "vm-images");
    ASSERT_NE(vms, nullptr);
    // The disk image matches by its extension and the folder above it by its name. Collapsing
    // keeps just the folder, so the total is 300 + 1 = 301 MB; counting both matches would give
    // 601 MB.
    EXPECT_EQ(pathsOf(*vms), std::vector<std::string>{"VirtualBox VMs"});
    EXPECT_EQ(vms->totalLogical, 301 * MB);
}

TEST(CatalogMatchingTests, DownloadsOfAStartupDiskScanAreNotDirectlyBelowTheRoot) {
    StoredSnapshots stored;
    auto startup = stored.commit({{"Users/bob/Downloads/huge.bin", FileKind::regular, 300 * MB}});
    InsightsEngine engine(stored.repository);
    // The report is a temporary that is gone after this statement. That is fine here because the
    // pointer is only compared with nullptr; the second half of the test keeps its report in a
    // variable, since it reads the result.
    EXPECT_EQ(find(engine.run(startup, DetectorCatalog::all()), "downloads"), nullptr);

    // Below a Downloads folder at the top of the scan, depth does not matter, and a size of
    // exactly the limit is enough.
    auto home = stored.commit({{"Downloads/x/y/z.bin", FileKind::regular, 100 * MB}});
    const auto report = engine.run(home, DetectorCatalog::all());
    const auto* downloads = find(report, "downloads");
    ASSERT_NE(downloads, nullptr);
    EXPECT_EQ(pathsOf(*downloads), std::vector<std::string>{"Downloads/x/y/z.bin"});
}

// MARK: - Collapsing, totals and order

TEST(InsightsEngineTests, CollapsesMatchesNestedInsideAnotherMatch) {
    StoredSnapshots stored;
    // Folder sizes are the sums of what lies inside. proj/node_modules holds 100 + 50 = 150 bytes,
    // 180 on disk, with the nested copy included; the one in node_modules.old holds 30, and 40 on
    // disk.
    auto snapshotID = stored.commit({
        {"proj/node_modules/a.js", FileKind::regular, 100, 120},
        {"proj/node_modules/pkg/node_modules/b.js", FileKind::regular, 50, 60},
        {"proj/node_modules.old/node_modules/c.js", FileKind::regular, 30, 40},
        {"proj/build/x.o", FileKind::regular, 7, 8},
        {"proj/build2/y.o", FileKind::regular, 5, 6},
    });
    const auto& nested = stored.node("proj/node_modules");
    const auto& old = stored.node("proj/node_modules.old/node_modules");
    InsightsEngine engine(stored.repository);
    // The first two detectors look for the same name and differ in collapsing. The third has two
    // clauses whose folders share a beginning, "build" and "build2", without one lying inside the
    // other.
    auto report = engine.run(snapshotID, {detector("nm", {PathClause::nameEquals("node_modules", FileKind::directory)}, true),
                                          detector("flat", {PathClause::nameEquals("node_modules")}, false),
                                          detector("builds", {PathClause::nameEquals("build"), PathClause::nameEquals("build2")}, true)});
    ASSERT_EQ(report.results.size(), 3u);

    const auto* nm = find(report, "nm");
    ASSERT_NE(nm, nullptr);
    EXPECT_EQ(pathsOf(*nm), (std::vector<std::string>{"proj/node_modules", "proj/node_modules.old/node_modules"}));
    // First against the stored folder nodes, then against plain numbers: 150 + 30 = 180 logical
    // and 180 + 40 = 220 on disk.
    EXPECT_EQ(nm->totalLogical, nested.logicalBytes + old.logicalBytes);
    EXPECT_EQ(nm->totalAllocated, nested.allocatedBytes + old.allocatedBytes);
    EXPECT_EQ(nm->totalLogical, 180);
    EXPECT_EQ(nm->totalAllocated, 220);

    const auto* flat = find(report, "flat");
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->count(), 3u);  // without collapsing the nested copy counts again
    EXPECT_EQ(flat->totalLogical, 150 + 50 + 30);

    const auto* builds = find(report, "builds");
    ASSERT_NE(builds, nullptr);
    // Both folders stay. A test for nesting that compared the bare text, without the slash after
    // "build", would drop build2.
    EXPECT_EQ(pathsOf(*builds), (std::vector<std::string>{"proj/build", "proj/build2"}));

    // Largest on disk first.
    EXPECT_EQ(report.results[0].id(), "flat");
    // On disk, flat has 180 + 60 + 40 = 280 because the nested copy counts again, nm has 220, and
    // builds has 8 + 6 = 14.
    EXPECT_EQ(report.results[1].id(), "nm");
    EXPECT_EQ(report.results[2].id(), "builds");
}

TEST(InsightsEngineTests, HardLinkAliasesAddLogicalBytesOnly) {
    StoredSnapshots stored;
    // The second name of the file is stored with the alias flag and 0 bytes on disk. Both names
    // pass the 50 MB limit by logical size, so the logical total is 120 MB while the space on disk
    // counts once.
    auto snapshotID = stored.commit({
        {"a/big.iso", FileKind::regular, 60 * MB},
        {"b/big-link.iso", FileKind::regular, 60 * MB, 0, std::nullopt, FileNodeFlags::hardLinkAlias},
    });
    // Position 11 of the catalogue is the installers detector.
    auto report = InsightsEngine(stored.repository).run(snapshotID, {DetectorCatalog::all()[11]});
    ASSERT_EQ(report.results.size(), 1u);
    EXPECT_EQ(report.results[0].totalLogical, 120 * MB);
    EXPECT_EQ(report.results[0].totalAllocated, 60 * MB);
}

TEST(InsightsEngineTests, MatchOrderDependsOnCollapsing) {
    StoredSnapshots stored;
    // Equal on-disk sizes, different logical sizes; "é" composed sorts after "f", decomposed before it.
    auto snapshotID = stored.commit({
        {"f/cache/x", FileKind::regular, 10, 50},
        {"e\u0301/cache/x", FileKind::regular, 30, 50},
        {"b/cache/x", FileKind::regular, 20, 50},
        {"a/cache/x", FileKind::regular, 5, 90},
    });
    InsightsEngine engine(stored.repository);
    auto report = engine.run(snapshotID, {detector("collapsing", {PathClause::nameEquals("cache")}, true),
                                          detector("plain", {PathClause::nameEquals("cache")}, false)});
    const auto* collapsing = find(report, "collapsing");
    const auto* plain = find(report, "plain");
    ASSERT_TRUE(collapsing && plain);
    // With collapsing, the largest on disk comes first: a has 90, and the other three tie at 50
    // and go by path. The decomposed é starts with the byte of a plain "e" and would sort before
    // "f" by bytes; its place after "f" shows that paths are compared in composed form.
    EXPECT_EQ(pathsOf(*collapsing), (std::vector<std::string>{"a/cache", "b/cache", "f/cache", "e\u0301/cache"}));
    // Without collapsing, the largest logical size comes first: 30, 20, 10 and 5. The size on disk
    // plays no part, so a, the largest on disk, comes last.
    EXPECT_EQ(pathsOf(*plain), (std::vector<std::string>{"e\u0301/cache", "b/cache", "f/cache", "a/cache"}));
    // Equal totals keep the order the detectors were given.
    EXPECT_EQ(report.results[0].id(), "collapsing");
    EXPECT_EQ(report.results[1].id(), "plain");
    // Both detectors total 50 + 50 + 50 + 90 = 240 on disk, so the order in which they are given
    // is all that can decide between them.
    auto swapped = engine.run(snapshotID, {detector("plain", {PathClause::nameEquals("cache")}, false),
                                           detector("collapsing", {PathClause::nameEquals("cache")}, true)});
    EXPECT_EQ(swapped.results[0].id(), "plain");
}

TEST(InsightsEngineTests, DetectorsWithoutMatchesAreLeftOutAndBreakdownsStayFilled) {
    StoredSnapshots stored;
    std::vector<SnapshotEntry> entries;
    // Twenty-two files with an extension of their own each, of 100 to 121 bytes. With the README
    // that makes 23 extension entries, more than the 20 a report keeps.
    for (int i = 0; i < 22; ++i)
        entries.push_back({"files/f" + std::to_string(i) + ".e" + std::to_string(i), FileKind::regular, 100 + i});
    entries.push_back({"files/README", FileKind::regular, 1000});
    entries.push_back({"files/link", FileKind::symlink, 3});
    auto snapshotID = stored.commit(entries);
    InsightsEngine engine(stored.repository);

    auto empty = engine.run(snapshotID, {});
    EXPECT_TRUE(empty.results.empty());
    ASSERT_EQ(empty.kinds.size(), 2u);
    // 1000 for the README, 22 times 100, and 0 + 1 + ... + 21 = 231, over 23 files. The folder
    // that holds them gets no entry of its own.
    EXPECT_EQ(empty.kinds[0], (BreakdownEntry{"regular", 1000 + 22 * 100 + 231, 23}));
    EXPECT_EQ(empty.kinds[1], (BreakdownEntry{"symlink", 3, 1}));
    ASSERT_EQ(empty.extensions.size(), 20u);
    // The symlink has no extension either, but is not counted here: the entry shows one file and
    // 1000 bytes, not 1003.
    EXPECT_EQ(empty.extensions[0], (BreakdownEntry{"(no extension)", 1000, 1}));

    // An empty clause list matches nothing; it does not mean "no condition". The report has to
    // equal the one for no detectors at all, breakdowns included.
    auto none = engine.run(snapshotID, {detector("nothing", {PathClause::nameEquals("absent")}, true),
                                        detector("no clauses", {}, false)});
    EXPECT_TRUE(none.results.empty());
    EXPECT_EQ(none, empty);

    // An id that was never stored is no error. It gives an empty report, without breakdowns.
    auto unknown = engine.run(SnapshotID(), DetectorCatalog::all());
    EXPECT_EQ(unknown, InsightsReport{});
}

TEST(InsightsEngineTests, ReadsAtMostFiveThousandMatchesPerDetector) {
    StoredSnapshots stored;
    std::vector<SnapshotEntry> entries;
    // Every size is equal and the rows arrive in reverse path order, so that the 5000 kept
    // (smallest paths first) keep changing up to the last row; a few larger files lead.
    for (int i = 0; i < 12'000; ++i)
        entries.push_back({"d/f" + std::to_string(i) + ".bin", FileKind::regular, i % 4000 == 7 ? 9 : 1});
    auto snapshotID = stored.commit(entries, true);
    // The upper-case "BIN" finds the ".bin" files, as extensions are compared without regard to
    // case.
    const auto clause = PathClause::extensionIn({"BIN"}, 0);
    auto report = InsightsEngine(stored.repository).run(snapshotID, {detector("bins", {clause}, false)});
    ASSERT_EQ(report.results.size(), 1u);
    EXPECT_EQ(report.results[0].count(), 5000u);
    // Three files have 9 bytes, numbers 7, 4007 and 8007, and they come first. The other 4997
    // places go to the smallest paths in text order, where f10.bin comes before f2.bin.
    EXPECT_EQ(report.results[0].matches.front().logicalBytes, 9);
    // Equality with the repository's list shows that the right 5000 were kept and in the right
    // order, which the count alone would not.
    EXPECT_EQ(report.results[0].matches, stored.repository->nodes(snapshotID, {clause}, 5000));
}

TEST(InsightsEngineTests, RepositoryErrorsEndTheRun) {
    StoredSnapshots stored;
    auto snapshotID = stored.commit({{"proj/node_modules", FileKind::directory}});
    // Renaming the table after the commit makes the later reads fail, while the snapshot itself
    // was stored normally.
    stored.database->write([](SQLiteConnection& db) { db.execute("ALTER TABLE file_node RENAME TO file_node_gone"); });
    EXPECT_THROW(InsightsEngine(stored.repository).run(snapshotID, DetectorCatalog::all()), SQLiteError);
    // With no detectors the breakdowns still read the table, so this run has to throw too instead
    // of returning an empty report.
    EXPECT_THROW(InsightsEngine(stored.repository).run(snapshotID, {}), SQLiteError);
}

TEST(InsightsEngineTests, ReportsCompareAndHashByValue) {
    StoredSnapshots stored;
    auto snapshotID = stored.commit({{"a/.git", FileKind::directory}, {"a/.git/x", FileKind::regular, 4}});
    InsightsEngine engine(stored.repository);
    // Two separate runs over the same snapshot have to agree in every value and so in their hash.
    auto first = engine.run(snapshotID, DetectorCatalog::all());
    auto second = engine.run(snapshotID, DetectorCatalog::all());
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::hash<InsightsReport>{}(first), std::hash<InsightsReport>{}(second));
    // Also makes sure that there is a first result to change below.
    ASSERT_EQ(first.results.size(), 1u);
    EXPECT_EQ(first.results[0].id(), "git");
    // A change of one byte inside a single result is enough to make the whole reports unequal.
    second.results[0].totalAllocated += 1;
    EXPECT_NE(first, second);
}

} // namespace
} // namespace bytegarden
