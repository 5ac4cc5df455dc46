#pragma once
#include "Domain/Date.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace bytegarden {

// The stored text form of dates: "2026-12-12T18:14:45.123Z", UTC, milliseconds. Every stored
// date has this fixed width, so text order is time order.
struct StorageDate {
    static std::string format(Date date);
    // None for a text that is not such a date (also accepts no fraction or a "+00:00" offset).
    static std::optional<Date> parse(std::string_view text);
};

} // namespace bytegarden
