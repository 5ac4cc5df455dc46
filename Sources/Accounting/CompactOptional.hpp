#pragma once
// An optional value that costs no bytes beyond the value itself: one value of the type, which never
// occurs as real data, stands for "none". A scan holds one record per entry, millions of them, and
// std::optional's flag (padded to 8 bytes) on three fields would add a tenth to each record.
//
// It reads like std::optional (has_value, *, ->, value, value_or, == with values, optionals and
// nullopt) and converts to and from std::optional.
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace bytegarden {

// Empty: a type with `static T none()` and `static bool isNone(const T&)`.
template <class T, class Empty>
class CompactOptional {
public:
    using value_type = T;

    CompactOptional() : value_(Empty::none()) {}
    CompactOptional(std::nullopt_t) : value_(Empty::none()) {}
    // From anything a T can be made of (a T, a string literal for a text, an int for an index).
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, CompactOptional> &&
                 !std::is_same_v<std::decay_t<U>, std::nullopt_t> &&
                 !std::is_same_v<std::decay_t<U>, std::optional<T>>)
    CompactOptional(U&& value) : value_(std::forward<U>(value)) {}
    CompactOptional(const std::optional<T>& value) : value_(value ? *value : Empty::none()) {}
    CompactOptional(std::optional<T>&& value) : value_(value ? std::move(*value) : Empty::none()) {}

    bool has_value() const noexcept { return !Empty::isNone(value_); }
    explicit operator bool() const noexcept { return has_value(); }

    const T& operator*() const& noexcept { return value_; }
    T& operator*() & noexcept { return value_; }
    T&& operator*() && noexcept { return std::move(value_); }
    const T* operator->() const noexcept { return &value_; }
    T* operator->() noexcept { return &value_; }

    const T& value() const& {
        if (!has_value()) throw std::bad_optional_access();
        return value_;
    }
    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value_ : static_cast<T>(std::forward<U>(fallback));
    }
    void reset() { value_ = Empty::none(); }

    operator std::optional<T>() const& { return has_value() ? std::optional<T>(value_) : std::nullopt; }
    operator std::optional<T>() && { return has_value() ? std::optional<T>(std::move(value_)) : std::nullopt; }

    friend bool operator==(const CompactOptional& a, const CompactOptional& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || a.value_ == b.value_);
    }
    friend bool operator==(const CompactOptional& a, const std::optional<T>& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || a.value_ == *b);
    }
    friend bool operator==(const CompactOptional& a, std::nullopt_t) { return !a.has_value(); }
    // Any value comparable with T (a T, a string literal for a text, an int for an index).
    template <class U>
        requires(!std::is_same_v<U, CompactOptional> && !std::is_same_v<U, std::nullopt_t> &&
                 !std::is_same_v<U, std::optional<T>>)
    friend bool operator==(const CompactOptional& a, const U& b) {
        return a.has_value() && a.value_ == b;
    }

private:
    T value_;
};

} // namespace bytegarden
