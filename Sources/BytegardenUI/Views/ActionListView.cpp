/*
 * Gives the rows of a list, and the buttons its delegate paints in them, a keyboard focus and
 * accessibility elements without any widget behind them. The focus is the pair focusRow_ and
 * focusAction_, where action -1 means the row itself; keys, focus events and model changes move
 * that pair, and painting and the accessibility states read it. The accessibility tree has three
 * levels, list, row and action, and the lower two hold only indexes and ask the view again at each
 * query. They are made on first request, cached by row and action, and dropped when the model's
 * rows change, because an index may then mean something else.
 */
#include "BytegardenUI/Views/ActionListView.hpp"

#include "BytegardenUI/Theme/Theme.hpp"

#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>

#include <algorithm>
#include <optional>

namespace bytegarden {

namespace {

// Accessibility wants screen coordinates while rows and actions are laid out in the viewport's, so
// callers pass the viewport. Only the corner is mapped; the size carries over.
QRect globalRect(const QWidget* widget, const QRect& rect) {
    return QRect(widget->mapToGlobal(rect.topLeft()), rect.size());
}

// One button of a row. No QObject stands behind it, so everything is looked up by index at each
// call. The QPointer turns null once the view is gone, and the answers then fall back to empty or
// invalid ones.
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
        // A disabled action stays focusable, as the arrow keys stop on it too; press() is what
        // refuses it.
        state.focusable = true;
        state.focused = view_->showsFocus(row_, action_);
        // Scrolled out of the viewport only: the action still exists and can be pressed or
        // focused.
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
        // Goes through press(), so a disabled or vanished action is refused here just as it is for
        // the keyboard.
        if (name == pressAction()) view_->press(row_, action_);
        else if (name == setFocusAction()) {
            // The order matters: focusInEvent may choose a row or action of its own, and the
            // focusAction after it puts the requested one in place.
            view_->setFocus(Qt::OtherFocusReason);
            view_->focusAction(row_, action_);
        }
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        if (name == pressAction()) return {QStringLiteral("Space"), QStringLiteral("Return")};
        return {};
    }

private:
    // The action as the view describes it now, or nothing when the view is gone or the index no
    // longer exists. Since it is asked for each time, the rectangle follows scrolling and the
    // enabled state follows the subclass without any update of this element.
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
    // Comparing pointers works because actionInterface returns the same cached element for the
    // same row and index until the rows change. The walk creates the elements nobody has asked for
    // yet.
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
    // Null while the row itself is focused, since no child has the focus then. showsFocus confirms
    // both that the list has the keyboard and that this is the focused row.
    QAccessibleInterface* focusChild() const override {
        if (!view_ || view_->focusedAction() < 0) return nullptr;
        return view_->showsFocus(row_, view_->focusedAction()) ? child(view_->focusedAction()) : nullptr;
    }
    QString text(QAccessible::Text kind) const override {
        if (!view_ || !view_->model()) return {};
        if (kind == QAccessible::Name) return view_->rowName(row_);
        if (kind == QAccessible::Description)
            return view_->model()->index(row_, 0).data(Qt::AccessibleDescriptionRole).toString();
        return {};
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
        // The arrow keys pass over rows without actions, so such rows are not reported as
        // focusable.
        state.focusable = view_->actions(row_).size() > 0;
        state.focused = view_->showsFocus(row_, -1);
        return state;
    }

private:
    QPointer<ActionListView> view_;
    int row_;
};

// Takes the place of Qt's own element for item views, so that the children are rows with buttons
// below them. What a widget has anyway, such as its name and geometry, comes from
// QAccessibleWidget.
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
        // indexAt expects viewport coordinates, hence the mapping; a point below the last row
        // gives an invalid index and so no child.
        QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? view()->rowInterface(index.row()) : nullptr;
    }
    // Goes straight to the focused button instead of stopping at its row, and gives the row only
    // when the focused action is -1.
    QAccessibleInterface* focusChild() const override {
        if (!view()->hasFocus() || view()->focusedRow() < 0) return nullptr;
        if (view()->focusedAction() < 0) return view()->rowInterface(view()->focusedRow());
        return view()->actionInterface(view()->focusedRow(), view()->focusedAction());
    }

private:
    ActionListView* view() const { return static_cast<ActionListView*>(widget()); }
};

// Qt asks with the object's own class name first and then with those of its base classes.
// Comparing with the name in the meta object answers on the first call, for subclasses too. Null
// for other objects leaves them to other factories.
QAccessibleInterface* actionListFactory(const QString& className, QObject* object) {
    auto* view = qobject_cast<ActionListView*>(object);
    if (view && className == QLatin1String(object->metaObject()->className())) return new ListAccessible(view);
    return nullptr;
}

} // namespace

ActionListView::ActionListView(QWidget* parent) : QListView(parent) {
    // Factories are registered for the whole process, so the static initialiser installs this one
    // once, with the first list made.
    static const bool installed = [] {
        QAccessible::installFactory(actionListFactory);
        return true;
    }();
    (void)installed;
    // Starts outside the Tab chain; rowsChanged lets the focus in once a model brings a row with
    // an action.
    setFocusPolicy(Qt::NoFocus);
}

// The registered elements live in Qt's accessibility cache, not in this object, so they have to be
// deleted by id or they would outlive the list.
ActionListView::~ActionListView() { dropInterfaces(); }

void ActionListView::setModel(QAbstractItemModel* model) {
    if (this->model()) disconnect(this->model(), nullptr, this, nullptr);
    QListView::setModel(model);
    if (model) {
        // Connected after the base class has made its own connections, so rowsChanged runs when
        // QListView has already taken in the change.
        connect(model, &QAbstractItemModel::modelReset, this, &ActionListView::rowsChanged);
        connect(model, &QAbstractItemModel::layoutChanged, this, &ActionListView::rowsChanged);
        connect(model, &QAbstractItemModel::rowsInserted, this, &ActionListView::rowsChanged);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &ActionListView::rowsChanged);
    }
    // Runs for a null model too: it then finds no rows, takes the list out of the Tab chain and
    // sets the focused row to -1.
    rowsChanged();
}

QString ActionListView::rowName(int row) const {
    if (!model()) return {};
    QModelIndex index = model()->index(row, 0);
    QString text = index.data(Qt::AccessibleTextRole).toString();
    return text.isEmpty() ? index.data(Qt::DisplayRole).toString() : text;
}

int ActionListView::actionCount(int row) const { return int(actions(row).size()); }

int ActionListView::entryAction(int row) const {
    const auto all = actions(row);
    return all.empty() || all.front().destructive ? -1 : 0;
}

// The starting row is not tested itself, so -1 with step 1 searches from the first row, and the
// row count with step -1 from the last. With actions in rows 0 and 2 of three, row 0 and step 1
// give 2, and row 2 gives -1. The step must not be 0, or the loop could stand still.
int ActionListView::nextRowWithActions(int row, int step) const {
    const int rows = model() ? model()->rowCount() : 0;
    for (int candidate = row + step; candidate >= 0 && candidate < rows; candidate += step)
        if (actionCount(candidate) > 0) return candidate;
    return -1;
}

// Brings the list's state back in line with the model. The cached elements go first, as their
// indexes may now name other rows; then the Tab policy, the focused row and its action are
// corrected, and last the reorder is announced. The focus keeps its row number, it does not follow
// an item that moved.
void ActionListView::rowsChanged() {
    dropInterfaces();
    const bool any = nextRowWithActions(-1, 1) >= 0;
    // A list without actions is no stop of the Tab chain: there is nothing to do in it.
    setFocusPolicy(any ? Qt::StrongFocus : Qt::NoFocus);
    // With the focus on row 4 and only three rows left, the search starts at 3 and tries rows 2, 1
    // and 0. Only when none above has an action does it look down from the top.
    if (focusRow_ >= 0 && (!model() || focusRow_ >= model()->rowCount() || actionCount(focusRow_) == 0)) {
        int previous = focusRow_;
        focusRow_ = nextRowWithActions(std::min(previous, model() ? model()->rowCount() : 0), -1);
        if (focusRow_ < 0) focusRow_ = nextRowWithActions(-1, 1);
    }
    // The upper bound is at least 0 here, because a row kept or found above has an action. Action
    // 2 in a row that now has two becomes 1, while -1 stays the row itself.
    if (focusRow_ >= 0) focusAction_ = std::clamp(focusAction_, -1, actionCount(focusRow_) - 1);
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
}

// Deletes the elements and forgets their ids in one step, so no stale id can be handed out again.
// Pointers given out earlier are dead afterwards.
void ActionListView::dropInterfaces() {
    for (const auto& entry : interfaces_) QAccessible::deleteAccessibleInterface(entry.second);
    interfaces_.clear();
}

// The 0 is a placeholder that is replaced at once by the registered id. The row is not checked
// against the model here; the element's isValid() does that.
QAccessibleInterface* ActionListView::rowInterface(int row) const {
    auto [entry, added] = interfaces_.try_emplace({row, -1}, 0);
    if (added)
        entry->second = QAccessible::registerAccessibleInterface(new RowAccessible(const_cast<ActionListView*>(this), row));
    return QAccessible::accessibleInterface(entry->second);
}

QAccessibleInterface* ActionListView::actionInterface(int row, int action) const {
    // Checked before the cache is touched, so an index out of range leaves no entry behind.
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

// A target that does not exist leaves the focus where it was. The pair is stored even while the
// list lacks the keyboard, and focusInEvent starts from it later; only the announcement depends on
// having the focus.
void ActionListView::focusAction(int row, int action) {
    if (row < 0 || action < -1 || action >= actionCount(row)) return;
    focusRow_ = row;
    focusAction_ = action;
    viewport()->update();
    revealFocus();
    if (hasFocus() && QAccessible::isActive())
        if (auto* focused = action < 0 ? rowInterface(row) : actionInterface(row, action)) {
            QAccessibleEvent event(focused, QAccessible::Focus);
            QAccessible::updateAccessibility(&event);
        }
}

// Asks for the actions at the moment of the press, so one disabled since it was painted is
// refused. trigger() may replace the rows, which is why nothing about the row is used after it.
bool ActionListView::press(int row, int action) {
    auto all = actions(row);
    if (action < 0 || action >= int(all.size()) || !all[std::size_t(action)].enabled) return false;
    trigger(row, action);
    return true;
}

void ActionListView::revealFocus() {
    if (focusRow_ < 0 || !model()) return;
    QModelIndex index = model()->index(focusRow_, 0);
    // The list scrolls itself first, because that moves the rectangle read below for the scroll
    // area around it.
    scrollTo(index);
    // A list as tall as its rows scrolls with the screen around it.
    for (QWidget* up = parentWidget(); up; up = up->parentWidget())
        if (auto* scroll = qobject_cast<QScrollArea*>(up); scroll && scroll->widget()) {
            QRect rect = visualRect(index);
            QPoint centre = viewport()->mapTo(scroll->widget(), rect.center());
            // The margin is a whole row height around the row's centre: a 48 pixel row centred at
            // 500 asks for 452 to 548, the row and half a row on either side. Only the nearest
            // scroll area is moved.
            scroll->ensureVisible(centre.x(), centre.y(), 0, rect.height());
            break;
        }
}

// Without a focused row the keys keep QListView's meaning. The keys handled here are accepted even
// when there is nowhere to go, so they do not travel on to a parent widget.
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
        // Keeps the position within the row where it can: from action 1 to a row with a single
        // action it lands on 0, and from the row itself it stays on the row.
        if (row >= 0) focusAction(row, std::min(focusAction_, actionCount(row) - 1));
        break;
    }
    case Qt::Key_Left:
    case Qt::Key_Right: {
        // In a right-to-left layout the two keys swap. One step back from action 0 reaches -1, the
        // row itself, and the clamp stops there.
        const bool forward = (event->key() == Qt::Key_Right) != (layoutDirection() == Qt::RightToLeft);
        focusAction(focusRow_, std::clamp(focusAction_ + (forward ? 1 : -1), -1, actionCount(focusRow_) - 1));
        break;
    }
    case Qt::Key_Home:
        if (int row = nextRowWithActions(-1, 1); row >= 0) focusAction(row, std::min(focusAction_, actionCount(row) - 1));
        break;
    case Qt::Key_End:
        if (int row = nextRowWithActions(rows, -1); row >= 0)
            focusAction(row, std::min(focusAction_, actionCount(row) - 1));
        break;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // On the row itself there is nothing to press.
        if (focusAction_ >= 0) press(focusRow_, focusAction_);
        break;
    default: QListView::keyPressEvent(event); return;
    }
    event->accept();
}

void ActionListView::focusInEvent(QFocusEvent* event) {
    QListView::focusInEvent(event);
    if (focusRow_ < 0 || focusRow_ >= (model() ? model()->rowCount() : 0)) {
        focusRow_ = nextRowWithActions(-1, 1);
        focusAction_ = focusRow_ >= 0 ? entryAction(focusRow_) : -1;
    } else if (focusAction_ >= 0 && event->reason() != Qt::ActiveWindowFocusReason &&
               event->reason() != Qt::PopupFocusReason) {
        // Coming back from elsewhere, not from a menu or another window: never straight onto an
        // action that uninstalls, removes or moves.
        const auto all = actions(focusRow_);
        if (focusAction_ < int(all.size()) && all[std::size_t(focusAction_)].destructive) focusAction_ = -1;
    }
    // Called even when the pair has not changed, to repaint, scroll the place into view and
    // announce it.
    focusAction(focusRow_, focusAction_);
}

void ActionListView::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    // The row itself has the focus: the list rings it, as the delegate does a focused action.
    if (!hasFocus() || focusAction_ >= 0 || focusRow_ < 0 || !model() || focusRow_ >= model()->rowCount()) return;
    const QRect row = visualRect(model()->index(focusRow_, 0)).adjusted(2, 2, -2, -2);
    if (!row.isValid()) return;
    // Opened only after the base class has finished painting, so the ring lies over the rows, and
    // on the viewport, where item views paint.
    QPainter painter(viewport());
    drawFocusRing(&painter, row, palette());
}

void ActionListView::focusOutEvent(QFocusEvent* event) {
    QListView::focusOutEvent(event);
    // The ring and the delegate's focus frame depend on hasFocus(), so they need a repaint to
    // disappear.
    viewport()->update();
}

} // namespace bytegarden
