/*
 * Turns counts, sizes, shares, durations and dates into short English text. Sizes and grouped
 * numbers are worked out in integers, so their rounding is exact, while percentages and date
 * distances use floating point. bytes picks a unit and lets scaled round, which in turn uses
 * grouped for the whole part. Numbers and wording do not follow the process locale. The functions
 * keep no state between calls.
 */
#include "Presentation/Format.hpp"

#include "Presentation/DateDistance.hpp"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace bytegarden::Format {

std::string kind(FileKind kind) {
    switch (kind) {
    case FileKind::directory: return "Folder";
    case FileKind::regular: return "File";
    case FileKind::symlink: return "Symbolic link";
    case FileKind::package: return "Package";
    case FileKind::special: return "Special file";
    case FileKind::unknown: return "Unreadable item";
    }
    return "Unreadable item";
}

std::string grouped(std::int64_t value) {
    // Work on the magnitude as unsigned so that the 64-bit minimum has a magnitude too.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 + 1);
    if (value < 0) out.push_back('-');
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: for 1234567
        // that is before the 2 and before the 5.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

namespace {
// Rounds half away from zero to the given number of decimals, working in integers of the smallest
// shown step so that the decision is exact for every 64-bit count.
std::string scaled(std::uint64_t magnitude, std::uint64_t unit, int decimals, bool& overflowed) {
    // The step is the value of the last shown decimal. For 1,260,000 in MB with one decimal it is
    // 100,000, giving 12 steps plus one for the remainder of 60,000, so 13 and "1.3".
    std::uint64_t step = unit;
    for (int i = 0; i < decimals; ++i) step /= 10;
    std::uint64_t units = magnitude / step + ((magnitude % step) * 2 >= step ? 1 : 0);
    std::uint64_t whole = units;
    for (int i = 0; i < decimals; ++i) whole /= 10;
    // Rounding can push the whole part to 1000, which tells bytes to try the next unit.
    overflowed = whole >= 1000;
    std::uint64_t pow10 = 1;
    for (int i = 0; i < decimals; ++i) pow10 *= 10;
    std::uint64_t fraction = units % pow10;
    std::string text = grouped(static_cast<std::int64_t>(units / pow10));
    if (decimals > 0 && fraction != 0) {
        std::string f = std::to_string(fraction);
        // Leading zeros lost by to_string are put back before trailing ones are cut: 1,050,000,000
        // in GB leaves fraction 5, which becomes "05" and then "1.05".
        f.insert(0, static_cast<std::size_t>(decimals) - std::min(f.size(), static_cast<std::size_t>(decimals)), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        text += "." + f;
    }
    return text;
}
} // namespace

std::string bytes(std::int64_t count) {
    std::uint64_t magnitude = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    std::string sign = count < 0 ? "-" : "";
    if (magnitude < 1000) return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");
    struct Unit {
        const char* name;
        std::uint64_t size;
        int decimals;
    };
    static constexpr Unit units[] = {{"KB", 1'000ULL, 0},
                                     {"MB", 1'000'000ULL, 1},
                                     {"GB", 1'000'000'000ULL, 2},
                                     {"TB", 1'000'000'000'000ULL, 2},
                                     {"PB", 1'000'000'000'000'000ULL, 2},
                                     {"EB", 1'000'000'000'000'000'000ULL, 2}};
    std::size_t i = 0;
    while (i + 1 < std::size(units) && magnitude >= units[i + 1].size) ++i;
    // Runs again only when rounding reached 1000 of a unit and a larger one exists, so it ends at
    // EB at the latest.
    for (;; ++i) {
        bool overflowed = false;
        std::string text = scaled(magnitude, units[i].size, units[i].decimals, overflowed);
        // 999,600 bytes reads "1 MB", not "1,000 KB".
        if (overflowed && i + 1 < std::size(units)) continue;
        return sign + text + " " + units[i].name;
    }
}

namespace {
// Like "%.Nf" in the C locale. printf would follow the process locale, which the GUI sets from the
// environment, and write a decimal comma there.
std::string fixedDecimals(double value, int decimals) {
    // The largest finite double has 309 digits before the point, so 400 characters leave room for
    // a sign and the few decimals used here.
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (error != std::errc()) return "";
    return std::string(buffer, end);
}
} // namespace

std::string items(std::int64_t count) {
    if (count == 1) return "1 item";
    return grouped(count) + " items";
}

// Precision grows as the share shrinks: 1 of 3 gives "33%", 1 of 20 gives "5.0%" and 1 of 2000
// gives "<0.1%", so a small share never reads as nothing. A total below 1 has no share and gives a
// dash.
std::string percent(std::int64_t part, std::int64_t total) {
    if (total < 1) return "\u2014";
    double p = static_cast<double>(part) / static_cast<double>(total) * 100.0;
    if (p >= 10) return fixedDecimals(p, 0) + "%";
    if (p >= 0.1) return fixedDecimals(p, 1) + "%";
    if (p > 0) return "<0.1%";
    return "0%";
}

// Fractions of a second are dropped. 754 seconds gives "12:34", and 3725 gives "1:02:05" once the
// hour is reached.
std::string elapsed(std::chrono::nanoseconds duration) {
    long long s = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    char buffer[64];
    if (s < 3600)
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", s / 60, std::llabs(s % 60));
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    return buffer;
}

std::string relativeDate(const std::optional<Date>& date, Date now) {
    if (!date) return "Unknown date";
    using namespace std::chrono;
    double delta = secondsBetween(now, *date);
    double magnitude = std::fabs(delta);
    // The largest unit that fits, as a desktop would say it.
    struct Step {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    static constexpr Step steps[] = {{365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH},
                                     {7.0 * 86400, UDAT_REL_UNIT_WEEK},   {86400, UDAT_REL_UNIT_DAY},
                                     {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE}};
    // Under a minute no step below matches, and this count of whole seconds is used as it is.
    double value = std::trunc(delta);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const auto& step : steps) {
        if (magnitude >= step.seconds) {
            // Truncation counts completed units, and the sign carries the direction: ten days ago
            // is -1.43 weeks, which becomes -1 and reads "1 week ago".
            value = std::trunc(delta / step.seconds);
            unit = step.unit;
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale::getUS(), nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return "Unknown date";
    icu::UnicodeString text;
    // Within the same second there is no distance to tell, and "in 0 seconds" tells a wrong one.
    if (value == 0) formatter.format(UDAT_DIRECTION_PLAIN, UDAT_ABSOLUTE_NOW, text, status);
    else formatter.formatNumeric(value, unit, text, status);
    if (U_FAILURE(status)) return "Unknown date";
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace bytegarden::Format
