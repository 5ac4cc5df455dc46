#pragma once
// Percent escapes ("%2F"), as URLs and bus addresses write bytes that may not stand as they are.
#include <optional>
#include <string>
#include <string_view>

namespace bytegarden::PercentEncoding {

// The value of a hexadecimal digit, either case; -1 for any other character.
int hexValue(char c);

// The byte that the escape at the start of `text` stands for; none unless `text` starts with "%"
// and two hexadecimal digits.
std::optional<char> escapedByte(std::string_view text);

// `text` with every escape replaced by its byte; a "%" that starts no escape stays as written.
std::string decoded(std::string_view text);

} // namespace bytegarden::PercentEncoding
