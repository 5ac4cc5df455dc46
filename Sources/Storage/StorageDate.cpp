/*
 * Stored dates go through the domain's ISO 8601 functions, written with milliseconds.
 */
#include "Storage/StorageDate.hpp"

namespace bytegarden {

std::string StorageDate::format(Date date) { return iso8601Milliseconds(date); }
std::optional<Date> StorageDate::parse(std::string_view text) { return parseISO8601(text); }

} // namespace bytegarden
