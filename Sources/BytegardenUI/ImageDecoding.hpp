#pragma once
// Images decoded from bytes already read, so that decoding opens nothing.
//
// The toolkit's SVG decoder opens every file a drawing names: an <image> that is not a data: URI,
// a style sheet's processing instruction, whatever a link names relative to the working folder. A
// drawing in a scanned folder could so name the application's own database, and an icon or a
// preview would open it. So a drawing's references to anything outside itself are taken out before
// any decoder sees it, one that cannot be read whole is refused, and the format is fixed before
// decoding so that no other decoder is tried on the bytes.
#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <memory>
#include <optional>

namespace bytegarden::ImageDecoding {

// The SVG document `svg` with every reference to anything outside itself taken out: elements,
// attributes and style sheets that name another file (an <image> keeps only a picture given inline,
// written anew as a data: URI the decoder takes inline, a link only a #fragment of the document),
// processing instructions, the document type and comments. None when it is not well-formed XML, or declares or uses an external entity. Any thread.
std::optional<QByteArray> selfContained(const QByteArray& svg);

// Whether the bytes are a compressed SVG document (.svgz), which is refused unread.
bool isCompressed(const QByteArray& bytes);

// A reader of an image in `bytes`, its format known from the bytes or else from `format` (a name's
// ending); an SVG document is read as selfContained() made it. Any thread, one reader per thread.
class Reader {
public:
    explicit Reader(QByteArray bytes, const QByteArray& format = {});
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The reader, set to the one format found; none when the bytes are refused.
    QImageReader* reader() { return reader_.get(); }
    // The image; null when refused or not decodable.
    QImage read() { return reader_ ? reader_->read() : QImage(); }

private:
    QByteArray bytes_;
    QBuffer buffer_;
    std::unique_ptr<QImageReader> reader_;
};

} // namespace bytegarden::ImageDecoding
