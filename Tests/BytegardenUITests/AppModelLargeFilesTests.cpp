#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "BytegardenUITests/FileDialogSupport.hpp"
#include "Domain/Date.hpp"
#include "Platform/AtomicWrite.hpp"
#include "Support/DiskIdentity.hpp"
#include "Support/HeldWrite.hpp"
#include "Storage/SQLiteLocalStore.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace bytegarden;
using namespace bytegarden::testing;
namespace fs = std::filesystem;

namespace {

class AppModelLargeFilesTests : public OpenTreeFixture {
protected:
    std::vector<std::string> listed() {
        std::vector<std::string> paths;
        for (const auto& node : model().largeFiles()) paths.push_back(node.relativePath);
        return paths;
    }

    // Chooses `name` in `folder` in the open save panel; false when no panel is open.
    static bool choose(const fs::path& folder, const std::string& name) {
        QFileDialog* panel = savePanel();
        if (!panel) return false;
        panel->setDirectory(QString::fromStdString(folder.string()));
        panel->selectFile(QString::fromStdString(name));
        static_cast<QDialog*>(panel)->done(QDialog::Accepted);
        return true;
    }
};

} // namespace

// MARK: Listing

TEST_F(AppModelLargeFilesTests, ListsTheLargestRegularFilesAtOrAboveTheMinimum) {
    writeFile("exact.bin", 1000);
    writeFile("below.bin", 999);
    writeFile("deep/big.bin", 3000);
    writeFile("deep/also 1000.bin", 1000);
    makeFolder("empty folder");

    model().showLargeFiles(); // nothing open
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Welcome{}));
    EXPECT_TRUE(model().largeFiles().empty());

    auto snapshot = scanAndOpen();
    model().showLargeFiles();
    EXPECT_EQ(model().route(), AppRoute(AppRoute::LargeFiles{snapshot.id}));
    ASSERT_TRUE(waitFor([&] { return !model().isLoadingLargeFiles(); }));
    EXPECT_TRUE(model().largeFiles().empty()) << "the default minimum is 10,000,000 bytes";

    model().setLargeFilesMinBytes(1000);
    EXPECT_TRUE(model().largeFiles().empty()) << "a new minimum waits for the screen's reload";
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    EXPECT_EQ(listed(), (std::vector<std::string>{"deep/big.bin", "deep/also 1000.bin", "exact.bin"}));
    for (const auto& node : model().largeFiles()) EXPECT_EQ(node.kind, FileKind::regular);

    model().setLargeFilesMinBytes(1001);
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    EXPECT_EQ(listed(), (std::vector<std::string>{"deep/big.bin"}));

    // The list is the open snapshot's, and a read that fails leaves it empty.
    services().store()->clearScanData();
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    EXPECT_TRUE(model().largeFiles().empty());
}

// A search or the detectors may hold the database's one read line for seconds: the list is read
// on a worker, the newest reading wins, and a reading of a snapshot no longer open brings nothing.
TEST_F(AppModelLargeFilesTests, TheListIsReadOffTheGUIThreadAndOnlyTheNewestReadingCounts) {
    writeFile("big.bin", 3000);
    writeFile("small.bin", 1000);
    scanAndOpen();
    QSignalSpy lists(&model(), &AppModel::largeFilesChanged);
    {
        HeldRead held(services().database(), std::chrono::seconds(10));
        model().setLargeFilesMinBytes(1000);
        model().loadLargeFiles();
        EXPECT_FALSE(held.outlasted()) << "the list was read on the GUI thread";
        EXPECT_TRUE(model().isLoadingLargeFiles());
        model().setLargeFilesMinBytes(2000);
        model().loadLargeFiles();
    }
    ASSERT_TRUE(waitFor([&] { return !model().isLoadingLargeFiles(); }));
    EXPECT_EQ(listed(), (std::vector<std::string>{"big.bin"}));
    EXPECT_EQ(lists.count(), 1) << "the reading asked first is not shown on the way";

    {
        HeldRead held(services().database(), std::chrono::seconds(10));
        model().setLargeFilesMinBytes(1000);
        model().loadLargeFiles();
        model().clearLocalData(); // the snapshot is gone once its clearing is applied
        ASSERT_TRUE(waitFor([&] { return !model().isClearingLocalData(); }));
        EXPECT_FALSE(model().isLoadingLargeFiles());
    }
    // Shutting down waits for every background job; the reading's delivery runs here.
    model().shutdown();
    QCoreApplication::processEvents();
    EXPECT_TRUE(model().largeFiles().empty());
}

TEST_F(AppModelLargeFilesTests, ListsAtMostFiveHundred) {
    for (int i = 0; i < 503; ++i) writeFile("many/" + std::to_string(1000 + i) + ".bin", 1 + i % 7);
    scanAndOpen();
    model().setLargeFilesMinBytes(1);
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    ASSERT_EQ(model().largeFiles().size(), 500u);
    EXPECT_EQ(model().largeFiles().front().logicalBytes, 7);
    EXPECT_EQ(model().largeFiles().back().logicalBytes, 1);
}

// MARK: The CSV report

TEST_F(AppModelLargeFilesTests, TheReportKeepsEveryFieldExactlyAsStored) {
    setModified(writeFile("say \"hi\".bin", 3000), 1767323045, 678'000'000); // 2026-01-02T03:04:05.678Z
    setModified(writeFile("dir/a,b.bin", 2000), 946684799, 999'000'000); // .999 is dropped, not rounded
    setModified(writeFile("line\nbreak \xE2\x80\xA6.bin", 1000), 1709208000, 0);
    writeFile("small.bin", 10);
    scanAndOpen();
    model().setLargeFilesMinBytes(1000);
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    ASSERT_EQ(model().largeFiles().size(), 3u);

    auto files = model().largeFiles();
    // A record without a time, and a kind other than regular, handed in as they are.
    files.push_back(FileNode(NodeID(), snapshot().id, std::nullopt, std::nullopt, "dir/x\"y", "x\"y",
                             FileKind::directory, 0, 4096, std::nullopt, 0, FileNodeFlags(), std::nullopt));
    const auto& say = files[0];
    const auto& ab = files[1];
    const auto& line = files[2];

    const fs::path out = folder().makeFolder("out");
    model().exportCSV(files, "Bytegarden large files.csv");
    QFileDialog* panel = savePanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), "Export report");
    EXPECT_EQ(panel->selectedFiles().value(0).section('/', -1), "Bytegarden large files.csv");
    ASSERT_TRUE(choose(out, "report.csv"));
    ASSERT_TRUE(waitFor([&] { return model().announcement() == "Report exported."; }));

    const std::string expected =
        "name,path,kind,size_bytes,on_disk_bytes,modified\n"
        "\"say \"\"hi\"\".bin\",\"say \"\"hi\"\".bin\",regular,3000," + std::to_string(say.allocatedBytes) +
        ",2026-01-02T03:04:05Z\n"
        "\"a,b.bin\",\"dir/a,b.bin\",regular,2000," + std::to_string(ab.allocatedBytes) +
        ",1999-12-31T23:59:59Z\n"
        "\"line\nbreak \xE2\x80\xA6.bin\",\"line\nbreak \xE2\x80\xA6.bin\",regular,1000," +
        std::to_string(line.allocatedBytes) + ",2024-02-29T12:00:00Z\n"
        "\"x\"\"y\",\"dir/x\"\"y\",directory,0,4096,";
    EXPECT_EQ(readFile(out / "report.csv"), expected);
    EXPECT_FALSE(model().errorMessage());
}

// A name or path a spreadsheet would read as a formula gets a "'" before it inside its quotes; a
// name that is not UTF-8 is written as stored, with U+FFFD, since the report is UTF-8 text.
TEST_F(AppModelLargeFilesTests, NoFieldIsAFormulaAndEveryByteIsUTF8) {
    const struct {
        std::string onDisk;
        std::size_t bytes;
        std::string name, path; // as written, inside the quotes
    } cases[] = {
        {"=HYPERLINK(1).bin", 9000, "'=HYPERLINK(1).bin", "'=HYPERLINK(1).bin"},
        {"+1.bin", 8000, "'+1.bin", "'+1.bin"},
        {"-2.bin", 7000, "'-2.bin", "'-2.bin"},
        {"@sum.bin", 6000, "'@sum.bin", "'@sum.bin"},
        {"\tt.bin", 5000, "'\tt.bin", "'\tt.bin"},
        {"\rr.bin", 4000, "'\rr.bin", "'\rr.bin"},
        {"dir/=x.bin", 3000, "'=x.bin", "dir/=x.bin"},
        {"a=b.bin", 2000, "a=b.bin", "a=b.bin"},
        {"raw\xff\xfe.bin", 1000, "raw\uFFFD\uFFFD.bin", "raw\uFFFD\uFFFD.bin"},
    };
    for (const auto& c : cases) writeFile(c.onDisk, c.bytes);
    scanAndOpen();
    model().setLargeFilesMinBytes(1000);
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    const auto files = model().largeFiles();
    ASSERT_EQ(files.size(), std::size(cases));

    std::string expected = "name,path,kind,size_bytes,on_disk_bytes,modified";
    for (std::size_t i = 0; i < files.size(); ++i)
        expected += "\n\"" + cases[i].name + "\",\"" + cases[i].path + "\",regular," + std::to_string(cases[i].bytes) +
                    "," + std::to_string(files[i].allocatedBytes) + "," + iso8601Seconds(*files[i].modifiedAt);
    const fs::path out = folder().makeFolder("out");
    model().exportCSV(files, "Bytegarden large files.csv");
    ASSERT_TRUE(choose(out, "report.csv"));
    ASSERT_TRUE(waitFor([&] { return model().announcement() == "Report exported."; }));
    const std::string written = readFile(out / "report.csv");
    EXPECT_EQ(written, expected);
    EXPECT_TRUE(QString::fromUtf8(written).toUtf8().toStdString() == written) << "not UTF-8";
}

TEST_F(AppModelLargeFilesTests, AnEmptyListGivesTheHeaderAloneAndReplacesAnOlderReport) {
    const fs::path out = folder().makeFolder("out");
    folder().writeFile("out/report.csv", "an older, longer report\nwith two lines\n");
    model().exportCSV({}, "Bytegarden large files.csv");
    ASSERT_TRUE(choose(out, "report.csv"));
    ASSERT_TRUE(waitFor([&] { return model().announcement() == "Report exported."; }));
    EXPECT_EQ(readFile(out / "report.csv"), "name,path,kind,size_bytes,on_disk_bytes,modified");
}

TEST_F(AppModelLargeFilesTests, ACancelledPanelWritesNothingAndAFailedWriteSaysSo) {
    const fs::path out = folder().makeFolder("out");
    model().exportCSV({}, "Bytegarden large files.csv");
    QFileDialog* panel = savePanel();
    ASSERT_NE(panel, nullptr);
    panel->reject();
    drainBackgroundWork();
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_EQ(model().announcement(), "");
    EXPECT_FALSE(model().errorMessage());
}

TEST_F(AppModelLargeFilesTests, AReportThatCannotBeWrittenThereLeavesNothingBehind) {
    const fs::path out = folder().makeFolder("out");
    model().exportCSV({}, "Bytegarden large files.csv");
    ASSERT_TRUE(choose(out, "missing/report.csv"));
    ASSERT_TRUE(waitFor([&] { return model().errorMessage().has_value(); }));
    EXPECT_EQ(*model().errorMessage(), "The report could not be written there.");
    EXPECT_EQ(model().announcement(), "");
    EXPECT_TRUE(fs::is_empty(out));
}

// A save renames a new file over the one a name leads to: the database's own name, a link to it
// or to its log, a hard link to it, or the name of a log or index not made yet would put the report
// in the history's place. Each is refused with a sentence that says why, and the history stays.
TEST_F(AppModelLargeFilesTests, AReportIsNeverWrittenOverTheHistory) {
    writeFile("big.bin", 3000);
    scanAndOpen();
    const fs::path out = folder().makeFolder("out");
    const fs::path database = databaseFile();
    ASSERT_TRUE(fs::exists(database.string() + "-wal"));
    fs::create_symlink(database, out / "link.csv");
    fs::create_symlink(database.string() + "-wal", out / "log link.csv");
    fs::create_hard_link(database, out / "hard link.csv");
    fs::create_symlink(database.string() + "-shm-not", out / "beside.csv");
    const DiskIdentity file = diskIdentityOf(database);
    const DiskIdentity log = diskIdentityOf(database.string() + "-wal");
    ASSERT_NE(file, DiskIdentity{});
    ASSERT_NE(log, DiskIdentity{});

    struct Place {
        fs::path folder;
        std::string name;
    };
    const Place refused[] = {
        {database.parent_path(), database.filename().string()},
        {out, "link.csv"},
        {out, "log link.csv"},
        {out, "hard link.csv"},
        {database.parent_path(), database.filename().string() + "-shm"},
    };
    for (const auto& place : refused) {
        SCOPED_TRACE(place.name);
        model().dismissError();
        model().exportCSV({}, "Bytegarden large files.csv");
        ASSERT_TRUE(choose(place.folder, place.name));
        ASSERT_TRUE(waitFor([&] { return model().errorMessage().has_value(); }));
        EXPECT_EQ(*model().errorMessage(),
                  "The report was not written there: that file is part of Bytegarden's scan history.");
        EXPECT_EQ(model().announcement(), "");
    }
    EXPECT_TRUE(diskIdentityOf(database) == file) << "the database was replaced";
    EXPECT_TRUE(diskIdentityOf(database.string() + "-wal") == log) << "the log was replaced";
    EXPECT_TRUE(fs::is_symlink(out / "link.csv"));
    EXPECT_TRUE(fs::is_symlink(out / "log link.csv"));
    EXPECT_TRUE(diskIdentityOf(out / "hard link.csv") == file);
    const auto kept = services().repository()->snapshots(snapshot().scopeID);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.front().id, snapshot().id);
    EXPECT_TRUE(services().repository()->node("big.bin", snapshot().id));

    // A link to a name beside them is written as any other name: the link is replaced by the
    // report, never written through.
    model().dismissError();
    model().exportCSV({}, "Bytegarden large files.csv");
    ASSERT_TRUE(choose(out, "beside.csv"));
    ASSERT_TRUE(waitFor([&] { return model().announcement() == "Report exported."; }));
    EXPECT_FALSE(fs::is_symlink(out / "beside.csv"));
    EXPECT_EQ(readFile(out / "beside.csv"), "name,path,kind,size_bytes,on_disk_bytes,modified");
    EXPECT_FALSE(fs::exists(database.string() + "-shm-not"));
}

// Another program turns the chosen name into a link to the database between the export's steps
// (the folder opened, the name checked, the report written beside it): each export is refused in
// words, never "Report exported.", and the history stays whole.
TEST_F(AppModelLargeFilesTests, ANameTurnedIntoTheHistoryDuringTheExportIsRefused) {
    writeFile("big.bin", 3000);
    scanAndOpen();
    const fs::path out = folder().makeFolder("out");
    const fs::path database = databaseFile();
    struct stat before {};
    ASSERT_EQ(::stat(database.c_str(), &before), 0);
    for (AtomicWrite::Step step :
         {AtomicWrite::Step::folderOpened, AtomicWrite::Step::nameChecked, AtomicWrite::Step::dataWritten}) {
        SCOPED_TRACE(int(step));
        folder().writeFile("out/link.csv", "harmless");
        std::atomic<int> swapped = 0;
        AtomicWrite::setStepHook([&, step](AtomicWrite::Step reached) {
            if (reached != step) return;
            fs::create_symlink(database, out / "staged");
            fs::rename(out / "staged", out / "link.csv");
            ++swapped;
        });
        model().dismissError();
        model().exportCSV({}, "Bytegarden large files.csv");
        ASSERT_TRUE(choose(out, "link.csv"));
        ASSERT_TRUE(waitFor([&] { return model().errorMessage().has_value(); }));
        AtomicWrite::setStepHook({});
        EXPECT_EQ(swapped, 1);
        EXPECT_EQ(*model().errorMessage(),
                  "The report was not written there: that file is part of Bytegarden's scan history.");
        EXPECT_EQ(model().announcement(), "");
        EXPECT_TRUE(fs::is_symlink(out / "link.csv"));
        fs::remove(out / "link.csv");
    }
    struct stat after {};
    ASSERT_EQ(::stat(database.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the database was replaced";
    EXPECT_TRUE(services().repository()->node("big.bin", snapshot().id));
    EXPECT_TRUE(fs::is_empty(out));
}
