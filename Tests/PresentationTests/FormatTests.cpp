/*
 * Pins the exact English wording and rounding of the text shown for sizes, counts, shares,
 * durations and dates, then the progress and snapshot summaries built from such text, and finally
 * the capacity arithmetic behind the low-space state. Most checks are tables or single calls with
 * the edge values on both sides of a rule. The summaries are computed from the progress or
 * snapshot passed in, so the tests change one source object step by step and build a new summary
 * each time. Two checks depend on the machine: one needs a locale with a decimal comma, the other
 * reads the real root volume.
 */
#include "Presentation/Format.hpp"
#include "Presentation/ScanTexts.hpp"
#include "Presentation/VolumeCapacity.hpp"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

using namespace bytegarden;
using namespace std::chrono;

TEST(Format, Kinds) {
    EXPECT_EQ(Format::kind(FileKind::directory), "Folder");
    EXPECT_EQ(Format::kind(FileKind::symlink), "Symbolic link");
    EXPECT_EQ(Format::kind(FileKind::special), "Special file");
    EXPECT_EQ(Format::kind(FileKind::unknown), "Unreadable item");
}

TEST(Format, Bytes) {
    // Units step by 1000. KB has no decimals, MB at most one and GB at most two, with trailing
    // zeros dropped. Halves round away from zero: 1500 gives "2 KB" and -1500 gives "-2 KB".
    // Rounding can raise the unit: 999'499 stays "999 KB", but 999'500 would round to 1000 KB and
    // so reads "1 MB".
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 bytes"},          {1, "1 byte"},           {999, "999 bytes"},        {1000, "1 KB"},
        {1499, "1 KB"},          {1500, "2 KB"},          {12'345, "12 KB"},         {999'499, "999 KB"},
        {999'500, "1 MB"},       {1'000'000, "1 MB"},     {1'234'567, "1.2 MB"},     {1'250'000, "1.3 MB"},
        {1'234'567'890, "1.23 GB"}, {1'205'000'000, "1.21 GB"}, {4'500'000'000'000, "4.5 TB"},
        {-1500, "-2 KB"},        {-1, "-1 byte"},
    };
    for (auto [count, text] : cases) EXPECT_EQ(Format::bytes(count), text) << count;
    // The smallest 64-bit value has no positive counterpart, so negating it to format the
    // magnitude would overflow. Only the presence of some text is required at both ends.
    EXPECT_FALSE(Format::bytes(std::numeric_limits<std::int64_t>::max()).empty());
    EXPECT_FALSE(Format::bytes(std::numeric_limits<std::int64_t>::min()).empty());
}

TEST(Format, ItemsPercentElapsed) {
    EXPECT_EQ(Format::items(0), "0 items");
    EXPECT_EQ(Format::items(1), "1 item");
    EXPECT_EQ(Format::items(2), "2 items");
    EXPECT_EQ(Format::items(1234), "1,234 items");
    EXPECT_EQ(Format::items(-1234567), "-1,234,567 items");

    // A total of zero or less has no meaningful share and gives a dash. 1 of 1001 is 0.0999 %, too
    // small for "0.1%" yet not zero, hence "<0.1%". The decimals are chosen before rounding: 996
    // of 10000 is 9.96 %, below ten, so it keeps one and reads "10.0%", while 10 of 100 reads
    // "10%". Shares above the whole are not capped.
    const std::tuple<std::int64_t, std::int64_t, const char*> shares[] = {
        {5, 0, "\u2014"}, {5, -3, "\u2014"}, {5, 10, "50%"},   {1, 1000, "0.1%"}, {1, 1001, "<0.1%"},
        {0, 10, "0%"},    {-1, 10, "0%"},    {15, 10, "150%"}, {10, 100, "10%"},  {996, 10000, "10.0%"},
        {35, 1000, "3.5%"},
    };
    for (auto [part, total, text] : shares) EXPECT_EQ(Format::percent(part, total), text) << part << "/" << total;

    // Parts of a second are cut off, not rounded. Hours appear from 3600 seconds on and never turn
    // into days: 3729 is 1 hour, 2 minutes and 9 seconds, and 90000 is 25 hours.
    EXPECT_EQ(Format::elapsed(milliseconds(59'900)), "0:59");
    EXPECT_EQ(Format::elapsed(seconds(245)), "4:05");
    EXPECT_EQ(Format::elapsed(seconds(3599)), "59:59");
    EXPECT_EQ(Format::elapsed(seconds(3600)), "1:00:00");
    EXPECT_EQ(Format::elapsed(seconds(3729)), "1:02:09");
    EXPECT_EQ(Format::elapsed(seconds(90000)), "25:00:00");
}

// The GUI sets the process locale from the environment; shares must still read the English way.
TEST(Format, PercentIgnoresTheProcessLocale) {
    // Passing a null pointer only asks for the current locale. The answer is copied into a string
    // because later setlocale calls may overwrite the buffer it points to.
    std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    // Systems spell the same locale differently, so several names are tried and the first one
    // installed is used.
    const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"};
    bool switched = false;
    for (const char* name : commaLocales)
        if (std::setlocale(LC_NUMERIC, name)) {
            switched = true;
            break;
        }
    if (!switched) GTEST_SKIP() << "no locale with a decimal comma is installed";
    EXPECT_EQ(Format::percent(35, 1000), "3.5%");
    EXPECT_EQ(Format::percent(996, 10000), "10.0%");
    EXPECT_EQ(Format::percent(1, 3), "33%");
    // The locale belongs to the whole process, so it is put back for later tests. The checks above
    // use EXPECT, which carries on after a failure and still reaches this line.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Format, RelativeDates) {
    Date now = dateFromUnixSeconds(1'800'000'000);
    EXPECT_EQ(Format::relativeDate(std::nullopt, now), "Unknown date");
    EXPECT_EQ(Format::relativeDate(now - hours(2), now), "2 hours ago");
    EXPECT_EQ(Format::relativeDate(now + days(3), now), "in 3 days");
    EXPECT_EQ(Format::relativeDate(now - minutes(1), now), "1 minute ago");
    // 800 days are about 2.19 years; only whole units are shown.
    EXPECT_EQ(Format::relativeDate(now - days(800), now), "2 years ago");
    // Within the same second, whichever way: "now", never "in 0 seconds".
    EXPECT_EQ(Format::relativeDate(now, now), "now");
    EXPECT_EQ(Format::relativeDate(now - milliseconds(400), now), "now");
    EXPECT_EQ(Format::relativeDate(now + milliseconds(400), now), "now");
    EXPECT_EQ(Format::relativeDate(now - seconds(5), now), "5 seconds ago");

    // Dates centuries apart: the distance must not wrap around into the future.
    Date ancient = Date::min() + seconds(1);
    EXPECT_EQ(Format::relativeDate(ancient, now), "349 years ago");
    EXPECT_EQ(Format::relativeDate(now, ancient), "in 349 years");
}

TEST(ScanTexts, ProgressLabelsAndAnnouncement) {
    ScanProgress progress;
    progress.phase = ScanPhase::enumerating;
    progress.counters.visited = 1234;
    progress.counters.logicalBytes = 1'234'567;
    progress.elapsed = seconds(65);
    ScanProgressPresentation plain(progress);
    EXPECT_EQ(plain.phaseLabel, "Reading folders\u2026");
    // A count of zero leaves the label unset, so there is no "0 items" line to show.
    EXPECT_FALSE(plain.inaccessibleLabel);
    EXPECT_FALSE(plain.excludedLabel);
    EXPECT_EQ(plain.announcement, "Reading folders\u2026 1,234 items, 1.2 MB, 1:05 elapsed.");

    progress.phase = ScanPhase::finished;
    progress.counters.inaccessibleCount = 1;
    progress.counters.excludedCount = 3;
    ScanProgressPresentation gaps(progress);
    EXPECT_EQ(gaps.phaseLabel, "Finished");
    EXPECT_EQ(gaps.inaccessibleLabel, "1 item could not be read");
    EXPECT_EQ(gaps.excludedLabel, "3 items excluded by your rules");
    // The announcement adds the unreadable items after the elapsed time but leaves out the three
    // excluded ones, which appear only in their own label.
    EXPECT_EQ(gaps.announcement, "Finished 1,234 items, 1.2 MB, 1:05 elapsed. 1 item could not be read.");
}

TEST(ScanTexts, SnapshotCompleteness) {
    ScanSnapshot snapshot;
    snapshot.nodeCount = 1;
    SnapshotSummary complete(snapshot);
    EXPECT_EQ(complete.itemCount, "1 item");
    EXPECT_EQ(complete.completenessLabel, "Complete");
    EXPECT_FALSE(complete.completenessDetail);

    // Unreadable items alone do not make a snapshot partial; they change the label and add a
    // detail.
    snapshot.inaccessibleCount = 1;
    SnapshotSummary gaps(snapshot);
    EXPECT_EQ(gaps.completenessLabel, "Complete with gaps");
    EXPECT_EQ(gaps.completenessDetail, "1 item could not be read, so totals are a lower bound.");
    EXPECT_FALSE(gaps.isPartial);

    // Partial takes precedence over gaps. The count goes back to 0 first to get the plain
    // sentence, then to 2 to see both facts joined.
    snapshot.completeness = SnapshotCompleteness::partial;
    snapshot.inaccessibleCount = 0;
    SnapshotSummary partial(snapshot);
    EXPECT_EQ(partial.completenessLabel, "Partial");
    EXPECT_EQ(partial.completenessDetail, "The scan stopped early. Totals cover only what was read.");
    EXPECT_TRUE(partial.isPartial);
    snapshot.inaccessibleCount = 2;
    EXPECT_EQ(SnapshotSummary(snapshot).completenessDetail,
              "The scan stopped early. Totals cover only what was read, and 2 items could not be read.");
}

TEST(VolumeCapacity, ClampingAndThresholds) {
    // A negative total becomes 0, and available is then held between 0 and the total, so 3 becomes
    // 0 as well.
    EXPECT_EQ(VolumeCapacity(-5, 3), VolumeCapacity(0, 0));
    VolumeCapacity over(100, 500);
    EXPECT_EQ(over.availableBytes, 100);
    EXPECT_EQ(over.usedBytes(), 0);
    EXPECT_EQ(over.usedFraction(), 0);
    EXPECT_EQ(VolumeCapacity(100, -1).availableBytes, 0);
    // An empty volume has nothing to divide by; it reports a fraction of 0 and is not low.
    EXPECT_FALSE(VolumeCapacity(0, 0).isLow());
    EXPECT_EQ(VolumeCapacity(0, 0).usedFraction(), 0);
    // The limit is strict: exactly 10 % available is not low, 99 of 1000 is.
    EXPECT_FALSE(VolumeCapacity(1000, 100).isLow());
    EXPECT_TRUE(VolumeCapacity(1000, 99).isLow());
    auto here = VolumeCapacity::read("/");
    ASSERT_TRUE(here);
    EXPECT_GT(here->totalBytes, 0);
    EXPECT_FALSE(VolumeCapacity::read("/no/such/folder/anywhere"));
}

// Blocks kept for root count as neither used nor available, and the shares are taken of used plus
// available, as df takes them.
TEST(VolumeCapacity, ReservedBlocksAreNeitherUsedNorAvailable) {
    // All figures are in blocks. Used is blocks minus free, and reserved is free minus available
    // but not below zero. In the first row that is 1000 - 750 = 250 and 750 - 200 = 550, with a
    // fraction of 250 / (250 + 200).
    struct Case {
        unsigned long blocks, free, available;
        std::int64_t used, reserved;
        double fraction;
        bool low;
    } cases[] = {
        // 550 of 1000 blocks reserved: 25 % of the disk is used, 55.6 % as df reports it; not 80 %.
        {1000, 750, 200, 250, 550, 250.0 / 450.0, false},
        // 8 % of the whole disk is available, but 16.7 % of what the user can fill: not low.
        {1000, 600, 80, 400, 520, 400.0 / 480.0, false},
        {1000, 300, 50, 700, 250, 700.0 / 750.0, true},
        {1000, 100, 100, 900, 0, 0.9, false},
        // More available than free (some network file systems): nothing is reserved.
        {1000, 100, 150, 850, 0, 0.85, false},
        {0, 0, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Adds the row's used block count to any failure message, to tell the rows apart.
        SCOPED_TRACE(c.blocks - c.free);
        struct statvfs info {};
        info.f_frsize = 4096;
        info.f_bsize = 512; // the fragment size counts, not the preferred block size
        info.f_blocks = c.blocks;
        info.f_bfree = c.free;
        info.f_bavail = c.available;
        VolumeCapacity capacity = VolumeCapacity::fromStatvfs(info);
        EXPECT_EQ(capacity.totalBytes, std::int64_t(c.blocks) * 4096);
        EXPECT_EQ(capacity.availableBytes, std::min<std::int64_t>(c.available, c.blocks) * 4096);
        EXPECT_EQ(capacity.usedBytes(), c.used * 4096);
        EXPECT_EQ(capacity.reservedBytes, c.reserved * 4096);
        EXPECT_DOUBLE_EQ(capacity.usedFraction(), c.fraction);
        EXPECT_EQ(capacity.isLow(), c.low);
    }
    // A reserve larger than what total and available leave is cut to fit.
    VolumeCapacity over(100, 30, 90);
    // 100 in total with 30 available leaves 70, so the reserve of 90 is cut to 70 and nothing
    // remains as used.
    EXPECT_EQ(over.reservedBytes, 70);
    EXPECT_EQ(over.usedBytes(), 0);
    EXPECT_EQ(VolumeCapacity(100, 30, -5).reservedBytes, 0);
    // Everything is available, so the reserve is cut to zero and the fraction is 0 of 100.
    EXPECT_EQ(VolumeCapacity(100, 100, 100).usedFraction(), 0);
}
