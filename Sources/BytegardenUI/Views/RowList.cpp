/*
 * Draws and drives a list whose rows are plain data, with no widget per row. The view hands the
 * rows to the model, which passes the delegate the address of each one, and the delegate measures,
 * paints and hit-tests from that same row. A mouse click comes through `editorEvent` and a
 * triggered action through `trigger`; both end in the view's `buttonClicked`. Painting, clicks and
 * actions all take the button's place from one function, so what is drawn and what reacts stay
 * together.
 */
#include "BytegardenUI/Views/RowList.hpp"

#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>

#include <algorithm>
#include <cmath>
#include <optional>

namespace bytegarden {

namespace {

constexpr int inset = 4;
constexpr int buttonHeight = 24;
constexpr int buttonTextPadding = 12;
constexpr int badgePaddingX = 6;
constexpr int badgePaddingY = 2;
constexpr double badgeFillOpacity = 0.15;

// A fully monospaced text takes precedence over one with monospaced digits. The system's fixed
// font brings its own size and weight, so both are carried over from the text style.
QFont fontOf(const RowText& text) {
    QFont font = textFont(text.style);
    if (text.monospaced) {
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        fixed.setPixelSize(pixelSize(text.style));
        fixed.setWeight(font.weight());
        font = fixed;
    } else if (text.monospacedDigits) {
        font = monospacedDigits(font);
    }
    // Set last, because the branches above may have replaced the whole font.
    font.setStrikeOut(text.struckThrough);
    return font;
}

int lineHeight(const RowText& text) { return QFontMetrics(fontOf(text)).height(); }

// Rounded up, so eliding to it never cuts the text it was measured for.
int naturalWidth(const RowText& text) {
    // An advance of 40.2 becomes 41, and the extra pixel makes it 42.
    return static_cast<int>(std::ceil(QFontMetricsF(fontOf(text)).horizontalAdvance(text.text))) + 1;
}

QFont headerFont() { return textFont(TextStyle::subheadline, QFont::DemiBold); }

QFont buttonFont() { return QApplication::font(); }

int buttonWidth(const QString& title) {
    return QFontMetrics(buttonFont()).horizontalAdvance(title) + 2 * buttonTextPadding;
}

// Centres the capsule on `centreY`: a text 30 wide and 14 high gives 42 by 18, starting 9 above
// the centre. The width does not depend on the position, so `paint` also calls this with zeros
// just to measure.
QRect badgeRect(const QString& badge, int x, int centreY) {
    QFontMetrics metrics(textFont(TextStyle::caption));
    int width = metrics.horizontalAdvance(badge) + 2 * badgePaddingX;
    int height = metrics.height() + 2 * badgePaddingY;
    return {x, centreY - height / 2, width, height};
}

void drawText(QPainter* painter, const Theme& theme, const RowText& text, const QRect& box, int flags) {
    QFont font = fontOf(text);
    painter->setFont(font);
    painter->setPen(toneColor(theme, text.tone));
    // Fading multiplies whatever opacity the painter already has, and the old value is put back so
    // that the next text is not faded too.
    const qreal opacity = painter->opacity();
    if (text.faded) painter->setOpacity(opacity * RowDelegate::fadedOpacity);
    painter->drawText(box, flags | Qt::TextDontClip, QFontMetrics(font).elidedText(text.text, text.elide, box.width()));
    painter->setOpacity(opacity);
}

} // namespace

// MARK: Model

void RowListModel::setRows(std::vector<Row> rows) {
    // The reset makes persistent indexes invalid, among them the delegate's `pressed_`, so a press
    // begun on the old rows cannot click a new one. Row addresses handed out earlier must not be
    // used after it.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int RowListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return row.accessibleText;
    case Qt::ToolTipRole: return row.toolTip.isEmpty() ? QVariant() : QVariant(ScreenText::tooltip(row.toolTip));
    case Qt::AccessibleDescriptionRole: return row.accessibleDescription;
    // This is the address of the model's own row, not a copy. It holds only until the next
    // `setRows`, so callers use it within the call and do not store it.
    case RowRole: return QVariant::fromValue(reinterpret_cast<quintptr>(&row));
    default: return {};
    }
}

Qt::ItemFlags RowListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled;
}

// MARK: Delegate

namespace {
// An index without data converts to 0 and so to a null pointer, which the callers test for.
const Row* rowAt(const QModelIndex& index) {
    return reinterpret_cast<const Row*>(index.data(RowListModel::RowRole).value<quintptr>());
}
} // namespace

// Needs no width, because texts are elided and never wrapped. Stacked lines add up, so lines of 18
// and 14 need 32 plus one `lineSpacing`; in a horizontal row the tallest text counts.
int RowDelegate::rowHeight(const Row& row) {
    if (row.isHeader) return headerHeight;
    int content = 0;
    if (row.horizontal) {
        for (const auto& text : row.texts) content = std::max(content, lineHeight(text));
    } else {
        for (std::size_t i = 0; i < row.texts.size(); ++i) content += lineHeight(row.texts[i]) + (i ? lineSpacing : 0);
    }
    if (!row.trailing.text.isEmpty()) content = std::max(content, lineHeight(row.trailing));
    // The symbol's size is a lower limit even for a row without a symbol.
    content = std::max(content, symbolSize);
    if (!row.button.isEmpty()) content = std::max(content, buttonHeight);
    return content + 2 * verticalPadding;
}

QRect RowDelegate::buttonRect(const Row& row, const QRect& rect, const QWidget*) {
    if (row.button.isEmpty()) return {};
    int width = buttonWidth(row.button);
    // `QRect::right()` is the last pixel inside, hence the + 1. In a row from 0 that is 200 wide,
    // an 80 wide button starts at 199 - 4 - 80 + 1 = 116 and ends at 195, leaving the inset of 4
    // free.
    return {rect.right() - inset - width + 1, rect.center().y() - buttonHeight / 2 + 1, width, buttonHeight};
}

QSize RowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Row* row = rowAt(index);
    return {option.rect.width(), row ? rowHeight(*row) : 0};
}

// Works inwards from both edges: the symbol moves `left` on, the button and then the trailing text
// pull `right` back, and the texts share what remains. Each step relies on the edges left by the
// one before, so their order matters.
void RowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Row* row = rowAt(index);
    if (!row) return;
    const QWidget* view = option.widget;
    Theme theme = Theme::of(view);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QRect rect = option.rect;

    if (row->isHeader) {
        painter->setFont(headerFont());
        painter->setPen(theme.color(theme.palette.muted));
        QString title = row->texts.empty() ? QString() : row->texts.front().text;
        painter->drawText(rect.adjusted(inset, 0, -inset, -2), Qt::AlignLeft | Qt::AlignBottom, title);
        painter->restore();
        return;
    }

    // Stacked lines sit in the middle of the row, which a button may make taller than they are.
    int textHeight = 0;
    for (std::size_t i = 0; i < row->texts.size(); ++i)
        textHeight += lineHeight(row->texts[i]) + (i ? lineSpacing : 0);
    const int top = rect.top() + std::max(verticalPadding, (rect.height() - textHeight) / 2);
    const int firstLine = row->texts.empty() ? symbolSize : lineHeight(row->texts.front());
    // In a stacked row the symbol and the trailing text line up with the first line, not with the
    // middle of the row.
    const int firstCentre = row->horizontal ? rect.center().y() : top + firstLine / 2;
    int left = rect.left() + inset;
    int right = rect.right() - inset;

    if (!row->symbol.empty()) {
        QPixmap symbol = Symbols::pixmap(row->symbol, symbolSize, toneColor(theme, row->symbolTone),
                                         view ? view->devicePixelRatioF() : 1.0);
        painter->drawPixmap(left, firstCentre - symbolSize / 2, symbol);
        left += symbolSize + spacing;
    }

    QRect button = buttonRect(*row, rect, view);
    if (!button.isEmpty()) {
        QStyleOptionButton push;
        push.rect = button;
        push.text = row->button;
        push.fontMetrics = QFontMetrics(buttonFont());
        push.palette = view ? view->palette() : QApplication::palette();
        push.state = QStyle::State_Enabled | QStyle::State_Raised;
        if (pressed_.isValid() && pressed_ == index) push.state |= QStyle::State_Sunken;
        auto* list = qobject_cast<const ActionListView*>(view);
        // In a view that is not an `ActionListView` the cast gives null and the button is drawn
        // without focus. The 0 is the row's single action, as `RowListView::actions` lists it.
        const bool focused = list && list->showsFocus(index.row(), 0);
        if (focused) push.state |= focusedButtonState;
        QStyle* style = view ? view->style() : QApplication::style();
        painter->setFont(buttonFont());
        style->drawControl(QStyle::CE_PushButton, &push, painter, view);
        if (focused) drawFocusRing(painter, button, push.palette);
        right = button.left() - spacing;
    }

    if (!row->trailing.text.isEmpty()) {
        // The trailing text gets its natural width first and is elided only when it alone exceeds
        // the space left; the other texts give way before it.
        int width = std::min(naturalWidth(row->trailing), std::max(0, right - left));
        int height = lineHeight(row->trailing);
        QRect box(right - width + 1, (row->horizontal ? rect.center().y() : firstCentre) - height / 2, width, height);
        drawText(painter, theme, row->trailing, box, Qt::AlignRight | Qt::AlignVCenter);
        right = box.left() - spacing;
    }

    if (row->horizontal) {
        int x = left;
        for (std::size_t i = 0; i < row->texts.size(); ++i) {
            const RowText& text = row->texts[i];
            const bool last = i + 1 == row->texts.size();
            // Only the last text leaves room for the badge, which follows it directly. With `x`
            // 30, `right` 200 and a `badgeRoom` of 50, that text may be at most 120 wide.
            int badgeRoom = last && !row->badge.isEmpty() ? badgeRect(row->badge, 0, 0).width() + spacing : 0;
            // A width above zero is a fixed column width, so texts in successive rows can line up.
            int width = text.width > 0 ? text.width : naturalWidth(text);
            width = std::min(width, std::max(0, right - x - badgeRoom));
            int height = lineHeight(text);
            drawText(painter, theme, text, QRect(x, rect.center().y() - height / 2, width, height),
                     Qt::AlignLeft | Qt::AlignVCenter);
            x += width + spacing;
        }
        if (!row->badge.isEmpty() && x < right) {
            QRect badge = badgeRect(row->badge, x, rect.center().y());
            QColor tone = toneColor(theme, row->badgeTone);
            QColor fill = tone;
            fill.setAlphaF(tone.alphaF() * badgeFillOpacity);
            QPainterPath capsule;
            // A radius of half the height turns the short sides into half circles.
            capsule.addRoundedRect(QRectF(badge), badge.height() / 2.0, badge.height() / 2.0);
            painter->fillPath(capsule, fill);
            painter->setFont(textFont(TextStyle::caption));
            painter->setPen(tone);
            painter->drawText(badge, Qt::AlignCenter, row->badge);
        }
    } else {
        int y = top;
        for (const auto& text : row->texts) {
            int height = lineHeight(text);
            drawText(painter, theme, text, QRect(left, y, std::max(0, right - left), height),
                     Qt::AlignLeft | Qt::AlignVCenter);
            y += height + lineSpacing;
        }
    }
    painter->restore();
}

// A click needs a left press and a release, both inside the button of the same row; dragging off
// before the release cancels it. Other events are left unhandled.
bool RowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                              const QModelIndex& index) {
    const Row* row = rowAt(index);
    if (!row || row->button.isEmpty()) return false;
    // Qt sends a double click in place of the second press, so it has to count as a press or every
    // other quick click would be lost.
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease &&
        event->type() != QEvent::MouseButtonDblClick)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const bool inside = buttonRect(*row, option.rect, option.widget).contains(mouse->position().toPoint());
    if (event->type() == QEvent::MouseButtonRelease) {
        const bool wasPressed = pressed_.isValid() && pressed_ == index;
        // Cleared before the signal goes out, so that slots and the repaint after it no longer
        // find the button pressed.
        pressed_ = QPersistentModelIndex();
        if (wasPressed && inside) emit buttonClicked(index.row());
        return wasPressed;
    }
    if (!inside) return false;
    pressed_ = index;
    return true;
}

// MARK: View

RowListView::RowListView(bool fitToRows, QWidget* parent)
    : ActionListView(parent), model_(new RowListModel(this)), delegate_(new RowDelegate(this)), fitToRows_(fitToRows) {
    setModel(model_);
    setItemDelegate(delegate_);
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(true);
    setFrameShape(QFrame::NoFrame);
    // A fitted view is as tall as all its rows, so it needs no scroll bar and its height is not
    // the layout's to change.
    if (fitToRows_) {
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    connect(delegate_, &RowDelegate::buttonClicked, this, &RowListView::buttonClicked);
    // Connected after the forwarding above, so the repaint is requested once the listeners have
    // run, and the button is drawn raised again.
    connect(delegate_, &RowDelegate::buttonClicked, viewport(), [this] { viewport()->update(); });
    followTheme(this, [this] { refreshColors(); });
}

void RowListView::refreshColors() {
    Theme theme = Theme::of(this);
    QPalette colors = palette();
    colors.setColor(QPalette::Base, theme.color(theme.palette.surface));
    colors.setColor(QPalette::Window, theme.color(theme.palette.surface));
    setPalette(colors);
    viewport()->setAutoFillBackground(true);
}

std::vector<ActionListView::Action> RowListView::actions(int row) const {
    if (row < 0 || row >= model_->rowCount()) return {};
    const Row& shown = model_->rows()[std::size_t(row)];
    if (shown.button.isEmpty()) return {};
    return {Action{shown.button, shown.buttonAccessibleName, buttonRect(row), true, shown.buttonRemoves}};
}

// The action's number is ignored, since a row offers at most one.
void RowListView::trigger(int row, int) {
    emit buttonClicked(row);
    viewport()->update();
}

void RowListView::setRows(std::vector<Row> rows) {
    model_->setRows(std::move(rows));
    if (fitToRows_) {
        // Must follow the model's update, because `rowsHeight` adds up the rows the model holds.
        setFixedHeight(rowsHeight());
        updateGeometry();
    }
}

int RowListView::rowsHeight() const {
    int height = 0;
    for (const auto& row : model_->rows()) height += RowDelegate::rowHeight(row);
    return height + 2 * frameWidth();
}

QRect RowListView::buttonRect(int row) const {
    if (row < 0 || row >= model_->rowCount()) return {};
    // `visualRect` is in viewport coordinates and moves with scrolling, so the result should be
    // asked for afresh, not kept.
    return RowDelegate::buttonRect(model_->rows()[static_cast<std::size_t>(row)], visualRect(model_->index(row)),
                                   this);
}

QSize RowListView::sizeHint() const {
    if (!fitToRows_) return QListView::sizeHint();
    return {QListView::sizeHint().width(), rowsHeight()};
}

QSize RowListView::minimumSizeHint() const {
    if (!fitToRows_) return QListView::minimumSizeHint();
    // A minimum width of 0 lets a layout make the view as narrow as it likes, while the full
    // height is still demanded.
    return {0, rowsHeight()};
}

} // namespace bytegarden
