#pragma once
#include "BytegardenUI/Theme/Theme.hpp"

#include <QWidget>

#include <string_view>

namespace bytegarden {

// An icon-and-text note: the kind's symbol in the kind's colour, then the text (callout style, ink,
// wrapping) on a rounded box of the kind's colour at 8 % opacity, with no outline.
class Callout : public QWidget {
    Q_OBJECT
public:
    enum class Kind { info, warning, danger };

    static constexpr int padding = 12;
    static constexpr int spacing = 8;
    static constexpr qreal cornerRadius = 6;
    static constexpr double fillOpacity = 0.08;

    Callout(Kind kind, QString text, QWidget* parent = nullptr);

    void setKind(Kind kind);
    void setText(const QString& text);
    Kind kind() const { return kind_; }
    const QString& text() const { return text_; }

    static std::string_view symbol(Kind kind);
    static RGBA color(Kind kind, const Palette& palette);
    static QColor fill(Kind kind, const Palette& palette);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int iconSize() const;
    QRect textRect(int width) const;

    Kind kind_;
    QString text_;
};

} // namespace bytegarden
