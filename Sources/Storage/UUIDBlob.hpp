#pragma once
#include "Domain/UUID.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace bytegarden {

// The 16-byte stored form of a node identifier, in the order its canonical text spells them.
struct UUIDBlob {
    static std::array<std::uint8_t, 16> encode(const UUID& uuid) { return uuid.bytes; }
    // None unless exactly 16 bytes.
    static std::optional<UUID> decode(std::span<const std::uint8_t> bytes) {
        if (bytes.size() != 16) return std::nullopt;
        UUID uuid;
        for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = bytes[i];
        return uuid;
    }
};

} // namespace bytegarden
