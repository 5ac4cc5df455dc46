// The application's own database met under other names by the readers of files it does not own: a
// scanned bundle's property list, an icon, a desktop entry, a theme's index, user-dirs.dirs, an item
// previewed. None of them opens it, so the application keeps its locks on the file and on the log's
// index (closing any descriptor of either would drop them), and a lock on the log, standing in for
// one, stays too.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/BundleInfo.hpp"
#include "BytegardenUI/QuickLookController.hpp"
#include "BytegardenUI/Views/ApplicationsView.hpp"
#include "BytegardenUITests/ApplicationsTestSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "Platform/DesktopEntry.hpp"
#include "Platform/IconThemeLookup.hpp"
#include "Platform/UserFolders.hpp"
#include "Support/ProcessLocks.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

class DatabaseUnderOtherNames : public ModelFixture {
protected:
    // The new scan's check is what drops the stand-in below, and is waited for.
    bool idleChecks() const override { return true; }
    void SetUp() override {
        ModelFixture::SetUp();
        // The start's check of the search index opens a connection of SQLite's own beside ours,
        // whose close would drop the stand-in: it has ended first.
        startsCheckEnded();
        log_ = std::make_unique<StandInLock>(file("-wal"));
    }
    void TearDown() override {
        log_.reset();
        ModelFixture::TearDown();
    }

    fs::path file(const std::string& suffix) const { return databaseFile().string() + suffix; }
    ::testing::AssertionResult locksHeld() const {
        for (const char* suffix : {"", "-wal", "-shm"})
            if (!holdsLock(::getpid(), file(suffix)))
                return ::testing::AssertionFailure() << "no lock on local.sqlite" << suffix;
        return ::testing::AssertionSuccess();
    }
    bool logLockTaken() const { return log_->taken(); }
    void takeLogLockAgain() {
        log_.reset();
        log_ = std::make_unique<StandInLock>(file("-wal"));
    }

private:
    std::unique_ptr<StandInLock> log_;
};

std::optional<std::string> identifierOf(const AppModel& model, const std::string& name) {
    for (const auto& app : model.applications()->apps)
        if (app.name == name) return app.bundleIdentifier;
    ADD_FAILURE() << name << " is not listed";
    return std::nullopt;
}

} // namespace

// A scanned folder whose bundles' property lists are links to the open database, its log and its
// index: the catalog reads none of them, and the window keeps its locks; a plain one is read.
TEST_F(DatabaseUnderOtherNames, AScannedBundlesPropertyListThatIsTheDatabaseIsNotRead) {
    ASSERT_TRUE(logLockTaken());
    ASSERT_TRUE(locksHeld());
    writeInfoPlist(tree() / "Applications" / "Plain.app", "org.example.plain", PlistFormat::xml);
    for (const auto& [suffix, name] : {std::pair{"", "Evil"}, {"-wal", "Log"}, {"-shm", "Index"}}) {
        const fs::path contents = makeFolder("Applications/" + std::string(name) + ".app/Contents");
        fs::create_symlink(file(suffix), contents / "Info.plist");
    }

    model().startScan(tree());
    ASSERT_TRUE(waitForScanEnd());
    // The new scan's check (made here rather than after the window's first rest) reads it on a
    // connection of SQLite's own, whose close drops the stand-in as it did the start's: once the
    // scan is marked checked, the stand-in is taken again.
    services().database()->checkNewestScan();
    ASSERT_EQ(services().database()->read([](SQLiteConnection& db) {
        return db.fetchInteger("SELECT count(*) FROM scan_snapshot WHERE checked_at IS NULL").value_or(1);
    }),
              0);
    takeLogLockAgain();
    ASSERT_TRUE(waitForApplications(model()));
    ASSERT_TRUE(model().applications().has_value());

    EXPECT_TRUE(locksHeld()) << "after the catalog read the bundles";
    EXPECT_EQ(identifierOf(model(), "Plain"), "org.example.plain");
    for (const char* name : {"Evil", "Log", "Index"}) EXPECT_EQ(identifierOf(model(), name), std::nullopt) << name;
}

// Every reader, given the database's files by their own names, by hard and symbolic links, and
// through a linked folder: nothing is read, and the locks stay.
TEST_F(DatabaseUnderOtherNames, NoReaderOpensTheDatabaseByAnyName) {
    ASSERT_TRUE(logLockTaken());
    ASSERT_TRUE(locksHeld());
    const fs::path names = folder().makeFolder("names");
    fs::create_directory_symlink(databaseFile().parent_path(), names / "linked");
    std::vector<fs::path> paths;
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        fs::create_hard_link(file(suffix), names / ("hard" + suffix));
        fs::create_symlink(file(suffix), names / ("soft" + suffix));
        for (const fs::path& path : {file(suffix), names / ("hard" + suffix), names / ("soft" + suffix),
                                     names / "linked" / file(suffix).filename()})
            paths.push_back(path);
    }
    int made = 0;
    // A place of its own for each name a reader is given.
    const auto place = [&] { return folder().makeFolder("places/" + std::to_string(++made)); };
    struct Reader {
        const char* what;
        std::function<bool(const fs::path&)> reads; // whether anything was read
    };
    const Reader readers[] = {
        {"a bundle's property list",
         [&](const fs::path& path) {
             const fs::path bundle = place() / "Some.app";
             fs::create_directories(bundle);
             fs::create_symlink(path, bundle / "Info.plist");
             return BundleInfo::iconFile(bundle).has_value() || BundleInfo::identifier(bundle).has_value();
         }},
        {"a bundle's icon",
         [&](const fs::path& path) {
             const fs::path bundle = place() / "Some.app";
             writeInfoPlist(bundle, "org.example.some", PlistFormat::xml);
             std::ofstream(bundle / "Contents" / "Info.plist")
                 << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIconFile</key>"
                    "<string>AppIcon</string></dict></plist>";
             fs::create_directories(bundle / "Contents" / "Resources");
             fs::create_hard_link(path, bundle / "Contents" / "Resources" / "AppIcon");
             return IconCache::bundleImage(bundle, 32).has_value();
         }},
        {"an entry's icon", [&](const fs::path& path) { return IconCache::entryImage(path, 32).has_value(); }},
        {"a theme's icon",
         [&](const fs::path& path) {
             const fs::path icons = place();
             fs::create_directories(icons / "T" / "apps");
             std::ofstream(icons / "T" / "index.theme") << "[Icon Theme]\nDirectories=apps\n[apps]\nSize=32\n";
             fs::create_symlink(path, icons / "T" / "apps" / "app.png");
             IconThemeLookup lookup({{icons}, {}});
             return IconCache::themedImage(lookup, "app", "T", 32).has_value();
         }},
        {"a theme's index",
         [&](const fs::path& path) {
             const fs::path icons = place();
             fs::create_directories(icons / "T" / "apps");
             fs::create_symlink(path, icons / "T" / "index.theme");
             std::ofstream(icons / "T" / "apps" / "app.png") << "icon";
             return IconThemeLookup({{icons}, {}}).find("app", "T", 32, 1).has_value();
         }},
        {"a desktop entry", [&](const fs::path& path) { return DesktopEntry::read(path, "").has_value(); }},
        {"user-dirs.dirs",
         [&](const fs::path& path) {
             const fs::path config = place();
             fs::create_symlink(path, config / "user-dirs.dirs");
             const auto folders =
                 UserFolders::of({{"HOME", folder().path().string()}, {"XDG_CONFIG_HOME", config.string()}});
             return folders.downloadFolder().has_value();
         }},
        {"the preview",
         [&](const fs::path& path) {
             return PreviewWindow::load(path.string(), QSize(64, 64)).mode != PreviewWindow::Mode::facts;
         }},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.what);
        for (const auto& path : paths) {
            SCOPED_TRACE(path.string());
            EXPECT_FALSE(reader.reads(path));
            EXPECT_TRUE(locksHeld());
        }
    }
    // The same readers read such a file when it is not the database's.
    const auto text = [&](const std::string& contents) { return folder().writeFile("names/" + std::to_string(++made), contents); };
    EXPECT_TRUE(readers[4].reads(text("[Icon Theme]\nDirectories=apps\n[apps]\nSize=32\n"))) << readers[4].what;
    EXPECT_TRUE(readers[5].reads(text("[Desktop Entry]\nType=Application\nName=Plain\n"))) << readers[5].what;
    EXPECT_TRUE(readers[6].reads(text("XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"))) << readers[6].what;
    EXPECT_TRUE(readers[7].reads(text("plain text"))) << readers[7].what;
}
