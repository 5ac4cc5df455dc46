// Drawings made self-contained before any decoder sees them: every reference to anything outside
// the document goes, what stays inside it is kept, and a document that cannot be read whole is
// refused.
#include "BytegardenUI/ImageDecoding.hpp"
#include "BytegardenUITests/QtTestApp.hpp"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace bytegarden;

namespace {

// Bodies put between head and tail use xlink:href, so the prefix is declared here; a
// namespace-aware XML parser reports an undeclared prefix as an error. The 8 by 8 size is what
// lets the reader test sample pixel (4, 4).
const std::string head = "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
                         "width='8' height='8'>";
const std::string tail = "</svg>";

// A PNG of one pixel.
QByteArray pixelPng() {
    QImage pixel(1, 1, QImage::Format_ARGB32);
    // A QImage made from a size alone starts with uninitialised pixels, so the fill is what makes
    // the colour, and with it the PNG, predictable.
    pixel.fill(Qt::red);
    QByteArray bytes;
    // The buffer writes straight into bytes through the pointer. Being declared after the array,
    // it is also destroyed before it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    pixel.save(&buffer, "PNG");
    return bytes;
}

// The same as a data: URI.
std::string inlinePicture() { return "data:image/png;base64," + pixelPng().toBase64().toStdString(); }

// Runs a whole document through selfContained and keeps a refusal (nullopt) apart from a result
// that is merely empty, so the tests can tell "refused" from "everything removed".
std::optional<std::string> cleaned(const std::string& svg) {
    auto result = ImageDecoding::selfContained(QByteArray::fromStdString(svg));
    if (!result) return std::nullopt;
    return result->toStdString();
}

} // namespace

TEST(ImageDecodingTests, ReferencesOutsideTheDocumentGoAndWhatIsInsideStays) {
    bytegarden::testing::qtTestApp();
    const std::string drawnInside = "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'><rect width='8' height='8'/></svg>";
    // The wrapped drawing names nothing outside itself, so its case shows that a drawing inside an
    // image element goes for being a drawing, not for what it refers to.
    const std::string inlineDrawing =
        "data:image/svg+xml;base64," + QByteArray::fromStdString(drawnInside).toBase64().toStdString();
    // Both lists are matched as plain substrings of the whole output. Listing "image" under gone
    // therefore demands that the element itself disappears, not just its href, while an empty list
    // checks nothing on that side.
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> gone; // texts the result must not hold
        std::vector<std::string> kept; // texts it must hold
    };
    // Kept payloads are compared with a fresh base64 of the same PNG, so the picture's bytes must
    // come through unchanged, and ";BASE64," must come out in lower case. The picture cut short
    // keeps 40 bytes: the 8-byte PNG signature and the 25-byte header chunk fit, making 33, and
    // the next chunk breaks off after 7. It starts like a real PNG but cannot be decoded whole.
    const Case cases[] = {
        {"an external image", "<image xlink:href='/home/me/local.sqlite' width='4' height='4'/><rect id='r' width='1' height='1'/>",
         {"local.sqlite", "image"}, {"rect"}},
        {"an image by href", "<image href='../local.sqlite-shm'/>", {"local.sqlite-shm"}, {}},
        {"a relative image", "<image xlink:href='icon.png'/>", {"icon.png"}, {}},
        {"an image by fragment", "<image xlink:href='#r'/>", {"image"}, {}},
        {"an inline drawing in an image", "<image xlink:href='" + inlineDrawing + "'/>", {"image"}, {}},
        {"an inline picture", "<image xlink:href='" + inlinePicture() + "'/>", {},
         {"<image", "data:", ";base64," + pixelPng().toBase64().toStdString()}},
        {"an inline picture in other words", "<image xlink:href=' data:;BASE64," + pixelPng().toBase64().toStdString() + "'/>",
         {}, {"<image", ";base64," + pixelPng().toBase64().toStdString()}},
        // The decoder takes only a lower-case data: URI inline: any other is a file's name to it.
        {"a data: URI in capitals", "<image xlink:href='Data:/x;base64," + pixelPng().toBase64().toStdString() + "/a'/>",
         {"image", "Data:"}, {}},
        {"a data: URI in capitals after spaces", "<image href=' \t\nDATA:image/png;base64," + pixelPng().toBase64().toStdString() + "'/>",
         {"image", "DATA:"}, {}},
        {"a data: URI without a payload", "<image href='data:image/png;base64'/>", {"image"}, {}},
        {"a data: URI of a picture cut short",
         "<image href='data:/x;base64," + pixelPng().left(40).toBase64().toStdString() + "/local.sqlite'/>",
         {"image", "local.sqlite"}, {}},
        {"a use of another file", "<use xlink:href='other.svg#shape'/>", {"other.svg", "<use"}, {}},
        {"a use of a fragment", "<defs><rect id='shape' width='2' height='2'/></defs><use xlink:href='#shape'/>", {},
         {"<use", "#shape"}},
        {"a link elsewhere", "<a xlink:href='file:///etc/passwd'><rect width='1' height='1'/></a>", {"passwd"}, {"rect"}},
        {"a gradient of a fragment",
         "<linearGradient id='g'/><linearGradient id='h' xlink:href='#g'/><rect fill='url(#h)' width='1' height='1'/>",
         {}, {"#g", "url(#h)"}},
        {"a fill from another file", "<rect fill='url(/tmp/paint.svg#p)' width='1' height='1'/>", {"paint.svg"}, {"rect"}},
        {"a style attribute naming a file", "<rect style='fill:url(\"/tmp/a.svg#p\")' width='1' height='1'/>",
         {"a.svg"}, {"rect"}},
        {"a style sheet that imports", "<style>@import url(/tmp/sheet.css); rect { fill: red }</style>",
         {"sheet.css", "@import"}, {}},
        {"a style sheet naming a file", "<style>rect { fill: url('/tmp/p.svg#x') }</style>", {"p.svg"}, {}},
        {"a style sheet of its own", "<style>rect { fill: #123456 }</style>", {}, {"#123456"}},
        {"a script", "<script xlink:href='/tmp/run.js'>alert(1)</script>", {"run.js", "alert"}, {}},
        {"a foreign object", "<foreignObject><img xmlns='http://www.w3.org/1999/xhtml' src='/tmp/x.png'/></foreignObject>",
         {"x.png"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = cleaned(head + c.body + tail);
        // Must be an ASSERT, as the loops below dereference the result. A refusal here ends the
        // whole test, so later cases do not run.
        ASSERT_TRUE(result);
        for (const auto& text : c.gone) EXPECT_EQ(result->find(text), std::string::npos) << text << " in " << *result;
        for (const auto& text : c.kept) EXPECT_NE(result->find(text), std::string::npos) << text << " not in " << *result;
    }
}

TEST(ImageDecodingTests, InstructionsAndDocumentTypesThatNameFilesGoOrAreRefused) {
    bytegarden::testing::qtTestApp();
    // A style sheet's instruction is dropped; the document type's own identifier goes with it.
    const auto instruction = cleaned("<?xml version='1.0'?><?xml-stylesheet type='text/css' href='/tmp/s.css'?>" + head +
                                     "<rect width='1' height='1'/>" + tail);
    ASSERT_TRUE(instruction);
    EXPECT_EQ(instruction->find("s.css"), std::string::npos);
    const auto typed = cleaned("<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' "
                               "'http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd'>" + head + "<rect width='1' height='1'/>" + tail);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->find("svg11.dtd"), std::string::npos);
    // Shows that the drawing survived the loss of its document type; an emptied result would pass
    // the check above just as well.
    EXPECT_NE(typed->find("rect"), std::string::npos);
    // An entity of the document's own is expanded and looked at like the rest.
    const auto entity = cleaned("<!DOCTYPE svg [<!ENTITY pic \"<image xlink:href='/tmp/local.sqlite'/>\">]>" + head + "&pic;" + tail);
    // Two outcomes pass: the document is refused, or it is accepted with the entity's image gone.
    // Only a result that still names the file fails.
    if (entity) {
        EXPECT_EQ(entity->find("local.sqlite"), std::string::npos) << *entity;
    }

    // Unlike a Case body, svg holds the entire document, because a document type has to stand
    // before the root element.
    struct Refused {
        const char* what;
        std::string svg;
    };
    // The parameter entity is referenced inside the document type itself and the drawing after it
    // is empty, so that refusal can only come from reading the declarations.
    const Refused refused[] = {
        {"an external entity", "<!DOCTYPE svg [<!ENTITY e SYSTEM '/tmp/local.sqlite'>]>" + head + "<text>&e;</text>" + tail},
        {"an external parameter entity", "<!DOCTYPE svg [<!ENTITY % p SYSTEM '/tmp/local.sqlite'> %p;]>" + head + tail},
        {"an undeclared entity", head + "<text>&nowhere;</text>" + tail},
        {"an unclosed element", head + "<rect width='1'>" + tail},
        {"no document", "not a drawing"},
        {"truncated", head + "<rect width='1' height="},
    };
    for (const auto& c : refused) EXPECT_EQ(cleaned(c.svg), std::nullopt) << c.what;
}

// The reader decodes a drawing as made self-contained and a picture as it is; a compressed
// drawing, and a drawing given a picture's name, are refused or read as a drawing, never handed to
// a decoder that would open what it names.
TEST(ImageDecodingTests, TheReaderDecodesOnlyWhatItMadeSelfContained) {
    bytegarden::testing::qtTestApp();
    // The outside image comes after the rectangle and has the same size, so anything drawn for it
    // would cover the blue sampled below.
    const QByteArray drawing = QByteArray::fromStdString(
        head + "<rect width='8' height='8' fill='#2a7de1'/><image xlink:href='/tmp/local.sqlite' width='8' height='8'/>" + tail);
    // The right format, a wrong one and none at all must give the same result: the content decides
    // that this is a drawing, not the format passed in.
    for (const QByteArray& format : {QByteArray("svg"), QByteArray("png"), QByteArray()}) {
        SCOPED_TRACE(format.toStdString());
        ImageDecoding::Reader reader(drawing, format);
        ASSERT_NE(reader.reader(), nullptr);
        EXPECT_EQ(reader.reader()->format(), "svg");
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.pixelColor(4, 4).name().toStdString(), "#2a7de1");
    }
    // A picture given inline is drawn as written anew.
    const QByteArray pictured = QByteArray::fromStdString(
        head + "<rect width='8' height='8' fill='#2a7de1'/><image xlink:href='" + inlinePicture() + "' width='8' height='8'/>" + tail);
    // The single red pixel is stretched over the full 8 by 8 area. Red at (4, 4) means the inline
    // picture was drawn; the rectangle's blue would mean it was dropped.
    EXPECT_EQ(ImageDecoding::Reader(pictured, "svg").read().pixelColor(4, 4), QColor(Qt::red));
    // The length is given because the data contains a zero byte, where a QByteArray built from the
    // bare literal would stop.
    EXPECT_EQ(ImageDecoding::Reader(QByteArray("\x1f\x8b\x08\x00", 4), "svgz").reader(), nullptr);
    EXPECT_EQ(ImageDecoding::Reader(QByteArray::fromStdString(head + "<rect"), "svg").reader(), nullptr);
    EXPECT_EQ(ImageDecoding::Reader(QByteArray("plain words")).reader(), nullptr);
    QImage pixel(2, 2, QImage::Format_ARGB32);
    pixel.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    pixel.save(&buffer, "PNG");
    // The reverse mismatch: a PNG announced as "svg" must still be read as the picture it is, not
    // refused for failing to parse as a drawing.
    ImageDecoding::Reader picture(png, "svg");
    ASSERT_NE(picture.reader(), nullptr);
    EXPECT_EQ(picture.read().pixelColor(0, 0), QColor(Qt::red));
}
