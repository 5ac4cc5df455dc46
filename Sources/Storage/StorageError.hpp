#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace bytegarden {

// The storage error of the snapshot store and the local store. `what()` is its description.
class StorageError : public std::exception {
public:
    enum class Case { unsafeRelativePath, nodeCountMismatch, corruptRow, nodeBelongsToOtherSnapshot, parentNotInBatch };

    static StorageError unsafeRelativePath(std::string path);
    static StorageError nodeCountMismatch(std::int64_t expected, std::int64_t actual);
    static StorageError corruptRow(std::string table);
    static StorageError nodeBelongsToOtherSnapshot();
    static StorageError parentNotInBatch();

    Case kind() const noexcept { return kind_; }
    // unsafeRelativePath: the path; corruptRow: the table; empty otherwise.
    const std::string& text() const noexcept { return text_; }
    // nodeCountMismatch only; 0 otherwise.
    std::int64_t expected() const noexcept { return expected_; }
    std::int64_t actual() const noexcept { return actual_; }

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const StorageError& other) const {
        return kind_ == other.kind_ && text_ == other.text_ && expected_ == other.expected_ &&
               actual_ == other.actual_;
    }

private:
    StorageError(Case kind, std::string text, std::int64_t expected, std::int64_t actual);

    Case kind_;
    std::string text_;
    std::int64_t expected_ = 0;
    std::int64_t actual_ = 0;
    std::string description_;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::StorageError> {
    std::size_t operator()(const bytegarden::StorageError& error) const noexcept {
        std::size_t h = std::hash<int>{}(static_cast<int>(error.kind()));
        h ^= std::hash<std::string>{}(error.text()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::int64_t>{}(error.expected()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::int64_t>{}(error.actual()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};
