#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bytegarden {

// A 128-bit UUID in its byte order.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh time-ordered UUID (RFC 9562 version 7): the Unix time in milliseconds, then random
    // bits. Each made in this process is larger than the one made before it, so that rows keyed
    // by new identifiers go in at the end of their index rather than all over it.
    static UUID fresh();
    // Exactly the 36-character 8-4-4-4-12 layout, hex digits of either case; anything else is none.
    static std::optional<UUID> parse(std::string_view text);
    // Canonical upper-case 36-character text.
    std::string text() const;

    auto operator<=>(const UUID&) const = default;
    bool operator==(const UUID&) const = default;
};

std::size_t hashBytes(const void* data, std::size_t size) noexcept;

} // namespace bytegarden

template <>
struct std::hash<bytegarden::UUID> {
    std::size_t operator()(const bytegarden::UUID& u) const noexcept {
        return bytegarden::hashBytes(u.bytes.data(), u.bytes.size());
    }
};
