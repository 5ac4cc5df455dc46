/*
 * Makes, reads and prints UUIDs and hashes raw bytes. A fresh one is built from 48 bits of time,
 * 12 high bits and 62 low bits, stored most significant first, so comparing bytes compares time,
 * then high, then low. Random numbers are drawn outside the lock; comparing with the last
 * identifier and replacing it happen under it as one step, which keeps the order across threads.
 */
#include "Domain/UUID.hpp"

#include "Domain/PercentEncoding.hpp"

#include <chrono>
#include <mutex>
#include <random>

namespace bytegarden {

namespace {
// One engine per thread, seeded on its first use there, so drawing needs no lock.
std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine([] {
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seq);
    }());
    return engine;
}
} // namespace

UUID UUID::fresh() {
    constexpr std::uint64_t timeMask = (std::uint64_t{1} << 48) - 1;
    constexpr std::uint64_t lowMask = (std::uint64_t{1} << 62) - 1;
    constexpr std::uint64_t highMask = (std::uint64_t{1} << 12) - 1;
    const auto milliseconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    auto& engine = generator();
    const std::uint64_t drawn = engine(), drawnLow = engine();

    // The last identifier made: the next is larger whatever the clock says. Within one
    // millisecond (or after the clock went back) the 74 random bits of the last one grow by a
    // random step, and carry into the time when they run out.
    static std::mutex lastLock;
    // Shared by all threads and touched only with lastLock held.
    static std::uint64_t lastTime = 0, lastHigh = 0, lastLow = 0;
    std::uint64_t time, high, low;
    {
        std::lock_guard lock(lastLock);
        if ((milliseconds & timeMask) > lastTime) {
            time = milliseconds & timeMask;
            high = drawn & highMask;
            low = drawnLow & lowMask;
        } else {
            time = lastTime;
            high = lastHigh;
            // The step is 1 to 65536, never 0, so the result is strictly larger. lastLow is below
            // 2^62, so the sum cannot overflow 64 bits.
            low = lastLow + 1 + (drawn >> 48);
            // With lastLow at its maximum and a step of 5, low becomes 4 and high grows by one; a
            // high of 4095 wraps to 0 and moves the time on by 1 ms.
            if (low > lowMask) {
                low &= lowMask;
                if (++high > highMask) {
                    high = 0;
                    time = (time + 1) & timeMask;
                }
            }
        }
        lastTime = time;
        lastHigh = high;
        lastLow = low;
    }

    UUID u;
    for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(time >> (40 - 8 * i));
    // The upper half of this byte is the version, 7; a high of 0xABC gives the bytes 7A BC.
    u.bytes[6] = static_cast<std::uint8_t>(0x70 | (high >> 8));
    u.bytes[7] = static_cast<std::uint8_t>(high);
    // The top two bits are the variant, binary 10; the six below are the top of low.
    u.bytes[8] = static_cast<std::uint8_t>(0x80 | (low >> 56));
    for (int i = 0; i < 7; ++i) u.bytes[9 + i] = static_cast<std::uint8_t>(low >> (48 - 8 * i));
    return u;
}

// Version and variant bits are not checked, so UUIDs of other versions are read too.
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
        // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where parse
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::size_t hashBytes(const void* data, std::size_t size) noexcept {
    // FNV-1a over every byte: identifiers made in one millisecond share their first six.
    auto p = static_cast<const unsigned char*>(data);
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(h);
}

} // namespace bytegarden
