#include "BytegardenUI/ImageDecoding.hpp"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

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

// Whether an image's reference is a data: URI of a picture the decoders read from its bytes: not
// another drawing, whose own references would go unchecked.
bool isInlinePicture(QStringView reference) {
    reference = reference.trimmed();
    if (!reference.startsWith(u"data:", Qt::CaseInsensitive)) return false;
    // As the drawing's decoder reads it: base64 after the last "base64,".
    const qsizetype at = reference.lastIndexOf(u"base64,");
    if (at < 0) return false;
    QByteArray bytes = QByteArray::fromBase64(reference.mid(at + 7).toLatin1());
    if (isCompressed(bytes)) return false;
    QBuffer probe(&bytes);
    probe.open(QIODevice::ReadOnly);
    const QByteArray format = QImageReader::imageFormat(&probe);
    return !format.isEmpty() && format != "svg" && format != "svgz";
}

enum class Verdict { keep, drop };

// Elements that draw another file, or hold what no drawing of ours needs, go with their children.
Verdict elementVerdict(const QXmlStreamReader& in) {
    const QStringView name = in.name();
    if (name == u"script" || name == u"foreignObject") return Verdict::drop;
    for (const QXmlStreamAttribute& attribute : in.attributes()) {
        if (attribute.name() != u"href") continue;
        if (name == u"image" || name == u"feImage") {
            if (!isInlinePicture(attribute.value())) return Verdict::drop;
        } else if (!isFragment(attribute.value()) && (name == u"use" || name == u"tref" || name == u"textPath")) {
            return Verdict::drop;
        }
    }
    return Verdict::keep;
}

// The attributes that name nothing outside the document.
QXmlStreamAttributes keptAttributes(const QXmlStreamReader& in) {
    QXmlStreamAttributes kept;
    const bool image = in.name() == u"image" || in.name() == u"feImage";
    for (const QXmlStreamAttribute& attribute : in.attributes()) {
        if (attribute.name() == u"href" && !image && !isFragment(attribute.value())) continue;
        if (!namesNothingOutside(attribute.value())) continue;
        kept.append(attribute);
    }
    return kept;
}

void writeStart(QXmlStreamWriter& out, const QXmlStreamReader& in) {
    // Declared before the element, so that it keeps the prefixes it had.
    for (const QXmlStreamNamespaceDeclaration& declaration : in.namespaceDeclarations()) {
        if (declaration.prefix().isEmpty()) out.writeDefaultNamespace(declaration.namespaceUri().toString());
        else out.writeNamespace(declaration.namespaceUri().toString(), declaration.prefix().toString());
    }
    out.writeStartElement(in.namespaceUri().toString(), in.name().toString());
    out.writeAttributes(keptAttributes(in));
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
            if (skipped > 0 || elementVerdict(in) == Verdict::drop) {
                ++skipped;
                break;
            }
            if (in.name() == u"style") {
                // A style sheet is kept whole or not at all.
                writeStart(out, in);
                const QString sheet = in.readElementText(QXmlStreamReader::IncludeChildElements);
                if (in.hasError()) return std::nullopt;
                if (namesNothingOutside(sheet)) out.writeCharacters(sheet);
                out.writeEndElement();
                break;
            }
            writeStart(out, in);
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
