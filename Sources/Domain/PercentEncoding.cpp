/*
 * Turns percent escapes back into bytes: decoded walks the text once, asking escapedByte at each
 * position, which reads its two digits through hexValue.
 */
#include "Domain/PercentEncoding.hpp"

namespace bytegarden::PercentEncoding {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<char> escapedByte(std::string_view text) {
    if (text.size() < 3 || text[0] != '%') return std::nullopt;
    const int high = hexValue(text[1]), low = hexValue(text[2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the byte "/".
    return static_cast<char>(high * 16 + low);
}

std::string decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (const auto byte = escapedByte(text.substr(at))) {
            out += *byte;
            // With the loop's own step this skips the whole escape, so results aren't decoded
            // again: "%2541" gives "%41".
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

} // namespace bytegarden::PercentEncoding
