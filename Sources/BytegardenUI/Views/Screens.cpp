/*
 * Builds the widget for a route and picks which of its children should take the keyboard focus.
 * make visits the route's variant and returns a new screen bound to the shared AppModel, with a
 * placeholder for the cases that have no screen of their own. The widgets are created without a
 * parent, so the caller has to put them in a layout or window, or delete them. mainContent skips
 * hidden widgets, so it gives a useful answer only once the screen is visible.
 */
#include "BytegardenUI/Views/Screens.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/SettingsScene.hpp"
#include "BytegardenUI/Views/AboutView.hpp"
#include "BytegardenUI/Views/ApplicationsView.hpp"
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/HistoryView.hpp"
#include "BytegardenUI/Views/InsightsView.hpp"
#include "BytegardenUI/Views/LargeFilesView.hpp"
#include "BytegardenUI/Views/PlaceholderView.hpp"
#include "BytegardenUI/Views/QueueView.hpp"
#include "BytegardenUI/Views/ScanView.hpp"
#include "BytegardenUI/Views/SearchView.hpp"
#include "BytegardenUI/Views/SettingsView.hpp"
#include "BytegardenUI/Views/Sidebar.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/WelcomeView.hpp"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace bytegarden::Screens {

namespace {

constexpr const char* reviewPlaceholderText =
    "Select items in the map or list and choose Move to Trash… to review them.";
constexpr const char* unavailableText = "This screen is not part of this build yet.";

// Stands in for a screen that is not built yet, under the route's title.
QWidget* pending(const AppRoute& route) {
    return new PlaceholderView(QString::fromStdString(route.title()), QString::fromUtf8(unavailableText));
}

// Gathers the lambdas into one visitor: inheriting from each and pulling in its operator() lets
// overload resolution pick the lambda that fits the alternative held.
template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
// Lets the parameter types be deduced from the braces, which an aggregate needs before C++20.
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

} // namespace

QWidget* make(const AppRoute& route, AppModel& model) {
    // A lambda that names the alternative beats the generic one at the end, because a non-template
    // wins over a template on an equal match. The last lambda therefore gets only the cases not
    // named above. The return type is spelled out because std::visit needs the same one from each
    // lambda.
    return std::visit(Overloaded{
                          [&](const AppRoute::Welcome&) -> QWidget* { return new WelcomeView(model); },
                          [&](const AppRoute::Scan&) -> QWidget* { return new ScanView(model); },
                          [&](const AppRoute::Explore&) -> QWidget* { return new ExploreView(model); },
                          [&](const AppRoute::Search&) -> QWidget* { return new SearchView(model); },
                          [&](const AppRoute::LargeFiles&) -> QWidget* { return new LargeFilesView(model); },
                          [&](const AppRoute::Insights&) -> QWidget* { return new InsightsView(model); },
                          // Each showing of the route starts with an empty icon cache.
                          [&](const AppRoute::Apps&) -> QWidget* {
                              return new ApplicationsView(model, std::make_shared<IconCache>());
                          },
                          [&](const AppRoute::Queue&) -> QWidget* { return new QueueView(model); },
                          [&](const AppRoute::History&) -> QWidget* { return new HistoryView(model); },
                          [&](const AppRoute::Settings&) -> QWidget* { return new SettingsView(model); },
                          [&](const AppRoute::About&) -> QWidget* { return new AboutView(model); },
                          [&](const AppRoute::Cleanup&) -> QWidget* {
                              return new PlaceholderView(QStringLiteral("Review cleanup"),
                                                         QString::fromUtf8(reviewPlaceholderText));
                          },
                          [&](const auto&) -> QWidget* { return pending(route); },
                      },
                      route.value);
}

QWidget* makeSidebar(AppModel& model) { return new Sidebar(model); }

QWidget* makeCleanupReview(AppModel& model) { return new CleanupReviewView(model); }

QWidget* makeSettingsScene(AppModel& model) { return new SettingsSceneView(model); }

bool isCentred(const QWidget* screen) {
    // A null screen gives false, as qobject_cast passes null through.
    return qobject_cast<const PlaceholderView*>(screen) != nullptr;
}

QWidget* mainContent(QWidget* screen) {
    // The welcome screen is there to start a scan: its first choice is the folder picker.
    if (auto* welcome = qobject_cast<WelcomeView*>(screen);
        welcome && welcome->chooseButton()->isVisible() && welcome->chooseButton()->isEnabled())
        return welcome->chooseButton();
    QWidget* firstStop = nullptr;
    // The focus chain is a ring through the whole window, so the walk ends on returning to the
    // screen, and widgets outside it are skipped rather than ending the search.
    for (QWidget* widget = screen->nextInFocusChain(); widget && widget != screen; widget = widget->nextInFocusChain()) {
        if (!screen->isAncestorOf(widget) || !widget->isVisible() || !widget->isEnabled() ||
            !(widget->focusPolicy() & Qt::TabFocus))
            continue;
        // Content wins over an earlier button: with the Tab order button, text field, table, the
        // text field is returned.
        if (qobject_cast<QAbstractItemView*>(widget) || qobject_cast<QLineEdit*>(widget) ||
            qobject_cast<MapCanvas*>(widget))
            return widget;
        // Remembers the first usable control, for a screen with no list, map or text field.
        if (!firstStop) firstStop = widget;
    }
    return firstStop;
}

} // namespace bytegarden::Screens
