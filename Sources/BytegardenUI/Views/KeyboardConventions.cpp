#include "BytegardenUI/Views/KeyboardConventions.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QRadioButton>
#include <QWidget>

namespace bytegarden {

namespace {

// Drawn over the whole area, above what it holds, and never in the way of the pointer. Like the
// style's focus frames it shows once the keyboard has moved the focus in the window.
class FocusRing final : public QWidget {
public:
    FocusRing(QWidget* focusable, QWidget* area) : QWidget(area), focusable_(focusable) {
        setObjectName(QStringLiteral("FocusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
        area->installEventFilter(this);
        focusable->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (watched == parent() && type == QEvent::Resize) setGeometry(parentWidget()->rect());
        if (watched == focusable_ && (type == QEvent::FocusIn || type == QEvent::FocusOut)) {
            const bool shown =
                focusable_->hasFocus() && focusable_->window()->testAttribute(Qt::WA_KeyboardFocusChange);
            setGeometry(parentWidget()->rect());
            if (shown) raise();
            setVisible(shown);
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        // A line in the base colour inside the ring parts it from what the area holds, which may
        // be drawn in the same hue (the map's folders).
        painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Base), 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 3, 3);
        painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }

private:
    QPointer<QWidget> focusable_;
};

} // namespace

void KeyboardConventions::install() {
    static KeyboardConventions* installed = [] {
        auto* conventions = new KeyboardConventions(qApp);
        qApp->installEventFilter(conventions);
        return conventions;
    }();
    (void)installed;
}

bool KeyboardConventions::opensContextMenu(int key, Qt::KeyboardModifiers modifiers) {
    modifiers &= ~Qt::KeypadModifier;
    return (key == Qt::Key_F10 && modifiers == Qt::ShiftModifier) ||
           (key == Qt::Key_Menu && modifiers == Qt::NoModifier);
}

void KeyboardConventions::openContextMenu(QWidget* widget) {
    if (!widget || !widget->isEnabled()) return;
    // Where the platform puts a keyboard-made menu: at the widget's text cursor or current item,
    // else in its middle.
    QRect cursor = widget->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    const QPoint at =
        cursor.isValid() && widget->rect().contains(cursor.center()) ? cursor.center() : widget->rect().center();
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, widget->mapToGlobal(at), Qt::NoModifier);
    QApplication::sendEvent(widget, &menu);
}

void KeyboardConventions::showFocusRing(QWidget* focusable, QWidget* area) { new FocusRing(focusable, area); }

bool KeyboardConventions::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ContextMenu) {
        // The platform's own menu for the Menu key: the key press below has opened it already.
        auto* menu = static_cast<QContextMenuEvent*>(event);
        return menu->reason() == QContextMenuEvent::Keyboard && event->spontaneous();
    }
    if (event->type() != QEvent::KeyPress) return false;
    // Once, where the key is first delivered: the focus widget, not each parent it passes on to.
    QWidget* focus = QApplication::focusWidget();
    if (!focus || watched != focus || QApplication::activePopupWidget()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (opensContextMenu(key->key(), key->modifiers())) {
        openContextMenu(focus);
        return true;
    }
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && modifiers == Qt::NoModifier) {
        // A check box or a radio button keeps Return for its dialog, as on every desktop.
        auto* button = qobject_cast<QAbstractButton*>(focus);
        if (!button || qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) return false;
        if (!button->isEnabled() || key->isAutoRepeat()) return true;
        button->click();
        return true;
    }
    return false;
}

} // namespace bytegarden
