#pragma once
// What a view tells assistive technologies when what it shows changes, in one place: the event
// for a new name, an alert, a container read as a group. Qt passes events on only while a bridge
// listens; where none does (the offscreen platform), an update handler installed by the
// application still hears them.

#include <QAccessible>
#include <QString>

class QAbstractButton;
class QAction;
class QLabel;
class QWidget;

namespace bytegarden {

// Posts `event`: to the bridge while one listens, else to an installed update handler, if any.
void postAccessibleEvent(QAccessibleEvent& event);
void postAccessibleEvent(QObject* object, QAccessible::Event type);
// Whether anyone hears the events above: a bridge that listens or an installed update handler.
bool accessibleEventsHeard();

// Shows `text` and, when it differs from what was shown, tells that the element's name changed.
void setSpokenText(QAbstractButton* button, const QString& text);
void setSpokenText(QLabel* label, const QString& text);
// Sets the accessible name, telling of the change when it differs.
void setSpokenName(QWidget* widget, const QString& name);
// Sets the accessible description, telling of the change when it differs.
void setSpokenDescription(QWidget* widget, const QString& description);

// Reads `widget` (a plain container) with `role` instead of as a nameless pane: a card or a set of
// choices as a group named by its accessible name, a notice as a notification. Set before the
// widget is first asked for.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

// Gives a menu item `description` as its tooltip, its status tip and its accessible description, so
// that the why of an item (often one that is off) is heard, not only seen under the pointer. Set
// before the menu is first shown.
void describeMenuItem(QAction* action, const QString& description);

} // namespace bytegarden
