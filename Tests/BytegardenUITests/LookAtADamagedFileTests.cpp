// Damage met in the database makes it look at the whole file before anything is set aside or
// mended, which on a large file takes long (here the file reads slowly, and its writer reports
// damage as a scan is stored). Meanwhile the window reads the history as ever (or,
// where the file is held alone and reads wait for the writer, fails at once and keeps what it
// showed), and the quit ends the look at once: the file stays where it is, as it was.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/SharingFixture.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Support/SlowReadingFiles.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Held alone, the application looks at its file on its writer.
class LookAtADamagedFile : public SharingFixture {
protected:
    void TearDown() override {
        SharingFixture::TearDown();
        slow_.reset();
    }

    // From now on the file reads slowly for a look at it: a connection opened beside the
    // application's, or, held alone, the writer itself.
    void slowDown() {
        if (alone()) mount_->delay(std::chrono::milliseconds(40), "Bytegarden/local.sqlite");
        else slow_ = std::make_unique<SlowReadingFiles>(std::chrono::milliseconds(40));
    }
    // Whether a look at the file reads it now: a connection opened since reads it, or, held alone,
    // a read is refused because the writer looks.
    bool looking() {
        if (!alone()) return slow_->reads() > 0;
        try {
            services().database()->read([](SQLiteConnection& db) { db.fetchInteger("SELECT 1"); });
            return false;
        } catch (const SQLiteError& error) {
            return error.primaryCode() == SQLITE_BUSY;
        }
    }

    std::unique_ptr<SlowReadingFiles> slow_;
};

TEST_P(LookAtADamagedFile, NeitherHoldsTheWindowNorTheQuit) {
    writeFile("first.bin", 100);
    model().startScan(tree());
    ASSERT_TRUE(waitFor([&] { return !model().scan() && model().route().is<AppRoute::Explore>(); }));
    // A file of some size, so that the look reads many pages.
    auto& database = *services().database();
    database.write([](SQLiteConnection& db) {
        db.execute("CREATE TABLE filler (b BLOB)");
        db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
                   "INSERT INTO filler SELECT zeroblob(16000) FROM n");
    });
    ASSERT_TRUE(database.truncateLog());
    // The writer reports damage as the next snapshot is stored (the file itself is whole).
    database.queue().inDatabase([](SQLiteConnection& db) {
        const auto report = [](sqlite3_context* context, int, sqlite3_value**) {
            sqlite3_result_error_code(context, SQLITE_CORRUPT);
        };
        sqlite3_create_function(db.handle(), "report_damage", 0, SQLITE_UTF8, nullptr, report, nullptr, nullptr);
        db.execute("CREATE TEMP TRIGGER damage_met AFTER INSERT ON main.scan_snapshot "
                   "BEGIN SELECT report_damage(); END");
    });
    model().showHistory();
    ASSERT_EQ(model().history().size(), 1u);
    slowDown();

    writeFile("second.bin", 100);
    model().startScan(tree());
    ASSERT_TRUE(waitFor([&] { return looking(); }, std::chrono::seconds(30)))
        << (alone() ? "no read was refused: none came while the writer looked, or each waited for it"
                    : "no look at the file began");

    Clock::duration longest{};
    int shownShort = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < until) {
        const auto start = Clock::now();
        model().loadHistory();
        longest = std::max(longest, Clock::now() - start);
        if (model().history().size() != 1u) ++shownShort;
        waitFor([] { return false; }, std::chrono::milliseconds(10));
    }
    EXPECT_LT(longest, std::chrono::seconds(1)) << "the window waited for the look";
    EXPECT_EQ(shownShort, 0) << "the history showed less than is kept";
    EXPECT_TRUE(model().scan()) << "the look ended before the quit: it was not slow";

    const auto quitAt = Clock::now();
    model().shutdown();
    EXPECT_LT(Clock::now() - quitAt, std::chrono::seconds(2)) << "the quit waited for the look";
    if (mount_) mount_->answer();
    quit();
    slow_.reset();

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(databaseFile().parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& name) { return name.find("-damaged-") != std::string::npos; }),
              0);
    const auto reopened = LocalDatabase::open(databaseFile());
    EXPECT_EQ(reopened->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM filler"); }), 150)
        << "the file is the one looked at";
}

INSTANTIATE_TEST_SUITE_P(, LookAtADamagedFile, ::testing::Bool(), SharingFixture::sharing);

} // namespace
