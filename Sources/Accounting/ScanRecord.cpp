/*
 * Packs scan records into fixed-size entries and blocks of text, and builds full records from them
 * again on demand. Appending runs in three steps: layOut() picks each record's form and counts its
 * text bytes, reserve() takes exactly that room and advances the size, and fill() writes entries
 * and texts in the order they were counted. The form bits chosen in the first step tell the
 * readers how to put the texts back together. Entries point straight into the text blocks, so both
 * are moved and released together.
 */
#include "Accounting/ScanRecord.hpp"

#include "Accounting/HardLinkRegistry.hpp"

#include <charconv>
#include <cstring>
#include <type_traits>
#include <utility>

namespace bytegarden {

namespace {

using Entry = ScanRecordList::Entry;

static_assert(std::is_trivially_copyable_v<Entry> && std::is_trivially_destructible_v<Entry>,
              "entries are moved by their bytes and never destroyed one by one");

std::allocator<Entry> chunkAllocator;

// How a record's path and stable file ID are held (Entry::form_ and Layout::forms).
constexpr std::uint8_t joined = 0x1;       // the path is the name after the prefix
constexpr std::uint8_t stableNumbers = 0x2; // the stable file ID is "device:inode" of the two numbers
constexpr std::uint8_t stableText = 0x4;    // the stable file ID is a text of its own
constexpr std::uint8_t sharedPrefix = 0x8;  // the prefix is the previous record's (layout only)

constexpr std::size_t firstTextBlock = 4096;
constexpr std::size_t largestTextBlock = std::size_t{1} << 20;

// The fields a record and an entry both hold as they are.
template <class From, class To>
void copyFields(const From& from, To& to) {
    to.id = from.id;
    to.parentIndex = from.parentIndex;
    to.kind = from.kind;
    to.logicalBytes = from.logicalBytes;
    to.allocatedBytes = from.allocatedBytes;
    to.modifiedAt = from.modifiedAt;
    to.flags = from.flags;
    to.descendantCount = from.descendantCount;
}

// The path before the record's name when the path is that name after a folder's path ("" for a
// name at the top), or none.
std::optional<std::string_view> folderPathOf(const ScanRecord& record) {
    const std::string_view path = record.relativePath;
    const std::string_view name = record.displayName;
    if (path.size() < name.size() || path.substr(path.size() - name.size()) != name) return std::nullopt;
    // A path equal to its name sits at the top and gets an empty folder; when both are empty there
    // is nothing to join, so the path counts as whole.
    if (path.size() == name.size()) return name.empty() ? std::nullopt : std::optional<std::string_view>("");
    // For path "/a" and name "a" the folder would be empty, and relativePath() would rebuild "a"
    // without its slash, so such a path is held whole. So is "xa", where no slash precedes the
    // name.
    if (path.size() == name.size() + 1 || path[path.size() - name.size() - 1] != '/') return std::nullopt;
    return path.substr(0, path.size() - name.size() - 1);
}

// The device and inode of a stable file ID that is exactly their text (no sign, no leading zero).
bool parseStableFileID(std::string_view text, std::uint64_t& device, std::uint64_t& inode) {
    const auto number = [](std::string_view digits, std::uint64_t& out) {
        // Only text that the numbers reproduce exactly may pass: "007:5" would come back as "7:5",
        // so a leading zero is refused while a lone "0" is accepted.
        if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // from_chars reports a value beyond 64 bits as an error, and the end check refuses
        // leftovers such as a second colon.
        return error == std::errc() && end == digits.data() + digits.size();
    };
    const auto colon = text.find(':');
    return colon != std::string_view::npos && number(text.substr(0, colon), device) &&
           number(text.substr(colon + 1), inode);
}

} // namespace

ScanRecordList::ScanRecordList(std::initializer_list<ScanRecord> records)
    : ScanRecordList(std::vector<ScanRecord>(records)) {}

ScanRecordList::ScanRecordList(std::vector<ScanRecord>&& records) {
    Layout layout;
    layOut(records, layout);
    Room room;
    reserve(layout, room);
    fill(room, layout, records);
    records.clear();
}

ScanRecordList::ScanRecordList(ScanRecordList&& other) noexcept { *this = std::move(other); }

ScanRecordList& ScanRecordList::operator=(ScanRecordList&& other) noexcept {
    if (this != &other) {
        clear();
        // Taking over the vectors leaves chunks and text blocks at their addresses, so the
        // pointers inside the entries stay valid; the source ends up empty and its destructor
        // frees nothing.
        chunks_ = std::exchange(other.chunks_, {});
        size_ = std::exchange(other.size_, 0);
        textBlocks_ = std::exchange(other.textBlocks_, {});
        textNext_ = std::exchange(other.textNext_, nullptr);
        textLeft_ = std::exchange(other.textLeft_, 0);
        nextBlockSize_ = std::exchange(other.nextBlockSize_, 0);
    }
    return *this;
}

ScanRecordList::~ScanRecordList() { clear(); }

// MARK: Reading

std::string_view ScanRecordList::displayName(std::size_t i) const noexcept {
    const Entry& e = entry(i);
    return {e.name_, e.nameSize_};
}

void ScanRecordList::relativePath(std::size_t i, std::string& out) const {
    const Entry& e = entry(i);
    const std::string_view prefix(e.prefix_, e.prefixSize_);
    out.assign(prefix);
    // Unjoined, the prefix already is the whole path. Joined, "a/b" and "c" give "a/b/c", while an
    // empty prefix gives "c" with no slash in front.
    if (!(e.form_ & joined)) return;
    if (!prefix.empty()) out.push_back('/');
    out.append(e.name_, e.nameSize_);
}

std::string ScanRecordList::relativePath(std::size_t i) const {
    std::string path;
    relativePath(i, path);
    return path;
}

std::string_view ScanRecordList::lastPathComponent(std::size_t i) const noexcept {
    const Entry& e = entry(i);
    std::string_view path = (e.form_ & joined) ? std::string_view(e.name_, e.nameSize_)
                                                : std::string_view(e.prefix_, e.prefixSize_);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> ScanRecordList::stableFileID(std::size_t i) const {
    const Entry& e = entry(i);
    if (e.form_ & stableNumbers) return HardLinkKey{e.device_, e.inode_}.stableFileID();
    if (e.form_ & stableText) return std::string(e.name_ + e.nameSize_, static_cast<std::size_t>(e.inode_));
    return std::nullopt;
}

ScanRecord ScanRecordList::record(std::size_t i) const {
    const Entry& e = entry(i);
    ScanRecord record;
    copyFields(e, record);
    record.stableFileID = stableFileID(i);
    relativePath(i, record.relativePath);
    record.displayName.assign(e.name_, e.nameSize_);
    return record;
}

std::vector<ScanRecord> ScanRecordList::toVector() && {
    std::vector<ScanRecord> out;
    out.reserve(size_);
    std::move(*this).consume([&](ScanRecord&& record) { out.push_back(std::move(record)); });
    return out;
}

// MARK: Appending

void ScanRecordList::layOut(const std::vector<ScanRecord>& batch, Layout& layout) {
    layout.forms.resize(batch.size());
    layout.prefixSizes.resize(batch.size());
    layout.stableNumbers.resize(batch.size());
    layout.textBytes = 0;
    std::string_view previousPrefix;
    bool hasPrevious = false;
    for (std::size_t k = 0; k < batch.size(); ++k) {
        const ScanRecord& record = batch[k];
        std::uint8_t form = 0;
        std::size_t bytes = record.displayName.size();
        std::string_view prefix = record.relativePath;
        if (auto folder = folderPathOf(record)) {
            form |= joined;
            prefix = *folder;
        }
        // Only the record just before is compared, so folders "a", "a", "b" store two prefixes but
        // "a", "b", "a" store three.
        if (hasPrevious && prefix == previousPrefix) form |= sharedPrefix;
        else bytes += prefix.size();
        previousPrefix = prefix;
        hasPrevious = true;
        layout.prefixSizes[k] = static_cast<std::uint32_t>(prefix.size());
        if (record.stableFileID) {
            auto& [device, inode] = layout.stableNumbers[k];
            // A failed parse may already have written the device; fill() reads the pair only when
            // the stableNumbers bit is set.
            if (parseStableFileID(*record.stableFileID, device, inode)) {
                form |= stableNumbers;
            } else {
                form |= stableText;
                bytes += record.stableFileID->size();
            }
        }
        layout.forms[k] = form;
        layout.textBytes += bytes;
    }
}

ScanRecordList::Entry* ScanRecordList::slotForAppend() {
    // A chunk is added only when the size stands on a chunk boundary with no chunk there yet.
    // Position 5000 falls in chunk 1, slot 904.
    if ((size_ & (chunkSize - 1)) == 0 && (size_ >> chunkShift) == chunks_.size())
        chunks_.push_back(chunkAllocator.allocate(chunkSize));
    return &chunks_[size_ >> chunkShift][size_ & (chunkSize - 1)];
}

char* ScanRecordList::textRoom(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    // The unused tail of the current block is given up, because fill() writes a batch's texts as
    // one unbroken run.
    if (bytes > textLeft_) {
        // Blocks grow with the list, so a small list stays small; a text larger than a block
        // gets one of its own.
        nextBlockSize_ = nextBlockSize_ == 0 ? firstTextBlock : std::min(nextBlockSize_ * 2, largestTextBlock);
        // Block sizes double from 4096 up to 1 MiB. A first batch of 10000 bytes gets a block of
        // 10000, yet the growth goes on from 4096 to 8192.
        const std::size_t size = std::max(nextBlockSize_, bytes);
        textBlocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        textNext_ = textBlocks_.back().get();
        textLeft_ = size;
    }
    char* room = textNext_;
    textNext_ += bytes;
    textLeft_ -= bytes;
    return room;
}

void ScanRecordList::reserve(const Layout& layout, Room& room) {
    room.first = size_;
    room.spans.clear();
    room.text = textRoom(layout.textBytes);
    std::size_t count = layout.forms.size();
    while (count > 0) {
        Entry* slot = slotForAppend();
        // A batch may cross chunks: 200 records appended at size 4000 get a span of 96 slots and
        // one of 104. The size must grow inside the loop, as slotForAppend() derives the next slot
        // from it.
        const std::size_t left = chunkSize - (size_ & (chunkSize - 1));
        const std::size_t take = std::min(left, count);
        room.spans.push_back({slot, take});
        size_ += take;
        count -= take;
    }
}

void ScanRecordList::fill(const Room& room, const Layout& layout, const std::vector<ScanRecord>& batch) noexcept {
    char* text = room.text;
    const auto put = [&text](std::string_view bytes) {
        const char* at = text;
        // A batch without any text has a null room, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (!bytes.empty()) std::memcpy(text, bytes.data(), bytes.size());
        text += bytes.size();
        return at;
    };
    // A shared prefix carries on from the record before, even across the end of a span, so these
    // two live outside both loops.
    const char* prefix = nullptr;
    std::uint32_t prefixSize = 0;
    std::size_t k = 0;
    for (const Span& span : room.spans) {
        for (std::size_t s = 0; s < span.count; ++s, ++k) {
            const ScanRecord& record = batch[k];
            const std::uint8_t form = layout.forms[k];
            Entry& e = span.first[s];
            copyFields(record, e);
            // The sharedPrefix bit matters only while writing: each entry gets its own pointer to
            // the prefix, so readers never need the record before.
            e.form_ = form & (joined | stableNumbers | stableText);
            if (!(form & sharedPrefix)) {
                // The folder's path before the name, or the whole path: either way where the path starts.
                const std::string_view own = std::string_view(record.relativePath).substr(0, layout.prefixSizes[k]);
                prefix = put(own);
                prefixSize = static_cast<std::uint32_t>(own.size());
            }
            e.prefix_ = prefix;
            e.prefixSize_ = prefixSize;
            // The name must go down right before an ID held as text, because stableFileID() looks
            // for that ID where the name ends and takes its length from inode_.
            e.name_ = put(record.displayName);
            e.nameSize_ = static_cast<std::uint32_t>(record.displayName.size());
            e.device_ = 0;
            e.inode_ = 0;
            if (form & stableNumbers) {
                e.device_ = layout.stableNumbers[k].first;
                e.inode_ = layout.stableNumbers[k].second;
            } else if (form & stableText) {
                put(*record.stableFileID); // right after the name
                e.inode_ = record.stableFileID->size();
            }
        }
    }
}

void ScanRecordList::push_back(const ScanRecord& record) {
    // A batch of one shares no prefix with the record before it, so single appends store a
    // folder's path again each time.
    const std::vector<ScanRecord> one{record};
    Layout layout;
    layOut(one, layout);
    Room room;
    reserve(layout, room);
    fill(room, layout, one);
}

// MARK: Releasing

void ScanRecordList::releaseChunk(std::size_t chunk) noexcept {
    // consume() frees chunks as it goes and then calls clear(), which visits them all again; the
    // null pointer keeps a chunk from being freed twice.
    if (chunks_[chunk] == nullptr) return;
    chunkAllocator.deallocate(chunks_[chunk], chunkSize);
    chunks_[chunk] = nullptr;
}

void ScanRecordList::clear() noexcept {
    for (std::size_t c = 0; c < chunks_.size(); ++c) releaseChunk(c);
    chunks_.clear();
    chunks_.shrink_to_fit();
    textBlocks_.clear();
    textBlocks_.shrink_to_fit();
    textNext_ = nullptr;
    textLeft_ = 0;
    nextBlockSize_ = 0;
    size_ = 0;
}

} // namespace bytegarden
