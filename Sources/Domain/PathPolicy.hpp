#pragma once
// The text functions applied to names and relative paths everywhere.
//
// Texts are UTF-8. Stored names are valid UTF-8 (the scan decodes raw names with U+FFFD), but
// every function also takes invalid input without failing: ill-formed sequences read as U+FFFD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bytegarden {

struct PathPolicy {
    PathPolicy() = delete;

    // The lower-cased text after the last ".", or empty when the name has no usable extension
    // (none, leading "." only, empty, longer than 16 characters, or containing a space).
    static std::string fileExtension(std::string_view name);

    // True when the path names nothing outside the scope folder: empty, or no leading "/", no NUL,
    // and no piece that is empty, "." or "..".
    static bool isSafeRelativePath(std::string_view path);

    // True when the text can serve as one path component: not empty, at most 255 bytes, no "/",
    // not "." or "..", and no NUL. The text is taken as it is (no trimming, no case change).
    static bool isSafeComponent(std::string_view name);

    // The part of `path` below `folder`: empty when the two are the same, none when `path` lies
    // outside it. "/" holds every absolute path, and the empty folder (a scope's root, for
    // relative paths) every relative one; any other folder holds itself and what follows it and
    // a "/". Bytes compare exactly, case-sensitive; neither side is normalized here.
    static std::optional<std::string> pathBelow(std::string_view path, std::string_view folder);
    // `path` is `folder` or lies below it.
    static bool isAtOrBelow(std::string_view path, std::string_view folder);
    // `path` lies below `folder` and is not `folder` itself.
    static bool isBelow(std::string_view path, std::string_view folder);

    // "a" + "b" -> "a/b"; "" + "b" -> "b". Nothing else is done.
    static std::string join(std::string_view path, std::string_view piece);

    // The text in Unicode's composed form (NFC); a text already composed comes back as it is.
    static std::string composed(std::string_view text);

    // NFC, then folded ignoring case, diacritics and width, independent of any locale.
    static std::string normalizedForSearch(std::string_view text);

    // ASCII letters lower-cased and every other byte kept, in every locale alike.
    static constexpr char lowercasedASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
    static std::string lowercasedASCII(std::string_view text);
    // The two texts are the same but for the case of ASCII letters.
    static bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (lowercasedASCII(a[i]) != lowercasedASCII(b[i])) return false;
        return true;
    }
    // Lower-cased by Unicode's rules of no particular language, as an extension is.
    static std::string lowercased(std::string_view text);

    // Control, invisible and bidirectional formatting code points replaced by U+FFFD one for one.
    static std::string displaySafe(std::string_view text);
    // The display-safe form that stays on one line, as labels, titles, rows and accessible names
    // show a name or path: the line and paragraph separators U+2028 and U+2029, which text
    // layout breaks at, are replaced as well.
    static std::string displaySafeLine(std::string_view text);
};

// The lexical standard form of a path, the form in which paths are compared: no "." or ".."
// pieces, no doubled "/", no trailing "/". "/" stays "/"; ".." above the root is dropped. Links are
// not resolved and "~" is not expanded.
std::string standardizedPath(std::string_view path);

} // namespace bytegarden
