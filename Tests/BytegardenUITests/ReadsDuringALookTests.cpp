// While the database looks at its whole file for damage (and mends what it found), the window's
// reads go on: searches typed meanwhile hold none of the workers, the large files load, and the
// newest search answers once the look has ended. A save that waits for the look says that the
// history is being checked; a save that failed says why. The look is held where it is by the
// fixture (its reads wait at a gate the test opens), never timed.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "Domain/StoreReplaced.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Support/SlowReadingFiles.hpp"

#include <QThread>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

class ReadsDuringALook : public ModelFixture {
protected:
    // A scanned tree whose files all match "alpha", opened in the explorer.
    void scanTree() {
        for (int i = 0; i < 5; ++i) writeFile("alpha-" + std::to_string(i) + ".bin", 100 * (i + 1));
        model().startScan(tree());
        ASSERT_TRUE(waitFor([&] { return !model().scan() && model().route().is<AppRoute::Explore>(); }));
    }
    // The search index's structure record overwritten: every search, and every save's search rows,
    // meet damage, which a look finds in the index alone and the mend makes anew from the rows.
    void damageSearchIndex() {
        // The start's check reads the index beside the writer: the damage must not meet it.
        ASSERT_TRUE(startsCheckEnded());
        services().database()->queue().write([](SQLiteConnection& db) {
            db.execute("UPDATE search_document_data SET block = x'A5A5A5A5A5A5A5A5' WHERE id = 10");
        });
    }
    // Whether a look at the file is under way and held at the gate.
    bool lookHeld() { return slow_ && slow_->held() > 0 && services().database()->isChecking(); }

    void TearDown() override {
        if (slow_) slow_->letGo();
        ModelFixture::TearDown();
        slow_.reset();
    }

    std::unique_ptr<SlowReadingFiles> slow_;
};

TEST_F(ReadsDuringALook, SearchesTypedMeanwhileHoldNoWorkerAndTheNewestAnswersAfterIt) {
    scanTree();
    damageSearchIndex();
    // A look opens a connection of its own beside the application's: its reads wait at the gate.
    slow_ = std::make_unique<SlowReadingFiles>(std::chrono::milliseconds(0));
    slow_->hold();

    // More searches than the model has workers, typed one after another.
    const int typed = QThread::idealThreadCount() + 1;
    const std::string word = "alpha";
    model().showSearch();
    for (int i = 0; i < typed; ++i) {
        model().setSearchText(word.substr(0, 1 + static_cast<std::size_t>(i) % word.size()));
        model().runSearch();
    }
    model().setSearchText(word);
    model().runSearch();
    ASSERT_TRUE(waitFor([&] { return lookHeld(); })) << "no look at the file began";

    model().setLargeFilesMinBytes(0);
    model().showLargeFiles();
    ASSERT_TRUE(waitFor([&] { return !model().isLoadingLargeFiles(); }))
        << "the large files waited for the look: every worker was held";
    EXPECT_EQ(model().largeFiles().size(), 5u);
    EXPECT_TRUE(lookHeld()) << "the look ended before the list was read";
    EXPECT_TRUE(model().isSearching()) << "the newest search waits for the look, as searching";
    EXPECT_FALSE(model().searchError());

    slow_->letGo();
    ASSERT_TRUE(waitFor([&] { return !model().isSearching(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(model().searchError()) << *model().searchError();
    EXPECT_EQ(model().searchResults().size(), 5u);
    EXPECT_NO_THROW(services().database()->queue().write([](SQLiteConnection& db) {
        db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
    })) << "the search index was not mended";
}

TEST_F(ReadsDuringALook, ASaveThatWaitsForTheLookSaysTheHistoryIsBeingChecked) {
    scanTree();
    damageSearchIndex();
    slow_ = std::make_unique<SlowReadingFiles>(std::chrono::milliseconds(0));
    slow_->hold();

    writeFile("alpha-more.bin", 600);
    model().startScan(tree());
    ASSERT_TRUE(waitFor([&] { return lookHeld(); }, std::chrono::seconds(30))) << "the save began no look";
    ASSERT_TRUE(waitFor([&] {
        return model().scan() && model().scan()->presentation &&
               model().scan()->presentation->phaseLabel == "Checking the history for damage\u2026";
    })) << (model().scan() && model().scan()->presentation ? model().scan()->presentation->phaseLabel : "no scan");
    EXPECT_TRUE(model().scan()->isCommitting);
    EXPECT_TRUE(model().route().is<AppRoute::Scan>());

    slow_->letGo();
    ASSERT_TRUE(waitForScanEnd(std::chrono::seconds(60)));
    EXPECT_FALSE(model().errorMessage()) << *model().errorMessage();
    EXPECT_TRUE(model().route().is<AppRoute::Explore>());
    EXPECT_EQ(model().history().front().snapshots.size(), 2u) << "every scan is kept";
}

// The words of a save that failed, by what the store met.
TEST_F(ReadsDuringALook, AFailedSaveSaysWhatHappened) {
    const std::string notSaved = "The scan finished but its results could not be saved";
    struct Case {
        const char* name;
        std::exception_ptr cause;
        std::string sentence;
    };
    const Case cases[] = {
        {"a full disk", std::make_exception_ptr(SQLiteError(SQLITE_FULL, "database or disk is full")),
         notSaved + ". Check free space and try again."},
        {"no cause known", nullptr, notSaved + ". Check free space and try again."},
        {"damage not mended", std::make_exception_ptr(SQLiteError(SQLITE_CORRUPT, "database disk image is malformed")),
         notSaved + ", because the local database is damaged and could not be repaired."},
        {"a damaged index's constraint failure", std::make_exception_ptr(SQLiteError(SQLITE_CONSTRAINT, "constraint failed")),
         notSaved + ", because the local database is damaged and could not be repaired."},
        {"damage that set the file aside", std::make_exception_ptr(StoreReplaced("started anew")),
         notSaved + ", because the local database was damaged; a new one was started for your scans. Scan again to "
                    "keep the results."},
        {"a mend without room", std::make_exception_ptr(NoRoomError("mending the database", 2'400'000'000, 113'000'000)),
         notSaved + ", because the disk that holds the local database has 113 MB free, and mending the database needs "
                    "2.4 GB. Every scan stored before is kept."},
        {"another program's lock", std::make_exception_ptr(SQLiteError(SQLITE_BUSY, "database is locked")),
         notSaved + ", because another program is using the local database. Try again when it has finished."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanFailure failure(ScanFailureCode::storageFailure, "the message is not shown");
        failure.setCause(c.cause);
        model().finishScan(failure);
        EXPECT_EQ(model().errorMessage(), std::optional<std::string>(c.sentence));
        EXPECT_EQ(model().announcement(), c.sentence);
        model().dismissError();
    }
}

// A save whose damage the look does not mend (the writer reports damage the look cannot find) says
// so, not that the disk may be full.
TEST_F(ReadsDuringALook, DamageNotMendedIsSaidAsSuch) {
    scanTree();
    services().database()->queue().inDatabase([](SQLiteConnection& db) {
        const auto report = [](sqlite3_context* context, int, sqlite3_value**) {
            sqlite3_result_error_code(context, SQLITE_CORRUPT);
        };
        sqlite3_create_function(db.handle(), "report_damage", 0, SQLITE_UTF8, nullptr, report, nullptr, nullptr);
        db.execute("CREATE TEMP TRIGGER damage_met AFTER INSERT ON main.scan_snapshot BEGIN SELECT report_damage(); END");
    });
    writeFile("alpha-more.bin", 600);
    model().startScan(tree());
    ASSERT_TRUE(waitForScanEnd(std::chrono::seconds(60)));
    EXPECT_EQ(model().errorMessage(),
              std::optional<std::string>("The scan finished but its results could not be saved, because the local "
                                         "database is damaged and could not be repaired."));
}

} // namespace
