#pragma once
// The scan's only contact with the file system's listing and metadata calls. It never follows a
// symbolic link and never opens a file.
//
// Paths and names handed to it are raw bytes (what the file system holds); names it gives back are
// UTF-8 text with U+FFFD for bytes that do not decode. Names are ordered by their raw bytes compared
// as unsigned values, which for well-formed names is their UTF-8 byte order.
#include "Domain/Date.hpp"
#include "Domain/FileNode.hpp"
#include "Platform/DirectoryReading.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bytegarden {

// The POSIX error number of a failed listing or read.
class ListingError : public std::exception {
public:
    explicit ListingError(std::int32_t errorNumber);

    std::int32_t errorNumber() const noexcept { return errorNumber_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ListingError& other) const noexcept { return errorNumber_ == other.errorNumber_; }

private:
    std::int32_t errorNumber_;
    std::string description_;
};

// What one lstat tells about one entry.
struct EntryMetadata {
    std::string name;
    FileKind kind = FileKind::unknown;
    // st_size and st_blocks * 512 for regular files and symbolic links, else 0.
    std::int64_t logicalBytes = 0;
    std::int64_t allocatedBytes = 0;
    std::optional<Date> modifiedAt;
    bool isHidden = false;     // the name begins with "."
    bool isCompressed = false; // STATX_ATTR_COMPRESSED
    std::int64_t linkCount = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Either a value or the ListingError of the call that failed.
template <class T>
class ListingResult {
public:
    ListingResult(T value) : value_(std::move(value)) {}
    ListingResult(ListingError error) : value_(std::move(error)) {}

    bool hasValue() const noexcept { return value_.index() == 0; }
    explicit operator bool() const noexcept { return hasValue(); }
    T& value() { return std::get<0>(value_); }
    const T& value() const { return std::get<0>(value_); }
    const ListingError& error() const { return std::get<1>(value_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, ListingError> value_;
};

struct DirectoryReader {
    DirectoryReader() = delete;

    // lstat of the entry at `absolutePath` (raw bytes); `name` is kept as given and decides `isHidden`.
    static ListingResult<EntryMetadata> metadata(std::string_view absolutePath, std::string_view name);

    // The folder's entry names as stored text (see storedNames), in raw byte order. The folder is
    // opened without following a symbolic link. A folder on a kernel pseudo file system gives no
    // names. Throws ListingError when the folder cannot be opened.
    static std::vector<std::string> entryNames(std::string_view absolutePath);

    // The stored text of each raw name of one folder. Well-formed names are their own text. Others
    // decode with U+FFFD, which can make two raw names (or a raw name and a real one) read the same;
    // so that every stored path stays unique and names one entry, a clash gets " (2)", " (3)", ... in
    // raw byte order, never taking a well-formed sibling's name.
    static void storedNames(const RawNameList& names, std::vector<std::string>& out);

    // The raw name of the entry of the open folder `folderFD` (an O_PATH descriptor will do) that a
    // scan stored as `storedName`, or none. A stored name without U+FFFD is the raw name itself.
    // Otherwise the folder is listed: of the entries whose name decodes to `storedName` (or to it
    // without its " (N)" clash suffix), the one with the recorded identity ("device:inode") is
    // taken, since a suffix passes to another entry when a sibling comes or goes; failing that, the
    // entry that now gets `storedName`, so that a re-check can tell what changed.
    static std::optional<std::string> rawEntryName(int folderFD, std::string_view storedName,
                                                   const std::optional<std::string>& stableFileID);

    // Whether the folder is one the desktop presents as a single item: never, on Linux.
    static bool isPackage(std::string_view path);

    // The kind of an entry from its stat; its name plays no part (a folder is never a package here).
    static FileKind kindOf(const EntryStatus& status, std::string_view rawName) noexcept;
    // The metadata of an entry from its stat.
    static EntryMetadata metadataFrom(const EntryStatus& status, std::string name, std::string_view rawName);
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::ListingError> {
    std::size_t operator()(const bytegarden::ListingError& error) const noexcept {
        return std::hash<std::int32_t>{}(error.errorNumber());
    }
};
