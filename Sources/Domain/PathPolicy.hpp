#pragma once
// The text functions applied to names and relative paths everywhere.
//
// Texts are UTF-8. Stored names are valid UTF-8 (the scan decodes raw names with U+FFFD), but
// every function also takes invalid input without failing: ill-formed sequences read as U+FFFD.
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

    // "a" + "b" -> "a/b"; "" + "b" -> "b". Nothing else is done.
    static std::string join(std::string_view path, std::string_view piece);

    // NFC, then folded ignoring case, diacritics and width, independent of any locale.
    static std::string normalizedForSearch(std::string_view text);

    // Control, invisible and bidirectional formatting code points replaced by U+FFFD one for one.
    static std::string displaySafe(std::string_view text);
};

} // namespace bytegarden
