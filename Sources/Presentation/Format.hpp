#pragma once
#include "Domain/Date.hpp"
#include "Domain/FileNode.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace bytegarden {

// The shared display formatters. Fixed English (en_US rules), never the process locale.
namespace Format {

std::string kind(FileKind kind);
// Decimal units: "0 bytes", "1 byte", "999 bytes", "1 KB", "1.2 MB", "1.23 GB", "4.5 TB".
std::string bytes(std::int64_t count);
// "1 item"; otherwise the grouped count and " items" ("0 items", "1,234 items").
std::string items(std::int64_t count);
std::string percent(std::int64_t part, std::int64_t total);
std::string elapsed(std::chrono::nanoseconds duration);
// "Unknown date" for none; else English relative text such as "2 hours ago" or "in 3 days".
std::string relativeDate(const std::optional<Date>& date, Date now);

// Whole number with "," grouping.
std::string grouped(std::int64_t value);

} // namespace Format
} // namespace bytegarden
