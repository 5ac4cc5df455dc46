#include "Domain/Date.hpp"

#include "Domain/Saturating.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace bytegarden {

using namespace std::chrono;

namespace {
constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

// Rounds a count held in a double to an integer, saturating at the 64-bit limits.
std::int64_t saturatingRound(double units) noexcept {
    if (std::isnan(units)) return 0;
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (units >= limit) return std::numeric_limits<std::int64_t>::max();
    if (units <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::llround(units));
}

// Nanoseconds since 1970 of `seconds` counted from `epochSeconds`, rounded to whole units of
// `unitNanoseconds`. Whole seconds and the fraction are taken apart so that the fraction keeps
// every bit it has; far-off values give the earliest or latest date, never a wrapped one.
std::int64_t nanosecondsSince1970(double seconds, std::int64_t epochSeconds, std::int64_t unitNanoseconds) noexcept {
    const std::int64_t epoch = epochSeconds * nanosecondsPerSecond;
    if (std::isnan(seconds)) return epoch;
    const double whole = std::floor(seconds);
    if (std::fabs(whole) < 9.2e9) {
        const double unitsPerSecond = static_cast<double>(nanosecondsPerSecond / unitNanoseconds);
        const std::int64_t units = std::llround((seconds - whole) * unitsPerSecond);
        return saturatingAdd(epoch, static_cast<std::int64_t>(whole) * nanosecondsPerSecond + units * unitNanoseconds);
    }
    // This far from the epoch only the limits of a Date matter.
    return saturatingRound((seconds + static_cast<double>(epochSeconds)) * 1e9);
}

// Seconds since `epochSeconds`: whole seconds exactly, plus the fraction, rounded once.
double secondsSince(Date date, std::int64_t epochSeconds) noexcept {
    const std::int64_t count = date.time_since_epoch().count();
    std::int64_t whole = count / nanosecondsPerSecond;
    std::int64_t rest = count % nanosecondsPerSecond;
    if (rest < 0) {
        whole -= 1;
        rest += nanosecondsPerSecond;
    }
    return static_cast<double>(whole - epochSeconds) + static_cast<double>(rest) / 1e9;
}

// A double cannot hold every nanosecond, so a number is read back at the coarsest resolution that
// codes to exactly this number: a date to the microsecond (every date now() and storage give)
// comes back equal, and any other number to the nearest nanosecond.
Date dateFromSeconds(double seconds, std::int64_t epochSeconds) noexcept {
    const Date micro(std::chrono::nanoseconds(nanosecondsSince1970(seconds, epochSeconds, 1000)));
    if (secondsSince(micro, epochSeconds) == seconds) return micro;
    return Date(std::chrono::nanoseconds(nanosecondsSince1970(seconds, epochSeconds, 1)));
}
} // namespace

// Microseconds, as much as a coded date carries: a stamped date survives coding unchanged.
Date now() { return time_point_cast<nanoseconds>(floor<microseconds>(system_clock::now())); }

Date dateFromUnixTime(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
    std::int64_t whole;
    if (__builtin_mul_overflow(seconds, nanosecondsPerSecond, &whole))
        return seconds > 0 ? Date::max() : Date::min();
    return Date(std::chrono::nanoseconds(saturatingAdd(whole, nanoseconds)));
}

Date dateFromUnixSeconds(double value) { return dateFromSeconds(value, 0); }
double unixSeconds(Date date) { return secondsSince(date, 0); }
Date dateFromReferenceSeconds(double value) { return dateFromSeconds(value, referenceDateUnixSeconds); }
double referenceSeconds(Date date) { return secondsSince(date, referenceDateUnixSeconds); }

namespace {
std::string format(Date date, bool millis) {
    auto day = floor<days>(date);
    year_month_day ymd{day};
    hh_mm_ss<nanoseconds> time{date - day};
    char buffer[64];
    if (millis) {
        auto ms = duration_cast<milliseconds>(time.subseconds()).count();
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()), static_cast<int>(ms));
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()));
    }
    return buffer;
}

bool digits(std::string_view s, std::size_t at, std::size_t count, int& out) {
    if (at + count > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}
} // namespace

std::string iso8601Milliseconds(Date date) { return format(date, true); }
std::string iso8601Seconds(Date date) { return format(date, false); }

std::optional<Date> parseISO8601(std::string_view s) {
    int y, mo, d, h, mi, se;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    std::size_t i = 19;
    std::int64_t fractionNs = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::int64_t scale = 100'000'000;
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            fractionNs += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    std::string_view zone = s.substr(i);
    if (zone != "Z" && zone != "+00:00") return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    // Whole seconds first: a year outside what a Date holds (about 1678 to 2261) is no date here.
    const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
    constexpr std::int64_t maxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (whole.time_since_epoch().count() > maxSeconds || whole.time_since_epoch().count() < -maxSeconds)
        return std::nullopt;
    return Date(whole) + nanoseconds{fractionNs};
}

Date CodedDate::decode(const nlohmann::json& j) {
    if (!j.is_number())
        throw nlohmann::json::type_error::create(302, "type must be number, but is " + std::string(j.type_name()), &j);
    return dateFromReferenceSeconds(j.get<double>());
}

} // namespace bytegarden
