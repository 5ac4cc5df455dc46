#include "BytegardenUI/Views/RowList.hpp"

#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/Theme.hpp"

#include <QAccessibleWidget>
#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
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
    font.setStrikeOut(text.struckThrough);
    return font;
}

int lineHeight(const RowText& text) { return QFontMetrics(fontOf(text)).height(); }

// Rounded up, so eliding to it never cuts the text it was measured for.
int naturalWidth(const RowText& text) {
    return static_cast<int>(std::ceil(QFontMetricsF(fontOf(text)).horizontalAdvance(text.text))) + 1;
}

QFont headerFont() { return textFont(TextStyle::subheadline, QFont::DemiBold); }

QFont buttonFont() { return QApplication::font(); }

int buttonWidth(const QString& title) {
    return QFontMetrics(buttonFont()).horizontalAdvance(title) + 2 * buttonTextPadding;
}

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
    painter->drawText(box, flags | Qt::TextDontClip, QFontMetrics(font).elidedText(text.text, text.elide, box.width()));
}

} // namespace

QColor toneColor(const Theme& theme, Tone tone) {
    switch (tone) {
    case Tone::ink: return theme.color(theme.palette.ink);
    case Tone::muted: return theme.color(theme.palette.muted);
    case Tone::info: return theme.color(theme.palette.info);
    case Tone::warning: return theme.color(theme.palette.warning);
    case Tone::danger: return theme.color(theme.palette.danger);
    }
    return theme.color(theme.palette.ink);
}

void drawFocusRing(QPainter* painter, const QRect& button, const QPalette& palette) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(palette.color(QPalette::Active, QPalette::Highlight), 2));
    painter->drawRoundedRect(QRectF(button).adjusted(-1, -1, 1, 1), 4, 4);
    painter->restore();
}

// MARK: Model

void RowListModel::setRows(std::vector<Row> rows) {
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
const Row* rowAt(const QModelIndex& index) {
    return reinterpret_cast<const Row*>(index.data(RowListModel::RowRole).value<quintptr>());
}
} // namespace

int RowDelegate::rowHeight(const Row& row) {
    if (row.isHeader) return headerHeight;
    int content = 0;
    if (row.horizontal) {
        for (const auto& text : row.texts) content = std::max(content, lineHeight(text));
    } else {
        for (std::size_t i = 0; i < row.texts.size(); ++i) content += lineHeight(row.texts[i]) + (i ? lineSpacing : 0);
    }
    if (!row.trailing.text.isEmpty()) content = std::max(content, lineHeight(row.trailing));
    content = std::max(content, symbolSize);
    if (!row.button.isEmpty()) content = std::max(content, buttonHeight);
    return content + 2 * verticalPadding;
}

QRect RowDelegate::buttonRect(const Row& row, const QRect& rect, const QWidget*) {
    if (row.button.isEmpty()) return {};
    int width = buttonWidth(row.button);
    return {rect.right() - inset - width + 1, rect.center().y() - buttonHeight / 2 + 1, width, buttonHeight};
}

QSize RowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Row* row = rowAt(index);
    return {option.rect.width(), row ? rowHeight(*row) : 0};
}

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
        const bool focused = list && list->showsFocus(index.row(), 0);
        if (focused) push.state |= focusedButtonState;
        QStyle* style = view ? view->style() : QApplication::style();
        painter->setFont(buttonFont());
        style->drawControl(QStyle::CE_PushButton, &push, painter, view);
        if (focused) drawFocusRing(painter, button, push.palette);
        right = button.left() - spacing;
    }

    if (!row->trailing.text.isEmpty()) {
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
            int badgeRoom = last && !row->badge.isEmpty() ? badgeRect(row->badge, 0, 0).width() + spacing : 0;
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

bool RowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                              const QModelIndex& index) {
    const Row* row = rowAt(index);
    if (!row || row->button.isEmpty()) return false;
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease &&
        event->type() != QEvent::MouseButtonDblClick)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const bool inside = buttonRect(*row, option.rect, option.widget).contains(mouse->position().toPoint());
    if (event->type() == QEvent::MouseButtonRelease) {
        const bool wasPressed = pressed_.isValid() && pressed_ == index;
        pressed_ = QPersistentModelIndex();
        if (wasPressed && inside) emit buttonClicked(index.row());
        return wasPressed;
    }
    if (!inside) return false;
    pressed_ = index;
    return true;
}

// MARK: Lists with actions

namespace {

QRect globalRect(const QWidget* widget, const QRect& rect) {
    return QRect(widget->mapToGlobal(rect.topLeft()), rect.size());
}

class ActionAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    ActionAccessible(ActionListView* view, int row, int action) : view_(view), row_(row), action_(action) {}

    bool isValid() const override { return view_ && view_->model() && row_ < view_->model()->rowCount() && current(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return view_ ? view_->rowInterface(row_) : nullptr; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override {
        auto action = current();
        if (!action) return {};
        if (kind == QAccessible::Name) return action->name;
        if (kind == QAccessible::Description) return action->description;
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        auto action = current();
        return action ? globalRect(view_->viewport(), action->rect) : QRect();
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State state;
        auto action = current();
        if (!action) {
            state.invalid = true;
            return state;
        }
        state.disabled = !action->enabled;
        state.focusable = true;
        state.focused = view_->showsFocus(row_, action_);
        state.offscreen = !view_->viewport()->rect().intersects(action->rect);
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    void doAction(const QString& name) override {
        if (!view_) return;
        if (name == pressAction()) view_->press(row_, action_);
        else if (name == setFocusAction()) {
            view_->setFocus(Qt::OtherFocusReason);
            view_->focusAction(row_, action_);
        }
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        if (name == pressAction()) return {QStringLiteral("Space"), QStringLiteral("Return")};
        return {};
    }

private:
    std::optional<ActionListView::Action> current() const {
        if (!view_) return std::nullopt;
        auto actions = view_->actions(row_);
        if (action_ < 0 || action_ >= int(actions.size())) return std::nullopt;
        return actions[std::size_t(action_)];
    }

    QPointer<ActionListView> view_;
    int row_;
    int action_;
};

class RowAccessible final : public QAccessibleInterface {
public:
    RowAccessible(ActionListView* view, int row) : view_(view), row_(row) {}

    bool isValid() const override { return view_ && view_->model() && row_ < view_->model()->rowCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
    QAccessibleInterface* child(int index) const override {
        return view_ && index >= 0 && index < childCount() ? view_->actionInterface(row_, index) : nullptr;
    }
    int childCount() const override { return view_ ? int(view_->actions(row_).size()) : 0; }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (int i = 0; i < childCount(); ++i)
            if (view_->actionInterface(row_, i) == child) return i;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < childCount(); ++i)
            if (auto* action = child(i); action && action->rect().contains(x, y)) return action;
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        return view_ && view_->showsFocus(row_, view_->focusedAction()) ? child(view_->focusedAction()) : nullptr;
    }
    QString text(QAccessible::Text kind) const override {
        return view_ && kind == QAccessible::Name ? view_->rowName(row_) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        return view_ ? globalRect(view_->viewport(), view_->visualRect(view_->model()->index(row_, 0))) : QRect();
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.offscreen = !view_->viewport()->rect().intersects(view_->visualRect(view_->model()->index(row_, 0)));
        return state;
    }

private:
    QPointer<ActionListView> view_;
    int row_;
};

class ListAccessible final : public QAccessibleWidget {
public:
    explicit ListAccessible(ActionListView* view) : QAccessibleWidget(view, QAccessible::List) {}

    int childCount() const override { return view()->model() ? view()->model()->rowCount() : 0; }
    QAccessibleInterface* child(int index) const override {
        return index >= 0 && index < childCount() ? view()->rowInterface(index) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (int i = 0; i < childCount(); ++i)
            if (view()->rowInterface(i) == child) return i;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? view()->rowInterface(index.row()) : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        if (!view()->hasFocus() || view()->focusedRow() < 0) return nullptr;
        return view()->actionInterface(view()->focusedRow(), view()->focusedAction());
    }

private:
    ActionListView* view() const { return static_cast<ActionListView*>(widget()); }
};

QAccessibleInterface* actionListFactory(const QString& className, QObject* object) {
    auto* view = qobject_cast<ActionListView*>(object);
    if (view && className == QLatin1String(object->metaObject()->className())) return new ListAccessible(view);
    return nullptr;
}

} // namespace

ActionListView::ActionListView(QWidget* parent) : QListView(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(actionListFactory);
        return true;
    }();
    (void)installed;
    setFocusPolicy(Qt::NoFocus);
}

ActionListView::~ActionListView() { dropInterfaces(); }

void ActionListView::setModel(QAbstractItemModel* model) {
    if (this->model()) disconnect(this->model(), nullptr, this, nullptr);
    QListView::setModel(model);
    if (model) {
        connect(model, &QAbstractItemModel::modelReset, this, &ActionListView::rowsChanged);
        connect(model, &QAbstractItemModel::layoutChanged, this, &ActionListView::rowsChanged);
        connect(model, &QAbstractItemModel::rowsInserted, this, &ActionListView::rowsChanged);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &ActionListView::rowsChanged);
    }
    rowsChanged();
}

QString ActionListView::rowName(int row) const {
    if (!model()) return {};
    QModelIndex index = model()->index(row, 0);
    QString text = index.data(Qt::AccessibleTextRole).toString();
    return text.isEmpty() ? index.data(Qt::DisplayRole).toString() : text;
}

int ActionListView::actionCount(int row) const { return int(actions(row).size()); }

int ActionListView::nextRowWithActions(int row, int step) const {
    const int rows = model() ? model()->rowCount() : 0;
    for (int candidate = row + step; candidate >= 0 && candidate < rows; candidate += step)
        if (actionCount(candidate) > 0) return candidate;
    return -1;
}

void ActionListView::rowsChanged() {
    dropInterfaces();
    const bool any = nextRowWithActions(-1, 1) >= 0;
    // A list without actions is no stop of the Tab chain: there is nothing to do in it.
    setFocusPolicy(any ? Qt::StrongFocus : Qt::NoFocus);
    if (focusRow_ >= 0 && (!model() || focusRow_ >= model()->rowCount() || actionCount(focusRow_) == 0)) {
        int previous = focusRow_;
        focusRow_ = nextRowWithActions(std::min(previous, model() ? model()->rowCount() : 0), -1);
        if (focusRow_ < 0) focusRow_ = nextRowWithActions(-1, 1);
    }
    if (focusRow_ >= 0) focusAction_ = std::clamp(focusAction_, 0, actionCount(focusRow_) - 1);
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
}

void ActionListView::dropInterfaces() {
    for (const auto& entry : interfaces_) QAccessible::deleteAccessibleInterface(entry.second);
    interfaces_.clear();
}

QAccessibleInterface* ActionListView::rowInterface(int row) const {
    auto [entry, added] = interfaces_.try_emplace({row, -1}, 0);
    if (added)
        entry->second = QAccessible::registerAccessibleInterface(new RowAccessible(const_cast<ActionListView*>(this), row));
    return QAccessible::accessibleInterface(entry->second);
}

QAccessibleInterface* ActionListView::actionInterface(int row, int action) const {
    if (action < 0 || action >= actionCount(row)) return nullptr;
    auto [entry, added] = interfaces_.try_emplace({row, action}, 0);
    if (added)
        entry->second = QAccessible::registerAccessibleInterface(
            new ActionAccessible(const_cast<ActionListView*>(this), row, action));
    return QAccessible::accessibleInterface(entry->second);
}

bool ActionListView::showsFocus(int row, int action) const {
    return hasFocus() && row == focusRow_ && action == focusAction_;
}

void ActionListView::focusAction(int row, int action) {
    if (row < 0 || action < 0 || action >= actionCount(row)) return;
    focusRow_ = row;
    focusAction_ = action;
    viewport()->update();
    revealFocus();
    if (hasFocus() && QAccessible::isActive())
        if (auto* focused = actionInterface(row, action)) {
            QAccessibleEvent event(focused, QAccessible::Focus);
            QAccessible::updateAccessibility(&event);
        }
}

bool ActionListView::press(int row, int action) {
    auto all = actions(row);
    if (action < 0 || action >= int(all.size()) || !all[std::size_t(action)].enabled) return false;
    trigger(row, action);
    return true;
}

void ActionListView::revealFocus() {
    if (focusRow_ < 0 || !model()) return;
    QModelIndex index = model()->index(focusRow_, 0);
    scrollTo(index);
    // A list as tall as its rows scrolls with the screen around it.
    for (QWidget* up = parentWidget(); up; up = up->parentWidget())
        if (auto* scroll = qobject_cast<QScrollArea*>(up); scroll && scroll->widget()) {
            QRect rect = visualRect(index);
            QPoint centre = viewport()->mapTo(scroll->widget(), rect.center());
            scroll->ensureVisible(centre.x(), centre.y(), 0, rect.height());
            break;
        }
}

void ActionListView::keyPressEvent(QKeyEvent* event) {
    if (focusRow_ < 0) {
        QListView::keyPressEvent(event);
        return;
    }
    const int rows = model() ? model()->rowCount() : 0;
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down: {
        int row = nextRowWithActions(focusRow_, event->key() == Qt::Key_Up ? -1 : 1);
        if (row >= 0) focusAction(row, std::min(focusAction_, actionCount(row) - 1));
        break;
    }
    case Qt::Key_Left:
    case Qt::Key_Right: {
        const bool forward = (event->key() == Qt::Key_Right) != (layoutDirection() == Qt::RightToLeft);
        focusAction(focusRow_, std::clamp(focusAction_ + (forward ? 1 : -1), 0, actionCount(focusRow_) - 1));
        break;
    }
    case Qt::Key_Home:
        if (int row = nextRowWithActions(-1, 1); row >= 0) focusAction(row, 0);
        break;
    case Qt::Key_End:
        if (int row = nextRowWithActions(rows, -1); row >= 0) focusAction(row, 0);
        break;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter: press(focusRow_, focusAction_); break;
    default: QListView::keyPressEvent(event); return;
    }
    event->accept();
}

void ActionListView::focusInEvent(QFocusEvent* event) {
    QListView::focusInEvent(event);
    if (focusRow_ < 0 || focusRow_ >= (model() ? model()->rowCount() : 0)) {
        focusRow_ = nextRowWithActions(-1, 1);
        focusAction_ = 0;
    }
    focusAction(focusRow_, focusAction_);
}

void ActionListView::focusOutEvent(QFocusEvent* event) {
    QListView::focusOutEvent(event);
    viewport()->update();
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
    if (fitToRows_) {
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    connect(delegate_, &RowDelegate::buttonClicked, this, &RowListView::buttonClicked);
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
    return {Action{shown.button, shown.buttonAccessibleName, buttonRect(row), true}};
}

void RowListView::trigger(int row, int) {
    emit buttonClicked(row);
    viewport()->update();
}

void RowListView::setRows(std::vector<Row> rows) {
    model_->setRows(std::move(rows));
    if (fitToRows_) {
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
    return RowDelegate::buttonRect(model_->rows()[static_cast<std::size_t>(row)], visualRect(model_->index(row)),
                                   this);
}

QSize RowListView::sizeHint() const {
    if (!fitToRows_) return QListView::sizeHint();
    return {QListView::sizeHint().width(), rowsHeight()};
}

QSize RowListView::minimumSizeHint() const {
    if (!fitToRows_) return QListView::minimumSizeHint();
    return {0, rowsHeight()};
}

} // namespace bytegarden
