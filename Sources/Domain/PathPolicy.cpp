/*
 * Reads extensions from names, tests and compares paths, and folds or cleans text for search and
 * display. Path questions are settled byte by byte, with folderPrefix as the shared core of the
 * three folder comparisons. Work on characters goes through ICU's UTF-16 strings and back to
 * UTF-8, with ASCII shortcuts ahead of it in several functions. Where an ICU service can't be had,
 * the helpers return their input or a simpler result instead of failing. The one state kept
 * between calls is a break iterator per thread.
 */
#include "Domain/PathPolicy.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <optional>
#include <vector>

namespace bytegarden {

namespace {

constexpr std::size_t maxExtensionCharacters = 16;

bool isPlainASCII(std::string_view text) {
    // Bytes are read as unsigned: where char is signed, those from 0x80 up would be negative and
    // slip through the comparison.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// Ill-formed UTF-8 becomes U+FFFD here, so nothing below sees invalid input.
icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Break iterators are costly to make and not shareable between threads: one per thread.
icu::BreakIterator* characterBreaks() {
    // The initializer runs once per thread, so a failed creation leaves null for the rest of that
    // thread's life and clusterBoundaries keeps using its fallback there.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return iterator.get();
}

// Grapheme cluster boundaries of `text`, from 0 to its length.
std::vector<int32_t> clusterBoundaries(const icu::UnicodeString& text) {
    // For n clusters the result holds n + 1 offsets in UTF-16 units, so "a.b" gives 0, 1, 2, 3. It
    // holds at least one entry, which fileExtension needs because it subtracts 1 from the size.
    std::vector<int32_t> bounds;
    icu::BreakIterator* it = characterBreaks();
    if (!it) {
        // Without break data, fall back to code points.
        for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) bounds.push_back(i);
        bounds.push_back(text.length());
        return bounds;
    }
    // The iterator goes on referring to the caller's string after the return, so it must be given
    // a new text before each use.
    it->setText(text);
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) bounds.push_back(b);
    if (bounds.empty()) bounds.push_back(0);
    return bounds;
}

// A "." followed by a combining mark forms a cluster of two units and therefore doesn't count as a
// dot here.
bool clusterIs(const icu::UnicodeString& text, int32_t start, int32_t end, char16_t c) {
    return end - start == 1 && text.charAt(start) == c;
}

// The length of `folder`'s part of `path` when `path` is `folder` or lies below it (the "/" after
// it included), else none.
std::optional<std::size_t> folderPrefix(std::string_view path, std::string_view folder) {
    if (path == folder) return path.size();
    // Handled apart because "/" already ends in the separator: the rule below would look for a
    // second "/" right after it.
    if (folder == "/") return path.starts_with('/') ? std::optional<std::size_t>(1) : std::nullopt;
    // Testing for the separator keeps "/ab" from counting as below "/a". For "/a/b" and "/a" the
    // result is 3, which leaves "b".
    if (path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder))
        return folder.size() + 1;
    if (folder.empty() && !path.starts_with('/')) return 0;
    return std::nullopt;
}

// Bytes equal characters here, so the size can be held against the limit directly; the caller
// keeps CR LF away. "Photo.JPG" gives "jpg", "a.tar.gz" gives "gz", and ".bashrc" gives nothing
// because its dot is at 0.
std::string extensionOfASCII(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    auto suffix = name.substr(dot + 1);
    if (suffix.empty() || suffix.size() > maxExtensionCharacters) return {};
    if (suffix.find(' ') != std::string_view::npos) return {};
    return PathPolicy::lowercasedASCII(suffix);
}

// The instances are shared and belong to ICU, so callers must not delete them. Null means the
// normalization data could not be loaded.
const icu::Normalizer2* normalizer(bool compose) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

icu::UnicodeString normalize(const icu::UnicodeString& text, bool compose) {
    const icu::Normalizer2* n = normalizer(compose);
    if (!n) return text;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(text, status);
    return U_SUCCESS(status) ? out : text;
}

// Full-width and half-width forms become their ordinary counterparts.
icu::UnicodeString foldWidth(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString out;
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        i = text.moveIndex32(i, 1);
        auto type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
        icu::UnicodeString mapping;
        // Only wide and narrow mappings are taken: U+FF21 becomes "A", while the ligature U+FB01,
        // a compatibility form of another type, stays as it is.
        if ((type == U_DT_WIDE || type == U_DT_NARROW) && nfkd->getRawDecomposition(c, mapping))
            out.append(mapping);
        else
            out.append(c);
    }
    return out;
}

// Nonspacing marks (accents, dots, rings, voicing marks…) of the decomposed text are dropped.
icu::UnicodeString dropNonspacingMarks(const icu::UnicodeString& text) {
    // The text must come in decomposed: a composed "é" is a letter, not a mark, and would pass
    // through unchanged.
    icu::UnicodeString out;
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        i = text.moveIndex32(i, 1);
        if (u_charType(c) != U_NON_SPACING_MARK) out.append(c);
    }
    return out;
}

bool isUnsafeForDisplay(UChar32 c) {
    // Tab and line breaks fall in the first range. The zero-width joiner is in the range from
    // U+200B, so a joined emoji is broken into its parts.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

void appendUTF8(std::string& out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, U8_MAX_LENGTH, c, error);
    (void)error;
    out.append(buffer, static_cast<std::size_t>(length));
}

} // namespace

std::string PathPolicy::fileExtension(std::string_view name) {
    // CR LF is one character, so only names without CR take the byte path.
    if (isPlainASCII(name) && name.find('\r') == std::string_view::npos) return extensionOfASCII(name);

    icu::UnicodeString text = fromUTF8(name);
    std::vector<int32_t> bounds = clusterBoundaries(text);
    std::size_t clusters = bounds.size() - 1;
    // The cluster count itself stands for "no dot found", since it's one past the last valid
    // index.
    std::size_t dotCluster = clusters;
    // The index is unsigned, so it's tested before the decrement; this also ends the loop cleanly
    // when there are no clusters.
    for (std::size_t i = clusters; i-- > 0;) {
        if (clusterIs(text, bounds[i], bounds[i + 1], u'.')) {
            dotCluster = i;
            break;
        }
    }
    if (dotCluster == clusters || dotCluster == 0) return {};
    std::size_t suffixClusters = clusters - dotCluster - 1;
    if (suffixClusters == 0 || suffixClusters > maxExtensionCharacters) return {};
    for (std::size_t i = dotCluster + 1; i < clusters; ++i)
        if (clusterIs(text, bounds[i], bounds[i + 1], u' ')) return {};
    icu::UnicodeString suffix(text, bounds[dotCluster + 1]);
    // Lower-casing comes after the length check because it can change the number of code units.
    // The root locale turns "I" into "i" whatever the user's language.
    suffix.toLower(icu::Locale::getRoot());
    return toUTF8(suffix);
}

bool PathPolicy::isSafeRelativePath(std::string_view path) {
    if (path.empty()) return true;
    // Pieces are split at every "/" code point (the byte the file system splits at), also where a
    // combining mark follows it and makes it part of a larger character: "../\u0301x" is unsafe.
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // The empty piece covers three cases: a leading "/", a doubled one and a trailing one, so
        // "a/" is refused as well.
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (piece.find('\0') != std::string_view::npos) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool PathPolicy::isSafeComponent(std::string_view name) {
    // The limit is in bytes: a name of 100 three-byte characters is 300 bytes long and is refused.
    return !name.empty() && name.size() <= 255 && name.find('/') == std::string_view::npos && name != "." &&
           name != ".." && name.find('\0') == std::string_view::npos;
}

std::optional<std::string> PathPolicy::pathBelow(std::string_view path, std::string_view folder) {
    auto prefix = folderPrefix(path, folder);
    if (!prefix) return std::nullopt;
    return std::string(path.substr(*prefix));
}

bool PathPolicy::isAtOrBelow(std::string_view path, std::string_view folder) {
    return folderPrefix(path, folder).has_value();
}

bool PathPolicy::isBelow(std::string_view path, std::string_view folder) {
    // folderPrefix also succeeds when the two are equal, so that case has to be ruled out
    // separately.
    return path != folder && folderPrefix(path, folder).has_value();
}

// Pieces are collected on a stack that ".." pops: "a/./b/../c" pushes "a" and "b", drops "b",
// pushes "c" and gives "a/c". An empty path stays empty, while a relative one that cancels out,
// such as "a/..", becomes ".".
std::string standardizedPath(std::string_view path) {
    if (path.empty()) return {};
    const bool absolute = path.front() == '/';
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(start, end - start);
        if (piece.empty() || piece == ".") {
            // dropped
        } else if (piece == "..") {
            // A ".." that was kept can't be cancelled by the next one, so "../../a" keeps both. In
            // an absolute path there is nothing above the root, and "/../a" becomes "/a".
            if (!pieces.empty() && pieces.back() != "..")
                pieces.pop_back();
            else if (!absolute)
                pieces.push_back(piece);
        } else {
            pieces.push_back(piece);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out.push_back('/');
        out.append(pieces[i]);
    }
    if (out.empty()) return absolute ? "/" : ".";
    return out;
}

// A separator is added even when one is already there: "/" and "a" give "//a". Callers that need
// the standard form must apply standardizedPath.
std::string PathPolicy::join(std::string_view path, std::string_view piece) {
    if (path.empty()) return std::string(piece);
    std::string out;
    out.reserve(path.size() + 1 + piece.size());
    out.append(path).append("/").append(piece);
    return out;
}

std::string PathPolicy::composed(std::string_view text) {
    if (isPlainASCII(text)) return std::string(text);
    const icu::Normalizer2* nfc = normalizer(true);
    if (!nfc) return std::string(text);
    icu::UnicodeString source = fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls do nothing when handed a failed status, so it's reset before the second call.
    status = U_ZERO_ERROR;
    icu::UnicodeString out = nfc->normalize(source, status);
    return U_SUCCESS(status) ? toUTF8(out) : std::string(text);
}

std::string PathPolicy::normalizedForSearch(std::string_view text) {
    if (isPlainASCII(text)) return lowercasedASCII(text);
    // The order matters. Width is folded before marks are dropped, because a half-width voicing
    // mark turns into a combining one only then. Marks can be dropped only from decomposed text,
    // and the last step joins what remains, such as Hangul syllables split by the decomposition.
    // "Ｃafé" becomes "Café", "café", then "cafe".
    icu::UnicodeString u = normalize(fromUTF8(text), true);
    u = foldWidth(u);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    u = dropNonspacingMarks(normalize(u, false));
    return toUTF8(normalize(u, true));
}

std::string PathPolicy::lowercasedASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowercasedASCII(c);
    return out;
}

std::string PathPolicy::lowercased(std::string_view text) {
    icu::UnicodeString u = fromUTF8(text);
    u.toLower(icu::Locale::getRoot());
    return toUTF8(u);
}

namespace {

std::string replacedForDisplay(std::string_view text, bool oneLine) {
    bool clean = true;
    for (unsigned char c : text) {
        // Every byte of a multi-byte character is at least 0x80, so plain printable ASCII alone
        // takes the shortcut.
        if (c < 0x20 || c >= 0x7F) {
            clean = false;
            break;
        }
    }
    if (clean) return std::string(text);

    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        // The macro moves i past the whole sequence and sets c negative when it's ill-formed. The
        // bytes from start to i are then either copied unchanged or replaced by a single U+FFFD.
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || isUnsafeForDisplay(c) || (oneLine && (c == 0x2028 || c == 0x2029)))
            appendUTF8(out, 0xFFFD);
        else
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

} // namespace

std::string PathPolicy::displaySafe(std::string_view text) { return replacedForDisplay(text, false); }

std::string PathPolicy::displaySafeLine(std::string_view text) { return replacedForDisplay(text, true); }

} // namespace bytegarden
