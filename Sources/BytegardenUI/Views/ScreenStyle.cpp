#include "BytegardenUI/Views/ScreenStyle.hpp"

#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Theme/WrappingLabel.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace bytegarden {

namespace {
constexpr int columnSpacing = 16;
constexpr int columnPadding = 24;
constexpr double disabledOpacity = 0.4;

QString cssColor(QColor color) { return color.name(QColor::HexArgb); }
} // namespace

void tintText(QWidget* widget, Tone tone) {
    followTheme(widget, [widget, tone] {
        QColor color = toneColor(Theme::of(widget), tone);
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, color);
        palette.setColor(QPalette::Text, color);
        palette.setColor(QPalette::ButtonText, color);
        widget->setPalette(palette);
    });
}

QLabel* makeLabel(const QString& text, TextStyle style, Tone tone, bool wraps, std::optional<QFont::Weight> weight) {
    QLabel* label = wraps ? new WrappingLabel(text) : new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(textFont(style, weight));
    tintText(label, tone);
    return label;
}

namespace {
// A widget's theme-made style sheet. A widget with a sheet hears nothing of a new desktop
// palette, so the screen that holds it asks its sheets again (refreshThemeSheets).
class ThemeSheet final : public QObject {
public:
    static constexpr const char* name = "bytegardenThemeSheet";
    ThemeSheet(QWidget* widget, std::function<QString()> sheet)
        : QObject(widget), widget_(widget), sheet_(std::move(sheet)) {
        setObjectName(QString::fromUtf8(name));
    }
    void apply() {
        QString css = sheet_();
        if (widget_->styleSheet() != css) widget_->setStyleSheet(css);
    }

private:
    QWidget* widget_;
    std::function<QString()> sheet_;
};
} // namespace

void followThemeWithStyleSheet(QWidget* widget, std::function<QString()> sheet) {
    auto* themed = new ThemeSheet(widget, std::move(sheet));
    followTheme(widget, [themed] { themed->apply(); });
}

void refreshThemeSheets(QWidget* root) {
    for (QObject* child : root->findChildren<QObject*>(QString::fromUtf8(ThemeSheet::name)))
        if (auto* themed = dynamic_cast<ThemeSheet*>(child)) themed->apply();
}

void styleFilled(QPushButton* button, Tone tone) {
    followThemeWithStyleSheet(button, [button, tone] {
        Theme theme = Theme::of(button);
        QColor fill = toneColor(theme, tone);
        QColor pressed = fill.darker(115);
        QColor faded = fill;
        faded.setAlphaF(fill.alphaF() * disabledOpacity);
        return QStringLiteral("QPushButton { background-color: %1; color: white; border: none; "
                              "border-radius: 6px; padding: 5px 14px; }"
                              "QPushButton:pressed { background-color: %2; }"
                              "QPushButton:disabled { background-color: %3; color: %4; }"
                              "QPushButton:focus { border: 2px solid %2; }")
            .arg(cssColor(fill), cssColor(pressed), cssColor(faded), cssColor(QColor(255, 255, 255, 200)));
    });
}

void tintButton(QPushButton* button, Tone tone) { tintText(button, tone); }

QVBoxLayout* makeScrollingColumn(QWidget* screen, int maxWidth) {
    auto* outer = new QVBoxLayout(screen);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The screen's own background shows through.
    scroll->viewport()->setAutoFillBackground(false);
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    auto* stack = new QWidget;
    stack->setMaximumWidth(maxWidth);
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(columnPadding, columnPadding, columnPadding, columnPadding);
    column->setSpacing(columnSpacing);
    column->addStretch(1);
    row->addWidget(stack, 1);
    row->addStretch(0);
    scroll->setWidget(page);
    outer->addWidget(scroll);
    return column;
}

void addToColumn(QVBoxLayout* column, QWidget* widget) { column->insertWidget(column->count() - 1, widget); }

QString actionText(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return escaped;
}

} // namespace bytegarden
