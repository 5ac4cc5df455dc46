/*
 * Pins the built-in catalogue of storage detectors: their order, risks, clauses, texts and
 * collapse settings, along with the texts and JSON form of the risk levels. Several tests reach a
 * detector by its position in the list, so moving or inserting one means changing those indexes
 * together with the table of expected values. One test builds a catalogue for a given download
 * folder, and the others read the shared one.
 */
#include "Insights/DetectorCatalog.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <set>
#include <unordered_set>

namespace bytegarden {
namespace {

// One line of the expected catalogue, compared with the detector at the same position.
struct Expected {
    const char* id;
    RiskLevel risk;
    std::size_t clauseCount;
    // Compared with collapseNested: whether a match inside another match is dropped.
    bool collapse;
};

// Clause counts include the Linux places that follow each detector's first clauses.
const Expected expectedCatalog[] = {
    {"node_modules", RiskLevel::low, 1, true},       {"xcode-deriveddata", RiskLevel::low, 1, true},
    {"xcode-archives", RiskLevel::medium, 1, true},  {"ios-devicesupport", RiskLevel::low, 3, true},
    {"simulators", RiskLevel::medium, 2, true},      {"library-caches", RiskLevel::low, 2, true},
    {"docker", RiskLevel::high, 6, true},            {"homebrew-cache", RiskLevel::low, 2, true},
    {"package-caches", RiskLevel::low, 12, true},    {"build-output", RiskLevel::medium, 5, true},
    {"git", RiskLevel::high, 1, true},               {"installers", RiskLevel::low, 2, false},
    {"vm-images", RiskLevel::high, 4, true},         {"large-media", RiskLevel::medium, 1, false},
    {"downloads", RiskLevel::medium, 1, false},      {"trash", RiskLevel::low, 4, true},
};

TEST(DetectorCatalogTests, HoldsSixteenDetectorsInOrder) {
    const auto& all = DetectorCatalog::all();
    // Stops the test on a different length, because the loop indexes both lists with the same i.
    ASSERT_EQ(all.size(), std::size(expectedCatalog));
    std::set<std::string> ids;
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].id);
        EXPECT_EQ(all[i].id, expectedCatalog[i].id);
        EXPECT_EQ(all[i].risk, expectedCatalog[i].risk);
        EXPECT_EQ(all[i].clauses.size(), expectedCatalog[i].clauseCount);
        EXPECT_EQ(all[i].collapseNested, expectedCatalog[i].collapse);
        EXPECT_FALSE(all[i].title.empty());
        EXPECT_FALSE(all[i].whatItIs.empty());
        EXPECT_FALSE(all[i].whyLarge.empty());
        EXPECT_FALSE(all[i].recommendation.empty());
        EXPECT_FALSE(all[i].method.empty());
        ids.insert(all[i].id);
    }
    // A repeated id would make the set smaller than the list. Ids have to be unique because
    // results are looked up by them.
    EXPECT_EQ(ids.size(), all.size());
}

TEST(DetectorCatalogTests, TextsAndClausesOfRepresentativeDetectors) {
    // The positions used below follow the expected table: 0 node_modules, 6 docker, 8
    // package-caches, 11 installers, 12 vm-images, 13 large-media, 14 downloads and 15 trash.
    const auto& all = DetectorCatalog::all();
    const auto& node = all[0];
    EXPECT_EQ(node.title, "JavaScript dependencies (node_modules)");
    EXPECT_EQ(node.recommendation,
              "Remove for projects you are not working on; `npm install` or `pnpm install` recreates them.");
    EXPECT_EQ(node.clauses[0], PathClause::nameEquals("node_modules", FileKind::directory));

    const auto& docker = all[6];
    EXPECT_EQ(docker.clauses[0], PathClause::nameEquals("Docker.raw", FileKind::regular));
    EXPECT_EQ(docker.clauses[1], PathClause::pathSuffix("Library/Containers/com.docker.docker/Data/vms"));

    const auto& packages = all[8];
    EXPECT_EQ(packages.clauses.front(), PathClause::nameEquals(".npm", FileKind::directory));
    EXPECT_EQ(packages.clauses[8], PathClause::pathSuffix(".cache/yarn"));
    EXPECT_EQ(packages.clauses.back(), PathClause::pathSuffix("var/cache/apt/archives"));

    // Sizes are in decimal units, so 50'000'000 bytes is 50 MB. Extensions are written without
    // their dot.
    EXPECT_EQ(all[11].clauses[0],
              PathClause::extensionIn({"dmg", "pkg", "iso", "zip", "xip", "tar", "gz", "tgz", "7z", "rar"}, 50'000'000));
    EXPECT_EQ(all[12].clauses[0], PathClause::extensionIn({"vmdk", "vdi", "vhd", "vhdx", "qcow2", "utm", "pvm",
                                                           "vmwarevm", "hdd"},
                                                          100'000'000));
    EXPECT_EQ(all[13].clauses[0],
              PathClause::extensionIn({"mov", "mp4", "mkv", "avi", "m4v", "mxf", "webm", "mts"}, 500'000'000));
    // The limit has to agree with the "100 MB or larger" that the method text below promises to
    // the user.
    EXPECT_EQ(all[14].clauses[0], PathClause::largeFilesUnder("Downloads", 100'000'000));
    EXPECT_EQ(all[14].method,
              "Files under Downloads, 100 MB or larger (only when Downloads is inside the scanned folder).");
    EXPECT_EQ(all[15].title, "Trash");
    EXPECT_EQ(all[15].clauses[0], PathClause::nameEquals(".Trash", FileKind::directory));
    // The trash folder on a mounted volume carries the numeric user id, so the expected name is
    // built at run time: for user 1000 it is ".Trash-1000".
    EXPECT_EQ(all[15].clauses[2], PathClause::nameEquals(".Trash-" + std::to_string(::getuid()), FileKind::directory));
}

TEST(DetectorCatalogTests, ToolsNamedAreTheOnesOfThisSystem) {
    const auto& all = DetectorCatalog::all();
    EXPECT_EQ(all[15].recommendation, "Empty the Trash from your file manager when you are sure.");
    // Only the commands are searched for, so the wording around them can change freely.
    EXPECT_NE(all[8].recommendation.find("`sudo apt-get clean`"), std::string::npos);
    EXPECT_NE(all[8].recommendation.find("`pip cache purge`"), std::string::npos);
    EXPECT_NE(all[6].recommendation.find("`docker system prune`"), std::string::npos);
    for (const auto& detector : all) {
        SCOPED_TRACE(detector.id);
        // Covers the five texts of each detector, through pointers so that no string is copied.
        for (const std::string* text : {&detector.title, &detector.whatItIs, &detector.whyLarge,
                                        &detector.recommendation, &detector.method})
            EXPECT_EQ(text->find("Finder"), std::string::npos);
    }
}

TEST(DetectorCatalogTests, ADownloadFolderOfAnotherNameAddsItsOwnClause) {
    struct Case {
        std::optional<std::string> folder;
        std::size_t clauses;
    };
    // "Downloads" is already covered by the first clause, and "downloads" differs from it in case
    // alone, so neither adds a clause. "Dl/web" is another folder and adds a second one.
    for (const Case& c : {Case{std::nullopt, 1}, Case{"Downloads", 1}, Case{"downloads", 1}, Case{"Dl/web", 2}}) {
        auto catalog = DetectorCatalog::build(c.folder);
        // Has to stop the test on a wrong count, since clauses[1] is read next.
        ASSERT_EQ(catalog[14].clauses.size(), c.clauses);
        if (c.clauses == 2) {
            EXPECT_EQ(catalog[14].clauses[1], PathClause::largeFilesUnder("Dl/web", 100'000'000));
        }
    }
}

TEST(DetectorCatalogTests, TheUsualSuspectsLeaveOutXcodeAndItsSimulators) {
    std::vector<std::string> ids;
    for (const auto& detector : DetectorCatalog::usualSuspects()) ids.push_back(detector.id);
    // Four of the sixteen are gone: xcode-deriveddata, xcode-archives, ios-devicesupport and
    // simulators. The remaining twelve keep the catalogue's order.
    EXPECT_EQ(ids, (std::vector<std::string>{"node_modules", "library-caches", "docker", "homebrew-cache",
                                             "package-caches", "build-output", "git", "installers", "vm-images",
                                             "large-media", "downloads", "trash"}));
}

TEST(DetectorCatalogTests, IsBuiltOnceAndSharedAcrossThreads) {
    // The calls hand back addresses, not copies, so the comparison at the end asks for the very
    // same object and not just equal contents. std::launch::async gives each call a thread of its
    // own; without it a call could be put off until get() and run on this thread.
    std::vector<std::future<const std::vector<StorageDetector>*>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [] { return &DetectorCatalog::all(); }));
    const auto* first = &DetectorCatalog::all();
    for (auto& call : calls) EXPECT_EQ(call.get(), first);
}

TEST(DetectorCatalogTests, DetectorsCompareAndHashByEveryField) {
    const auto& all = DetectorCatalog::all();
    // All detectors have to be unequal to each other for the set to reach the size of the list.
    std::unordered_set<StorageDetector> set(all.begin(), all.end());
    EXPECT_EQ(set.size(), all.size());
    StorageDetector changed = all[0];
    EXPECT_EQ(changed, all[0]);
    EXPECT_EQ(std::hash<StorageDetector>{}(changed), std::hash<StorageDetector>{}(all[0]));
    changed.collapseNested = false;
    EXPECT_NE(changed, all[0]);
    // Goes back to the original first, so that the extra clause is the one difference.
    changed = all[0];
    changed.clauses.push_back(PathClause::pathContains("x"));
    EXPECT_NE(changed, all[0]);
}

TEST(RiskLevelTests, TextsLabelsAndCoding) {
    struct Row {
        RiskLevel risk;
        const char* text;
        const char* label;
    };
    // The text is the form used for parsing and JSON, the label is the wording for people. They
    // are checked separately because one can change without the other.
    const Row rows[] = {{RiskLevel::low, "low", "Usually safe to remove"},
                        {RiskLevel::medium, "medium", "Check before removing"},
                        {RiskLevel::high, "high", "Keep unless you are sure"}};
    for (const auto& row : rows) {
        EXPECT_EQ(toText(row.risk), row.text);
        EXPECT_EQ(label(row.risk), row.label);
        EXPECT_EQ(parseRiskLevel(row.text), row.risk);
        nlohmann::json j = row.risk;
        EXPECT_EQ(j, row.text);
        EXPECT_EQ(j.get<RiskLevel>(), row.risk);
    }
    // The order is part of the contract here, from low to high.
    EXPECT_EQ(allRiskLevels, (std::array{RiskLevel::low, RiskLevel::medium, RiskLevel::high}));
    EXPECT_EQ(parseRiskLevel("High"), std::nullopt);
    EXPECT_EQ(parseRiskLevel(""), std::nullopt);
    // Parsing reports a wrong text with nullopt, while decoding throws. A number is refused as
    // well, so a level cannot be stored by its position in the enumeration.
    EXPECT_THROW(nlohmann::json("High").get<RiskLevel>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json(2).get<RiskLevel>(), nlohmann::json::exception);
}

} // namespace
} // namespace bytegarden
