#include "BytegardenUI/Views/WindowPlacement.hpp"

#include <QAction>
#include <QKeySequence>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace bytegarden::WindowPlacement {

namespace {

QRect availableArea(const QWidget* window, const QWidget* over) {
    const QScreen* screen = over ? over->screen() : window->screen();
    return screen ? screen->availableGeometry() : QRect();
}

// The window manager's frame around a window it has shown: a title bar and borders, or nothing.
QMargins frameOf(const QWidget* window) {
    if (!window || !window->isVisible()) return {};
    const QRect frame = window->frameGeometry(), inner = window->geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

} // namespace

QSize fitted(const QWidget* window, const QWidget* over, QSize wanted) {
    const QRect available = availableArea(window, over);
    if (available.isEmpty()) return wanted;
    const QSize room = available.size().shrunkBy(frameOf(over ? over : window));
    return wanted.boundedTo(room.expandedTo(QSize(1, 1)));
}

void centre(QWidget* window, const QWidget* over) {
    const QRect available = availableArea(window, over);
    if (available.isEmpty()) return;
    const bool beside = over && over->isVisible();
    QRect outer(QPoint(), window->size().grownBy(frameOf(beside ? over : window)));
    outer.moveCenter(beside ? over->frameGeometry().center() : available.center());
    // Wholly on the screen; a window larger than the area keeps its top left corner in it.
    outer.moveLeft(std::clamp(outer.left(), available.left(), std::max(available.left(), available.right() + 1 - outer.width())));
    outer.moveTop(std::clamp(outer.top(), available.top(), std::max(available.top(), available.bottom() + 1 - outer.height())));
    // A window's position is that of its frame.
    window->move(outer.topLeft());
}

void closeWithKeys(QWidget* window) {
    auto* close = new QAction(window);
    close->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)});
    close->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(close, &QAction::triggered, window, &QWidget::close);
    window->addAction(close);
}

} // namespace bytegarden::WindowPlacement
