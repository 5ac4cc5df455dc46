#pragma once
#include "Domain/Date.hpp"

#include <cstddef>
#include <functional>
#include <optional>

namespace bytegarden::presentation_hash {

inline std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <class T>
std::size_t of(const T& value) {
    return std::hash<T>{}(value);
}

inline std::size_t of(const Date& date) { return std::hash<long long>{}(date.time_since_epoch().count()); }

// An absent value hashes apart from every present one.
template <class T>
std::size_t of(const std::optional<T>& value) {
    return value ? combine(1, of(*value)) : 0;
}

// Field by field, in the order given.
template <class... Fields>
std::size_t fields(const Fields&... values) {
    std::size_t seed = 0;
    ((seed = combine(seed, of(values))), ...);
    return seed;
}

} // namespace bytegarden::presentation_hash
