#pragma once
// The keys a Linux desktop user expects of every window, kept in one place for the whole
// application: Return or Enter presses the button that has the keyboard focus (not only Space), and
// Shift+F10 or the Menu key opens the context menu of what has the focus, as a keyboard-made menu
// (QContextMenuEvent::Keyboard), which the map and the list open for the selection or, with
// nothing selected, for the folder they show.
#include <QObject>

class QWidget;

namespace bytegarden {

class KeyboardConventions final : public QObject {
    Q_OBJECT
public:
    // Installs the conventions on the application once; later calls do nothing.
    static void install();

    // Whether the key event opens a context menu: Shift+F10, or the Menu key alone.
    static bool opensContextMenu(int key, Qt::KeyboardModifiers modifiers);
    // Sends `widget` the keyboard context menu event, at its current item or in its middle.
    static void openContextMenu(QWidget* widget);
    // Rings `area` in the focus colour while `focusable`, which draws no focus of its own (the
    // map, a page that scrolls), has the keyboard focus.
    static void showFocusRing(QWidget* focusable, QWidget* area);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};

} // namespace bytegarden
