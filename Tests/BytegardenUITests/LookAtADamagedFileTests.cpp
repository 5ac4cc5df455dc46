// Damage met in the database makes it look at the whole file before anything is set aside or
// mended, which on a large file takes long (here the look is held at the file until the test lets
// it go, and the file's writer reports damage as a scan is stored). Meanwhile the window reads the
// history as ever (or, where the file is held alone and reads wait for the writer, fails at once
// and keeps what it showed), and the quit cuts the look short: the file stays where it is, as it
// was.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/SharingFixture.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Support/HeldLook.hpp"
#include "Support/LocalDatabaseCounters.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <thread>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

// Held alone, the application looks at its file on its writer.
class LookAtADamagedFile : public SharingFixture {
protected:
    void TearDown() override {
        if (held_) held_->letGo();
        SharingFixture::TearDown();
        held_.reset();
    }

    // Whether a read, where the file is held alone, is refused because the writer looks.
    bool readRefused() {
        try {
            services().database()->read([](SQLiteConnection& db) { db.fetchInteger("SELECT 1"); });
            return false;
        } catch (const SQLiteError& error) {
            return error.primaryCode() == SQLITE_BUSY;
        }
    }

    std::unique_ptr<HeldLook> held_;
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
    const auto pages = database.read([](SQLiteConnection& db) { return db.fetchInteger("PRAGMA page_count"); });
    ASSERT_GT(pages.value_or(0), 150);
    // The writer reports damage as the next snapshot is stored (the file itself is whole), and the
    // look that follows is held at the file: where the file is shared, every read of a connection
    // opened from then on (the look's own); held alone, the file once the writer begins the look,
    // so that the store's own rollback goes on.
    database.queue().inDatabase([&](SQLiteConnection& db) {
        const auto report = [](sqlite3_context* context, int, sqlite3_value**) {
            // Nothing may be thrown through SQLite: a hold not taken shows as no look held.
            if (auto* held = static_cast<std::unique_ptr<HeldLook>*>(sqlite3_user_data(context)); held && *held) {
                try {
                    (*held)->hold();
                } catch (...) {
                }
            }
            sqlite3_result_error_code(context, SQLITE_CORRUPT);
        };
        const auto lookBegins = [](unsigned, void* held, void* statement, void*) -> int {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            auto& look = *static_cast<std::unique_ptr<HeldLook>*>(held);
            if (sql && std::strstr(sql, "integrity_check") && look) {
                try {
                    look->hold();
                } catch (...) {
                }
            }
            return 0;
        };
        sqlite3_create_function(db.handle(), "report_damage", 0, SQLITE_UTF8, alone() ? nullptr : &held_, report,
                                nullptr, nullptr);
        if (alone()) sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, lookBegins, &held_);
        db.execute("CREATE TEMP TRIGGER damage_met AFTER INSERT ON main.scan_snapshot "
                   "BEGIN SELECT report_damage(); END");
    });
    model().showHistory();
    ASSERT_EQ(model().history().size(), 1u);
    held_ = std::make_unique<HeldLook>(mount_.get(), "Bytegarden/local.sqlite");
    const auto looksBefore = LocalDatabaseCounters::looksMade(database);

    writeFile("second.bin", 100);
    model().startScan(tree());
    // The scan reaches its store through the window's queued calls: the loop runs meanwhile.
    ASSERT_TRUE(waitFor([&] { return held_->held(); }, std::chrono::seconds(60))) << "no look at the file began";
    EXPECT_EQ(LocalDatabaseCounters::looksMade(database), looksBefore + 1) << "the damage met was not looked at";
    EXPECT_TRUE(database.isChecking());
    if (alone()) {
        EXPECT_TRUE(readRefused()) << "a read that would wait for the writer was served while it looked";
    }

    // The window reads while the look is held: a read that waited for it would wait until the
    // guard let the look go.
    int shown = 0;
    for (int turn = 0; turn < 20; ++turn) {
        model().loadHistory();
        if (model().history().size() == 1u) ++shown;
        QApplication::processEvents();
    }
    EXPECT_FALSE(held_->gaveUp()) << "the window waited for the look";
    EXPECT_TRUE(held_->held()) << "the look went on while held";
    EXPECT_EQ(shown, 20) << "the history showed less than is kept";
    ASSERT_TRUE(model().scan());

    // The quit waits for the scan's threads once it has cut the look short: the look is let go
    // then, and stops at once. A quit that waited for the look would wait for the guard.
    const auto scan = model().scanTask();
    ASSERT_TRUE(scan);
    std::thread quitSeen([&] {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!scan->isCancelled() && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held_->letGo();
    });
    model().shutdown();
    quitSeen.join();
    EXPECT_FALSE(held_->gaveUp()) << "the quit waited for the look";
    EXPECT_LT(held_->operationsSinceLetGo(), *pages / 2) << "the look read on after the quit";
    quit();
    held_.reset();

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
