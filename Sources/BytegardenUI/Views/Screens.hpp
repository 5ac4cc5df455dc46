#pragma once
// The one place that makes the screens: the route switch, the sidebar column, the review sheet
// and the settings window ask here. A screen that does not exist yet is a placeholder.
#include <QWidget>

namespace bytegarden {

class AppModel;
class AppRoute;

namespace Screens {

// The detail column's screen for the route's case; the payload plays no part.
QWidget* make(const AppRoute& route, AppModel& model);
QWidget* makeSidebar(AppModel& model);
QWidget* makeCleanupReview(AppModel& model);
QWidget* makeSettingsScene(AppModel& model);

// Whether the main window centres the widget at its own size rather than filling the column.
bool isCentred(const QWidget* screen);

// What a screen shows, for the keyboard focus when the route brings it: its first list, table, map
// or text field, else its first control, in Tab order (the welcome screen's folder picker button);
// null when it has no stop at all.
QWidget* mainContent(QWidget* screen);

} // namespace Screens
} // namespace bytegarden
