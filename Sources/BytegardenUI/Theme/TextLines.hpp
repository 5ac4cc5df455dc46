#pragma once
#include <QFont>
#include <QString>
#include <QStringList>

namespace bytegarden {

// `text` wrapped at word boundaries to `width` pixels in `font`, at most `maxLines` lines (0: no
// limit); when more would be needed, the last kept line ends in an ellipsis.
QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines = 0);

// A one-line text shrunk until it fits `width`, but no smaller than `minimumScale` of its size;
// the caller elides what still does not fit.
QFont fittedFont(const QString& text, QFont font, int width, qreal minimumScale);

} // namespace bytegarden
