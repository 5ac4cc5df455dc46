#include "BytegardenUI/ImageDecoding.hpp"

#include <QImage>
#include <QUrl>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <climits>

namespace bytegarden::ImageDecoding {

namespace {

// Whether a style sheet or an attribute's value names nothing outside the document: no import, and
// every url() a #fragment of it.
bool namesNothingOutside(QStringView text) {
    if (text.contains(u"@import", Qt::CaseInsensitive)) return false;
    for (qsizetype at = text.indexOf(u"url(", 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(u"url(", at + 4, Qt::CaseInsensitive)) {
        QStringView target = text.mid(at + 4).trimmed();
        if (target.startsWith(u'"') || target.startsWith(u'\'')) target = target.mid(1).trimmed();
        if (!target.startsWith(u'#')) return false;
    }
    return true;
}

bool isFragment(QStringView reference) { return reference.trimmed().startsWith(u'#'); }

// The reference an image keeps: its picture given inline, decoded here and written anew. The
// drawing's decoder trims the reference and takes it inline only when it starts with "data" in
// lower case; any other, a "Data:" one among them, it loads as a file's name relative to the
// working folder, as later versions do with a payload they cannot decode. So a reference stays only
// when it is a data: URI exactly so and its payload (the text after the first comma, base64 when
// the part before ends in ";base64") decodes to a picture the decoders read from its bytes, not
// another drawing, whose own references would go unchecked. None otherwise.
std::optional<QString> inlinePicture(QStringView reference) {
    const QString text = reference.toString().trimmed();
    if (!text.startsWith(u"data:")) return std::nullopt;
    const QUrl url(text);
    if (url.scheme() != u"data" || !url.host().isEmpty()) return std::nullopt;
    const QByteArray uri = QByteArray::fromPercentEncoding(url.url(QUrl::FullyEncoded | QUrl::RemoveScheme).toLatin1());
    const qsizetype comma = uri.indexOf(',');
    if (comma < 0) return std::nullopt;
    QByteArray bytes = uri.mid(comma + 1);
    if (uri.left(comma).trimmed().toLower().endsWith(";base64")) bytes = QByteArray::fromBase64(bytes);
    if (isCompressed(bytes)) return std::nullopt;
    {
        QBuffer probe(&bytes);
        probe.open(QIODevice::ReadOnly);
        const QByteArray format = QImageReader::imageFormat(&probe);
        if (format.isEmpty() || format.startsWith("svg")) return std::nullopt;
    }
    if (QImage::fromData(bytes).isNull()) return std::nullopt;
    // Written in one form the decoder reads inline, whose text is longer than any path the system
    // opens: should the decoder still fail on it (short of memory) and take it for a file's name,
    // no file is opened.
    static const QString header = QStringLiteral("data:image/any;") + QString(PATH_MAX, u'x') + QStringLiteral(";base64,");
    return header + QString::fromLatin1(bytes.toBase64());
}

// The attributes of an element that names nothing outside the document, an image's picture given
// inline written anew; none when the element draws another file, or holds what no drawing of ours
// needs, and goes with its children.
std::optional<QXmlStreamAttributes> keptAttributes(const QXmlStreamReader& in) {
    const QStringView name = in.name();
    if (name == u"script" || name == u"foreignObject") return std::nullopt;
    const bool image = name == u"image" || name == u"feImage";
    const bool linking = name == u"use" || name == u"tref" || name == u"textPath";
    QXmlStreamAttributes kept;
    for (const QXmlStreamAttribute& attribute : in.attributes()) {
        if (attribute.name() == u"href" && image) {
            const auto picture = inlinePicture(attribute.value());
            if (!picture) return std::nullopt;
            kept.append(attribute.namespaceUri().toString(), attribute.name().toString(), *picture);
            continue;
        }
        if (attribute.name() == u"href" && !isFragment(attribute.value())) {
            if (linking) return std::nullopt;
            continue;
        }
        if (!namesNothingOutside(attribute.value())) continue;
        kept.append(attribute);
    }
    return kept;
}

void writeStart(QXmlStreamWriter& out, const QXmlStreamReader& in, const QXmlStreamAttributes& attributes) {
    // Declared before the element, so that it keeps the prefixes it had.
    for (const QXmlStreamNamespaceDeclaration& declaration : in.namespaceDeclarations()) {
        if (declaration.prefix().isEmpty()) out.writeDefaultNamespace(declaration.namespaceUri().toString());
        else out.writeNamespace(declaration.namespaceUri().toString(), declaration.prefix().toString());
    }
    out.writeStartElement(in.namespaceUri().toString(), in.name().toString());
    out.writeAttributes(attributes);
}

// Whether the document type declares an entity that another file would give.
bool declaresExternalEntity(const QXmlStreamReader& in) {
    for (const QXmlStreamEntityDeclaration& entity : in.entityDeclarations())
        if (!entity.systemId().isEmpty() || !entity.publicId().isEmpty() || !entity.notationName().isEmpty()) return true;
    // A parameter entity is not listed: any other external identifier in the declarations but the
    // document type's own is taken for one.
    QString text = in.text().toString();
    text.remove(in.dtdSystemId().toString());
    text.remove(in.dtdPublicId().toString());
    return text.contains(u"<!ENTITY", Qt::CaseInsensitive) &&
           (text.contains(u"SYSTEM") || text.contains(u"PUBLIC"));
}

} // namespace

bool isCompressed(const QByteArray& bytes) { return bytes.startsWith("\x1f\x8b"); }

std::optional<QByteArray> selfContained(const QByteArray& svg) {
    QXmlStreamReader in(svg);
    QByteArray cleaned;
    QXmlStreamWriter out(&cleaned);
    int skipped = 0; // the depth inside an element left out
    while (!in.atEnd()) {
        switch (in.readNext()) {
        case QXmlStreamReader::StartDocument:
            out.writeStartDocument();
            break;
        case QXmlStreamReader::EndDocument:
            out.writeEndDocument();
            break;
        case QXmlStreamReader::DTD:
            if (declaresExternalEntity(in)) return std::nullopt;
            break;
        case QXmlStreamReader::EntityReference:
            // An entity the reader did not expand: one another file would give.
            return std::nullopt;
        case QXmlStreamReader::StartElement: {
            const auto attributes = skipped > 0 ? std::nullopt : keptAttributes(in);
            if (!attributes) {
                ++skipped;
                break;
            }
            if (in.name() == u"style") {
                // A style sheet is kept whole or not at all.
                writeStart(out, in, *attributes);
                const QString sheet = in.readElementText(QXmlStreamReader::IncludeChildElements);
                if (in.hasError()) return std::nullopt;
                if (namesNothingOutside(sheet)) out.writeCharacters(sheet);
                out.writeEndElement();
                break;
            }
            writeStart(out, in, *attributes);
            break;
        }
        case QXmlStreamReader::EndElement:
            if (skipped > 0) --skipped;
            else out.writeEndElement();
            break;
        case QXmlStreamReader::Characters:
            if (skipped == 0) out.writeCurrentToken(in);
            break;
        case QXmlStreamReader::Comment:
        case QXmlStreamReader::ProcessingInstruction:
            // A style sheet's instruction names a file the decoder would read.
            break;
        case QXmlStreamReader::NoToken:
        case QXmlStreamReader::Invalid:
            return std::nullopt;
        }
    }
    if (in.hasError()) return std::nullopt;
    return cleaned;
}

Reader::Reader(QByteArray bytes, const QByteArray& format) : bytes_(std::move(bytes)) {
    if (isCompressed(bytes_)) return;
    QByteArray found;
    {
        QBuffer probe(&bytes_);
        probe.open(QIODevice::ReadOnly);
        found = QImageReader::imageFormat(&probe);
    }
    const QByteArray named = format.toLower();
    if (found == "svg" || found == "svgz" || (found.isEmpty() && (named == "svg" || named == "svgz"))) {
        auto cleaned = selfContained(bytes_);
        if (!cleaned) return;
        bytes_ = std::move(*cleaned);
        found = "svg";
    } else if (found.isEmpty()) {
        // A format known only by its name's ending (a plain XPM, a TGA).
        found = named;
    }
    if (found.isEmpty()) return;
    buffer_.setBuffer(&bytes_);
    buffer_.open(QIODevice::ReadOnly);
    reader_ = std::make_unique<QImageReader>(&buffer_, found);
    // Only the format found decodes: no other decoder is tried on the bytes.
    reader_->setAutoDetectImageFormat(false);
}

} // namespace bytegarden::ImageDecoding
