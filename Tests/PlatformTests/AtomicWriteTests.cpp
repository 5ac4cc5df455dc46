#include "Platform/AtomicWrite.hpp"
#include "Platform/ProtectedFiles.hpp"

#include "Support/DiskIdentity.hpp"
#include "Support/ScanRunTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace bytegarden {
namespace {

namespace fs = std::filesystem;
using testing::DiskIdentity;
using testing::diskIdentityOf;
using testing::TempFolder;
using Kind = AtomicWrite::Outcome::Kind;

std::string contents(const fs::path& file) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A folder "out" for reports beside a held database "data/local.sqlite" with its log, and the
// hook reset after each test.
class AtomicWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = temp_.makeFolder("out");
        const fs::path data = temp_.makeFolder("data");
        // Makes local.sqlite and local.sqlite-wal but no -shm file, which the refusal test relies
        // on. The content is plain text, since nothing here opens it as a database.
        for (const char* suffix : {"", "-wal"}) temp_.writeFile("data/local.sqlite" + std::string(suffix), "history");
        database_ = data / "local.sqlite";
        hold_.emplace(database_);
        file_ = diskIdentityOf(database_);
        // Every later identity check compares with file_, so a default value here would make those
        // checks meaningless.
        ASSERT_NE(file_, DiskIdentity{});
    }
    // A hook can capture a test's local variables by reference, so it must not outlive the test,
    // even one left early by an exception.
    void TearDown() override { AtomicWrite::setStepHook({}); }

    // The history as it was: its file, its content, and no report written into it.
    void expectHistoryUntouched() const {
        // The identity shows a replacement even by a file of equal content; the content checks
        // below show a write in place.
        EXPECT_TRUE(diskIdentityOf(database_) == file_) << "the database was replaced";
        EXPECT_EQ(contents(database_), "history");
        EXPECT_EQ(contents(database_.string() + "-wal"), "history");
    }
    // Nothing but `names` in the report folder: no temporary file left behind.
    void expectOnly(std::initializer_list<const char*> names) const {
        std::set<std::string> found, wanted(names.begin(), names.end());
        for (const auto& entry : fs::directory_iterator(out_)) found.insert(entry.path().filename().string());
        EXPECT_EQ(found, wanted);
    }

    TempFolder temp_;
    fs::path out_;
    fs::path database_;
    DiskIdentity file_;
    // Built in SetUp once the path is known. As the last member it is destroyed first, so the hold
    // ends before temp_ goes.
    std::optional<ProtectedFiles::Hold> hold_;
};

TEST_F(AtomicWriteTest, WritesANewFileAndReplacesAnOldOneKeepingItsPermissions) {
    EXPECT_EQ(AtomicWrite::write((out_ / "new.csv").string(), "a,b").kind, Kind::written);
    EXPECT_EQ(contents(out_ / "new.csv"), "a,b");

    // Longer than the new content, so that overwriting without truncating would leave a visible
    // tail.
    temp_.writeFile("out/old.csv", "an older, longer report");
    fs::permissions(out_ / "old.csv", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(AtomicWrite::write((out_ / "old.csv").string(), "new").kind, Kind::written);
    EXPECT_EQ(contents(out_ / "old.csv"), "new");
    EXPECT_EQ(fs::status(out_ / "old.csv").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    expectOnly({"new.csv", "old.csv"});
}

// A link at the name is replaced by the report; where it led stays as it was, made or not.
TEST_F(AtomicWriteTest, ALinkAtTheNameIsReplacedNeverWrittenThrough) {
    temp_.writeFile("elsewhere.txt", "kept");
    fs::create_symlink(temp_.path() / "elsewhere.txt", out_ / "to file.csv");
    fs::create_symlink(temp_.path() / "not made", out_ / "dangling.csv");
    for (const char* name : {"to file.csv", "dangling.csv"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(AtomicWrite::write((out_ / name).string(), "report").kind, Kind::written);
        EXPECT_FALSE(fs::is_symlink(out_ / name));
        EXPECT_EQ(contents(out_ / name), "report");
    }
    EXPECT_EQ(contents(temp_.path() / "elsewhere.txt"), "kept");
    EXPECT_FALSE(fs::exists(temp_.path() / "not made"));
}

TEST_F(AtomicWriteTest, APlaceThatCannotTakeTheFileFailsAndKeepsWhatIsThere) {
    temp_.makeFolder("out/folder.csv");
    const struct {
        // Joined to out_ with a slash: the first has no parent folder, the second names a folder,
        // and the empty one leaves a path ending in the slash, which is out_ itself.
        const char* name;
        int error;
    } cases[] = {{"missing/report.csv", ENOENT}, {"folder.csv", EISDIR}, {"", EISDIR}};
    for (const auto& place : cases) {
        SCOPED_TRACE(place.name);
        const auto outcome = AtomicWrite::write(out_.string() + "/" + place.name, "report");
        EXPECT_EQ(outcome.kind, Kind::failed);
        EXPECT_EQ(outcome.error, place.error);
    }
    EXPECT_TRUE(fs::is_directory(out_ / "folder.csv"));
    EXPECT_TRUE(fs::is_empty(out_ / "folder.csv"));
    expectOnly({"folder.csv"});
}

// The database's own names (its index not made yet among them), and any link to them.
TEST_F(AtomicWriteTest, TheHistorysFilesAreRefusedUnderEveryName) {
    fs::create_symlink(database_, out_ / "link.csv");
    fs::create_symlink(database_.string() + "-wal", out_ / "log link.csv");
    fs::create_hard_link(database_, out_ / "hard link.csv");
    // The -shm file does not exist, so it has no identity to compare and can only be recognised by
    // its name.
    const fs::path refused[] = {database_, database_.string() + "-wal", database_.string() + "-shm",
                                out_ / "link.csv", out_ / "log link.csv", out_ / "hard link.csv"};
    for (const auto& place : refused) {
        SCOPED_TRACE(place);
        EXPECT_EQ(AtomicWrite::write(place.string(), "report").kind, Kind::protectedFile);
    }
    expectHistoryUntouched();
    EXPECT_FALSE(fs::exists(database_.string() + "-shm"));
    EXPECT_TRUE(fs::is_symlink(out_ / "link.csv"));
    EXPECT_TRUE(diskIdentityOf(out_ / "hard link.csv") == file_);
    expectOnly({"link.csv", "log link.csv", "hard link.csv"});
    // expectOnly looks only in out_, while the writes to the database's own names could leave a
    // temporary file here.
    for (const auto& entry : fs::directory_iterator(database_.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".bytegarden-")) << entry.path();
}

// Another program turns the chosen name into a link to the database, or a hard link to it, at each
// point between the write's steps: the write is refused, whatever the name holds stays there, and
// the history is untouched.
TEST_F(AtomicWriteTest, ANameSwappedForTheHistoryAtAnyStepIsRefused) {
    const struct {
        const char* what;
        bool hard;
    } swaps[] = {{"symbolic link", false}, {"hard link", true}};
    for (AtomicWrite::Step step :
         {AtomicWrite::Step::folderOpened, AtomicWrite::Step::nameChecked, AtomicWrite::Step::dataWritten}) {
        for (const auto& swap : swaps) {
            SCOPED_TRACE(std::string(swap.what) + " at step " + std::to_string(int(step)));
            // Each of the six rounds, three steps by two kinds of link, starts from an ordinary
            // file, so only the swap can cause the refusal.
            temp_.writeFile("out/link.csv", "harmless");
            int swapped = 0;
            AtomicWrite::setStepHook([&](AtomicWrite::Step reached) {
                if (reached != step) return;
                // Creating a link fails when the name is taken, so it is made aside and renamed
                // over link.csv, which replaces the name in one move.
                const fs::path staged = temp_.path() / "staged";
                if (swap.hard) fs::create_hard_link(database_, staged);
                else fs::create_symlink(database_, staged);
                fs::rename(staged, out_ / "link.csv");
                ++swapped;
            });
            EXPECT_EQ(AtomicWrite::write((out_ / "link.csv").string(), "report").kind, Kind::protectedFile);
            AtomicWrite::setStepHook({});
            // Shows that the write reached this step exactly once and the swap took place.
            EXPECT_EQ(swapped, 1);
            expectHistoryUntouched();
            EXPECT_EQ(fs::is_symlink(out_ / "link.csv"), !swap.hard);
            // Holds for both kinds: the symbolic link is followed to the database, and the hard
            // link is the same file.
            EXPECT_TRUE(diskIdentityOf(out_ / "link.csv") == file_);
            expectOnly({"link.csv"});
            // Removes only the link, so the next round's writeFile does not meet a name that still
            // leads to the database.
            fs::remove(out_ / "link.csv");
        }
    }
}

} // namespace
} // namespace bytegarden
