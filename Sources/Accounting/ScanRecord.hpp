#pragma once
// One entry found by the walk, and the flat list of a scan's records in which every record's parent
// comes earlier.
#include "Accounting/CompactOptional.hpp"
#include "Domain/Date.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/Identifiers.hpp"

#include <algorithm>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bytegarden {

// "None" for each optional field of a record: a value that never occurs as data.
struct NoIndex {
    static std::int64_t none() noexcept { return INT64_MIN; }
    static bool isNone(std::int64_t v) noexcept { return v == INT64_MIN; }
};
struct NoText {
    static std::string none() { return {}; }
    static bool isNone(const std::string& v) noexcept { return v.empty(); }
};
struct NoDate {
    static Date none() noexcept { return Date::min(); }
    static bool isNone(Date v) noexcept { return v == Date::min(); }
};

// The optional fields read and convert like std::optional but take no extra room.
struct ScanRecord {
    NodeID id;
    // Position of the parent's record in the same list; none only for the scope root.
    CompactOptional<std::int64_t, NoIndex> parentIndex;
    // "device:inode"; none when the entry's metadata was not readable (never empty otherwise).
    CompactOptional<std::string, NoText> stableFileID;
    // From the scope root, pieces joined with "/"; empty for the root.
    std::string relativePath;
    // The entry's own name (the scope's display name for the root).
    std::string displayName;
    FileKind kind = FileKind::unknown;
    // After the roll-up these include every descendant.
    std::int64_t logicalBytes = 0;
    std::int64_t allocatedBytes = 0;
    CompactOptional<Date, NoDate> modifiedAt;
    FileNodeFlags flags;
    // 0 when created; after the roll-up, the number of records below this one.
    std::int64_t descendantCount = 0;
};

// The record list of a scan, held compactly: a scan of millions of entries keeps one list entry
// per record with its numbers in place, and its texts in blocks of the list's own: the name once,
// and the path as the name after its folder's path, which the records of one batch (one folder's
// listing) share. Entries live in fixed-size chunks, so the list grows without ever moving or
// copying what it holds. Reading a record (operator[], iteration) makes a ScanRecord of it.
class ScanRecordList {
public:
    static constexpr std::size_t chunkShift = 12;
    static constexpr std::size_t chunkSize = std::size_t{1} << chunkShift;

    // One record as the list holds it: the numbers to read and change in place, the texts behind
    // accessors of the list.
    struct Entry {
        NodeID id;
        CompactOptional<std::int64_t, NoIndex> parentIndex;
        std::int64_t logicalBytes;
        std::int64_t allocatedBytes;
        std::int64_t descendantCount;
        CompactOptional<Date, NoDate> modifiedAt;
        FileNodeFlags flags;

    private:
        friend class ScanRecordList;
        // The stable file ID as device and inode when it is their text, else (form_ says) its own
        // text right after the name, inode_ bytes long.
        std::uint64_t device_;
        std::uint64_t inode_;
        const char* name_;
        // The path up to the name; the whole path when the path is not the name after it.
        const char* prefix_;
        std::uint32_t nameSize_;
        std::uint32_t prefixSize_;

    public:
        FileKind kind;

    private:
        std::uint8_t form_;
    };

    template <bool Const>
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = ScanRecord;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = const ScanRecord;
        using List = std::conditional_t<Const, const ScanRecordList, ScanRecordList>;

        Iterator() = default;
        Iterator(List* list, std::size_t index) : list_(list), index_(index) {}
        operator Iterator<true>() const { return Iterator<true>(list_, index_); }

        const ScanRecord operator*() const { return list_->record(index_); }
        const ScanRecord operator[](difference_type n) const {
            return list_->record(index_ + static_cast<std::size_t>(n));
        }
        Iterator& operator++() { ++index_; return *this; }
        Iterator operator++(int) { auto old = *this; ++index_; return old; }
        Iterator& operator--() { --index_; return *this; }
        Iterator operator--(int) { auto old = *this; --index_; return old; }
        Iterator& operator+=(difference_type n) { index_ += static_cast<std::size_t>(n); return *this; }
        Iterator& operator-=(difference_type n) { index_ -= static_cast<std::size_t>(n); return *this; }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

    private:
        List* list_ = nullptr;
        std::size_t index_ = 0;
    };

    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using value_type = ScanRecord;
    using size_type = std::size_t;

    ScanRecordList() = default;
    ScanRecordList(std::initializer_list<ScanRecord> records);
    explicit ScanRecordList(std::vector<ScanRecord>&& records);
    ScanRecordList(ScanRecordList&& other) noexcept;
    ScanRecordList& operator=(ScanRecordList&& other) noexcept;
    ScanRecordList(const ScanRecordList&) = delete;
    ScanRecordList& operator=(const ScanRecordList&) = delete;
    ~ScanRecordList();

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    Entry& entry(std::size_t i) noexcept { return chunks_[i >> chunkShift][i & (chunkSize - 1)]; }
    const Entry& entry(std::size_t i) const noexcept { return chunks_[i >> chunkShift][i & (chunkSize - 1)]; }

    // The texts of the record at position i.
    std::string_view displayName(std::size_t i) const noexcept;
    std::string relativePath(std::size_t i) const;
    // Replaces `out` with the record's relative path (its storage reused).
    void relativePath(std::size_t i, std::string& out) const;
    // The last piece of the relative path: the name, for a record whose path is its name after
    // its folder's path.
    std::string_view lastPathComponent(std::size_t i) const noexcept;
    std::optional<std::string> stableFileID(std::size_t i) const;

    // The whole record, made of its entry and texts. The made ones read through [], front(),
    // back() and the iterators are const: a change to one would not reach the list (change an
    // entry() instead).
    ScanRecord record(std::size_t i) const;
    const ScanRecord operator[](std::size_t i) const { return record(i); }
    const ScanRecord front() const { return record(0); }
    const ScanRecord back() const { return record(size_ - 1); }

    iterator begin() noexcept { return {this, 0}; }
    iterator end() noexcept { return {this, size_}; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size_}; }

    void push_back(const ScanRecord& record);
    void clear() noexcept;

    // Hands every record, in order, to `sink`, freeing each chunk of entries once it is done (the
    // texts go at the end). The list is empty afterwards.
    template <class Sink>
    void consume(Sink&& sink) && {
        std::size_t index = 0;
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            std::size_t inChunk = std::min(chunkSize, size_ - index);
            for (std::size_t k = 0; k < inChunk; ++k) sink(record(index + k));
            index += inChunk;
            releaseChunk(c);
        }
        clear();
    }

    // The records as one vector (the list is empty afterwards).
    std::vector<ScanRecord> toVector() &&;

    // Appending a batch in three steps, so that a store shared by several threads holds its lock
    // only for the middle one: layOut() works out how the batch's texts will be held (no lock),
    // reserve() makes room for the batch's entries and texts (under the store's lock), fill()
    // writes them there (no lock; the batch keeps its records). Nothing may read the room before
    // fill() has returned.
    struct Layout {
        // Per record: how its path and stable file ID are held.
        std::vector<std::uint8_t> forms;
        // Per record: how much of its path is held as its prefix, and the device and inode of a
        // stable file ID held as numbers, worked out once here for fill().
        std::vector<std::uint32_t> prefixSizes;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> stableNumbers;
        std::size_t textBytes = 0;
    };
    struct Span {
        Entry* first;
        std::size_t count;
    };
    struct Room {
        std::size_t first = 0;
        std::vector<Span> spans;
        char* text = nullptr;
    };
    static void layOut(const std::vector<ScanRecord>& batch, Layout& layout);
    void reserve(const Layout& layout, Room& room);
    static void fill(const Room& room, const Layout& layout, const std::vector<ScanRecord>& batch) noexcept;

private:
    void releaseChunk(std::size_t chunk) noexcept;
    Entry* slotForAppend();
    char* textRoom(std::size_t bytes);

    std::vector<Entry*> chunks_;
    std::size_t size_ = 0;
    // The texts, in blocks that never move; a block's room is handed out from its start.
    std::vector<std::unique_ptr<char[]>> textBlocks_;
    char* textNext_ = nullptr;
    std::size_t textLeft_ = 0;
    std::size_t nextBlockSize_ = 0;
};

} // namespace bytegarden
