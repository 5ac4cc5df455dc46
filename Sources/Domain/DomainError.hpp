/*
 * Provides an exception that carries one of two rule failures together with its texts. The public
 * factories choose the case and pass through a private constructor, which composes the readable
 * message once. Equality and hashing work on the case and the two texts, so errors can be compared
 * or used as keys without parsing the message.
 */
#pragma once
#include <exception>
#include <functional>
#include <string>

namespace bytegarden {

// The error of the domain model's own rules.
class DomainError : public std::exception {
public:
    enum class Case { invalidTransition, invariantViolated };

    static DomainError invalidTransition(std::string from, std::string to) {
        return DomainError(Case::invalidTransition, std::move(from), std::move(to));
    }
    static DomainError invariantViolated(std::string message) {
        return DomainError(Case::invariantViolated, std::move(message), {});
    }

    Case kind() const noexcept { return kind_; }
    // invalidTransition: from, to; invariantViolated: the message and an empty second text.
    const std::string& first() const noexcept { return first_; }
    const std::string& second() const noexcept { return second_; }

    std::string description() const { return description_; }
    // The pointer refers to the stored description, so it is valid only while this exception
    // object lives unchanged.
    const char* what() const noexcept override { return description_.c_str(); }

    // The description is left out because it is derived entirely from the three compared fields.
    bool operator==(const DomainError& other) const {
        return kind_ == other.kind_ && first_ == other.first_ && second_ == other.second_;
    }

private:
    DomainError(Case kind, std::string first, std::string second)
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {
        // Reads the members, not the parameters, which have already been moved from. The texts "a"
        // and "b" give "invalid transition a → b".
        description_ = kind_ == Case::invalidTransition ? "invalid transition " + first_ + " \u2192 " + second_
                                                        : "invariant violated: " + first_;
    }

    Case kind_;
    std::string first_;
    std::string second_;
    std::string description_;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::DomainError> {
    std::size_t operator()(const bytegarden::DomainError& e) const noexcept {
        std::hash<std::string> h;
        std::size_t s = static_cast<std::size_t>(e.kind());
        // Multiplication binds tighter than ^, so the seed is scaled before each text enters and
        // swapped texts normally hash differently.
        s = s * 1000003 ^ h(e.first());
        return s * 1000003 ^ h(e.second());
    }
};
