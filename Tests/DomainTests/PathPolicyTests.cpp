/*
 * Checks the rules for path text: extensions, safe relative paths and names, containment below a
 * folder, joining, lexical clean-up, search folding and display-safe forms. Most tests run a table
 * of inputs and expected results and print the input on failure. Three units of text matter
 * throughout: separators are found by code point, extension length is counted in whole characters,
 * and containment compares bytes. Input that is not valid UTF-8 must not make a function fail.
 */
#include "Domain/PathPolicy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace bytegarden;

namespace {

// One row of a table: the text given to a function and the exact text it must return.
struct TextCase {
    std::string input;
    std::string expected;
};

} // namespace

TEST(PathPolicy, FileExtension) {
    // The extension is what follows the last full stop, in lower case. There is none when that
    // stop is the first character, when nothing follows it, when a space follows anywhere, or
    // beyond 16 characters. In "..config" the last stop is the second character, so "config"
    // counts, while ".bashrc" has none.
    const TextCase cases[] = {
        {"Photo.JPG", "jpg"},
        {"archive.TAR.GZ", "gz"},
        {"README", ""},
        {".bashrc", ""},
        {".", ""},
        {"file.", ""},
        {"..", ""},
        {"..config", "config"},
        {"my file.txt", "txt"},
        {"report.final copy", ""},
        {"x.ABCDEFGHIJKLMNOP", "abcdefghijklmnop"},  // 16 characters
        {"x.ABCDEFGHIJKLMNOPQ", ""},                 // 17 characters
        {"x.\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9",
         "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"},
        // 16 characters written as base letter + combining mark (32 code points).
        {"x.E\u0301E\u0301E\u0301E\u0301E\u0301E\u0301E\u0301E\u0301E\u0301E\u0301E\u0301E\u0301E\u0301E\u0301E\u0301E\u0301",
         "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"},
        {"a.T\tB", "t\tb"},
        {"a.b\u00A0c", "b\u00A0c"},                  // only U+0020 counts as a space
        {"X.\u00C4\u00D6\u00DC", "\u00E4\u00F6\u00FC"},
        {"a.\u00C4b", "\u00E4b"},
        {"a.\u0301x", ""},                           // "." with a mark is no full stop: no "." at all
        {"b.c.\u0301", "c.\u0301"},                  // the last "." is the first one
        {"DOC.\u03A3\u039F\u03A3", "\u03C3\u03BF\u03C2"}, // Unicode default lower-casing, no locale
        {"photo.I", "i"},                            // not the Turkish dotless i
        {"a.\r\n", "\r\n"},                          // CR LF is one character
        {"emoji.\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB"},
    };
    for (const auto& c : cases) EXPECT_EQ(PathPolicy::fileExtension(c.input), c.expected) << c.input;
}

TEST(PathPolicy, SafeRelativePaths) {
    // A component is refused only for being empty, "." or "..", so "...", "..b" and "b.." are
    // ordinary names. A backslash is an ordinary character, and the empty path is accepted.
    const char* safe[] = {"", "a", "a/b", "a/.hidden", "a/.../b", "C:\\x", "\u00E9t\u00E9/caf\u00E9", " a /b ",
                          "a/..b", "a/b..", ".\u0301/x"};
    for (const char* p : safe) EXPECT_TRUE(PathPolicy::isSafeRelativePath(p)) << p;
    // Leading, doubled and trailing slashes all leave an empty component. "a/../b" is refused even
    // though it would stay inside the folder, since ".." is not resolved here.
    const char* unsafe[] = {"/a", "a//b", "a/", "./a", "a/./b", "a/..", "../a", ".", "..", "/", "a/../b"};
    for (const char* p : unsafe) EXPECT_FALSE(PathPolicy::isSafeRelativePath(p)) << p;
}

TEST(PathPolicy, SeparatorsCountAsCodePointsEvenInsideACharacter) {
    // A combining mark after "/" makes "/" part of one character, but the file system still
    // splits there, so ".." before it is a parent reference.
    EXPECT_FALSE(PathPolicy::isSafeRelativePath("../\u0301etc"));
    EXPECT_FALSE(PathPolicy::isSafeRelativePath("a/../\u20DDb"));
    EXPECT_FALSE(PathPolicy::isSafeRelativePath("./\u0301x"));
    EXPECT_FALSE(PathPolicy::isSafeRelativePath("a/\u0301/"));     // trailing "/" + nothing
    EXPECT_FALSE(PathPolicy::isSafeRelativePath("/\u0301a"));       // leading "/" + mark
    EXPECT_TRUE(PathPolicy::isSafeRelativePath("..\u0301/a"));      // "..\u0301" is an ordinary name
}

TEST(PathPolicy, NulAndInvalidUTF8) {
    using namespace std::string_literals;
    // The s suffix keeps the whole literal; without it the text would end at the NUL and the test
    // would see a plain "a".
    EXPECT_FALSE(PathPolicy::isSafeRelativePath("a\0b"s));
    EXPECT_FALSE(PathPolicy::isSafeRelativePath("\0"s));
    EXPECT_FALSE(PathPolicy::isSafeRelativePath("a/b\0"s));
    // Invalid UTF-8 is taken as it is; no function fails on it.
    const std::string broken = "caf\xC3/\xFF\xFE.\x80TXT";
    // None of the broken bytes is a slash or a NUL, so the path still splits into two ordinary
    // names.
    EXPECT_TRUE(PathPolicy::isSafeRelativePath(broken));
    // The stray byte becomes one replacement character and the letters after it are still put in
    // lower case.
    EXPECT_EQ(PathPolicy::fileExtension("name.\xFFTXT"), "\uFFFDtxt");
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(PathPolicy::displaySafe("a\xFF" "b\xC3"), "a\uFFFDb\uFFFD");
    // The first three bytes are a zero width space, replaced because it is invisible. The two
    // after it are a cut-off sequence, which gives one replacement character and not one for each
    // byte.
    EXPECT_EQ(PathPolicy::displaySafe("\xE2\x80\x8B\xE2\x80"), "\uFFFD\uFFFD");
    EXPECT_EQ(PathPolicy::normalizedForSearch("CAF\xC3\x89\xFF"), "cafe\uFFFD");
    // Joining copies bytes as they are and repairs nothing, so a name from the file system still
    // matches its file.
    EXPECT_EQ(PathPolicy::join("\xFF", "\xFE"), "\xFF/\xFE");
}

TEST(PathPolicy, PathBelowAFolderComparesBytesAndTakesTheRootsOfBothKinds) {
    struct Case {
        std::string path;
        std::string folder;
        std::optional<std::string> below;
    };
    const Case cases[] = {
        {"/home/ann/x", "/home/ann", "x"},
        {"/home/ann", "/home/ann", ""},
        {"/home/annie", "/home/ann", std::nullopt}, // a longer name is no child
        {"/a/bc", "/a/b", std::nullopt},
        {"/a/b/c", "/a/b", "c"},
        {"/home/Ann/x", "/home/ann", std::nullopt}, // bytes compare exactly
        {"/home", "/home/ann", std::nullopt},
        {"/x/y", "/", "x/y"},                       // the disk's root holds every absolute path
        {"/", "/", ""},
        {"x", "/", std::nullopt},
        {"a/b", "", "a/b"},                         // a scope's root holds every relative path
        {"", "", ""},
        {"/opt", "", "opt"},                        // and an absolute path under "" reads as under "/"
        {"a/b/c", "a", "b/c"},
        {"ab/c", "a", std::nullopt},
        {"a/b", "a/b/", std::nullopt},
    };
    // The three functions must agree. For "/home/ann" under itself pathBelow gives an empty text,
    // which is a value and not a missing one, so isAtOrBelow is true while isBelow, which leaves
    // out the folder itself, is false.
    for (const auto& c : cases) {
        EXPECT_EQ(PathPolicy::pathBelow(c.path, c.folder), c.below) << c.path << " under " << c.folder;
        EXPECT_EQ(PathPolicy::isAtOrBelow(c.path, c.folder), c.below.has_value()) << c.path << " under " << c.folder;
        EXPECT_EQ(PathPolicy::isBelow(c.path, c.folder), c.below.has_value() && c.path != c.folder)
            << c.path << " under " << c.folder;
    }
}

TEST(PathStandardization, LexicalRules) {
    // Above the root ".." has no effect, so "/../a" is "/a". In a relative path it has to stay: in
    // "a/../.." the first one cancels "a" and the second remains. A leading "~" is not expanded.
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"},          {"//", "/"},          {"/a/b/", "/a/b"},     {"/a//b", "/a/b"},  {"/a/./b", "/a/b"},
        {"/a/b/..", "/a"},   {"/..", "/"},         {"/../a", "/a"},       {"a/../..", ".."},  {"a/./b/", "a/b"},
        {"", ""},            {"~/x", "~/x"},       {"/a/.../b", "/a/.../b"},
    };
    for (auto [input, expected] : cases) EXPECT_EQ(standardizedPath(input), expected) << input;
}

TEST(PathPolicy, SafeComponents) {
    using namespace std::string_literals;
    // The longest accepted name here has 255 ASCII letters; one more is refused below. Spaces
    // around a name are allowed.
    for (const std::string& name : {"a"s, "org.example.App"s, " padded "s, "..."s, std::string(255, 'x'), "\u00E9"s})
        EXPECT_TRUE(PathPolicy::isSafeComponent(name)) << name;
    for (const std::string& name : {""s, "."s, ".."s, "a/b"s, "/"s, "a\0b"s, std::string(256, 'x')})
        EXPECT_FALSE(PathPolicy::isSafeComponent(name)) << name;
}

TEST(PathPolicy, LowerCasingByASCIIAndByUnicode) {
    EXPECT_EQ(PathPolicy::lowercasedASCII("MyApp.AppImage \u00C9"), "myapp.appimage \u00C9");
    EXPECT_TRUE(PathPolicy::equalIgnoringASCIICase("DOWNLOADS", "downloads"));
    EXPECT_FALSE(PathPolicy::equalIgnoringASCIICase("\u00C9", "\u00E9"));
    EXPECT_FALSE(PathPolicy::equalIgnoringASCIICase("a", "ab"));
    EXPECT_EQ(PathPolicy::lowercased("\u00C9T\u00C9.\u03A3\u039F"), "\u00E9t\u00E9.\u03C3\u03BF");
    // A letter followed by a combining mark becomes the single composed code point, and text
    // already composed is unchanged.
    EXPECT_EQ(PathPolicy::composed("e\u0301"), "\u00E9");
    EXPECT_EQ(PathPolicy::composed("\u00E9/a"), "\u00E9/a");
}

TEST(PathPolicy, Join) {
    EXPECT_EQ(PathPolicy::join("", "b"), "b");
    EXPECT_EQ(PathPolicy::join("a", "b"), "a/b");
    // A slash goes in whenever the first part is not empty, whatever it ends with and even if the
    // second part is empty. Joining "a/" and "b" therefore gives "a//b", which isSafeRelativePath
    // refuses.
    EXPECT_EQ(PathPolicy::join("a", ""), "a/");
    EXPECT_EQ(PathPolicy::join("a/", "b"), "a//b");
    EXPECT_EQ(PathPolicy::join("", ""), "");
}

TEST(PathPolicy, NormalizedForSearchFoldsCaseDiacriticsAndWidth) {
    // Width, case and marks are all folded. Half-width KA with a voiced mark becomes KA because
    // the mark is dropped like an accent. A sigma at the end of a word becomes the ordinary small
    // sigma here, while fileExtension gives the final form, so the same word matches wherever it
    // is cut.
    const TextCase cases[] = {
        {"Caf\u00E9", "cafe"},
        {"CAFE\u0301", "cafe"},
        {"\uFF23\uFF21\uFF26\uFF25", "cafe"},               // full-width letters
        {"\uFF23\uFF21\uFF26\uFF25\u0301", "cafe"},
        {"\uFF11\uFF12\uFF13", "123"},                      // full-width digits
        {"\uFF76\uFF9E", "\u30AB"},                         // half-width katakana KA + voiced mark
        {"\u30AC", "\u30AB"},                               // GA folds to KA (voicing is a mark)
        {"Stra\u00DFe", "strasse"},
        {"\u00C5NGSTR\u00D6M", "angstrom"},
        {"\u212Bngstr\u00F6m", "angstrom"},                 // ANGSTROM SIGN is canonically Å
        {"\u0130stanbul", "istanbul"},
        {"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u03A5\u03A3", "\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03C5\u03C3"},
        {"\uD55C\uAE00", "\uD55C\uAE00"},                   // Hangul survives decomposition
        {"Documents/Report 2026.PDF", "documents/report 2026.pdf"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PathPolicy::normalizedForSearch(c.input), c.expected) << c.input;
    // Invisible characters are not search differences the folding removes.
    EXPECT_NE(PathPolicy::normalizedForSearch("a\u200Bb"), PathPolicy::normalizedForSearch("ab"));
}

TEST(PathPolicy, DisplaySafeReplacesInvisibleAndControlCodePoints) {
    const std::string r = "\uFFFD";
    // One replacement for each code point, so the joiner inside an emoji is replaced and the
    // pictures on both sides stay. The row of kept characters holds close neighbours of the
    // replaced ones, such as U+200A just before U+200B and U+2010 just after U+200F.
    const TextCase cases[] = {
        {"a\u200Bb", "a" + r + "b"},
        {"\u202Eevil.txt", r + "evil.txt"},
        {"a\tb\nc\rd", "a" + r + "b" + r + "c" + r + "d"},
        {"\x01\x1F\x7F", r + r + r},
        {"\u0080\u009F", r + r},
        {"\u061C\u200C\u200D\u200E\u200F", r + r + r + r + r},
        {"\u202A\u202B\u202C\u202D", r + r + r + r},
        {"\u2060\u2066\u2067\u2068\u2069\uFEFF", r + r + r + r + r + r},
        {"\U0001F469\u200D\U0001F4BB", "\U0001F469" + r + "\U0001F4BB"},
        {"e\u200D\u0301", "e" + r + "\u0301"},            // a mark inside a character is replaced alone
        {"\u2028\u2029\u00AD\u2010\u2061\u2065\u2000\u200A\uFE0F", "\u2028\u2029\u00AD\u2010\u2061\u2065\u2000\u200A\uFE0F"},
        {"", ""},
        {"Plain name.txt", "Plain name.txt"},
        {"\u65E5\u672C\u8A9E \u00E9", "\u65E5\u672C\u8A9E \u00E9"},
    };
    for (const auto& c : cases) EXPECT_EQ(PathPolicy::displaySafe(c.input), c.expected) << c.input;
    using namespace std::string_literals;
    EXPECT_EQ(PathPolicy::displaySafe("a\0b"s), "a" + r + "b");
}

TEST(PathPolicy, DisplaySafeLineAlsoReplacesTheLineAndParagraphSeparators) {
    const std::string r = "\uFFFD";
    // U+2027 and U+202F lie just outside the replaced run from U+2028 to U+202E and must stay.
    const TextCase cases[] = {
        {"new\nline.dat", "new" + r + "line.dat"},
        {"a\u2028b\u2029c", "a" + r + "b" + r + "c"},
        {"\u202Etxt.exe\r", r + "txt.exe" + r},
        {"bad\xFF\xC3", "bad" + r + r},
        {"\u00AD\u2010\u2027\u202F", "\u00AD\u2010\u2027\u202F"},
        {"Plain name.txt", "Plain name.txt"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PathPolicy::displaySafeLine(c.input), c.expected) << c.input;
    // Everything the display-safe form replaces, this form replaces too.
    const std::string mixed = "a\u200Bb\u202Ec\td\u2066e\uFEFF\u2028";
    // Running the weaker form first must not change the result, which also requires that
    // replacement characters pass through unchanged.
    EXPECT_EQ(PathPolicy::displaySafeLine(PathPolicy::displaySafe(mixed)), PathPolicy::displaySafeLine(mixed));
}
