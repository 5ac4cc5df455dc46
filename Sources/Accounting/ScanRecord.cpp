#include "Accounting/ScanRecord.hpp"

#include <type_traits>

namespace bytegarden {

namespace {
std::allocator<ScanRecord> chunkAllocator;
} // namespace

static_assert(std::is_nothrow_move_constructible_v<ScanRecord>, "records are moved into reserved slots");

ScanRecordList::ScanRecordList(std::initializer_list<ScanRecord> records) {
    for (const auto& record : records) push_back(record);
}

ScanRecordList::ScanRecordList(std::vector<ScanRecord>&& records) {
    for (auto& record : records) push_back(std::move(record));
    records.clear();
}

ScanRecordList::ScanRecordList(ScanRecordList&& other) noexcept
    : chunks_(std::move(other.chunks_)), size_(other.size_) {
    other.chunks_.clear();
    other.size_ = 0;
}

ScanRecordList& ScanRecordList::operator=(ScanRecordList&& other) noexcept {
    if (this != &other) {
        clear();
        chunks_ = std::move(other.chunks_);
        size_ = other.size_;
        other.chunks_.clear();
        other.size_ = 0;
    }
    return *this;
}

ScanRecordList::~ScanRecordList() { clear(); }

ScanRecord* ScanRecordList::slotForAppend() {
    if ((size_ & (chunkSize - 1)) == 0 && (size_ >> chunkShift) == chunks_.size())
        chunks_.push_back(chunkAllocator.allocate(chunkSize));
    return &chunks_[size_ >> chunkShift][size_ & (chunkSize - 1)];
}

void ScanRecordList::push_back(ScanRecord&& record) {
    ::new (static_cast<void*>(slotForAppend())) ScanRecord(std::move(record));
    ++size_;
}

void ScanRecordList::push_back(const ScanRecord& record) {
    ::new (static_cast<void*>(slotForAppend())) ScanRecord(record);
    ++size_;
}

void ScanRecordList::releaseChunk(std::size_t chunk, std::size_t count) noexcept {
    if (chunks_[chunk] == nullptr) return;
    std::destroy_n(chunks_[chunk], count);
    chunkAllocator.deallocate(chunks_[chunk], chunkSize);
    chunks_[chunk] = nullptr;
}

void ScanRecordList::clear() noexcept {
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
        std::size_t first = c << chunkShift;
        releaseChunk(c, size_ > first ? std::min(chunkSize, size_ - first) : 0);
    }
    chunks_.clear();
    size_ = 0;
}

void ScanRecordList::appendUninitialized(std::size_t count, std::vector<Span>& spans) {
    spans.clear();
    while (count > 0) {
        ScanRecord* slot = slotForAppend();
        std::size_t room = chunkSize - (size_ & (chunkSize - 1));
        std::size_t take = std::min(room, count);
        spans.push_back({slot, take});
        size_ += take;
        count -= take;
    }
}

std::vector<ScanRecord> ScanRecordList::toVector() && {
    std::vector<ScanRecord> out;
    out.reserve(size_);
    std::move(*this).consume([&](ScanRecord&& record) { out.push_back(std::move(record)); });
    return out;
}

} // namespace bytegarden
