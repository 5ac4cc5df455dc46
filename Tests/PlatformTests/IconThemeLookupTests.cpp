/*
 * Checks how an icon name becomes a file on disk, and how the text of a theme's index is parsed on
 * the way there. The fixture lays out icon folders and a pixmaps folder in a temporary folder,
 * made anew for every test that uses it, and lookups built from places() search them by theme,
 * size and scale. A lookup keeps what it has read, so a test that changes the disk must mind which
 * lookup saw the files first. The remaining tests need no disk: they parse a string or derive
 * folders from environment values.
 */
#include "Platform/IconThemeLookup.hpp"
#include "Platform/ProtectedFiles.hpp"
#include "Platform/UserFolders.hpp"

#include "Support/ScanRunTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace bytegarden {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Directory = IconThemeLookup::Directory;

// A small theme "Fixture" whose index lies in the user's icon folder and whose icons lie there and
// in a shared one; it inherits "Parent" (which inherits it back); "hicolor" and a pixmaps folder
// come last.
class IconThemeLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // around32 names no Type and so counts as a threshold folder: 32 with a threshold of 4
        // covers 28 to 36. nosize has no Size, which drops it from the index although an icon lies
        // in it.
        temp_.writeFile("user/icons/Fixture/index.theme",
                        "[Icon Theme]\nName=Fixture\nInherits=Parent\n"
                        "Directories=16x16/apps,48x48/apps,around32/apps,scalable/apps,nosize/apps\n"
                        "ScaledDirectories=48x48@2/apps\n\n"
                        "[16x16/apps]\nSize=16\nType=Fixed\n"
                        "[48x48/apps]\nSize=48\nType=Fixed\nContext=Applications\n"
                        "[around32/apps]\nSize=32\nThreshold=4\n"
                        "[scalable/apps]\nSize=128\nMinSize=100\nMaxSize=512\nType=Scalable\n"
                        "[nosize/apps]\nType=Fixed\n"
                        "[48x48@2/apps]\nSize=48\nScale=2\nType=Fixed\n");
        // both.svg and both.png lie side by side, so only the preferred format can decide between
        // them.
        for (const char* file : {"16x16/apps/sized.png", "48x48/apps/sized.png", "48x48/apps/both.svg",
                                 "48x48/apps/both.png", "around32/apps/near32.png", "scalable/apps/vector.svg",
                                 "nosize/apps/unlisted.png", "48x48@2/apps/double.png"})
            temp_.writeFile(std::string("user/icons/Fixture/") + file, "icon");
        // No index lies beside this icon: the one in the user's folder has to serve the theme's
        // folders in the shared place too.
        temp_.writeFile("shared/icons/Fixture/48x48/apps/only-shared.png", "icon");
        // A folder bearing an icon's file name, which must not be returned as an icon.
        temp_.makeFolder("user/icons/Fixture/48x48/apps/folder.png");
        // Since Parent leads back to Fixture, a search that finds nothing in either has to
        // remember the themes it has visited, or it would never reach hicolor.
        temp_.writeFile("shared/icons/Parent/index.theme",
                        "[Icon Theme]\nInherits=Fixture\nDirectories=apps\n[apps]\nSize=24\nType=Fixed\n");
        temp_.writeFile("shared/icons/Parent/apps/inherited.png", "icon");
        temp_.writeFile("shared/icons/hicolor/index.theme", "[Icon Theme]\nDirectories=apps\n[apps]\nSize=32\n");
        temp_.writeFile("shared/icons/hicolor/apps/fallback.png", "icon");
        temp_.writeFile("shared/pixmaps/loose.xpm", "icon");
        // Writing a file below it makes folder.png a folder here as well, the same trap for the
        // pixmaps search.
        temp_.writeFile("shared/pixmaps/folder.png/inside", "icon");
    }

    IconThemeLookup::Places places() const {
        // home-icons is not created, so each search also shows that a missing folder is passed
        // over.
        return {{temp_.path() / "home-icons", temp_.path() / "user/icons", temp_.path() / "shared/icons"},
                {temp_.path() / "shared/pixmaps"}};
    }

    TempFolder temp_;
};

TEST_F(IconThemeLookupTest, FindsTheIconOfTheSizeAskedForElseTheNearestThenInheritedHicolorAndPixmaps) {
    struct Case {
        const char* name;
        const char* theme;
        int size;
        int scale;
        std::optional<std::string> expected; // relative to the temporary folder
    };
    const std::optional<std::string> none;
    // With no exact match the smallest distance wins: 40 is 8 from 48 but 24 from 16, and 20 is 4
    // from 16 but 28 from 48. Scale multiplies the size, so 24 at scale 2 asks for 48 pixels and
    // matches 48x48 at scale 1. A vector asked for at 16 lies below its range of 100 to 512 and is
    // still the nearest there is. Names or themes with a path in them, and a size of 0, give
    // nothing.
    const Case cases[] = {
        {"sized", "Fixture", 16, 1, "user/icons/Fixture/16x16/apps/sized.png"},
        {"sized", "Fixture", 48, 1, "user/icons/Fixture/48x48/apps/sized.png"},
        {"sized", "Fixture", 40, 1, "user/icons/Fixture/48x48/apps/sized.png"},
        {"sized", "Fixture", 20, 1, "user/icons/Fixture/16x16/apps/sized.png"},
        {"sized", "Fixture", 24, 2, "user/icons/Fixture/48x48/apps/sized.png"}, // the same pixels
        {"both", "Fixture", 48, 1, "user/icons/Fixture/48x48/apps/both.png"},
        {"near32", "Fixture", 35, 1, "user/icons/Fixture/around32/apps/near32.png"},
        {"vector", "Fixture", 256, 1, "user/icons/Fixture/scalable/apps/vector.svg"},
        {"vector", "Fixture", 16, 1, "user/icons/Fixture/scalable/apps/vector.svg"},
        {"double", "Fixture", 48, 2, "user/icons/Fixture/48x48@2/apps/double.png"},
        {"only-shared", "Fixture", 48, 1, "shared/icons/Fixture/48x48/apps/only-shared.png"},
        {"inherited", "Fixture", 48, 1, "shared/icons/Parent/apps/inherited.png"},
        {"fallback", "Fixture", 48, 1, "shared/icons/hicolor/apps/fallback.png"},
        {"fallback", "Nowhere", 48, 1, "shared/icons/hicolor/apps/fallback.png"},
        {"fallback", "", 48, 1, "shared/icons/hicolor/apps/fallback.png"},
        {"loose", "Fixture", 48, 1, "shared/pixmaps/loose.xpm"},
        {"unlisted", "Fixture", 48, 1, none},
        {"folder", "Fixture", 48, 1, none},
        {"missing", "Fixture", 48, 1, none},
        {"../Fixture/48x48/apps/sized", "Fixture", 48, 1, none},
        {"sized", "../user/icons/Fixture", 48, 1, none},
        {"sized", "Fixture", 0, 1, none},
    };
    IconThemeLookup lookup(places());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.theme + " at " + std::to_string(c.size) + "@" +
                     std::to_string(c.scale));
        const auto found = lookup.find(c.name, c.theme, c.size, c.scale);
        EXPECT_EQ(found, c.expected ? std::optional<fs::path>(temp_.path() / *c.expected) : std::nullopt);
    }
}

TEST_F(IconThemeLookupTest, ReadsAnIndexOnceAndKeepsEachAnswer) {
    IconThemeLookup lookup(places());
    // This first call fills both stores the test is about: the index of Fixture and the answer for
    // size 48.
    const auto first = lookup.find("sized", "Fixture", 48, 1);
    ASSERT_TRUE(first);
    fs::remove(*first);
    fs::remove(temp_.path() / "user/icons/Fixture/index.theme");
    EXPECT_EQ(lookup.find("sized", "Fixture", 48, 1), first) << "the answer is kept";
    // Size 16 was not asked for before, so no kept answer can help: the lookup must work it out
    // from the index it read before the file was removed.
    EXPECT_EQ(lookup.find("sized", "Fixture", 16, 1), temp_.path() / "user/icons/Fixture/16x16/apps/sized.png")
        << "the index is kept";
    // The icon for size 16 is still on disk, so the empty result comes from the missing index
    // alone.
    EXPECT_EQ(IconThemeLookup(places()).find("sized", "Fixture", 16, 1), std::nullopt) << "a new lookup reads afresh";
}

// The index is read like any file the application does not own: never one of its own files.
TEST_F(IconThemeLookupTest, AnIndexThatIsTheProcesssOwnFileIsNotRead) {
    // The content is a valid index and an icon of the right size is in place, so nothing but the
    // hold can explain an empty result.
    const fs::path own = temp_.writeFile("data/local.sqlite", "[Icon Theme]\nDirectories=apps\n[apps]\nSize=48\n");
    temp_.writeFile("user/icons/Linked/apps/sized.png", "icon");
    // A hard link is a second name for the same file, so comparing paths would not reveal that it
    // is the held one.
    fs::create_hard_link(own, temp_.path() / "user/icons/Linked/index.theme");
    // The hold is a named object so that it lasts through the lookup below.
    const ProtectedFiles::Hold held(own);
    EXPECT_EQ(IconThemeLookup(places()).find("sized", "Linked", 48, 1), std::nullopt);
}

TEST(IconThemeIndexTests, ListsTheDirectoriesWithTheirSizesAndTheThemesInherited) {
    // The text mixes line endings and puts spaces around the equals sign and after the comma, none
    // of which may end up in a value. "a" is listed twice but kept once, while "missing" has no
    // group and "nosize" no Size, so both are left out.
    const auto index = IconThemeLookup::parseIndex("# a theme\n[Icon Theme]\nInherits = Adwaita, hicolor\n"
                                                   "Directories=a,b,missing,nosize,a\nScaledDirectories=c\n"
                                                   "[a]\nSize=16\nType=Fixed\n[b]\r\nSize=64\r\nMinSize=8\r\n"
                                                   "MaxSize=256\r\nType=Scalable\r\n[nosize]\nType=Fixed\n"
                                                   "[c]\nSize=32\nScale=2\nThreshold=1\n");
    EXPECT_EQ(index.inherits, (std::vector<std::string>{"Adwaita", "hicolor"}));
    // The values run: size, scale, smallest size, largest size, threshold. Left unsaid, the scale
    // is 1, the threshold 2, and both bounds equal the size, as "a" shows with 16, 1, 16, 16, 2.
    // Scaled directories follow the plain ones.
    const std::vector<Directory> expected{
        {"a", Directory::Type::fixed, 16, 1, 16, 16, 2},
        {"b", Directory::Type::scalable, 64, 1, 8, 256, 2},
        {"c", Directory::Type::threshold, 32, 2, 32, 32, 1},
    };
    EXPECT_EQ(index.directories, expected);
    // A line outside any group is ignored rather than refused, which leaves an empty index.
    EXPECT_EQ(IconThemeLookup::parseIndex("no group=at all\n"), IconThemeLookup::Index{});
}

TEST(IconThemeIndexTests, PlacesAreTheSessionsIconAndPixmapFolders) {
    // The home folder adds .icons ahead of the data folders but has no pixmaps folder; neither has
    // the user's own data folder.
    const auto places = IconThemeLookup::Places::of(UserFolders::of(
        {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/data/ann"}, {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"}}));
    EXPECT_EQ(places.iconFolders, (std::vector<fs::path>{"/home/ann/.icons", "/data/ann/icons",
                                                          "/usr/local/share/icons", "/usr/share/icons"}));
    EXPECT_EQ(places.pixmapFolders, (std::vector<fs::path>{"/usr/local/share/pixmaps", "/usr/share/pixmaps"}));
}

} // namespace
} // namespace bytegarden
