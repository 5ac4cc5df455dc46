#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bytegarden {

// A point in time with nanosecond resolution (UTC, no leap seconds).
using Date = std::chrono::sys_time<std::chrono::nanoseconds>;

// Seconds between 1970-01-01 and 2001-01-01, the reference date of coded JSON dates.
inline constexpr std::int64_t referenceDateUnixSeconds = 978307200;

// The current time, to the microsecond: as much as a coded date carries, so it codes back equal.
Date now();
// Seconds and nanoseconds since 1970 as the file system gives them (a timespec); times beyond what
// a Date holds (about 1678 to 2261) give the earliest or latest date instead of overflowing.
Date dateFromUnixTime(std::int64_t seconds, std::int64_t nanoseconds) noexcept;
// Read at the coarsest resolution that gives back exactly the number (see unixSeconds); far-off
// numbers saturate.
Date dateFromUnixSeconds(double seconds);
double unixSeconds(Date date);
Date dateFromReferenceSeconds(double seconds);
double referenceSeconds(Date date);

// ISO 8601 in UTC with milliseconds and a trailing "Z": 2026-12-12T18:14:45.123Z.
std::string iso8601Milliseconds(Date date);
// ISO 8601 in UTC to the second: 2026-12-12T18:14:45Z.
std::string iso8601Seconds(Date date);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (also "+00:00"); none for anything else.
std::optional<Date> parseISO8601(std::string_view text);

// Coded JSON form of a date: seconds since 2001-01-01 as a number.
struct CodedDate {
    static nlohmann::json encode(Date date) { return referenceSeconds(date); }
    static Date decode(const nlohmann::json& j);
};

} // namespace bytegarden
