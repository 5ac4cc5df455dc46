#include "Domain/UUID.hpp"

#include "Domain/PercentEncoding.hpp"

#include <random>

namespace bytegarden {

namespace {
std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine([] {
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seq);
    }());
    return engine;
}
} // namespace

UUID UUID::random() {
    UUID u;
    auto& engine = generator();
    std::uint64_t hi = engine(), lo = engine();
    for (int i = 0; i < 8; ++i) {
        u.bytes[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
        u.bytes[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
    }
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID u;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = PercentEncoding::hexValue(text[i]);
        if (high < 0 || i + 1 >= 36 || i + 1 == 8 || i + 1 == 13 || i + 1 == 18 || i + 1 == 23) return std::nullopt;
        int low = PercentEncoding::hexValue(text[i + 1]);
        if (low < 0) return std::nullopt;
        u.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return byte == 16 ? std::optional<UUID>(u) : std::nullopt;
}

std::string UUID::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::size_t hashBytes(const void* data, std::size_t size) noexcept {
    // FNV-1a; identifiers are random, so this only has to mix.
    auto p = static_cast<const unsigned char*>(data);
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(h);
}

} // namespace bytegarden
