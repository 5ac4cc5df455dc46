/*
 * Checks the accounting rules through their public calls: flags for sparse and compressed files,
 * hard-link claims, the roll-up of sizes in a record tree, and the compact list that stores the
 * records. The aggregator tests build records whose parentIndex is a position in the same list,
 * run a step on them in place, and then read the returned totals or the changed records. Records
 * are linked by position alone until nodes are made, when a parent's position is turned into its
 * identifier. A parent has to come before its children, so the tests that break this order expect
 * an error or an untouched list.
 */
#include "Accounting/AccountingPolicy.hpp"
#include "Accounting/ByteClassification.hpp"
#include "Accounting/HardLinkRegistry.hpp"
#include "Accounting/ScanRecord.hpp"
#include "Accounting/TreeAggregator.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <thread>
#include <unordered_set>

using namespace bytegarden;

namespace {

// Fills a record with only the values a test varies. No parent means the root, which gets an empty
// path; every other record starts with the path "entry", so a test that depends on paths or names
// sets them afterwards. The identifier is left as ScanRecord makes it.
ScanRecord record(std::optional<std::int64_t> parent, FileKind kind, std::int64_t logical = 0,
                  std::int64_t allocated = 0, FileNodeFlags flags = {}) {
    ScanRecord r;
    r.parentIndex = parent;
    r.kind = kind;
    r.logicalBytes = logical;
    r.allocatedBytes = allocated;
    r.flags = flags;
    r.relativePath = parent ? "entry" : "";
    r.displayName = "entry";
    return r;
}

} // namespace

// Pins the version text and the block size as a pair. Equality covers both, so the same version
// with 512-byte blocks is another policy.
TEST(AccountingPolicy, V1IsAccounting1With4096ByteBlocks) {
    EXPECT_EQ(AccountingPolicy::v1.version, "accounting-1");
    EXPECT_EQ(AccountingPolicy::v1.blockSize, 4096);
    EXPECT_EQ(AccountingPolicy::v1, (AccountingPolicy{"accounting-1", 4096}));
    EXPECT_NE(AccountingPolicy::v1, (AccountingPolicy{"accounting-1", 512}));
}

// A regular file is sparse when its allocated size is at least one block below its logical size:
// 8192 - 4096 = 4096 is enough, while 8191 - 4096 = 4095 is not. In the row with INT64_MAX and
// INT64_MIN the true difference does not fit in 64 signed bits, so a plain subtraction would
// overflow there. The other kinds get no flag, whatever their sizes and compression say.
TEST(ByteClassification, ClassifiesOnlyRegularFiles) {
    struct Case {
        FileKind kind;
        std::int64_t logical, allocated;
        bool compressed;
        FileNodeFlags expected;
    };
    const Case cases[] = {
        {FileKind::regular, 8192, 4096, false, FileNodeFlags::sparse},        // exactly one block short
        {FileKind::regular, 8191, 4096, false, {}},                           // one byte less
        {FileKind::regular, 100, 4096, false, {}},                            // logical below allocated
        {FileKind::regular, 10'000'000, 8192, false, FileNodeFlags::sparse},
        {FileKind::regular, 10'000, 0, true, FileNodeFlags::compressed},      // compressed, never also sparse
        {FileKind::regular, 0, 0, false, {}},
        {FileKind::regular, INT64_MAX, INT64_MIN, false, FileNodeFlags::sparse}, // no overflow
        {FileKind::directory, 1'000'000, 0, true, {}},
        {FileKind::package, 1'000'000, 0, false, {}},
        {FileKind::symlink, 1'000'000, 0, false, {}},
        {FileKind::special, 1'000'000, 0, false, {}},
        {FileKind::unknown, 1'000'000, 0, true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ByteClassification::flags(c.kind, c.logical, c.allocated, c.compressed, AccountingPolicy::v1),
                  c.expected)
            << toText(c.kind) << " " << c.logical << "/" << c.allocated;
}

// Device comes first, then inode, both printed as unsigned numbers: UINT64_MAX has to read
// 18446744073709551615 and not -1. The order counts in comparisons too, so {1, 2} and {2, 1} are
// different keys.
TEST(HardLinkKey, StableFileIDIsDecimalDeviceColonInode) {
    EXPECT_EQ((HardLinkKey{42, 7}.stableFileID()), "42:7");
    EXPECT_EQ((HardLinkKey{0, 0}.stableFileID()), "0:0");
    EXPECT_EQ((HardLinkKey{UINT64_MAX, 10}.stableFileID()), "18446744073709551615:10");
    EXPECT_EQ((HardLinkKey{1, 2}), (HardLinkKey{1, 2}));
    EXPECT_NE((HardLinkKey{1, 2}), (HardLinkKey{2, 1}));
}

// A key is the whole pair, so inode 100 on device 5 and inode 100 on device 6 are claimed
// separately. A refused claim adds nothing: the five calls leave three keys.
TEST(HardLinkRegistry, FirstClaimOfAKeyWinsOnce) {
    HardLinkRegistry registry;
    EXPECT_TRUE(registry.claimPrimary({5, 100}));
    EXPECT_FALSE(registry.claimPrimary({5, 100}));
    EXPECT_FALSE(registry.claimPrimary({5, 100}));
    EXPECT_TRUE(registry.claimPrimary({5, 101}));
    EXPECT_TRUE(registry.claimPrimary({6, 100}));
    EXPECT_EQ(registry.count(), 3);
}

// Eight threads claim the same 2000 keys, which makes 16000 competing calls. If looking a key up
// and storing it were not one indivisible step, two threads could both win a key and the wins
// would exceed 2000.
TEST(HardLinkRegistry, ConcurrentClaimsGiveExactlyOneWinnerPerKey) {
    HardLinkRegistry registry;
    // Atomic because the threads raise it at the same time; with a plain int that would be a data
    // race.
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (std::uint64_t k = 0; k < 2000; ++k)
                if (registry.claimPrimary({1, k})) ++wins;
        });
    // Joining first means that every claim has ended, so both counts below are final.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 2000);
    EXPECT_EQ(registry.count(), 2000);
}

// A list without a root is valid input as long as it is empty: it gives default totals instead of
// an error.
TEST(TreeAggregator, EmptyListGivesZeroTotals) {
    ScanRecordList records;
    EXPECT_EQ(TreeAggregator::aggregate(records), AggregateTotals{});
}

// The root's own 7 and 9 bytes belong to the totals, and it counts as a node but not as its own
// descendant. When it is unreadable, its logical 7 bytes, not the allocated 9, become inaccessible
// bytes. It still is not partial, because that flag tells of something unreadable further down.
TEST(TreeAggregator, RootAloneKeepsItsOwnValues) {
    for (bool unreadable : {false, true}) {
        std::vector<ScanRecord> records{
            record(std::nullopt, FileKind::directory, 7, 9, unreadable ? FileNodeFlags::inaccessible : FileNodeFlags{})};
        auto totals = TreeAggregator::aggregate(records);
        EXPECT_EQ(totals.logicalBytes, 7);
        EXPECT_EQ(totals.allocatedBytes, 9);
        EXPECT_EQ(totals.nodeCount, 1);
        EXPECT_EQ(totals.inaccessibleCount, unreadable ? 1 : 0);
        EXPECT_EQ(totals.inaccessibleBytes, unreadable ? 7 : 0);
        EXPECT_EQ(records[0].descendantCount, 0);
        EXPECT_FALSE(records[0].flags.contains(FileNodeFlags::partial));
    }
}

// The root collects 100 + 5 + 50 = 155 logical and 4096 + 8 + 0 = 4104 allocated bytes. Excluded
// entries and aliases are added with whatever sizes their records carry; the roll-up does not
// filter them out.
TEST(TreeAggregator, RollsSizesAndCountsUpTheTree) {
    std::vector<ScanRecord> records{
        record(std::nullopt, FileKind::directory),
        record(0, FileKind::directory),            // A
        record(1, FileKind::regular, 100, 4096),   // A/f
        record(0, FileKind::regular, 5, 8, FileNodeFlags::excluded),
        record(0, FileKind::regular, 50, 0, FileNodeFlags::hardLinkAlias),
    };
    // Works in place: besides returning the totals it writes the summed sizes, the descendant
    // counts and the partial flags into the records.
    auto totals = TreeAggregator::aggregate(records);
    EXPECT_EQ(records[1].logicalBytes, 100);
    EXPECT_EQ(records[1].allocatedBytes, 4096);
    EXPECT_EQ(records[1].descendantCount, 1);
    EXPECT_EQ(records[0].logicalBytes, 155);
    EXPECT_EQ(records[0].allocatedBytes, 4104);
    EXPECT_EQ(records[0].descendantCount, 4);
    // Neither an excluded entry nor an alias makes its parent partial.
    EXPECT_FALSE(records[0].flags.contains(FileNodeFlags::partial));
    // The last number is 5 where the root's descendantCount is 4, since the node count includes
    // the root itself.
    EXPECT_EQ(totals, (AggregateTotals{155, 4104, 0, 0, 5}));
}

// The partial flag climbs from an unreadable entry through each of its ancestors: x at position 4
// marks C/D, C and the root. B is unreadable itself but has nothing unreadable below it, so it
// stays without the flag, and so does the readable file next to D.
TEST(TreeAggregator, UnreadableEntriesMarkEveryAncestorPartial) {
    std::vector<ScanRecord> records{
        record(std::nullopt, FileKind::directory),
        record(0, FileKind::directory, 0, 0, FileNodeFlags::inaccessible), // B, unreadable under the root
        record(0, FileKind::directory),                                    // C
        record(2, FileKind::directory),                                    // C/D
        record(3, FileKind::unknown, 0, 0, FileNodeFlags::inaccessible),   // C/D/x
        record(2, FileKind::regular, 10, 10),
    };
    auto totals = TreeAggregator::aggregate(records);
    EXPECT_TRUE(records[0].flags.contains(FileNodeFlags::partial));
    EXPECT_TRUE(records[1].flags.contains(FileNodeFlags::inaccessible));
    EXPECT_FALSE(records[1].flags.contains(FileNodeFlags::partial));
    EXPECT_TRUE(records[2].flags.contains(FileNodeFlags::partial));
    EXPECT_TRUE(records[3].flags.contains(FileNodeFlags::partial));
    EXPECT_FALSE(records[5].flags.contains(FileNodeFlags::partial));
    EXPECT_EQ(totals.inaccessibleCount, 2);
    EXPECT_EQ(totals.logicalBytes, 10);
}

TEST(TreeAggregator, InaccessibleBytesAreTheUnreadableRecordsRolledUpSizes) {
    // A folder whose listing failed part-way keeps what was read below it; those bytes count as
    // inaccessible bytes too.
    std::vector<ScanRecord> records{
        record(std::nullopt, FileKind::directory),
        record(0, FileKind::directory, 0, 0, FileNodeFlags::inaccessible),
        record(1, FileKind::regular, 30, 40),
    };
    auto totals = TreeAggregator::aggregate(records);
    // These are the logical 30 bytes of the file, not its allocated 40, and they are counted
    // through the folder above it. The file itself was readable, so the count below stays at 1.
    EXPECT_EQ(totals.inaccessibleBytes, 30);
    EXPECT_EQ(totals.inaccessibleCount, 1);
}

// INT64_MAX + INT64_MAX stops at INT64_MAX instead of overflowing, which is undefined for signed
// numbers. Each sum is capped on its own, so the allocated sizes still add up to 1 + 1 = 2.
TEST(TreeAggregator, SumsSaturate) {
    std::vector<ScanRecord> records{record(std::nullopt, FileKind::directory), record(0, FileKind::regular, INT64_MAX, 1),
                                    record(0, FileKind::regular, INT64_MAX, 1)};
    auto totals = TreeAggregator::aggregate(records);
    EXPECT_EQ(totals.logicalBytes, INT64_MAX);
    EXPECT_EQ(totals.allocatedBytes, 2);
}

// There are two ways to break the links: a second record without a parent, and a parent that does
// not come before its child. Both raise an error that names the record by its position, which is
// why the exact texts are compared.
TEST(TreeAggregator, RefusesBrokenParentLinks) {
    {
        std::vector<ScanRecord> records;
        records.push_back(record(std::nullopt, FileKind::directory));
        for (int i = 1; i < 5; ++i) records.push_back(record(0, FileKind::regular, 1, 1));
        // Lands at position 5, behind the root and its four children, which is the number the
        // message has to give.
        records.push_back(record(std::nullopt, FileKind::regular));
        try {
            TreeAggregator::aggregate(records);
            FAIL() << "no error";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.kind(), DomainError::Case::invariantViolated);
            EXPECT_STREQ(error.what(), "invariant violated: non-root record 5 has no parent");
        }
    }
    // The faulty record sits at position 3, so 3 makes it its own parent and 4 points past the end
    // of the list. One rule, that the parent has to come earlier, catches both.
    for (std::int64_t parent : {3, 4}) {
        std::vector<ScanRecord> records{record(std::nullopt, FileKind::directory), record(0, FileKind::directory),
                                        record(0, FileKind::directory), record(parent, FileKind::regular)};
        try {
            TreeAggregator::aggregate(records);
            FAIL() << "no error";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.description(),
                      fmt::format("invariant violated: record 3 has parent {} discovered after it", parent));
        }
    }
}

// Making nodes turns a parent's position into that parent's identifier and derives the extension
// from the name. The extension is put in lower case, "Photo.JPG" giving "jpg", and a folder gets
// none even when its name has a dot, as in "photos.d".
TEST(TreeAggregator, NodesKeepOrderParentsAndDerivedExtensions) {
    ScanRecordList records;
    records.push_back(record(std::nullopt, FileKind::directory));
    auto folder = record(0, FileKind::directory);
    folder.displayName = "photos.d";
    folder.relativePath = "photos.d";
    records.push_back(std::move(folder));
    auto photo = record(1, FileKind::regular, 10, 4096, FileNodeFlags::hidden);
    photo.displayName = "Photo.JPG";
    photo.relativePath = "photos.d/Photo.JPG";
    photo.stableFileID = "1:2";
    photo.modifiedAt = Date(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(5));
    records.push_back(std::move(photo));
    // Rolls the photo's 4096 allocated bytes up to the root, whose node is expected to carry them
    // along with a descendant count of 2.
    TreeAggregator::aggregate(records);

    SnapshotID snapshot;
    // Taken before the list is given away below, as the records must not be read after that.
    const auto rootID = records[0].id, folderID = records[1].id, photoID = records[2].id;
    // The copying call has to come first, because the next one consumes the list. Both have to
    // give equal nodes.
    auto copied = TreeAggregator::nodes(records, snapshot);
    auto moved = TreeAggregator::nodes(std::move(records), snapshot);
    EXPECT_EQ(copied, moved);
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved[0].id, rootID);
    EXPECT_FALSE(moved[0].parentID.has_value());
    EXPECT_EQ(moved[1].parentID, rootID);
    EXPECT_EQ(moved[1].fileExtension, "");
    EXPECT_EQ(moved[2].id, photoID);
    EXPECT_EQ(moved[2].parentID, folderID);
    EXPECT_EQ(moved[2].snapshotID, snapshot);
    EXPECT_EQ(moved[2].relativePath, "photos.d/Photo.JPG");
    EXPECT_EQ(moved[2].stableFileID, "1:2");
    EXPECT_EQ(moved[2].fileExtension, "jpg");
    EXPECT_EQ(moved[2].flags, FileNodeFlags::hidden);
    EXPECT_EQ(moved[0].descendantCount, 2);
    EXPECT_EQ(moved[0].allocatedBytes, 4096);
}

// The version numbers after ".so" are dropped however many there are: "libbar.so.1.2.3" gives "so"
// and not "3". Other names keep their last suffix, as "notes.txt" does.
TEST(TreeAggregator, AVersionedSharedLibraryIsStoredAsSo) {
    ScanRecordList records;
    records.push_back(record(std::nullopt, FileKind::directory));
    for (const char* name : {"libfoo.so.13", "libbar.so.1.2.3", "libbaz.so", "notes.txt"}) {
        auto file = record(0, FileKind::regular, 10, 4096);
        file.displayName = name;
        file.relativePath = name;
        records.push_back(std::move(file));
    }
    // A link named like a library is no file and has no type.
    auto link = record(0, FileKind::symlink);
    link.displayName = "libfoo.so.1";
    records.push_back(std::move(link));
    TreeAggregator::aggregate(records);
    const SnapshotID snapshot;
    auto copied = TreeAggregator::nodes(records, snapshot);
    auto moved = TreeAggregator::nodes(std::move(records), snapshot);
    for (const auto* nodes : {&copied, &moved}) {
        ASSERT_EQ(nodes->size(), 6u);
        std::vector<std::string> types;
        for (const auto& node : *nodes) types.push_back(node.fileExtension);
        // The first empty text belongs to the root folder and the last one to the link.
        EXPECT_EQ(types, (std::vector<std::string>{"", "so", "so", "so", "txt", ""}));
    }
}

// Two full chunks and three more records cross a chunk boundary twice. Callers may hold on to an
// entry's address while the list grows, which a store that moved its contents to a larger block
// would break.
TEST(ScanRecordList, GrowsAcrossChunksWithoutMovingRecords) {
    ScanRecordList list;
    const std::size_t count = ScanRecordList::chunkSize * 2 + 3;
    const ScanRecordList::Entry* firstAddress = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        auto r = record(i == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(i - 1)),
                        FileKind::directory, 1, 2);
        r.relativePath = fmt::format("path/that/is/long/enough/to/live/on/the/heap/{}", i);
        list.push_back(std::move(r));
        // Taken right after the first append, before any growth, and compared once the list is
        // full.
        if (i == 0) firstAddress = &list.entry(0);
    }
    EXPECT_EQ(&list.entry(0), firstAddress);
    ASSERT_EQ(list.size(), count);
    EXPECT_EQ(list.back().relativePath, fmt::format("path/that/is/long/enough/to/live/on/the/heap/{}", count - 1));
    EXPECT_EQ(std::distance(list.begin(), list.end()), static_cast<std::ptrdiff_t>(count));

    // A chain: every record is the parent of the next.
    auto totals = TreeAggregator::aggregate(list);
    // Each record brings 1 logical byte, so the chain adds up to count at the root, with all the
    // others as its descendants.
    EXPECT_EQ(totals.logicalBytes, static_cast<std::int64_t>(count));
    EXPECT_EQ(list[0].descendantCount, static_cast<std::int64_t>(count - 1));

    // Every record was made with an identifier of its own; a repeated one would leave the set
    // smaller than the list.
    std::unordered_set<std::string> ids;
    for (const auto& r : list) ids.insert(r.id.storageValue());
    EXPECT_EQ(ids.size(), count);

    // Consumes the list, which is read again on purpose just below: it has to be empty and not
    // merely in some valid state.
    auto vector = std::move(list).toVector();
    EXPECT_EQ(vector.size(), count);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(vector[count - 1].relativePath, fmt::format("path/that/is/long/enough/to/live/on/the/heap/{}", count - 1));
}

// The optional fields have to work like std::optional in comparisons, conversions in both
// directions, dereferencing, value(), value_or() and reset(). Parent 0 is a real position, the
// root's, so zero must not be taken for a missing parent.
TEST(ScanRecord, OptionalFieldsReadLikeOptionals) {
    ScanRecord r;
    EXPECT_FALSE(r.parentIndex.has_value());
    EXPECT_FALSE(r.stableFileID);
    EXPECT_EQ(r.modifiedAt, std::nullopt);
    EXPECT_EQ(std::optional<Date>(r.modifiedAt), std::nullopt);

    r.parentIndex = 0;
    r.stableFileID = "1:2";
    // A negative time is a valid date, so the field cannot treat negative numbers in general as no
    // date.
    const Date when(std::chrono::seconds(-5));
    r.modifiedAt = std::optional<Date>(when);
    EXPECT_EQ(r.parentIndex, 0);
    EXPECT_EQ(*r.parentIndex, 0);
    EXPECT_EQ(r.stableFileID, "1:2");
    EXPECT_EQ(r.stableFileID, std::optional<std::string>("1:2"));
    EXPECT_EQ(r.modifiedAt.value(), when);
    std::optional<std::string> asOptional = r.stableFileID;
    EXPECT_EQ(asOptional, "1:2");

    // Three ways to clear a field: assigning an empty optional, assigning nullopt, and reset().
    r.modifiedAt = std::optional<Date>();
    r.stableFileID = std::nullopt;
    r.parentIndex.reset();
    EXPECT_FALSE(r.modifiedAt.has_value());
    EXPECT_EQ(r.stableFileID.value_or("none"), "none");
    EXPECT_THROW(r.parentIndex.value(), std::bad_optional_access);
    // An upper limit for the memory of one record; a new field can fail here although it works as
    // intended.
    EXPECT_LE(sizeof(ScanRecord), 168u);
}

// The number beside each path is its parent's position in walk order, with -1 for the root.
// Sorting changes the positions, so the links have to be rewritten: "b/z" starts out pointing at 1
// and has to end up pointing at 7, where "b" then stands.
TEST(TreeAggregator, OrderByPathGoesDepthFirstWithSiblingsInByteOrder) {
    // Walk order: folders listed before their entries, two walkers' batches interleaved.
    const std::vector<std::pair<std::string, std::int64_t>> walked = {
        {"", -1},    {"b", 0},     {"a", 0},       {"b/z", 1}, {"a/y", 2},   {"b/c", 1},
        {"b/c/q", 5}, {"a/x", 2},  {"a/X", 2},     {"b/c/Q", 5}, {"a/y.d", 2}, {"a/\xC3\xA9", 2}};
    ScanRecordList records;
    std::map<std::string, NodeID> ids;
    for (const auto& [path, parent] : walked) {
        auto r = record(parent < 0 ? std::nullopt : std::optional<std::int64_t>(parent), FileKind::regular, 1, 1);
        r.relativePath = path;
        // Remembers which identifier belongs to which path, to show that sorting moves whole
        // records and does not mix their fields.
        ids[path] = r.id;
        records.push_back(std::move(r));
    }
    TreeAggregator::aggregate(records);
    const std::int64_t rootDescendants = records[0].descendantCount;
    TreeAggregator::orderByPath(records);

    std::vector<std::string> paths;
    for (const auto& r : records) paths.push_back(r.relativePath);
    // Capitals come before small letters, and the bytes C3 A9 come last among the entries of "a",
    // which holds only if bytes are compared as unsigned values.
    EXPECT_EQ(paths, (std::vector<std::string>{"", "a", "a/X", "a/x", "a/y", "a/y.d", "a/\xC3\xA9", "b", "b/c",
                                               "b/c/Q", "b/c/q", "b/z"}));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].id, ids.at(records[i].relativePath)) << i;
        if (i == 0) continue;
        const auto parent = static_cast<std::size_t>(*records[i].parentIndex);
        // Aggregation and the making of nodes rely on parents coming first, so the sorted list has
        // to keep that rule. It is an ASSERT because the next check uses the position.
        ASSERT_LT(parent, i);
        const auto& path = records[i].relativePath;
        // The text before the last slash has to be the parent's path. A path without a slash gives
        // an empty text, which is the root's.
        EXPECT_EQ(records[parent].relativePath, path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/')))
            << path;
    }
    EXPECT_EQ(records[0].descendantCount, rootDescendants);
}

// Record 1 names record 2 as its parent, which comes after it. Sorting does not raise an error for
// this as aggregate does; it leaves the list alone, so "z" stays ahead of "a" and still points at
// 2.
TEST(TreeAggregator, OrderByPathLeavesAListWithABadParentAsItIs) {
    ScanRecordList records;
    records.push_back(record(std::nullopt, FileKind::directory));
    auto later = record(2, FileKind::regular);
    later.relativePath = "z";
    records.push_back(std::move(later));
    auto early = record(0, FileKind::regular);
    early.relativePath = "a";
    records.push_back(std::move(early));
    TreeAggregator::orderByPath(records);
    EXPECT_EQ(records[1].relativePath, "z");
    EXPECT_EQ(records[1].parentIndex, 2);
}

TEST(TreeAggregator, OrderedIdentifiersAreFreshAscendingAndLinkTheSameParents) {
    // Lists of a few records and of several thousand. The parents are linked by position only,
    // so the nodes made afterwards name the same records as parents.
    for (const std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{5'000}}) {
        SCOPED_TRACE(count);
        ScanRecordList records;
        records.push_back(record(std::nullopt, FileKind::directory));
        for (std::size_t i = 1; i < count; ++i) {
            // Dividing by 3 gives a tree in which the parent comes first: records 1 and 2 hang
            // below the root, records 3 to 5 below record 1.
            auto r = record(static_cast<std::int64_t>(i / 3), FileKind::regular);
            r.relativePath = "r" + std::to_string(i);
            records.push_back(std::move(r));
        }
        // The identifiers from before the call; none of them may turn up among the issued ones.
        std::set<NodeID> walkIDs;
        for (const auto& r : records) walkIDs.insert(r.id);

        TreeAggregator::issueOrderedIdentifiers(records);
        std::set<NodeID> issued;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& bytes = records[i].id.rawValue.bytes;
            // The upper four bits of byte 6 hold the version, and the top two bits of byte 8 hold
            // the variant, binary 10, which is 2.
            EXPECT_EQ(bytes[6] >> 4, 7) << "version 7";
            EXPECT_EQ(bytes[8] >> 6, 2) << "RFC 9562 variant";
            if (i > 0) {
                // Strictly ascending, even though identifiers issued within one call may share the
                // millisecond that a version 7 value begins with.
                ASSERT_LT(records[i - 1].id.rawValue, records[i].id.rawValue) << i;
            }
            EXPECT_FALSE(walkIDs.count(records[i].id));
            issued.insert(records[i].id);
        }
        EXPECT_EQ(issued.size(), count);

        const SnapshotID snapshot;
        const auto nodes = TreeAggregator::nodes(records, snapshot);
        EXPECT_FALSE(nodes[0].parentID);
        // The parent identifiers in the nodes have to be the newly issued ones, found through the
        // unchanged positions.
        for (std::size_t i = 1; i < nodes.size(); ++i) ASSERT_EQ(nodes[i].parentID, nodes[i / 3].id) << i;

        // Fresh at every call: a second scan of the same tree shares no identifier with this one.
        TreeAggregator::issueOrderedIdentifiers(records);
        for (const auto& r : records) ASSERT_FALSE(issued.count(r.id));
    }
}

TEST(ScanRecordList, GivesBackEveryRecordAsItWasAppended) {
    // The list keeps a name once and a path as the name after its folder's path where it can,
    // and a stable file ID as two numbers where it is their text: every other shape is kept too.
    struct Case {
        std::string path, name;
        std::optional<std::string> stableFileID;
    };
    const std::vector<Case> cases = {
        {"", "My Tree", "2049:2"},                          // the root
        {"docs", "docs", "0:0"},                            // a name at the top
        {"docs/a.txt", "a.txt", "18446744073709551615:10"}, // siblings share their folder's path
        {"docs/b.txt", "b.txt", std::nullopt},
        {"docs/sub/x", "x", "042:7"},                       // leading zero: kept as text
        {"elsewhere/y", "entry", "1:2:3"},                  // a path that is not the name after a folder
        {"x/a/b", "a/b", "abc"},                            // a name holding "/"
        {"a/", "", "18446744073709551616:1"},               // an empty name; a number too large
        {"/z", "z", ":5"},                                  // not the name after an empty folder path
        {"z", "", "5:"},
        {"docs/b.txt", "b.txt", "7:8"},                     // a path met before, in another batch
    };
    // Derives the numbers from the position, so that a value taken from another record or another
    // field is noticed: record 4 has 4 logical bytes, 8 allocated bytes, 12 descendants and no
    // date, while odd positions have one.
    const auto made = [&] {
        std::vector<ScanRecord> records;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto r = record(i == 0 ? std::nullopt : std::optional<std::int64_t>(0), FileKind::regular,
                            static_cast<std::int64_t>(i), static_cast<std::int64_t>(2 * i),
                            FileNodeFlags(static_cast<std::int64_t>(i)));
            r.relativePath = cases[i].path;
            r.displayName = cases[i].name;
            r.stableFileID = cases[i].stableFileID;
            r.descendantCount = static_cast<std::int64_t>(3 * i);
            if (i % 2) r.modifiedAt = Date(std::chrono::seconds(static_cast<std::int64_t>(i)));
            records.push_back(std::move(r));
        }
        return records;
    };
    // Compares the record rebuilt by the list, and also the list's calls for single fields, which
    // have to agree with it.
    const auto expectSame = [&](const ScanRecordList& list, const std::vector<ScanRecord>& given) {
        ASSERT_EQ(list.size(), given.size());
        for (std::size_t i = 0; i < given.size(); ++i) {
            SCOPED_TRACE(cases[i].path + " | " + cases[i].name);
            const ScanRecord r = list[i];
            EXPECT_EQ(r.id, given[i].id);
            EXPECT_EQ(r.parentIndex, given[i].parentIndex);
            EXPECT_EQ(r.stableFileID, given[i].stableFileID);
            EXPECT_EQ(list.stableFileID(i), std::optional<std::string>(given[i].stableFileID));
            EXPECT_EQ(r.relativePath, given[i].relativePath);
            EXPECT_EQ(list.relativePath(i), given[i].relativePath);
            EXPECT_EQ(r.displayName, given[i].displayName);
            EXPECT_EQ(list.displayName(i), given[i].displayName);
            const auto slash = given[i].relativePath.rfind('/');
            // This follows the path and not the name: "elsewhere/y" gives "y" although its name is
            // "entry". A path ending in a slash gives an empty text.
            EXPECT_EQ(list.lastPathComponent(i),
                      slash == std::string::npos ? given[i].relativePath : given[i].relativePath.substr(slash + 1));
            EXPECT_EQ(r.kind, given[i].kind);
            EXPECT_EQ(r.logicalBytes, given[i].logicalBytes);
            EXPECT_EQ(r.allocatedBytes, given[i].allocatedBytes);
            EXPECT_EQ(r.modifiedAt, given[i].modifiedAt);
            EXPECT_EQ(r.flags, given[i].flags);
            EXPECT_EQ(r.descendantCount, given[i].descendantCount);
        }
    };

    // One by one, as one batch, and in two batches (the way a shared store appends them).
    const auto given = made();
    ScanRecordList single;
    for (const auto& r : given) single.push_back(r);
    expectSame(single, given);
    expectSame(ScanRecordList(std::vector<ScanRecord>(given)), given);

    // Each batch takes the same three steps: lay it out, reserve room for that layout in the list,
    // and fill the room. The filling comes last because it writes into what was reserved. The
    // layout and the room are used again for the second batch, so nothing from the first may leak
    // into it.
    ScanRecordList batches;
    ScanRecordList::Layout layout;
    ScanRecordList::Room room;
    // Splitting after four records puts the two "docs/b.txt" records in different batches.
    for (const auto& part : {std::vector<ScanRecord>(given.begin(), given.begin() + 4),
                             std::vector<ScanRecord>(given.begin() + 4, given.end())}) {
        ScanRecordList::layOut(part, layout);
        batches.reserve(layout, room);
        ScanRecordList::fill(room, layout, part);
    }
    expectSame(batches, given);
    auto vector = std::move(batches).toVector();
    EXPECT_TRUE(batches.empty());
    ASSERT_EQ(vector.size(), given.size());
    // The path "x/a/b" alone would give "b", so this name has to have been kept in full.
    EXPECT_EQ(vector[6].displayName, "a/b");
}

TEST(TreeAggregator, OrderByPathPutsTheSiblingsThatSortBetweenAFolderAndItsEntriesBetweenThem) {
    // "lib-x" and "lib.d" sort after "lib" but before "lib/a" ('-' and '.' come before '/'), and
    // "lib0" after "lib/..." ('0' comes after it): the commit meets the paths in byte order.
    const std::vector<std::pair<std::string, std::int64_t>> walked = {
        {"", -1},    {"lib", 0},      {"lib-x", 0},       {"lib.d", 0},  {"lib0", 0},
        {"lib/a", 1}, {"lib.d/k", 3}, {"lib/a/deep", 5}, {"lib/a-b", 1}, {"lib-x/q", 2}};
    ScanRecordList records;
    for (const auto& [path, parent] : walked) {
        auto r = record(parent < 0 ? std::nullopt : std::optional<std::int64_t>(parent), FileKind::directory, 1, 1);
        r.relativePath = path;
        // The name is the part after the last slash, "deep" for "lib/a/deep", or the whole path
        // when it has no slash.
        r.displayName = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        records.push_back(r);
    }
    TreeAggregator::aggregate(records);
    TreeAggregator::orderByPath(records);

    std::vector<std::string> paths;
    for (std::size_t i = 0; i < records.size(); ++i) paths.push_back(records.relativePath(i));
    // Whole paths are compared byte by byte, so a folder's entries need not follow it directly.
    // Parents still come first, because a path sorts after any shorter path it begins with.
    EXPECT_EQ(paths, (std::vector<std::string>{"", "lib", "lib-x", "lib-x/q", "lib.d", "lib.d/k", "lib/a", "lib/a-b",
                                               "lib/a/deep", "lib0"}));
    for (std::size_t i = 1; i < records.size(); ++i) {
        // The parent can lie several places back: "lib/a" at position 6 belongs to "lib" at
        // position 1.
        const auto parent = static_cast<std::size_t>(*records.entry(i).parentIndex);
        ASSERT_LT(parent, i);
        EXPECT_EQ(records.relativePath(parent), paths[i].substr(0, paths[i].rfind('/') == std::string::npos
                                                                        ? 0
                                                                        : paths[i].rfind('/')))
            << paths[i];
    }
}
