/*
 * Builds the parts that screens share: themed labels and buttons, and a scrolling column. Tones
 * are looked up again through followTheme when the theme changes; a widget with a style sheet
 * keeps the function that makes it in a ThemeSheet child, which refreshThemeSheets() finds and
 * runs again. makeScrollingColumn() puts a ColumnPage between the scroll view and the stack to
 * work out the stack's size, and addToColumn() fills that stack.
 */
#include "BytegardenUI/Views/ScreenStyle.hpp"

#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Theme/WrappingLabel.hpp"

#include <QAbstractButton>
#include <QEvent>
#include <QIcon>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace bytegarden {

namespace {
constexpr int columnSpacing = 16;
constexpr int columnPadding = 24;

// Keeps the alpha, as #AARRGGBB: opaque black becomes #ff000000.
QString cssColor(QColor color) { return color.name(QColor::HexArgb); }
} // namespace

void tintText(QWidget* widget, Tone tone) {
    followTheme(widget, [widget, tone] { setTextColor(widget, toneColor(Theme::of(widget), tone)); });
}

QLabel* makeLabel(const QString& text, TextStyle style, Tone tone, bool wraps, std::optional<QFont::Weight> weight) {
    QLabel* label = wraps ? new WrappingLabel(text) : new QLabel(text);
    // A name with angle brackets is shown as it is and not read as markup.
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
    // Without Q_OBJECT the class cannot be searched for by type, so the object name is the key and
    // dynamic_cast the check.
    static constexpr const char* name = "bytegardenThemeSheet";
    ThemeSheet(QWidget* widget, std::function<QString()> sheet)
        : QObject(widget), widget_(widget), sheet_(std::move(sheet)) {
        setObjectName(QString::fromUtf8(name));
    }
    void restyle() {
        QString css = sheet_();
        // Setting a sheet polishes the widget again and sends it change events, so an equal sheet
        // is left alone.
        if (widget_->styleSheet() != css) widget_->setStyleSheet(css);
    }

private:
    QWidget* widget_;
    std::function<QString()> sheet_;
};
} // namespace

void followThemeWithStyleSheet(QWidget* widget, std::function<QString()> sheet) {
    // The child is deleted with its widget. Use one per widget: two would overwrite each other's
    // sheet.
    auto* themed = new ThemeSheet(widget, std::move(sheet));
    followTheme(widget, [themed] { themed->restyle(); });
}

void refreshThemeSheets(QWidget* root) {
    for (QObject* child : root->findChildren<QObject*>(QString::fromUtf8(ThemeSheet::name)))
        if (auto* themed = dynamic_cast<ThemeSheet*>(child)) themed->restyle();
}

void styleFilled(QPushButton* button, Tone tone) {
    followThemeWithStyleSheet(button, [button, tone] {
        Theme theme = Theme::of(button);
        QColor fill = toneColor(theme, tone);
        // In HSV terms, a value of 200 goes up to 230 in the dark scheme and down to about 174
        // otherwise.
        QColor pressed = theme.scheme == ColorScheme::dark ? fill.lighter(115) : fill.darker(115);
        // Disabled, the button loses its colour: the application palette's disabled button and text.
        const QPalette look = applicationPalette(theme);
        const QColor off = look.color(QPalette::Disabled, QPalette::Button);
        const QColor offText = look.color(QPalette::Disabled, QPalette::ButtonText);
        const QColor focus = look.color(QPalette::Active, QPalette::WindowText);
        // With focus, 2 of border plus 3 and 12 of padding add up to the plain 5 and 14, so the
        // enabled button keeps its size.
        return QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; "
                              "border-radius: 6px; padding: 5px 14px; }"
                              "QPushButton:pressed { background-color: %3; }"
                              "QPushButton:disabled { background-color: %4; color: %5; border: 1px solid %6; }"
                              "QPushButton:focus { border: 2px solid %7; padding: 3px 12px; }")
            .arg(cssColor(fill), cssColor(textOn(fill)), cssColor(pressed), cssColor(off), cssColor(offText),
                 cssColor(look.color(QPalette::Active, QPalette::Mid)), cssColor(focus));
    });
}

void tintButton(QPushButton* button, Tone tone) { tintText(button, tone); }

// Takes a finished colour and not a tone, so the caller has to call it again with the new colour
// when the theme changes.
void tintWhileEnabled(QAbstractButton* button, const QColor& colour, std::string_view symbol) {
    setTextColor(button, colour);
    if (symbol.empty()) return;
    button->setIcon(Symbols::tinted(symbol, colour, button->palette().color(QPalette::Disabled, QPalette::ButtonText)));
}

namespace {
// The scroll view's page: the stack at the leading edge, as wide as the page up to its maximum,
// as tall as its wrapped texts need at that width.
class ColumnPage final : public QWidget {
public:
    ColumnPage(QWidget* stack, int maxWidth) : stack_(stack), maxWidth_(maxWidth) {
        stack_->setParent(this);
        // The page has no layout of its own, so QScrollArea learns from this policy flag that it
        // has to ask heightForWidth().
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // With a maximum of 700, a page 1000 wide asks for the height at 700, the width
        // resizeEvent() gives the stack.
        const int stackWidth = std::min(width, maxWidth_);
        const int height = stack_->heightForWidth(stackWidth);
        // QWidget answers -1 when nothing in its layout depends on the width.
        return height >= 0 ? height : stack_->sizeHint().height();
    }
    QSize sizeHint() const override {
        const int width = std::min(stack_->sizeHint().width(), maxWidth_);
        return {width, heightForWidth(width)};
    }
    QSize minimumSizeHint() const override { return {stack_->minimumSizeHint().width(), 0}; }

protected:
    void resizeEvent(QResizeEvent*) override { stack_->setGeometry(0, 0, std::min(width(), maxWidth_), height()); }
    bool event(QEvent* event) override {
        // The stack's content changed size: the scroll view asks this page again.
        if (event->type() == QEvent::LayoutRequest) updateGeometry();
        return QWidget::event(event);
    }

private:
    QWidget* stack_;
    int maxWidth_;
};
} // namespace

QScrollArea* makeVerticalScrollView() {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The content's controls are its Tab stops, and Tab scrolls to them.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Without this the page would stay at its size hint instead of taking the viewport's width.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The screen's own background shows through the scroll view.
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

QVBoxLayout* makeScrollingColumn(QWidget* screen, int maxWidth) {
    auto* outer = new QVBoxLayout(screen);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = makeVerticalScrollView();
    auto* stack = new QWidget;
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(columnPadding, columnPadding, columnPadding, columnPadding);
    column->setSpacing(columnSpacing);
    column->addStretch(1);
    // The page becomes the stack's parent, the scroll view the page's, and the outer layout hands
    // the scroll view to the screen, which so owns it all.
    auto* page = new ColumnPage(stack, maxWidth);
    scroll->setWidget(page);
    // Has to come after setWidget(), which turns the fill on.
    page->setAutoFillBackground(false);
    outer->addWidget(scroll);
    return column;
}

// Keeps the stretch last: with two widgets in place count() is 3, and the new one goes in at index
// 2.
void addToColumn(QVBoxLayout* column, QWidget* widget) { column->insertWidget(column->count() - 1, widget); }

QString actionText(const QString& text) {
    QString escaped = text;
    // Apply it once: "A & B" becomes "A && B", and a second pass would double it again.
    escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return escaped;
}

} // namespace bytegarden
