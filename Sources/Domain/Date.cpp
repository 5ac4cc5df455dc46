#include "Domain/Date.hpp"

#include <cmath>
#include <cstdio>

namespace bytegarden {

using namespace std::chrono;

Date now() { return time_point_cast<nanoseconds>(system_clock::now()); }

Date dateFromUnixSeconds(double value) {
    return Date(nanoseconds(static_cast<std::int64_t>(std::llround(value * 1e9))));
}

double unixSeconds(Date date) { return static_cast<double>(date.time_since_epoch().count()) / 1e9; }

Date dateFromReferenceSeconds(double value) {
    return Date(std::chrono::seconds{referenceDateUnixSeconds}) + nanoseconds(static_cast<std::int64_t>(std::llround(value * 1e9)));
}

double referenceSeconds(Date date) {
    auto ns = date.time_since_epoch().count() - referenceDateUnixSeconds * 1'000'000'000LL;
    return static_cast<double>(ns) / 1e9;
}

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
    Date result = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{fractionNs};
    return result;
}

Date CodedDate::decode(const nlohmann::json& j) {
    if (!j.is_number())
        throw nlohmann::json::type_error::create(302, "type must be number, but is " + std::string(j.type_name()), &j);
    return dateFromReferenceSeconds(j.get<double>());
}

} // namespace bytegarden
