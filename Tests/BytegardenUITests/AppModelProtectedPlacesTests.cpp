#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "BytegardenUITests/ScreenTestSupport.hpp"
#include "Storage/SQLiteLocalStore.hpp"

#include <QApplication>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;
namespace fs = std::filesystem;

namespace {

// The user scans their data home, where Bytegarden keeps its database and the desktop its Trash.
class AppModelProtectedPlacesTests : public OpenTreeFixture {
protected:
    ScanSnapshot scanDataHome() {
        auto snapshot = scanToEnd(services(), dataHome());
        EXPECT_TRUE(openAndWait(model(), snapshot));
        return snapshot;
    }
    // The review's rows as shown: section headers, then each item with its reason.
    std::vector<std::string> reviewRows(const std::vector<NodeID>& picked) {
        CleanupReviewView view(model());
        model().beginCleanup(picked);
        EXPECT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
        QApplication::processEvents();
        QApplication::processEvents();
        std::vector<std::string> rows;
        for (const auto& row : view.list()->rows()) {
            std::string line = row.isHeader ? "# " : "";
            for (std::size_t i = 0; i < row.texts.size(); ++i) line += (i ? " | " : "") + row.texts[i].text.toStdString();
            rows.push_back(line);
        }
        return rows;
    }
    NodeID idIn(const ScanSnapshot& snapshot, const std::string& relativePath) {
        auto found = services().repository()->node(relativePath, snapshot.id);
        if (!found) throw std::runtime_error("no node " + relativePath);
        return found->id;
    }
};

} // namespace

TEST_F(AppModelProtectedPlacesTests, TheDatabaseAndTheTrashAreNeverOfferedWhenTheDataHomeIsScanned) {
    // Something moved to the Trash earlier, and an application's own data beside Bytegarden's.
    folder().writeFile("data/Trash/files/old.iso", std::string(300, 'x'));
    folder().writeFile("data/Trash/info/old.iso.trashinfo", "[Trash Info]\nPath=/x/old.iso\n");
    folder().writeFile("data/other-app/cache.bin", std::string(500, 'x'));
    auto snapshot = scanDataHome();

    auto rows = reviewRows({idIn(snapshot, "Bytegarden"), idIn(snapshot, "Bytegarden/local.sqlite"),
                            idIn(snapshot, "Trash"), idIn(snapshot, "Trash/files/old.iso"), idIn(snapshot, "other-app")});
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "# Will move to Trash",
                        "other-app",
                        "# Blocked (will not be touched)",
                        "Bytegarden | Bytegarden's own data.",
                        "Bytegarden/local.sqlite | Bytegarden's own data.",
                        "Trash | The Trash itself.",
                        "Trash/files/old.iso | Already in the Trash.",
                    }));

    model().acknowledgeCleanup(true);
    model().confirmCleanup();
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));
    EXPECT_EQ(model().announcement(), "1 item moved to the Trash.");
    EXPECT_TRUE(fs::exists(databaseFile()));
    EXPECT_TRUE(fs::exists(dataHome() / "Trash" / "files" / "old.iso"));
    EXPECT_FALSE(fs::exists(dataHome() / "other-app"));
    // The history is still there, in the database that was never moved.
    EXPECT_TRUE(services().store()->scope(snapshot.scopeID).has_value());
    model().dismissCleanup();
}

// The folder that holds the data home, and folders that hold a volume's Trash: moving one would
// take the database or the Trash along, so each is kept with that reason.
TEST_F(AppModelProtectedPlacesTests, AFolderThatHoldsTheDatabaseOrATrashIsNeverOffered) {
    folder().writeFile("tree/stick/.Trash-1000/files/x", "x");
    folder().writeFile("tree/disk/.Trash/1000/files/y", "y");
    folder().writeFile("tree/disk-copy/.Trashes/z", "z"); // another platform's name: no Trash here
    folder().writeFile("tree/photos/p.jpg", "p");
    auto snapshot = scanToEnd(services(), folder().path());
    ASSERT_TRUE(openAndWait(model(), snapshot));

    auto rows = reviewRows({idIn(snapshot, "data"), idIn(snapshot, "tree/stick"), idIn(snapshot, "tree/disk"),
                            idIn(snapshot, "tree/disk-copy"), idIn(snapshot, "tree/photos")});
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "# Will move to Trash",
                        "tree/disk-copy",
                        "tree/photos",
                        "# Blocked (will not be touched)",
                        "data | Bytegarden's own data.",
                        "tree/disk | Holds the Trash; moving it would take the Trash along.",
                        "tree/stick | Holds the Trash; moving it would take the Trash along.",
                    }));
    model().dismissCleanup();
}
