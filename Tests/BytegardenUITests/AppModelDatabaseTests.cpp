// What the user reads when the database file meets trouble, and that a second instance never
// waits for the first: the sentences are true, the scan that met the trouble is kept, and the
// history shows only what the database holds.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/Schema.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "BytegardenUITests/ScreenRendering.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "Support/EndedProcess.hpp"
#include "Support/Gate.hpp"
#include "Support/OtherProcessLock.hpp"

#include <QAccessible>
#include <QApplication>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <utility>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

class AppModelDatabaseTests : public ModelFixture {
protected:
    bool waitForExplore() {
        return waitFor([&] { return !model().scan() && model().route().is<AppRoute::Explore>(); });
    }
    // The window's files moved away while it runs, and another program makes a database of its
    // own at the path and holds the whole file (`other`).
    void replaceWhileOpenByAFileAnotherProgramHolds(std::optional<OtherProcessLock>& other) {
        // The start's own work done first (its check, and the writes queued before this): work of
        // the start that met the file held would keep the scan's save waiting behind it, unsaid.
        ASSERT_TRUE(startsCheckEnded());
        services().database()->queue().write([](SQLiteConnection&) {});
        const auto away = folder().makeFolder("away");
        for (const char* suffix : {"", "-wal", "-shm"})
            if (fs::exists(databaseFile().string() + suffix))
                fs::rename(databaseFile().string() + suffix, away / (std::string("local.sqlite") + suffix));
        other.emplace(databaseFile(), OtherProcessLock::makesTheFile);
        other->holdAlone();
    }
    // The application started again as the launch makes it while another program holds the whole
    // file (`other`): a database of its own it made at the path once ours was gone, or, when it
    // `opensTheFile`, the history as the model left it.
    void restartWhileAnotherProgramHoldsTheFile(std::optional<OtherProcessLock>& other,
                                               OtherProcessLock::Opening opening = OtherProcessLock::makesTheFile) {
        quit();
        if (opening == OtherProcessLock::opensTheFile) {
            // Held so that no one even reads it, as a program that keeps no log beside the file can.
            SQLiteConnection(databaseFile().string(), SQLiteConnection::Mode::existing)
                .fetchText("PRAGMA journal_mode = DELETE");
            other.emplace(databaseFile());
        } else {
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(databaseFile().string() + suffix);
            other.emplace(databaseFile(), OtherProcessLock::makesTheFile);
        }
        other->holdAlone();
        startAgain([](const auto& live) { return BytegardenApp::makeModel(live); });
    }
    // Whether the window says that another program is using the file (the wait a guard only): a
    // notice beside the content, never the alert of an error.
    bool saysAnotherProgramHoldsTheFile() {
        return waitFor([&] { return model().heldNotice() == std::optional<std::string>(heldSentence()); },
                       std::chrono::minutes(2)) &&
               model().errorMessage() != std::optional<std::string>(heldSentence());
    }
    std::string heldSentence() const {
        return "Another program is using the local database “" + databaseFile().string() +
               "”. Scans are kept until it has finished, then saved there.";
    }
};

// The file alone, or the whole data folder, deleted while the application runs.
TEST_F(AppModelDatabaseTests, ADatabaseDeletedWhileRunningIsNoticedWhenTheHistoryOpens) {
    writeFile("a.bin", 100);
    const std::string sentence = "The local database was deleted while Bytegarden was running. A new one was started "
                                 "at “" + databaseFile().string() + "”; the scans kept before are gone.";
    for (const bool folderToo : {false, true}) {
        SCOPED_TRACE(folderToo ? "the folder deleted" : "the file deleted");
        model().startScan(tree());
        ASSERT_TRUE(waitForExplore());
        model().showHistory();
        ASSERT_EQ(model().history().size(), 1u);
        // Removed in the writer's turn: the check the history's first showing sent may still be
        // on its way, and its opening of the file anew would otherwise land amid the removal.
        services().database()->queue().write([&](SQLiteConnection&) {
            if (folderToo) fs::remove_all(databaseFile().parent_path());
            else
                for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(databaseFile().string() + suffix);
        });

        model().showHistory();

        ASSERT_TRUE(waitFor([&] { return model().errorMessage() == std::optional<std::string>(sentence); }))
            << model().errorMessage().value_or("(none)");
        EXPECT_TRUE(model().history().empty()) << "nothing is shown as kept that is not";
        EXPECT_FALSE(model().snapshot());
        EXPECT_TRUE(fs::exists(databaseFile()));
        model().dismissError();
    }

    // Scans are kept in the new file.
    model().startScan(tree());
    ASSERT_TRUE(waitForExplore());
    EXPECT_EQ(SQLiteSnapshotRepository(LocalDatabase::open(databaseFile())).snapshots(model().activeScope()->id).size(),
              1u);
}

// The data folder made a file while a scan reads: nothing can be kept at its path any more, so
// the alert says what the start says when the database cannot be opened, and the scan is kept in
// memory and opens; the disk's free space has nothing to do with it.
TEST_F(AppModelDatabaseTests, ADataFolderMadeAFileDuringAScanSaysSoAndTheScanOpens) {
    writeFile("a.bin", 100);
    ASSERT_TRUE(startHeldScan());
    fs::remove_all(databaseFile().parent_path());
    std::ofstream(databaseFile().parent_path()) << "in the way";

    scanGate().letGo();

    ASSERT_TRUE(waitForExplore()) << model().errorMessage().value_or("(no alert)");
    EXPECT_EQ(model().errorMessage(), std::optional<std::string>(AppServices::fallbackSentence));
    EXPECT_EQ(model().announcement(), "Scan complete.");
    ASSERT_TRUE(model().snapshot());
    model().showHistory();
    ASSERT_EQ(model().history().size(), 1u);
    EXPECT_EQ(model().history().front().snapshots.front().id, model().snapshot()->id);
}

// The alert names the file the damaged database was kept as, beside the new one, and that file exists.
void expectDamagedSentence(const AppModel& model, const fs::path& databaseFile) {
    const auto said = model.errorMessage().value_or("");
    const std::string open = "“", close = "”";
    const std::string start =
        "The local database was damaged. It was kept as " + open + databaseFile.parent_path().string() + "/local-damaged-";
    EXPECT_EQ(said.rfind(start, 0), 0u) << said;
    const auto from = said.find(open) + open.size();
    const auto kept = said.substr(from, said.find(close) - from);
    EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_EQ(said.substr(said.find(close)), close + ", and a new one was started for your scans.");
}

// The scan that met the damage is the one the history shows, from the new file.
void expectOnlyTheOpenSnapshotKept(const AppModel& model) {
    ASSERT_EQ(model.history().size(), 1u);
    ASSERT_EQ(model.history().front().snapshots.size(), 1u);
    ASSERT_TRUE(model.snapshot());
    EXPECT_EQ(model.history().front().snapshots.front().id, model.snapshot()->id);
}

TEST_F(AppModelDatabaseTests, AScanThatMeetsADamagedDatabaseIsKeptAndTheSentenceNamesTheKeptFile) {
    writeFile("a.bin", 100);
    model().startScan(tree());
    ASSERT_TRUE(waitForExplore());
    const auto pages = services().database()->read([](SQLiteConnection& db) {
        return db.fetchTexts("SELECT rootpage FROM sqlite_master WHERE tbl_name = 'file_node'");
    });
    ASSERT_TRUE(services().database()->truncateLog());
    // Pages of the node table overwritten, as a failing disk would; the next start reads them.
    {
        std::fstream file(databaseFile(), std::ios::binary | std::ios::in | std::ios::out);
        const std::string garbage(16384, '\x5A');
        for (const auto& page : pages) {
            file.seekp((std::stoll(page) - 1) * 16384);
            file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        }
    }
    auto services = AppServices::live(std::map<std::string, std::string>{{"XDG_DATA_HOME", dataHome().string()}},
                                      dataHome());
    AppModel restarted(services);

    restarted.startScan(tree());
    ASSERT_TRUE(waitFor([&] { return !restarted.scan() && restarted.route().is<AppRoute::Explore>(); }));

    EXPECT_EQ(restarted.announcement(), "Scan complete.");
    expectDamagedSentence(restarted, databaseFile());
    expectOnlyTheOpenSnapshotKept(restarted);
    restarted.shutdown();
}

// The file's header overwritten while the application runs, then a folder opened with the
// application (as a second launch hands it over): the scan is kept in a new file.
TEST_F(AppModelDatabaseTests, AFolderOpenedAfterTheHeaderWasOverwrittenIsScannedIntoANewFile) {
    writeFile("a.bin", 100);
    model().startScan(tree());
    ASSERT_TRUE(waitForExplore());
    model().showWelcome();
    ASSERT_TRUE(services().database()->truncateLog());
    {
        std::fstream file(databaseFile(), std::ios::binary | std::ios::in | std::ios::out);
        const std::string garbage(100, '\x5A');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }

    model().scanIfDirectory(tree());

    ASSERT_TRUE(waitFor([&] { return !model().scan() && model().route().is<AppRoute::Explore>(); }))
        << model().announcement() << " / " << model().errorMessage().value_or("(no alert)");
    EXPECT_EQ(model().announcement(), "Scan complete.");
    expectDamagedSentence(model(), databaseFile());
    expectOnlyTheOpenSnapshotKept(model());
}

// The window's files moved away, and another program makes a database of its own at the path and
// holds the whole file for as long as it likes: a folder handed to the window is scanned, and its
// save waits for that program, the window saying so; once it lets go, the scan is kept in that
// file. Nothing goes to memory.
TEST_F(AppModelDatabaseTests, AFileAnotherProgramHoldsAtThePathIsWaitedForAndTheScanKeptInIt) {
    writeFile("a.bin", 100);
    std::optional<OtherProcessLock> other;
    replaceWhileOpenByAFileAnotherProgramHolds(other);

    model().scanIfDirectory(tree());

    ASSERT_TRUE(saysAnotherProgramHoldsTheFile()) << model().errorMessage().value_or("(no alert)");
    EXPECT_TRUE(model().scan()) << "the scan waits to be saved";
    other->commit();

    ASSERT_TRUE(waitForExplore()) << model().errorMessage().value_or("(no alert)");
    EXPECT_EQ(model().heldNotice(), std::nullopt) << "the wait is over";
    EXPECT_EQ(model().errorMessage(),
              std::optional<std::string>("The local database was replaced while Bytegarden was running. Bytegarden "
                                         "now uses the file at “" + databaseFile().string() + "”."));
    EXPECT_EQ(model().announcement(), "Scan complete.");
    ASSERT_TRUE(model().snapshot());
    EXPECT_EQ(services().databaseLocation(), databaseFile().string());
    EXPECT_TRUE(SQLiteSnapshotRepository(LocalDatabase::open(databaseFile())).snapshot(model().snapshot()->id))
        << "kept in the file at the path";
}

// Another program takes the write lock of the file open all along (another instance saving, a
// tool writing): a scan's save waits for it, the window saying so, and once the lock is let go
// the scan is kept and the words go.
TEST_F(AppModelDatabaseTests, ASaveWaitingForAnotherProgramsWriteLockIsSaidUntilItGoesOn) {
    writeFile("a.bin", 100);
    ASSERT_TRUE(startsCheckEnded());
    OtherProcessLock other(databaseFile());
    other.lock();

    model().startScan(tree());

    ASSERT_TRUE(saysAnotherProgramHoldsTheFile()) << model().errorMessage().value_or("(no alert)");
    EXPECT_TRUE(model().scan()) << "the scan waits to be saved";
    other.unlock();

    ASSERT_TRUE(waitForExplore()) << model().errorMessage().value_or("(no alert)");
    EXPECT_EQ(model().errorMessage(), std::nullopt);
    EXPECT_EQ(model().heldNotice(), std::nullopt) << "the wait is over";
    ASSERT_TRUE(model().snapshot());
    EXPECT_TRUE(SQLiteSnapshotRepository(LocalDatabase::open(databaseFile())).snapshot(model().snapshot()->id));
}

// Quitting while a scan's save waits for another program that holds the file: the quit waits for
// nothing outside the process, and the other program's file is left as it made it.
TEST_F(AppModelDatabaseTests, QuittingWhileTheSaveWaitsForAnotherProgramsFileEndsAtOnce) {
    writeFile("a.bin", 100);
    std::optional<OtherProcessLock> other;
    replaceWhileOpenByAFileAnotherProgramHolds(other);
    model().scanIfDirectory(tree());
    ASSERT_TRUE(waitFor([&] { return model().heldNotice().value_or("").starts_with("Another program is using"); },
                        std::chrono::minutes(2)))
        << model().errorMessage().value_or("(no alert)");

    // Ends while the other program still holds the file (it lets go two minutes on, at the latest).
    quit();

    other->commit();
    EXPECT_EQ(other->read(), "error: no such table: scan_snapshot") << "nothing of ours was written into it";
}

// Another program holds the whole file as the application starts: the window starts all the same
// and says so, a scan made meanwhile waits to be saved, and once the program lets go the scan is
// kept in that file beside the program's table and shown in the history. Nothing goes to memory.
TEST_F(AppModelDatabaseTests, AFileAnotherProgramHoldsAtTheStartIsWaitedForAndTheScanKeptInIt) {
    writeFile("a.bin", 100);
    std::optional<OtherProcessLock> other;
    restartWhileAnotherProgramHoldsTheFile(other);
    ASSERT_TRUE(saysAnotherProgramHoldsTheFile()) << model().errorMessage().value_or("(no alert)");
    EXPECT_EQ(model().services()->databaseLocation(), databaseFile().string());

    model().scanIfDirectory(tree());
    ASSERT_TRUE(waitFor([&] { return model().scan() && model().scan()->isCommitting; }, std::chrono::minutes(2)));
    EXPECT_EQ(model().heldNotice(), std::optional<std::string>(heldSentence())) << "the scan's save waits too";
    other->commit();

    ASSERT_TRUE(waitForExplore()) << model().errorMessage().value_or("(no alert)");
    // Nothing was replaced: the words of the wait go once it is over, and none take their place.
    EXPECT_TRUE(waitFor([&] { return !model().heldNotice(); })) << *model().heldNotice();
    EXPECT_EQ(model().errorMessage(), std::nullopt);
    EXPECT_EQ(model().announcement(), "Scan complete.");
    ASSERT_TRUE(model().snapshot());
    const auto id = model().snapshot()->id;
    model().showHistory();
    ASSERT_EQ(model().history().size(), 1u);
    ASSERT_EQ(model().history()[0].snapshots.size(), 1u);
    EXPECT_EQ(model().history()[0].snapshots[0].id, id);
    quit();
    const auto file = LocalDatabase::open(databaseFile());
    EXPECT_TRUE(SQLiteSnapshotRepository(file).snapshot(id)) << "kept in the file at the path";
    EXPECT_EQ(file->read([](SQLiteConnection& db) {
        return db.fetchInteger("SELECT count(*) FROM sqlite_master WHERE name = 'other_program'");
    }),
              std::optional<std::int64_t>(1));
}

// What the window told assistive technologies of its notice.
std::vector<std::pair<QAccessible::Event, QString>> noticeEvents;
void hearNotice(QAccessibleEvent* event) {
    if (event->object() && event->object()->objectName() == QStringLiteral("HeldNotice"))
        noticeEvents.emplace_back(event->type(), event->accessibleInterface()->text(QAccessible::Name));
}

// Another program holding the file is a wait, not a fault: the window says so in a line of its own,
// which takes no click and holds nothing up, and the line goes once the file is free.
TEST_F(AppModelDatabaseTests, AFileHeldAtTheStartIsALineInTheWindowNotAModalBoxAndGoesWhenFree) {
    std::optional<OtherProcessLock> other;
    noticeEvents.clear();
    QAccessible::installUpdateHandler(hearNotice);
    struct Unhear {
        ~Unhear() { QAccessible::installUpdateHandler(nullptr); }
    } unhear;
    restartWhileAnotherProgramHoldsTheFile(other);
    ContentView window(model());
    window.show();
    ASSERT_TRUE(saysAnotherProgramHoldsTheFile()) << model().errorMessage().value_or("(no alert)");
    QApplication::processEvents();

    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(window.alert(), nullptr);
    ASSERT_TRUE(window.heldNoticeShown());
    EXPECT_EQ(window.heldNotice()->text().toStdString(), heldSentence());
    QAccessibleInterface* notice = QAccessible::queryAccessibleInterface(window.heldNotice());
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->role(), QAccessible::Notification);
    EXPECT_EQ(notice->text(QAccessible::Name).toStdString(), heldSentence());
    EXPECT_TRUE(std::count(noticeEvents.begin(), noticeEvents.end(),
                           std::pair(QAccessible::Alert, QString::fromStdString(heldSentence()))) == 1)
        << "said once as it came";
    // It paints in both appearances, beside the content.
    expectRendersInBothAppearances(model(), "held-notice");

    other->commit();
    ASSERT_TRUE(waitFor([&] { return !model().heldNotice(); }, std::chrono::minutes(2)));
    QApplication::processEvents();
    EXPECT_FALSE(window.heldNoticeShown());
    EXPECT_EQ(window.alert(), nullptr);
}

// The paints the event loop delivers: to each widget, and to the notice with the words it showed.
class PaintsSeen final : public QObject {
public:
    explicit PaintsSeen(const ContentView& window) : window_(window) { qApp->installEventFilter(this); }
    ~PaintsSeen() override { qApp->removeEventFilter(this); }
    int of(const QObject* widget) const { return paints_.contains(widget) ? paints_.at(widget) : 0; }
    const std::vector<QString>& noticeTexts() const { return noticeTexts_; }
    QSize lastWindowSize() const { return lastWindowSize_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        ++paints_[watched];
        if (watched == &window_) lastWindowSize_ = window_.size();
        if (watched == window_.heldNotice()) noticeTexts_.push_back(window_.heldNotice()->text());
        return false;
    }

private:
    const ContentView& window_;
    std::map<const QObject*, int> paints_;
    std::vector<QString> noticeTexts_;
    QSize lastWindowSize_;
};

// The start meets the history held by another program and waits for it off the GUI thread: the
// window shows and paints at once, paints the line of the wait, and answers a resize with a new
// paint, all while the file is still held (until the test lets it go).
TEST_F(AppModelDatabaseTests, AHeldStartPaintsTheWindowAndItsLineWhileTheFileIsStillHeld) {
    writeFile("a.bin", 100);
    model().startScan(tree());
    ASSERT_TRUE(waitForExplore());
    std::optional<OtherProcessLock> other;
    restartWhileAnotherProgramHoldsTheFile(other, OtherProcessLock::opensTheFile);
    ASSERT_TRUE(services().database()->waitsForAnotherProgram()) << "the start waited for the file to be free";

    ContentView window(model());
    PaintsSeen paints(window);
    window.show();
    ASSERT_TRUE(waitFor([&] { return paints.of(&window) > 0; })) << "the window was never painted";
    const QString sentence = QString::fromStdString(heldSentence());
    ASSERT_TRUE(waitFor([&] { return std::ranges::count(paints.noticeTexts(), sentence) > 0; },
                        std::chrono::minutes(2)))
        << "the line of the wait was never painted";
    EXPECT_TRUE(services().database()->waitsForAnotherProgram());
    EXPECT_EQ(model().errorMessage(), std::nullopt);

    // The window goes on answering: a new size is painted while the file is held.
    const QSize larger = window.size() + QSize(40, 30);
    window.resize(larger);
    EXPECT_TRUE(waitFor([&] { return paints.lastWindowSize() == larger; })) << "the resize was not painted";
    EXPECT_TRUE(services().database()->waitsForAnotherProgram()) << "the file is held until it is let go";

    other->commit();
    ASSERT_TRUE(waitFor([&] { return !services().database()->waitsForAnotherProgram() && !model().heldNotice(); },
                        std::chrono::minutes(2)));
    EXPECT_TRUE(waitFor([&] { return !window.heldNoticeShown(); }));
    EXPECT_EQ(model().errorMessage(), std::nullopt);
}

// The history itself held at the start: the start's own work, done meanwhile on the history in
// memory, is done for the file once it is free (a job a killed scan left running is ended).
TEST_F(AppModelDatabaseTests, AHistoryHeldAtTheStartHasTheStartsWorkDoneOnceItIsFree) {
    writeFile("a.bin", 100);
    model().startScan(tree());
    ASSERT_TRUE(waitForExplore());
    const ScanJob ghost(JobID(), model().snapshot()->scopeID, now(), std::nullopt,
                        ScanPhase::enumerating, ScanStatus::running, ScanCounters{}, "engine", "none", std::nullopt);
    model().services()->store()->save(ghost);
    bytegarden::test::leaveToEndedProcess(*model().services()->database(), ghost.id);
    std::optional<OtherProcessLock> other;
    restartWhileAnotherProgramHoldsTheFile(other, OtherProcessLock::opensTheFile);
    ASSERT_TRUE(saysAnotherProgramHoldsTheFile()) << model().errorMessage().value_or("(no alert)");

    other->commit();
    ASSERT_TRUE(waitFor([&] { return !model().heldNotice(); }, std::chrono::minutes(2))) << *model().heldNotice();
    EXPECT_EQ(model().errorMessage(), std::nullopt);
    std::optional<ScanJob> ended;
    EXPECT_TRUE(waitFor([&] {
        ended = model().services()->store()->job(ghost.id);
        return ended && ended->status() != ScanStatus::running;
    }));
    ASSERT_TRUE(ended) << "the job is not in the file";
    EXPECT_EQ(ended->failureMessage, std::optional<std::string>("interrupted"));
}

// At the first start after an update the history's search rows are renumbered a short write at a
// time. A scan asked for while a step holds the writer (here, held as long as the test likes) says
// what it waits for, and runs once that step has ended; the renumbering then ends too.
TEST_F(AppModelDatabaseTests, AScanWaitingForTheRenumberingOfTheSearchRowsSaysSoAndRunsAfterTheStep) {
    writeFile("a.bin", 100);
    model().startScan(tree());
    ASSERT_TRUE(waitForExplore());
    quit();
    {
        // As an earlier version numbered them: each row under a number past every node's.
        SQLiteConnection db(databaseFile().string(), SQLiteConnection::Mode::existing);
        db.execute("BEGIN IMMEDIATE");
        db.execute("CREATE TEMP TABLE rows AS SELECT rowid AS number, name, path, node_seq, snapshot_seq FROM "
                   "search_document");
        db.execute("DELETE FROM search_document");
        db.execute("INSERT INTO search_document (rowid, name, path, node_seq, snapshot_seq) SELECT number + 1000, "
                   "name, path, node_seq, snapshot_seq FROM temp.rows");
        db.execute("DELETE FROM schema_migrations WHERE identifier = ?",
                   {std::string(Migrations::searchRowNumbersIdentifier)});
        db.execute("COMMIT");
    }
    Gate stepHeld;
    Gate stepEnds;
    std::atomic<bool> first{true};
    startAgain([&](const auto& live) {
        auto started = live();
        LocalDatabaseCounters::setRenumbering(*started->database(), {},
                                              [&](SQLiteConnection&, const SearchRowRenumbering::Step&) {
                                                  if (!first.exchange(false)) return;
                                                  stepHeld.open();
                                                  stepEnds.wait(std::chrono::minutes(2));
                                              });
        return std::make_unique<AppModel>(started);
    });
    ASSERT_TRUE(stepHeld.wait());
    writeFile("b.bin", 10);
    model().startScan(tree());
    const bool said = waitFor([&] {
        return model().scan() && model().scan()->waitingNote ==
                                      "Waiting for the history's search index to be updated\u2026";
    });
    const bool preparing = model().scan() && !model().scan()->presentation;
    stepEnds.open();
    ASSERT_TRUE(said) << model().scan().value_or(ScanState(JobID(), "")).waitingNote.value_or("no note");
    EXPECT_TRUE(preparing) << "the screen still reads Preparing…";
    ASSERT_TRUE(waitForExplore());
    ASSERT_TRUE(waitFor([&] { return !services().database()->renumbersSearchRows(); }));
    const auto left = services().database()->read([](SQLiteConnection& db) {
        return db.fetchInteger("SELECT count(*) FROM search_document WHERE rowid <> node_seq");
    });
    EXPECT_EQ(left, std::optional<std::int64_t>(0));
}

// Quitting while the start still waits for that program: the quit waits for nothing outside the
// process, and the other program's file is left as it made it.
TEST_F(AppModelDatabaseTests, QuittingWhileTheStartWaitsForAnotherProgramsFileEndsAtOnce) {
    writeFile("a.bin", 100);
    std::optional<OtherProcessLock> other;
    restartWhileAnotherProgramHoldsTheFile(other);
    ASSERT_TRUE(saysAnotherProgramHoldsTheFile()) << model().errorMessage().value_or("(no alert)");
    model().scanIfDirectory(tree());
    ASSERT_TRUE(waitFor([&] { return model().scan() && model().scan()->isCommitting; }, std::chrono::minutes(2)));

    // Ends while the other program still holds the file (it lets go two minutes on, at the latest).
    quit();

    other->commit();
    EXPECT_EQ(other->read(), "error: no such table: scan_snapshot") << "nothing of ours was written into it";
}

// A pipe between this process and a child: one byte at a time, each a step of the story.
class Steps {
public:
    Steps() {
        EXPECT_EQ(::pipe(toChild_), 0);
        EXPECT_EQ(::pipe(toParent_), 0);
    }
    ~Steps() {
        for (int fd : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]}) ::close(fd);
    }
    void tellChild() { (void)!::write(toChild_[1], "x", 1); }
    void tellParent() { (void)!::write(toParent_[1], "x", 1); }
    bool childSays() {
        char byte;
        return ::read(toParent_[0], &byte, 1) == 1;
    }
    void waitForParent() {
        char byte;
        (void)!::read(toChild_[0], &byte, 1);
    }

private:
    int toChild_[2] = {-1, -1};
    int toParent_[2] = {-1, -1};
};

// Without a model of the fixture's: the first instance is a child of this process, which must not
// take over open database state of the parent's.
using SecondInstanceTests = QtAppTest;

// Another instance, with its own session bus, holds the write lock for a long commit: a second
// start makes its services and model without waiting for it, and leaves its running job alone.
TEST_F(SecondInstanceTests, StartsBesideTheFirstsCommitAndLeavesItsJobAlone) {
    TempFolder data, scanned;
    const std::map<std::string, std::string> environment{{"XDG_DATA_HOME", data.path().string()}};
    const auto file = data.path() / "Bytegarden" / "local.sqlite";
    ScopeID scopeID;
    const auto running = [&] {
        return ScanJob(JobID(), scopeID, now(), std::nullopt, ScanPhase::committing, ScanStatus::running,
                       ScanCounters{}, "engine", "none", std::nullopt);
    };
    std::optional<ScanJob> theirs, ended;
    {
        auto services = AppServices::live(environment, data.path());
        scopeID = scanToEnd(*services, scanned.path()).scopeID;
        theirs.emplace(running());
        ended.emplace(running());
        // A job whose process has ended, to see when the second start has settled the jobs.
        services->store()->save(*ended);
        bytegarden::test::leaveToEndedProcess(*services->database(), ended->id);
    }

    // The first instance: nothing of this process's database is open as it starts.
    Steps steps;
    std::fflush(nullptr);
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        try {
            auto database = LocalDatabase::open(file);
            SQLiteLocalStore(database).save(*theirs);
            database->write([&](SQLiteConnection& db) {
                db.execute("UPDATE scan_job SET visited_count = 1 WHERE id = ?", {theirs->id.storageValue()});
                steps.tellParent(); // holding the write lock
                steps.waitForParent();
            });
            steps.tellParent(); // committed, still running
        } catch (...) {
            ::_exit(2);
        }
        for (;;) ::pause();
    }
    ASSERT_TRUE(steps.childSays());

    auto started = std::async(std::launch::async, [&] { return AppServices::live(environment, data.path()); });
    const bool startedBeside = started.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(startedBeside) << "the start waited for the other instance's write";
    if (!startedBeside) {
        steps.tellChild();
        started.wait();
    }
    auto second = started.get();
    auto model = std::make_unique<AppModel>(second);
    EXPECT_EQ(model->history().size(), 1u) << "the history is read beside the commit";

    steps.tellChild();
    ASSERT_TRUE(steps.childSays());
    EXPECT_TRUE(waitFor([&] { return second->store()->job(ended->id)->status() == ScanStatus::failed; }));
    EXPECT_EQ(second->store()->job(theirs->id)->status(), ScanStatus::running) << "the other instance still runs it";

    model->shutdown();
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
}

} // namespace
