// The application by keyboard alone, as a Linux desktop user works it: Tab visits each control of
// a screen once and every stop shows that it has the focus, a list or table is one stop (the arrows
// move within it), Return presses the focused button, and Shift+F10 or the Menu key opens the
// context menu of the selection or, with nothing selected, of the folder shown.
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Views/ActionListView.hpp"
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/InsightsView.hpp"
#include "BytegardenUI/Views/LargeFilesView.hpp"
#include "BytegardenUI/Views/NodeTableView.hpp"
#include "BytegardenUI/Views/QueueView.hpp"
#include "BytegardenUI/Views/ScanView.hpp"
#include "BytegardenUI/Views/Screens.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/WelcomeView.hpp"
#include "BytegardenUITests/AppWindowFixture.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// The window around a widget as drawn now, a few pixels beyond its edges so that a ring drawn
// just outside shows too.
QImage around(QWidget* widget) {
    QWidget* window = widget->window();
    QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
    return window->grab(area.adjusted(-4, -4, 4, 4) & window->rect()).toImage();
}

// The title of the button in an action list that has the keyboard focus; empty when the focus is
// on no such button (elsewhere, or on a row itself).
QString focusedActionName(QWidget* focus) {
    auto* list = qobject_cast<ActionListView*>(focus);
    if (!list || list->focusedRow() < 0 || list->focusedAction() < 0) return {};
    const auto actions = list->actions(list->focusedRow());
    return list->focusedAction() < int(actions.size()) ? actions[std::size_t(list->focusedAction())].name : QString();
}

// The menu that is open now, or null.
QMenu* openMenu() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(top); menu && menu->isVisible()) return menu;
    return nullptr;
}

// Each widget the focus lands on, in order, as a screen reader speaks them, marked when it lies in
// the sidebar (rows may be gone by the time it is looked at).
class FocusTrail {
public:
    explicit FocusTrail(QWidget* sidebar) {
        connection_ = QObject::connect(qApp, &QApplication::focusChanged, [this, sidebar](QWidget*, QWidget* now) {
            if (!now) return;
            stops_.push_back(describeWidget(now).toStdString());
            if (sidebar->isAncestorOf(now)) inSidebar_.push_back(stops_.back());
        });
    }
    ~FocusTrail() { QObject::disconnect(connection_); }
    FocusTrail(const FocusTrail&) = delete;
    FocusTrail& operator=(const FocusTrail&) = delete;

    const std::vector<std::string>& inSidebar() const { return inSidebar_; }
    std::string stops() const {
        std::string all;
        for (const auto& stop : stops_) all += "\n  " + stop;
        return all;
    }
    void clear() {
        stops_.clear();
        inSidebar_.clear();
    }

private:
    QMetaObject::Connection connection_;
    std::vector<std::string> stops_;
    std::vector<std::string> inSidebar_;
};

class KeyboardTests : public ScannedAppWindowFixture {
protected:
    void TearDown() override {
        if (QMenu* menu = openMenu()) menu->close();
        ScannedAppWindowFixture::TearDown();
    }

    // The widgets Tab visits from the focus now, in order, until it comes back round.
    std::vector<QPointer<QWidget>> tabCycle(QWidget* top) {
        top->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(top));
        if (!QApplication::focusWidget() || QApplication::focusWidget()->window() != top) {
            QTest::keyClick(top, Qt::Key_Tab);
            settle();
        }
        QWidget* first = QApplication::focusWidget();
        // A stop may go while Tab moves on (a panel made anew for another current row).
        std::vector<QPointer<QWidget>> stops;
        if (!first) return stops;
        stops.push_back(first);
        for (int step = 0; step < 300; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            settle();
            QWidget* next = QApplication::focusWidget();
            if (!next || next == first) return stops;
            stops.push_back(next);
        }
        ADD_FAILURE() << "Tab did not come back round in 300 steps";
        return stops;
    }

    // Tab leaves every stop (a list or table included) and visits each once; each stop draws
    // itself differently with the focus than without it.
    void expectEveryStopOnceAndVisible(QWidget* top, const std::string& screen) {
        const std::vector<QPointer<QWidget>> stops = tabCycle(top);
        ASSERT_FALSE(stops.empty()) << screen << ": no stop at all";
        std::string order;
        for (QWidget* stop : stops) order += "\n  " + describeWidget(stop).toStdString();
        std::set<QWidget*> distinct;
        std::size_t live = 0;
        for (QWidget* stop : stops)
            if (stop) {
                distinct.insert(stop);
                ++live;
            }
        EXPECT_EQ(distinct.size(), live) << screen << ": a stop is visited twice in one round:" << order;

        std::string unseen;
        for (QWidget* stop : stops) {
            if (!stop) continue;
            // In view, as Tab brings it.
            for (QWidget* up = stop->parentWidget(); up; up = up->parentWidget())
                if (auto* scroll = qobject_cast<QScrollArea*>(up); scroll && scroll->widget())
                    scroll->ensureWidgetVisible(stop);
            stop->setFocus(Qt::TabFocusReason);
            settle();
            const QImage focused = around(stop);
            stop->clearFocus();
            settle();
            const QImage plain = around(stop);
            if (focused == plain) unseen += "\n  " + describeWidget(stop).toStdString();
        }
        EXPECT_TRUE(unseen.empty()) << screen << ": these stops show no focus:" << unseen << "\nthe round:" << order;
    }
};

} // namespace

TEST_F(KeyboardTests, EveryScreenIsOneRoundOfTabStopsThatEachShowTheFocus) {
    appModel().showWelcome();
    settle();
    ASSERT_NE(qobject_cast<WelcomeView*>(window().screen()), nullptr);
    expectEveryStopOnceAndVisible(&window(), "welcome");

    commands().explore()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
    appModel().select(child("Media")->id, false);
    settle();
    expectEveryStopOnceAndVisible(&window(), "map");

    commands().list()->trigger();
    settle();
    expectEveryStopOnceAndVisible(&window(), "list");
    commands().map()->trigger();

    commands().search()->trigger();
    appModel().setSearchText("film");
    appModel().runSearch();
    ASSERT_TRUE(waitFor([&] { return !appModel().searchResults().empty(); }));
    settle();
    expectEveryStopOnceAndVisible(&window(), "search");

    commands().largeFiles()->trigger();
    settle();
    auto* large = qobject_cast<LargeFilesView*>(window().screen());
    ASSERT_NE(large, nullptr);
    emit large->sizePicker()->activated(0);
    ASSERT_TRUE(waitFor([&] { return !appModel().largeFiles().empty(); }));
    settle();
    expectEveryStopOnceAndVisible(&window(), "large files");

    commands().insights()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().insightsReport().has_value(); }, std::chrono::seconds(60)));
    // The cards are drawn up after the report, and take the focus from the screen as they come.
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() != window().screen(); }));
    settle();
    expectEveryStopOnceAndVisible(&window(), "insights");

    appModel().enqueue(std::vector<NodeID>{child("Media")->id, child("Downloads")->id});
    commands().cleanupQueue()->trigger();
    settle();
    expectEveryStopOnceAndVisible(&window(), "queue");

    commands().history()->trigger();
    settle();
    expectEveryStopOnceAndVisible(&window(), "history");

    commands().applications()->trigger();
    settle();
    expectEveryStopOnceAndVisible(&window(), "applications");

    appModel().showSettings();
    settle();
    expectEveryStopOnceAndVisible(&window(), "settings");

    appModel().showAbout();
    settle();
    expectEveryStopOnceAndVisible(&window(), "about");

    // The review over the window.
    commands().explore()->trigger();
    settle();
    appModel().beginCleanup({child("Media")->id});
    ASSERT_TRUE(waitFor([&] { return window().sheet() != nullptr && window().sheet()->isVisible(); }));
    settle();
    expectEveryStopOnceAndVisible(window().sheet(), "review");
    appModel().dismissCleanup();
    ASSERT_TRUE(waitFor([&] { return window().sheet() == nullptr; }));
}

TEST_F(KeyboardTests, AGoShortcutTakesTheFocusToTheNewScreensContent) {
    commands().explore()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
    appModel().enqueue(std::vector<NodeID>{child("Media")->id});
    settle();
    // Never left on a sidebar row, where the next Return would open a folder picker unasked.
    struct Step {
        Qt::Key key;
        const char* screen;
    };
    for (auto [key, screen] : {Step{Qt::Key_2, "history"}, Step{Qt::Key_3, "large files"}, Step{Qt::Key_4, "insights"},
                               Step{Qt::Key_5, "queue"}, Step{Qt::Key_6, "applications"}, Step{Qt::Key_1, "explore"}}) {
        QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : &window();
        QTest::keyClick(from, key, Qt::ControlModifier);
        settle();
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(window().screen(), nullptr) << screen;
        // In the screen, or on no control while the screen has no stop yet (insights still computing).
        EXPECT_TRUE(!focus || window().screen()->isAncestorOf(focus))
            << screen << ": the focus is on " << describeWidget(focus).toStdString();
    }
    EXPECT_NE(qobject_cast<MapCanvas*>(QApplication::focusWidget()), nullptr) << "the map is the explorer's content";

    // The toolbar's search field is named for assistive technologies; its prompt only describes it.
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(window().searchField());
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(QAccessible::Name), QStringLiteral("Search"));
}

TEST_F(KeyboardTests, EveryScreenChangeTakesTheFocusStraightToTheContentNeverThroughTheSidebar) {
    commands().explore()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
    settle();
    FocusTrail trail(window().sidebar());
    auto onContent = [&](QWidget* screen) {
        return waitFor(
            [&] {
                QWidget* focus = QApplication::focusWidget();
                return focus && focus != screen && screen->isAncestorOf(focus);
            },
            std::chrono::seconds(60));
    };
    // The scan over and the map shown, the focus on its content, having stopped neither in the
    // sidebar nor on Cancel.
    const auto endsOnTheMapStraightToContent = [&]() -> ::testing::AssertionResult {
        if (!waitFor([&] { return !appModel().scan() && appModel().treemapScene().has_value(); },
                     std::chrono::seconds(30)))
            return ::testing::AssertionFailure() << "the map never came back";
        if (!onContent(window().screen())) return ::testing::AssertionFailure() << trail.stops();
        settle();
        if (!trail.inSidebar().empty())
            return ::testing::AssertionFailure() << "the focus passed through the sidebar:" << trail.stops();
        if (trail.stops().find("\"Cancel") != std::string::npos)
            return ::testing::AssertionFailure() << "the focus stopped on Cancel:" << trail.stops();
        return ::testing::AssertionSuccess();
    };

    // The Go shortcuts, each from the screen before.
    for (auto key : {Qt::Key_2, Qt::Key_3, Qt::Key_4, Qt::Key_5, Qt::Key_6, Qt::Key_1}) {
        SCOPED_TRACE("Ctrl+" + std::to_string(key - Qt::Key_0));
        trail.clear();
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window(), key,
                        Qt::ControlModifier);
        ASSERT_TRUE(onContent(window().screen())) << trail.stops();
        settle();
        EXPECT_TRUE(trail.inSidebar().empty()) << "the focus passed through the sidebar:" << trail.stops();
    }

    // "Add to cleanup queue" pressed by keyboard in the details: the button it was goes.
    appModel().select(child("Media")->id, false);
    settle();
    QPushButton* stage = nullptr;
    for (auto* button : window().screen()->findChildren<QPushButton*>())
        if (button->isVisible() && button->isEnabled() && button->text() == QStringLiteral("Add to cleanup queue"))
            stage = button;
    ASSERT_NE(stage, nullptr);
    stage->setFocus(Qt::TabFocusReason);
    settle();
    trail.clear();
    QTest::keyClick(stage, Qt::Key_Return);
    settle();
    ASSERT_TRUE(appModel().queue().contains(child("Media")->id));
    EXPECT_TRUE(trail.inSidebar().empty()) << "the focus passed through the sidebar:" << trail.stops();
    QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus && window().screen()->isAncestorOf(focus)) << describeWidget(focus).toStdString();

    // A scan, cancelled with Escape: through the scan screen to the map, never Cancel or the sidebar.
    trail.clear();
    scanGate().hold();
    appModel().startScan(tree());
    ASSERT_TRUE(waitFor([&] { return scanHasStarted(appModel()) && qobject_cast<ScanView*>(window().screen()); }));
    settle();
    auto* scanScreen = qobject_cast<ScanView*>(window().screen());
    // Its first stop is what it shows, not Cancel.
    QWidget* first = QApplication::focusWidget();
    EXPECT_TRUE(first && scanScreen->isAncestorOf(first) && first != scanScreen->cancelButton())
        << describeWidget(first).toStdString();
    // Return on the first stop does not cancel the scan.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window(), Qt::Key_Return);
    settle();
    EXPECT_FALSE(appModel().scan()->isCancelling) << "Return cancelled the scan";
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return appModel().scan() && appModel().scan()->isCancelling; }));
    settle();
    appModel().services()->coordinator()->cancel(appModel().scan()->jobID);
    scanGate().letGo();
    ASSERT_TRUE(endsOnTheMapStraightToContent());

    // A folder handed over by a second launch.
    trail.clear();
    app_->openHandedOver({QUrl::fromLocalFile(QString::fromStdString(tree().string())).toString()});
    ASSERT_TRUE(endsOnTheMapStraightToContent());
}

// The pixels that differ between two grabs of the same size.
static int changedPixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return a.width() * a.height();
    int changed = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) changed += a.pixel(x, y) != b.pixel(x, y);
    return changed;
}

TEST_F(KeyboardTests, AScreenWithoutControlsLandsOnItsMessageAndEveryFirstStopShowsARing) {
    // A ring, not a recoloured hairline: at least twice the outline of what it rings.
    auto expectRing = [&](QWidget* focus, const char* what) {
        SCOPED_TRACE(what);
        ASSERT_NE(focus, nullptr);
        focus->clearFocus();
        settle();
        focus->setFocus(Qt::TabFocusReason);
        settle();
        const QImage focused = around(focus);
        focus->clearFocus();
        settle();
        const int outline = 2 * (focus->width() + focus->height());
        EXPECT_GE(changedPixels(focused, around(focus)), 2 * outline) << "no ring on " << describeWidget(focus).toStdString();
    };

    // Insights with cards, by its shortcut: the first stop is a card's first button.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window(), Qt::Key_4,
                    Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() != window().screen() &&
                                     qobject_cast<QAbstractButton*>(QApplication::focusWidget()); },
                        std::chrono::seconds(60)));
    settle();
    expectRing(QApplication::focusWidget(), "an insight card's button");

    // An empty queue: its message.
    appModel().clearQueue();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window(), Qt::Key_5,
                    Qt::ControlModifier);
    settle();
    auto* queue = qobject_cast<QueueView*>(window().screen());
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), queue->emptyCallout()) << describeWidget(QApplication::focusWidget()).toStdString();
    expectRing(queue->emptyCallout(), "the empty queue's message");

    // Insights of a scan where no detector finds anything: its message.
    for (const auto& entry : std::filesystem::directory_iterator(tree())) std::filesystem::remove_all(entry.path());
    writeFile("plain.txt", 100);
    appModel().startScan(tree());
    ASSERT_TRUE(waitFor([&] { return !appModel().scan() && appModel().treemapScene().has_value(); },
                        std::chrono::seconds(60)));
    settle();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window(), Qt::Key_4,
                    Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] {
        auto* insights = qobject_cast<InsightsView*>(window().screen());
        return insights && insights->noResultsLabel() && QApplication::focusWidget() != insights;
    }, std::chrono::seconds(60)));
    settle();
    auto* insights = qobject_cast<InsightsView*>(window().screen());
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus && focus->isAncestorOf(insights->noResultsLabel())) << describeWidget(focus).toStdString();
    expectRing(focus, "the insights' message");
}

TEST_F(KeyboardTests, AScreenWhoseContentComesLaterGivesItTheFocusAsItComes) {
    commands().explore()->trigger();
    settle();
    ASSERT_FALSE(appModel().insightsReport().has_value()) << "the report is worked out when the screen first shows";
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window(), Qt::Key_4,
                    Qt::ControlModifier);
    settle();
    QWidget* screen = window().screen();
    // Meanwhile the screen itself holds it, named for a screen reader, so that Tab goes on from there.
    QWidget* waiting = QApplication::focusWidget();
    EXPECT_TRUE(waiting && screen->isAncestorOf(waiting)) << "the focus is on " << describeWidget(waiting).toStdString();
    if (waiting == screen) {
        EXPECT_EQ(screen->accessibleName(), "Insights");
    }
    ASSERT_TRUE(waitFor([&] { return appModel().insightsReport().has_value(); }, std::chrono::seconds(60)));
    auto onContent = [&] {
        QWidget* focus = QApplication::focusWidget();
        return focus && focus != screen && screen->isAncestorOf(focus);
    };
    EXPECT_TRUE(waitFor(onContent)) << "the focus is on " << describeWidget(QApplication::focusWidget()).toStdString();

    // Where the user moved the focus while the content was on its way, it stays.
    commands().history()->trigger();
    settle();
    window().searchField()->setFocus(Qt::TabFocusReason);
    appModel().loadHistory();
    ASSERT_TRUE(waitFor([&] { return !appModel().history().empty(); }));
    settle();
    EXPECT_EQ(QApplication::focusWidget(), window().searchField());
}

TEST_F(KeyboardTests, AfterTheReceiptsDoneTheFocusIsOnTheScreenAndReturnOpensNoPicker) {
    appModel().enqueue(std::vector<NodeID>{child("Downloads")->id});
    commands().cleanupQueue()->trigger();
    settle();
    auto* queue = qobject_cast<QueueView*>(window().screen());
    ASSERT_NE(queue, nullptr);
    queue->reviewButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(queue->reviewButton(), Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return window().sheet() != nullptr && window().sheet()->isVisible(); }));
    appModel().acknowledgeCleanup(true);
    appModel().confirmCleanup();
    auto* review = window().sheet()->findChild<CleanupReviewView*>();
    ASSERT_NE(review, nullptr);
    ASSERT_TRUE(waitFor([&] { return review->shown() == CleanupReviewView::Shown::done; }, std::chrono::seconds(30)));
    settle();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window().sheet()));
    ASSERT_EQ(QApplication::focusWidget(), review->doneButton()) << describeWidget(QApplication::focusWidget()).toStdString();

    QTest::keyClick(review->doneButton(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return window().sheet() == nullptr; }));
    // The window manager gives the window back its activation.
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    settle();
    QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus && window().screen()->isAncestorOf(focus)) << "the focus is on " << describeWidget(focus).toStdString();
    QTest::keyClick(focus ? focus : &window(), Qt::Key_Return);
    settle();
    EXPECT_EQ(window().findChild<QFileDialog*>(), nullptr) << "Return opened a folder picker";
}

TEST_F(KeyboardTests, SwitchingBetweenTheMapAndTheListTakesTheKeyboardToTheViewShown) {
    ASSERT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
    settle();
    EXPECT_NE(qobject_cast<MapCanvas*>(QApplication::focusWidget()), nullptr)
        << "after the scan: " << describeWidget(QApplication::focusWidget()).toStdString();
    auto* screen = qobject_cast<ExploreView*>(window().screen());
    ASSERT_NE(screen, nullptr);
    auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window(), key, modifiers);
        settle();
    };
    const NodeID first = appModel().explore()->children()[0].id;
    const NodeID second = appModel().explore()->children()[1].id;
    const NodeID third = appModel().explore()->children()[2].id;

    // Each way of switching: the shortcut, the Go menu's command and the View picker.
    struct Way {
        const char* name;
        std::function<void(ExploreViewMode)> to;
    };
    const Way ways[] = {
        {"shortcut",
         [&](ExploreViewMode mode) {
             press(mode == ExploreViewMode::table ? Qt::Key_L : Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
         }},
        {"menu",
         [&](ExploreViewMode mode) {
             (mode == ExploreViewMode::table ? commands().list() : commands().map())->trigger();
             settle();
         }},
        {"picker",
         [&](ExploreViewMode mode) {
             QTest::mouseClick(screen->header()->viewPicker()->segment(int(mode)), Qt::LeftButton);
             settle();
         }},
    };
    auto shownList = [&] { return qobject_cast<NodeTableView*>(screen->contentView()); };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        appModel().select(std::nullopt, false);
        way.to(ExploreViewMode::table);
        // Nothing selected: the list holds the keyboard at its first row.
        ASSERT_NE(shownList(), nullptr);
        QTableView* table = shownList()->table();
        EXPECT_EQ(QApplication::focusWidget(), table) << describeWidget(QApplication::focusWidget()).toStdString();
        EXPECT_EQ(table->currentIndex().row(), 0);

        // A row clicked, then to the map and back: the keyboard is on that row, and Down goes on to the next.
        const QModelIndex clicked = shownList()->tableModel()->index(shownList()->tableModel()->rowOf(second), 0);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(clicked).center());
        ASSERT_EQ(appModel().explore()->primarySelection(), second);
        way.to(ExploreViewMode::treemap);
        EXPECT_NE(qobject_cast<MapCanvas*>(QApplication::focusWidget()), nullptr)
            << describeWidget(QApplication::focusWidget()).toStdString();
        way.to(ExploreViewMode::table);
        ASSERT_NE(shownList(), nullptr);
        table = shownList()->table();
        EXPECT_EQ(QApplication::focusWidget(), table) << describeWidget(QApplication::focusWidget()).toStdString();
        EXPECT_EQ(table->currentIndex().row(), shownList()->tableModel()->rowOf(second));
        press(Qt::Key_Down);
        EXPECT_EQ(table->currentIndex().row(), shownList()->tableModel()->rowOf(third));
        EXPECT_EQ(appModel().explore()->primarySelection(), third);

        // In the map Up moves the selection back, as the arrows do there.
        way.to(ExploreViewMode::treemap);
        press(Qt::Key_Up);
        EXPECT_EQ(appModel().explore()->primarySelection(), second);
        press(Qt::Key_Up);
        EXPECT_EQ(appModel().explore()->primarySelection(), first);
    }
}

TEST_F(KeyboardTests, ReturnPressesTheFocusedButton) {
    commands().explore()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
    const NodeID media = child("Media")->id;
    appModel().select(media, false);
    settle();

    // The details panel's "Move to Trash…", reached by keyboard: Return opens the review of the
    // selected item, as a click does (and does not open the selected folder instead).
    QPushButton* trash = nullptr;
    for (auto* button : window().findChildren<QPushButton*>(QStringLiteral("TrashButton")))
        if (button->isVisible() && button->isEnabled()) trash = button;
    ASSERT_NE(trash, nullptr);
    trash->setFocus(Qt::TabFocusReason);
    QTest::keyClick(trash, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return window().sheet() != nullptr && window().sheet()->isVisible(); }));
    EXPECT_EQ(appModel().explore()->current().id, appModel().explore()->breadcrumbs().front().id)
        << "the map stayed on the scanned folder";

    // In the review: the acknowledgement, then "Move 1 item to Trash" by Return.
    settle();
    appModel().acknowledgeCleanup(true);
    settle();
    QPushButton* move = nullptr;
    for (auto* button : window().sheet()->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Move 1 item to Trash")) move = button;
    ASSERT_NE(move, nullptr);
    ASSERT_TRUE(move->isEnabled());
    move->setFocus(Qt::TabFocusReason);
    QTest::keyClick(move, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] {
        return appModel().cleanupFlow() && appModel().cleanupFlow()->stage == CleanupFlow::Stage::done;
    }));
    EXPECT_FALSE(std::filesystem::exists(tree() / "Media"));
    appModel().dismissCleanup();
}

TEST_F(KeyboardTests, TheKeyboardMenuIsTheSelectionsOrTheShownFoldersInTheMapAndTheList) {
    commands().explore()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
    appModel().drillDown(child("Media")->id);
    ASSERT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
    settle();

    auto menuBy = [&](QWidget* focus, int key, Qt::KeyboardModifiers modifiers) -> QStringList {
        focus->setFocus(Qt::TabFocusReason);
        settle();
        QTest::keyClick(focus, Qt::Key(key), modifiers);
        settle();
        QMenu* menu = openMenu();
        if (!menu) return {};
        QStringList texts;
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) texts << action->text() + (action->isEnabled() ? "" : " (off)");
        menu->close();
        settle();
        return texts;
    };

    // The map, nothing selected: the folder it shows, which is open already and can move.
    auto* canvas = window().findChild<MapCanvas*>();
    ASSERT_NE(canvas, nullptr);
    QStringList folder = menuBy(canvas, Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_FALSE(folder.isEmpty()) << "Shift+F10 opened no menu";
    EXPECT_EQ(folder.front(), "Media (off)");
    EXPECT_FALSE(folder.contains("Open"));
    EXPECT_TRUE(folder.contains(QStringLiteral("Move to Trash…")));
    // The Menu key, with a file selected: that file's menu.
    appModel().select(child("film.mov")->id, false);
    settle();
    QStringList file = menuBy(canvas, Qt::Key_Menu, Qt::NoModifier);
    ASSERT_FALSE(file.isEmpty()) << "the Menu key opened no menu";
    EXPECT_EQ(file.front(), "film.mov (off)");

    // The list: the selection's menu, then, with nothing selected, the shown folder's.
    commands().list()->trigger();
    settle();
    auto* list = window().findChild<NodeTableView*>();
    ASSERT_NE(list, nullptr);
    QStringList selected = menuBy(list->table(), Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_FALSE(selected.isEmpty()) << "Shift+F10 opened no menu in the list";
    EXPECT_TRUE(selected.contains(QStringLiteral("Exclude \"film.mov\" from future scans")));
    appModel().select(std::nullopt, false);
    settle();
    QStringList shown = menuBy(list->table(), Qt::Key_Menu, Qt::NoModifier);
    ASSERT_FALSE(shown.isEmpty()) << "the Menu key opened no menu in the list";
    EXPECT_TRUE(shown.contains(QStringLiteral("Exclude \"Media\" from future scans")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Move to Trash…")));

    // At the scanned folder the menu is its own, and it cannot move.
    appModel().drillUp();
    appModel().select(std::nullopt, false);
    settle();
    QStringList root = menuBy(list->table(), Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_TRUE(root.contains(QStringLiteral("Move to Trash… (off)"))) << root.join(", ").toStdString();
}

TEST_F(KeyboardTests, ARecentScopesButtonIsSpokenWithTheScopesName) {
    appModel().showWelcome();
    settle();
    auto* welcome = qobject_cast<WelcomeView*>(window().screen());
    ASSERT_NE(welcome, nullptr);
    ASSERT_FALSE(appModel().recentScopes().empty());
    const QString name = QString::fromStdString(appModel().recentScopes().front().displayName);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(welcome->recentList());
    ASSERT_NE(list, nullptr);
    ASSERT_GE(list->childCount(), 1);
    QAccessibleInterface* row = list->child(0);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->childCount(), 1);
    QAccessibleInterface* button = row->child(0);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), "Scan " + name + " again");
}

TEST_F(KeyboardTests, EachGoShortcutShowsTheFocusOnItsScreensContentAndNeverOnAButtonThatActs) {
    commands().explore()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
    appModel().enqueue(std::vector<NodeID>{child("Media")->id});
    ASSERT_TRUE(waitForApplications(appModel()));
    settle();
    // Return right after the switch presses what has the focus: never one of these.
    const QStringList acting = {QStringLiteral("Uninstall…"), QStringLiteral("Quit"), QStringLiteral("Remove")};
    struct Case {
        Qt::Key key;
        const char* screen;
    };
    for (auto [key, name] : {Case{Qt::Key_2, "history"}, Case{Qt::Key_3, "large files"}, Case{Qt::Key_4, "insights"},
                             Case{Qt::Key_5, "queue"}, Case{Qt::Key_6, "applications"}, Case{Qt::Key_1, "explore"}}) {
        // From the screen before, then from the sidebar beside the screen itself, whose own
        // shortcut brings the focus back to its content.
        for (const char* from : {"the screen before", "its sidebar"}) {
            SCOPED_TRACE(std::string(name) + ", from " + from);
            if (from == std::string("its sidebar")) {
                QWidget* row = Screens::mainContent(window().sidebar());
                ASSERT_NE(row, nullptr);
                row->setFocus(Qt::MouseFocusReason);
                settle();
            }
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window(), key,
                            Qt::ControlModifier);
            settle();
            QWidget* screen = window().screen();
            ASSERT_NE(screen, nullptr);
            // Insights works out its report first; its cards take the focus as they come.
            const bool onContent = waitFor(
                [&] {
                    QWidget* focus = QApplication::focusWidget();
                    return focus && focus != screen && screen->isAncestorOf(focus);
                },
                std::chrono::seconds(60));
            EXPECT_TRUE(onContent) << "the focus is on " << describeWidget(QApplication::focusWidget()).toStdString();
            if (!onContent) continue;
            settle();
            QWidget* focus = QApplication::focusWidget();
            EXPECT_EQ(focus, Screens::mainContent(screen)) << describeWidget(focus).toStdString();
            EXPECT_FALSE(acting.contains(focusedActionName(focus))) << focusedActionName(focus).toStdString();
            if (auto* button = qobject_cast<QAbstractButton*>(focus)) {
                EXPECT_FALSE(acting.contains(button->text()) || button->text().contains(QStringLiteral("Trash")))
                    << button->text().toStdString();
            }
            // The ring is drawn: the content with the focus differs from it without.
            const QImage focused = around(focus);
            focus->clearFocus();
            settle();
            EXPECT_NE(focused, around(focus)) << "no focus ring on " << describeWidget(focus).toStdString();
        }
    }
}

TEST_F(KeyboardTests, AnInsightCardsMatchesFollowItsButtonsInTheTabOrderAndAreNamed) {
    commands().insights()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().insightsReport().has_value(); }, std::chrono::seconds(60)));
    auto* screen = qobject_cast<InsightsView*>(window().screen());
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waitFor([&] { return screen->cards().size() >= 2; })) << "a card after the first one";
    settle();
    InsightCard* card = screen->cards().front();
    card->showHideButton()->click();
    settle();
    QTableView* matches = card->matchList() ? card->matchList() : card->protectedList();
    ASSERT_NE(matches, nullptr);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(matches);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->text(QAccessible::Name).trimmed().isEmpty());

    // Tab from the card's first button reaches its matches before anything of another card.
    card->showHideButton()->setFocus(Qt::TabFocusReason);
    settle();
    for (int step = 0; step < 20 && QApplication::focusWidget() != matches; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
        QWidget* focus = QApplication::focusWidget();
        ASSERT_TRUE(focus && card->isAncestorOf(focus))
            << "Tab left the card before its matches, for " << describeWidget(focus).toStdString();
    }
    EXPECT_EQ(QApplication::focusWidget(), matches);
}

TEST_F(KeyboardTests, TheReviewsCheckBoxShowsTheFocusTheKeyboardGaveIt) {
    commands().explore()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
    appModel().select(child("Media")->id, false);
    settle();
    QPushButton* trash = nullptr;
    for (auto* button : window().findChildren<QPushButton*>(QStringLiteral("TrashButton")))
        if (button->isVisible() && button->isEnabled()) trash = button;
    ASSERT_NE(trash, nullptr);
    // By Tab to "Move to Trash…", and Return, as a keyboard user opens the review.
    for (int step = 0; step < 80 && QApplication::focusWidget() != trash; ++step) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window(), Qt::Key_Tab);
        settle();
    }
    ASSERT_EQ(QApplication::focusWidget(), trash) << describeWidget(QApplication::focusWidget()).toStdString();
    QTest::keyClick(trash, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return window().sheet() != nullptr && window().sheet()->isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window().sheet()));
    settle();
    // The sheet starts on its check box, and shows it.
    auto* box = window().sheet()->findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(QApplication::focusWidget(), box) << describeWidget(QApplication::focusWidget()).toStdString();
    const QImage focused = around(box);
    box->clearFocus();
    settle();
    EXPECT_NE(focused, around(box)) << "no focus ring on the check box";
    appModel().dismissCleanup();
    ASSERT_TRUE(waitFor([&] { return window().sheet() == nullptr; }));
}

// A first launch: nothing scanned yet, the window shown as the application shows it.
class FirstLaunchKeyboardTests : public AppWindowFixture {};

TEST_F(FirstLaunchKeyboardTests, TheFirstLaunchFocusesTheFirstScanChoice) {
    app_ = std::make_unique<BytegardenApp>(makeModel());
    window().resize(1400, 900);
    app_->showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    ASSERT_TRUE(waitFor([&] { return qobject_cast<WelcomeView*>(window().screen()) != nullptr; }));
    settle();
    auto* welcome = qobject_cast<WelcomeView*>(window().screen());
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), welcome->chooseButton())
        << "the focus is on " << describeWidget(QApplication::focusWidget()).toStdString();
}

