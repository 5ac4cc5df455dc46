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

// The record list of a scan. Records live in fixed-size chunks, so the list grows without ever moving
// or copying what it holds (a scan of millions of entries never needs twice its memory), and a
// consumer can hand chunks back as it goes (see consume()).
class ScanRecordList {
public:
    static constexpr std::size_t chunkShift = 12;
    static constexpr std::size_t chunkSize = std::size_t{1} << chunkShift;

    template <bool Const>
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = ScanRecord;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const ScanRecord*, ScanRecord*>;
        using reference = std::conditional_t<Const, const ScanRecord&, ScanRecord&>;
        using List = std::conditional_t<Const, const ScanRecordList, ScanRecordList>;

        Iterator() = default;
        Iterator(List* list, std::size_t index) : list_(list), index_(index) {}
        operator Iterator<true>() const { return Iterator<true>(list_, index_); }

        reference operator*() const { return (*list_)[index_]; }
        pointer operator->() const { return &(*list_)[index_]; }
        reference operator[](difference_type n) const { return (*list_)[index_ + static_cast<std::size_t>(n)]; }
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

    ScanRecord& operator[](std::size_t i) noexcept { return chunks_[i >> chunkShift][i & (chunkSize - 1)]; }
    const ScanRecord& operator[](std::size_t i) const noexcept {
        return chunks_[i >> chunkShift][i & (chunkSize - 1)];
    }
    ScanRecord& front() noexcept { return (*this)[0]; }
    const ScanRecord& front() const noexcept { return (*this)[0]; }
    ScanRecord& back() noexcept { return (*this)[size_ - 1]; }
    const ScanRecord& back() const noexcept { return (*this)[size_ - 1]; }

    iterator begin() noexcept { return {this, 0}; }
    iterator end() noexcept { return {this, size_}; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size_}; }

    void push_back(ScanRecord&& record);
    void push_back(const ScanRecord& record);
    void clear() noexcept;

    // Hands every record, in order, to `sink` as an rvalue, freeing each chunk once it is done. The
    // list is empty afterwards.
    template <class Sink>
    void consume(Sink&& sink) && {
        std::size_t index = 0;
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            std::size_t inChunk = std::min(chunkSize, size_ - index);
            for (std::size_t k = 0; k < inChunk; ++k) sink(std::move(chunks_[c][k]));
            index += inChunk;
            releaseChunk(c, inChunk);
        }
        chunks_.clear();
        size_ = 0;
    }

    // The records as one vector (moved out; the list is empty afterwards).
    std::vector<ScanRecord> toVector() &&;

    // Where `count` records appended now will live, as runs of consecutive slots: the list grows by
    // `count` at once and the caller must move-construct every slot (placement new) before the list
    // is read, copied or destroyed. Lets a shared store reserve a batch's room under its lock and
    // fill it outside.
    struct Span {
        ScanRecord* first;
        std::size_t count;
    };
    void appendUninitialized(std::size_t count, std::vector<Span>& spans);

private:
    void releaseChunk(std::size_t chunk, std::size_t count) noexcept;
    ScanRecord* slotForAppend();

    std::vector<ScanRecord*> chunks_;
    std::size_t size_ = 0;
};

} // namespace bytegarden
