/*
 * Reads folder entries and their metadata, and maps between raw file names and the text stored for
 * them. Names that are not valid UTF-8 are decoded with replacement characters and numbered when
 * they clash, which loses the original bytes. rawEntryName() goes the other way by listing the
 * folder again and repeating the same naming. Metadata errors come back in the result, while
 * entryNames() throws when the folder cannot be opened.
 */
#include "Scan/DirectoryReader.hpp"

#include "Platform/FileSystemType.hpp"

#include <unordered_set>

#include <fcntl.h>

namespace bytegarden {

ListingError::ListingError(std::int32_t errorNumber)
    : errorNumber_(errorNumber), description_("listing error (errno " + std::to_string(errorNumber) + ")") {}

namespace {

// Trailing slashes are dropped first, so "/a/b//" gives "b". The root keeps its single slash and
// gives an empty name.
std::string_view lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

FileKind DirectoryReader::kindOf(const EntryStatus& status, std::string_view) noexcept {
    switch (status.type) {
    case EntryStatus::Type::directory: return FileKind::directory;
    case EntryStatus::Type::regular: return FileKind::regular;
    case EntryStatus::Type::symlink: return FileKind::symlink;
    case EntryStatus::Type::other: return FileKind::special;
    }
    return FileKind::special;
}

EntryMetadata DirectoryReader::metadataFrom(const EntryStatus& status, std::string name, std::string_view rawName) {
    EntryMetadata m;
    m.kind = kindOf(status, rawName);
    // Only files and symlinks carry sizes of their own; folders and special entries keep the
    // defaults of EntryMetadata.
    if (m.kind == FileKind::regular || m.kind == FileKind::symlink) {
        m.logicalBytes = status.size;
        m.allocatedBytes = status.allocated;
    }
    m.modifiedAt = status.modifiedAt;
    m.isHidden = !rawName.empty() && rawName.front() == '.';
    m.isCompressed = status.compressed;
    m.linkCount = static_cast<std::int64_t>(status.linkCount);
    m.device = status.device;
    m.inode = status.inode;
    m.name = std::move(name);
    return m;
}

ListingResult<EntryMetadata> DirectoryReader::metadata(std::string_view absolutePath, std::string_view name) {
    std::string path(absolutePath);
    EntryStatus status;
    // A nonzero return is the error number and goes into the result rather than being thrown.
    if (int error = statEntry(AT_FDCWD, path.c_str(), status)) return ListingError(error);
    // The name decides hidden; when it is empty, the path's last component does.
    std::string_view rawName = name.empty() ? lastComponent(absolutePath) : name;
    return metadataFrom(status, std::string(name), rawName);
}

std::vector<std::string> DirectoryReader::entryNames(std::string_view absolutePath) {
    std::string path(absolutePath);
    FolderHandle folder;
    if (int error = FolderHandle::open(AT_FDCWD, path.c_str(), folder)) throw ListingError(error);
    std::vector<std::string> names;
    EntryStatus self;
    std::uint64_t mountID = statDescriptor(folder.fd(), self) == 0 ? self.mountID : 0;
    // A kernel pseudo file system counts as an empty folder, not as an error. If the folder's own
    // status could not be read, the check runs with mount ID 0.
    if (isOnKernelPseudoFileSystem(folder.fd(), mountID)) return names;
    RawNameList raw;
    readNames(folder.fd(), raw);
    storedNames(raw, names);
    return names;
}

void DirectoryReader::storedNames(const RawNameList& names, std::vector<std::string>& out) {
    out.clear();
    out.resize(names.size());
    if (!names.hasInvalidUTF8()) {
        for (std::size_t i = 0; i < names.size(); ++i) out[i].assign(names[i]);
        return;
    }
    std::unordered_set<std::string> taken;
    taken.reserve(names.size() * 2);
    std::vector<bool> valid(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        valid[i] = isValidUTF8(names[i]);
        if (valid[i]) {
            out[i].assign(names[i]);
            taken.insert(out[i]);
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (valid[i]) continue;
        std::string base = decodeUTF8Lossy(names[i]);
        std::string candidate = base;
        // insert() both tests and claims the candidate, so the loop ends on the first free number.
        for (int n = 2; !taken.insert(candidate).second; ++n) candidate = base + " (" + std::to_string(n) + ")";
        out[i] = std::move(candidate);
    }
}

namespace {

// The stored name without a clash suffix " (N)" (N from 2, no leading zero), or the name itself.
std::string_view withoutClashSuffix(std::string_view name) {
    // Five characters is the shortest possible case: one for the name and four for " (2)".
    if (name.size() < 5 || name.back() != ')') return name;
    auto open = name.rfind(" (");
    if (open == std::string_view::npos) return name;
    // Leaves out the two opening characters and the closing bracket: in "x (12)" the size is 6 and
    // open is 1, so 6 - 1 - 3 = 2 digits are taken.
    auto digits = name.substr(open + 2, name.size() - open - 3);
    if (digits.empty() || digits.front() == '0' || digits == "1") return name;
    for (char c : digits)
        if (c < '0' || c > '9') return name;
    return name.substr(0, open);
}

} // namespace

std::optional<std::string> DirectoryReader::rawEntryName(int folderFD, std::string_view storedName,
                                                         const std::optional<std::string>& stableFileID) {
    // Only a name that did not decode can differ from its stored text, and its text holds U+FFFD.
    if (storedName.find("\xEF\xBF\xBD") == std::string_view::npos) return std::string(storedName);
    FolderHandle folder;
    if (FolderHandle::open(folderFD, ".", folder) != 0) return std::nullopt;
    RawNameList names;
    readNames(folder.fd(), names);
    std::vector<std::string> stored;
    storedNames(names, stored);

    // Clash numbers follow the listing order, so the same entry may carry another number, or none,
    // in this listing. Comparing without the suffix still finds it.
    const std::string_view base = withoutClashSuffix(storedName);
    std::optional<std::size_t> byName;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Only remembered for now, because a later entry may match the file ID, which is stronger
        // evidence than the text.
        if (stored[i] == storedName) byName = i;
        if (!stableFileID) continue;
        const std::string decoded = decodeUTF8Lossy(names[i]);
        // Skips entries whose decoded text fits neither form, which saves a status call for each.
        // The full stored name is compared too, since " (2)" may be part of the real name.
        if (decoded != storedName && decoded != base) continue;
        EntryStatus status;
        if (statEntry(folder.fd(), names.cString(i), status) == 0 &&
            bytegarden::stableFileID(status.device, status.inode) == *stableFileID)
            return std::string(names[i]);
    }
    // Used when no ID was given or no candidate carried it.
    if (byName) return std::string(names[*byName]);
    return std::nullopt;
}

// No Linux desktop presents a folder as one item, whatever its name: a folder named like another
// platform's bundle (x.app, y.plugin, z.key) is an ordinary folder whose files are seen one by one.
bool DirectoryReader::isPackage(std::string_view) { return false; }

} // namespace bytegarden
