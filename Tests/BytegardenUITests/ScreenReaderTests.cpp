// What a screen reader hears on the screens: each control named for what it acts on, a control
// inside a card or a set of choices heard with that group's name, and no visible text or count that
// changes or comes without its event. The events are heard through an installed update handler.
#include "BytegardenUI/Announcer.hpp"
#include "BytegardenUI/Views/InsightsView.hpp"
#include "BytegardenUI/Views/LargeFilesView.hpp"
#include "BytegardenUI/Views/SearchView.hpp"
#include "BytegardenUI/Views/SurfaceTable.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUITests/AppWindowFixture.hpp"
#include "Presentation/Format.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// Each event told, with what its element said then.
struct Told {
    // Child index within the object; Qt gives -1 when the event is about the object as a whole.
    QAccessible::Event type;
    QObject* object;
    int child;
    // Name and focus are copied while the event is delivered, as both may have changed by the time
    // a test reads the log.
    QString name;
    bool focused;
};
// The log is a global because the update handler is a plain function pointer and can't capture a
// fixture. The helpers and tests share it, and a test clears it just before the step it measures.
std::vector<Told> told;
// An event may come without an interface; it's still logged, with an empty name and no focus, so
// it can't pass for a named one.
void hear(QAccessibleEvent* event) {
    QAccessibleInterface* element = event->accessibleInterface();
    told.push_back({event->type(), event->object(), event->child(),
                    element ? element->text(QAccessible::Name) : QString(), element && element->state().focused});
}

// Counts exact matches of type, object and name, so a caller that expects 1 catches an event told
// twice as well as one not told.
int countTold(QAccessible::Event type, const QObject* object, const QString& name) {
    int count = 0;
    for (const Told& event : told)
        if (event.type == type && event.object == object && event.name == name) ++count;
    return count;
}

// The name of the nearest group around `widget`'s element, or "(none)".
QString groupName(QWidget* widget) {
    // The walk starts at the parent, so the widget's own role doesn't count. A group without a
    // name gives an empty string, which differs from "(none)", where the walk ran out of parents.
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(widget);
    for (element = element ? element->parent() : nullptr; element; element = element->parent())
        if (element->role() == QAccessible::Grouping) return element->text(QAccessible::Name);
    return QStringLiteral("(none)");
}

// An open context menu is a top-level widget of its own and not a child of the window. A closed
// menu may still exist, hence the visibility check.
QMenu* openMenu() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(top); menu && menu->isVisible()) return menu;
    return nullptr;
}

class ScreenReaderTests : public ScannedAppWindowFixture {
protected:
    // The handler goes in after the base fixture has set up its window, so the log starts without
    // the events of that start.
    void SetUp() override {
        ScannedAppWindowFixture::SetUp();
        told.clear();
        QAccessible::installUpdateHandler(hear);
    }
    // The handler is removed first, so closing things down adds nothing to the log. A failed
    // assertion can leave a menu open, and it's closed before the base fixture tears down the
    // window.
    void TearDown() override {
        QAccessible::installUpdateHandler(nullptr);
        if (QMenu* menu = openMenu()) menu->close();
        ScannedAppWindowFixture::TearDown();
    }

    // Gives null when the window shows a screen of another type, so callers check the result
    // before using it.
    template <class Screen>
    Screen* shown() {
        settle();
        return qobject_cast<Screen*>(window().screen());
    }
    // Gives null both for a missing screen and for one without cards: after one null check a
    // caller may take cards().front(). The failed expectation doesn't stop the test by itself.
    InsightsView* insights() {
        commands().insights()->trigger();
        EXPECT_TRUE(waitFor([&] { return appModel().insightsReport().has_value(); }, std::chrono::seconds(60)));
        auto* screen = shown<InsightsView>();
        EXPECT_TRUE(screen && !screen->cards().empty());
        return screen && !screen->cards().empty() ? screen : nullptr;
    }
    // The text must match something in the scanned tree, as the wait needs a finished search with
    // at least one result.
    SearchView* searchFor(const std::string& text) {
        commands().search()->trigger();
        appModel().setSearchText(text);
        appModel().runSearch();
        EXPECT_TRUE(waitFor([&] { return !appModel().isSearching() && !appModel().searchResults().empty(); }));
        auto* screen = shown<SearchView>();
        EXPECT_NE(screen, nullptr);
        return screen;
    }
};

} // namespace

// The cases run in turn in one window, and each goes to its own screen first. They are functions
// and not ready values, because the controls exist only once that screen is shown.
TEST_F(ScreenReaderTests, EachControlIsHeardWithWhatItActsOn) {
    struct Case {
        const char* control;
        // What the screen reader hears, and what it should hear; both asked once the screen shows.
        std::function<std::pair<QString, QString>()> heard;
    };
    const Case cases[] = {
        {"an insight card's show button, inside its card",
         [&]() -> std::pair<QString, QString> {
             InsightsView* screen = insights();
             // An empty expected name makes the loop below fail this case; the other early returns
             // rely on the same check.
             if (!screen) return {};
             InsightCard* card = screen->cards().front();
             return {groupName(card->showHideButton()), card->accessibleName()};
         }},
        {"the palette's choices, inside their group",
         [&]() -> std::pair<QString, QString> {
             appModel().showSettings();
             settle();
             for (auto* choice : window().screen()->findChildren<QAbstractButton*>())
                 if (choice->text() == QStringLiteral("Classic")) return {groupName(choice), QStringLiteral("Palette")};
             return {QStringLiteral("no Classic choice"), QString()};
         }},
        {"the history's Scan again, by its folder",
         [&]() -> std::pair<QString, QString> {
             commands().history()->trigger();
             // With exactly one scan in the history, the first "Scan again" button found must
             // belong to history().front().
             EXPECT_TRUE(waitFor([&] { return appModel().history().size() == 1; }));
             settle();
             // The visible text is the same for each entry, so the heard name has to add the
             // folder: a display name of "photos" must give "Scan again photos".
             for (auto* button : window().screen()->findChildren<QPushButton*>())
                 if (button->text() == QStringLiteral("Scan again"))
                     return {QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name),
                             QStringLiteral("Scan again ") +
                                 QString::fromStdString(appModel().history().front().scope.displayName)};
             return {QStringLiteral("no Scan again"), QString()};
         }},
        {"a large file's row, as the list says it",
         [&]() -> std::pair<QString, QString> {
             commands().largeFiles()->trigger();
             auto* screen = shown<LargeFilesView>();
             if (!screen) return {QStringLiteral("no screen"), QString()};
             // Emitting the signal stands in for a user choosing the first entry of the picker.
             emit screen->sizePicker()->activated(0);
             EXPECT_TRUE(waitFor([&] { return !appModel().largeFiles().empty(); }));
             settle();
             QAccessibleTableInterface* table = QAccessible::queryAccessibleInterface(screen->table())->tableInterface();
             // Row 0 is compared with the front of the model's list, so the table has to keep the
             // model's order.
             QAccessibleInterface* cell = table ? table->cellAt(0, LargeFilesModel::name) : nullptr;
             if (!cell) return {QStringLiteral("no cell"), QString()};
             const FileNode& first = appModel().largeFiles().front();
             return {cell->text(QAccessible::Name),
                     QString::fromStdString(appModel().explore()->accessibilityLabel(first))};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        const auto [heard, expected] = c.heard();
        // Without this, a case that found nothing could pass by comparing two empty strings.
        EXPECT_FALSE(expected.isEmpty());
        EXPECT_EQ(heard.toStdString(), expected.toStdString());
    }
}

TEST_F(ScreenReaderTests, AnInsightButtonsNewNameIsTold) {
    InsightsView* screen = insights();
    ASSERT_NE(screen, nullptr);
    QPushButton* button = screen->cards().front()->showHideButton();
    ASSERT_TRUE(button->text().startsWith(QStringLiteral("Show "))) << button->text().toStdString();
    button->setFocus(Qt::TabFocusReason);
    // Cleared after the focus has moved, so the count below covers just what the key press caused.
    told.clear();
    QTest::keyClick(button, Qt::Key_Space);
    settle();
    // The card may be made anew as it opens: the button is asked for again.
    button = shown<InsightsView>()->cards().front()->showHideButton();
    ASSERT_EQ(button->text(), QStringLiteral("Hide matches"));
    // The event must come from the button now on the card, and once, or a listener would hear the
    // change twice or from a control that's gone.
    EXPECT_EQ(countTold(QAccessible::NameChanged, button, QStringLiteral("Hide matches")), 1);
}

TEST_F(ScreenReaderTests, ASearchsCountIsAnnouncedAndItsResultsFollowTheFieldAndTheFilters) {
    SearchView* screen = searchFor("mov");
    ASSERT_NE(screen, nullptr);
    // Six results, for example, make "6 items shown, largest first".
    const QString count = QString::fromStdString(
        Format::items(static_cast<std::int64_t>(appModel().searchResults().size())) + " shown, largest first");
    // The announcement may come later than the results themselves, so it's waited for.
    EXPECT_TRUE(waitFor([&] { return app_->announcer().lastAnnouncement() == count; }))
        << app_->announcer().lastAnnouncement().toStdString();
    EXPECT_EQ(countTold(QAccessible::Alert, app_->announcer().voice(), count), 1);

    // Down in the field goes to the first result.
    screen->queryField()->setFocus(Qt::TabFocusReason);
    settle();
    QTest::keyClick(screen->queryField(), Qt::Key_Down);
    settle();
    EXPECT_TRUE(screen->table()->hasFocus());
    EXPECT_EQ(screen->table()->currentIndex().row(), 0);

    // Tab goes top to bottom: the kind filters above the table come before it.
    screen->queryField()->setFocus(Qt::TabFocusReason);
    settle();
    std::vector<QWidget*> trail;
    // Twelve steps bound the walk, so a tab order that goes round without reaching the table ends
    // in a failure and not in an endless loop.
    for (int step = 0; step < 12 && QApplication::focusWidget() != screen->table(); ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
        trail.push_back(QApplication::focusWidget());
    }
    ASSERT_EQ(QApplication::focusWidget(), screen->table()) << "Tab never reached the results";
    // The walk stopped at the table, so a filter found in the trail was focused before it.
    for (FileKind kind : SearchView::toggledKinds)
        EXPECT_NE(std::find(trail.begin(), trail.end(), screen->kindToggle(kind)), trail.end())
            << Format::kind(kind) << " filter not before the table";
}

// Closing a menu gives focus back to the canvas as a widget, but a listener needs to hear the cell
// inside it. The test notes the selected cell's label, opens and closes the menu by keyboard, then
// looks for that label in the focus events.
TEST_F(ScreenReaderTests, TheMapsFocusComesBackToTheSelectedCellAfterItsMenu) {
    commands().explore()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
    settle();
    auto* canvas = window().findChild<MapCanvas*>();
    ASSERT_NE(canvas, nullptr);
    canvas->setFocus(Qt::TabFocusReason);
    settle();
    // An arrow key selects a cell, which becomes the primary node whose label is expected later.
    QTest::keyClick(canvas, Qt::Key_Down);
    settle();
    const auto primary = appModel().explore()->primaryNode();
    ASSERT_TRUE(primary.has_value());
    const QString cell = QString::fromStdString(appModel().explore()->accessibilityLabel(*primary));

    QTest::keyClick(canvas, Qt::Key_F10, Qt::ShiftModifier);
    settle();
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr) << "Shift+F10 opened no menu";
    // Drops the focus events from selecting the cell and opening the menu.
    told.clear();
    QTest::keyClick(menu, Qt::Key_Escape);
    settle();
    ASSERT_TRUE(canvas->hasFocus());
    int cellFocus = 0;
    // A child index of 0 or more means a cell; events for the canvas as a whole are passed over.
    for (const Told& event : told)
        if (event.type == QAccessible::Focus && event.object == canvas && event.child >= 0) {
            EXPECT_EQ(event.name.toStdString(), cell.toStdString());
            EXPECT_TRUE(event.focused);
            ++cellFocus;
        }
    // Exactly one: none leaves the listener without a place, and two read the cell twice.
    EXPECT_EQ(cellFocus, 1) << "the focus is told on the selected cell";
}
