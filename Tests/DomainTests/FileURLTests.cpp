// What a text handed to the application names, and the one percent decoder behind it.
#include "Domain/FileURL.hpp"
#include "Domain/PercentEncoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace bytegarden;

// A local file URL is the path it names, its escapes the path's bytes (also where they are not
// UTF-8); a URL of another host or scheme names no folder here, nor does one whose escapes would
// lead to another folder (an escaped NUL or slash, a malformed escape).
TEST(FileURLTests, ALocalFileURLNamesItsPathAndAnyOtherURLIsRefused) {
    using Kind = FileURL::Named::Kind;
    struct Case {
        std::string text;
        Kind kind;
        std::string path;
    };
    for (const auto& c : std::vector<Case>{
             {"file:///t/a%20b", Kind::localFile, "/t/a b"},
             {"file://localhost/t/a%20b/", Kind::localFile, "/t/a b/"},
             {"FILE://LocalHost/t/a b", Kind::localFile, "/t/a b"},
             {"file:/t/caf%E9", Kind::localFile, "/t/caf\xe9"},
             {"file:///t/caf%e9?query#top", Kind::localFile, "/t/caf\xe9"},
             {"file:///t/%FF", Kind::localFile, "/t/\xff"},
             {"file://otherhost/t/a%20b", Kind::refusedURL, ""},
             {"smb://server/t/a%20b", Kind::refusedURL, ""},
             {"https://example.com/t", Kind::refusedURL, ""},
             {"file:relative", Kind::refusedURL, ""},
             {std::string("file:///t/f1%00junk"), Kind::refusedURL, ""},
             {"file:///t/a%2Fb", Kind::refusedURL, ""},
             {"file:///t/a%2fb", Kind::refusedURL, ""},
             {"file:///t/%zz", Kind::refusedURL, ""},
             {"file:///t/%%41", Kind::refusedURL, ""},
             {"file:///t/%4g", Kind::refusedURL, ""},
             {"file:///t/a%20b%2", Kind::refusedURL, ""},
             {std::string("file:///t/a\0b", 13), Kind::refusedURL, ""},
             // Any other text is a path, relative or not.
             {"a%20b", Kind::path, "a%20b"},
             {"/t/x:y", Kind::path, "/t/x:y"},
         }) {
        SCOPED_TRACE(c.text);
        const auto named = FileURL::named(c.text);
        EXPECT_EQ(named.kind, c.kind);
        EXPECT_EQ(named.path, c.kind == Kind::refusedURL ? "" : c.path);
        EXPECT_EQ(named.refusal.empty(), c.kind != Kind::refusedURL);
        EXPECT_EQ(FileURL::localPath(c.text), c.kind == Kind::localFile ? std::optional(c.path) : std::nullopt);
    }
}

TEST(FileURLTests, PercentEscapesAreDecodedWhereWellFormedAndKeptAsWrittenElsewhere) {
    struct Case {
        std::string text, decoded;
        std::optional<char> first;
    };
    for (const auto& c : std::vector<Case>{
             {"%20", " ", ' '},
             {"%2c%2C", ",,", ','},
             {"%e9x", "\xe9x", '\xe9'},
             {"a%zz%4", "a%zz%4", std::nullopt},
             {"%%41", "%A", std::nullopt},
             {"%", "%", std::nullopt},
             {"", "", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PercentEncoding::decoded(c.text), c.decoded);
        EXPECT_EQ(PercentEncoding::escapedByte(c.text), c.first);
    }
    EXPECT_EQ(PercentEncoding::hexValue('f'), 15);
    EXPECT_EQ(PercentEncoding::hexValue('A'), 10);
    EXPECT_EQ(PercentEncoding::hexValue('g'), -1);
}
