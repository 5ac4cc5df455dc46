// The application as a screen reader finds it: on every screen, each control the keyboard can reach
// has a name, a one-of-several choice is a set of radio buttons, and the review's receipt holds the
// focus on its default button.
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/LargeFilesView.hpp"
#include "BytegardenUI/Views/MapAccessibility.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "Presentation/Format.hpp"
#include "BytegardenUITests/AppWindowFixture.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// Text for a fault message. An element without a QObject behind it gives only its role in
// hexadecimal; otherwise the class, the object name and a button's text are added, so that the
// control can be found in the code.
QString describe(QAccessibleInterface* element) {
    QString text = QString::number(int(element->role()), 16);
    if (QObject* object = element->object()) {
        text = QString::fromUtf8(object->metaObject()->className()) + " role 0x" + text;
        if (!object->objectName().isEmpty()) text += " " + object->objectName();
        if (auto* button = qobject_cast<QAbstractButton*>(object); button && !button->text().isEmpty())
            text += " \"" + button->text() + "\"";
    }
    return text;
}

// The roles at which walk stops going down. The view itself still needs a name.
bool isItemView(QAccessible::Role role) {
    return role == QAccessible::List || role == QAccessible::Table || role == QAccessible::Tree;
}

// The faults of one element and those below it: a control that takes the focus, or a list or table,
// without a name; a button of a set of which only one can be chosen that is not a radio button.
// Item views are looked at as a whole; their rows and cells speak for themselves.
void walk(QAccessibleInterface* element, const QString& where, std::string& faults, int depth = 0) {
    // The depth limit ends the walk even if the elements should ever lead back to themselves.
    if (!element || !element->isValid() || depth > 60) return;
    // Hidden ones too: a screen reader lists them all.
    const QAccessible::State state = element->state();
    const QAccessible::Role role = element->role();
    const bool control = state.focusable || isItemView(role);
    // A name made only of spaces counts as missing.
    if (control && element->text(QAccessible::Name).trimmed().isEmpty())
        faults += "\n  no name: " + describe(element).toStdString() + " in " + where.toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(element->object()); button && button->isCheckable()) {
        // Qt has two ways to let only one button be chosen: autoExclusive among the buttons of one
        // parent, and an exclusive QButtonGroup. A toggle that stands alone uses neither and may
        // keep its own role.
        const bool oneOfSeveral = button->autoExclusive() || (button->group() && button->group()->exclusive());
        if (oneOfSeveral && role != QAccessible::RadioButton)
            faults += "\n  one of several, not a radio button: " + describe(element).toStdString() + " in " +
                      where.toStdString();
    }
    // A combo box's popup list is read as part of the combo box.
    if (isItemView(role) || role == QAccessible::ComboBox) return;
    // Faults are located by the nearest named element above them, so an element without a name
    // passes on the place it was given.
    const QString here = element->text(QAccessible::Name).isEmpty() ? where : element->text(QAccessible::Name);
    for (int i = 0; i < element->childCount(); ++i) walk(element->child(i), here, faults, depth + 1);
}

// What the map told assistive technologies: each event, with the name and state of its cell then.
struct Heard {
    QAccessible::Event type;
    QString name;
    bool focused;
};
// Shared by the callback and the test that reads it, because hear is a plain function and cannot
// capture a local list.
std::vector<Heard> heard;
// Copies the name and the focus at the moment of the event, as the cell may have changed by the
// time the test looks. An event without a cell is kept with an empty name, which the test then
// reports as a mismatch.
void hear(QAccessibleEvent* event) {
    QAccessibleInterface* cell = event->accessibleInterface();
    heard.push_back({event->type(), cell ? cell->text(QAccessible::Name) : QString(), cell && cell->state().focused});
}

class AccessibilityTests : public ScannedAppWindowFixture {
protected:

    // Returns the faults as one text, empty when there are none, so a failed comparison with ""
    // prints the whole list.
    std::string faultsOf(QWidget* top) {
        std::string faults;
        walk(QAccessible::queryAccessibleInterface(top), QStringLiteral("the window"), faults);
        return faults;
    }
};

} // namespace

// Each screen is opened, left to settle and then walked. Where content arrives later, the test
// first waits for it; otherwise the walk could pass on a screen that has not filled yet.
TEST_F(AccessibilityTests, EveryControlOnEveryScreenHasANameAndOneOfSeveralChoicesAreRadioButtons) {
    commands().explore()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
    settle();
    EXPECT_EQ(faultsOf(&window()), "") << "explore, map";

    commands().list()->trigger();
    settle();
    EXPECT_EQ(faultsOf(&window()), "") << "explore, list";
    commands().map()->trigger();

    commands().search()->trigger();
    appModel().setSearchText("film");
    appModel().runSearch();
    ASSERT_TRUE(waitFor([&] { return !appModel().searchResults().empty(); }));
    settle();
    EXPECT_EQ(faultsOf(&window()), "") << "search";

    commands().largeFiles()->trigger();
    settle();
    auto* large = qobject_cast<LargeFilesView*>(window().screen());
    ASSERT_NE(large, nullptr);
    // Qt sends activated only when a user chooses an entry, not when code changes the index, so
    // the signal is emitted by hand to set the listing going.
    emit large->sizePicker()->activated(0);
    ASSERT_TRUE(waitFor([&] { return !appModel().largeFiles().empty(); }));
    settle();
    EXPECT_EQ(faultsOf(&window()), "") << "large files";

    commands().insights()->trigger();
    // The report gets up to a minute instead of the usual wait.
    ASSERT_TRUE(waitFor([&] { return appModel().insightsReport().has_value(); }, std::chrono::seconds(60)));
    settle();
    EXPECT_EQ(faultsOf(&window()), "") << "insights";

    // Puts two folders in the queue so that the screen is walked with entries on it.
    appModel().enqueue(std::vector<NodeID>{child("Media")->id, child("Downloads")->id});
    commands().cleanupQueue()->trigger();
    settle();
    EXPECT_EQ(faultsOf(&window()), "") << "queue";

    commands().applications()->trigger();
    settle();
    EXPECT_EQ(faultsOf(&window()), "") << "applications";

    commands().history()->trigger();
    ASSERT_TRUE(waitFor([&] { return !appModel().history().empty(); }));
    settle();
    EXPECT_EQ(faultsOf(&window()), "") << "history";

    appModel().showSettings();
    settle();
    EXPECT_EQ(faultsOf(&window()), "") << "settings";
}

// The review and the receipt appear in the same sheet, so its controls are walked twice, once
// before confirming and once after the clean-up is done.
TEST_F(AccessibilityTests, TheReceiptIsNamedAndHoldsTheFocusOnDone) {
    appModel().beginCleanup({child("Downloads")->id});
    ASSERT_TRUE(waitFor([&] { return window().sheet() != nullptr && window().sheet()->isVisible(); }));
    settle();
    EXPECT_EQ(faultsOf(window().sheet()), "") << "review";
    appModel().acknowledgeCleanup(true);
    appModel().confirmCleanup();
    auto* review = window().sheet()->findChild<CleanupReviewView*>();
    ASSERT_NE(review, nullptr);
    // The receipt's Done button is looked at only after the view has reached this state.
    ASSERT_TRUE(waitFor([&] { return review->shown() == CleanupReviewView::Shown::done; }, std::chrono::seconds(30)));
    settle();
    EXPECT_EQ(faultsOf(window().sheet()), "") << "receipt";
    ASSERT_NE(review->doneButton(), nullptr);
    EXPECT_TRUE(review->doneButton()->hasFocus());
    // The widget's focus alone is not enough: a screen reader learns of it through this interface,
    // which has to report the same.
    QAccessibleInterface* done = QAccessible::queryAccessibleInterface(review->doneButton());
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->state().focused);
    EXPECT_EQ(done->text(QAccessible::Name), "Done");
}

TEST_F(AccessibilityTests, TheMapsArrowKeysTellTheCellWithTheFocusByItsNameAndSize) {
    commands().explore()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
    settle();
    auto* canvas = window().findChild<MapCanvas*>();
    ASSERT_NE(canvas, nullptr);
    // Gives the map the focus as the Tab key would, since key presses go to the widget that has
    // it. This happens before listening starts, so the events it causes are not recorded.
    canvas->setFocus(Qt::TabFocusReason);
    settle();
    watchMapEvents(hear);
    for (Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Right, Qt::Key_Up, Qt::Key_Left}) {
        // Emptied before each key, so the counts of one below belong to that key press alone.
        heard.clear();
        QTest::keyClick(canvas, key);
        settle();
        const auto node = appModel().explore()->primaryNode();
        ASSERT_TRUE(node.has_value());
        SCOPED_TRACE(node->displayName);
        const QString label = QString::fromStdString(appModel().explore()->accessibilityLabel(*node));
        // The label gives the size in the mode the map is showing, so the expected number has to
        // follow that mode.
        const auto bytes = appModel().explore()->sizeMode() == SizeMode::logical ? node->logicalBytes : node->allocatedBytes;
        ASSERT_TRUE(label.contains(QString::fromStdString(node->displayName)) &&
                    label.contains(QString::fromStdString(Format::bytes(bytes))))
            << label.toStdString();
        int focus = 0, selection = 0;
        for (const Heard& event : heard) {
            EXPECT_EQ(event.name.toStdString(), label.toStdString());
            // Counts only if the cell already said it was focused when the event was sent, because
            // a screen reader may ask for the state at that moment.
            if (event.type == QAccessible::Focus && event.focused) ++focus;
            if (event.type == QAccessible::Selection) ++selection;
        }
        EXPECT_EQ(focus, 1) << "one focus event for the cell";
        EXPECT_EQ(selection, 1) << "one selection event for the cell";
        // Asked afterwards, the map says the same.
        QAccessibleInterface* focused = QAccessible::queryAccessibleInterface(canvas)->focusChild();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->text(QAccessible::Name).toStdString(), label.toStdString());
    }
    // Stops the recording, so events from later tests do not land in the shared list.
    watchMapEvents(nullptr);
}

TEST_F(AccessibilityTests, ControlsAreNamedForWhatTheyAreNotForTheirValue) {
    // Looking a control up is kept apart from showing it, because the control may not exist until
    // its screen is open.
    struct Case {
        const char* control;
        std::function<void()> show;
        std::function<QWidget*()> find;
        const char* name;
    };
    const Case cases[] = {
        {"the large files' size picker", [&] { commands().largeFiles()->trigger(); },
         [&]() -> QWidget* {
             auto* large = qobject_cast<LargeFilesView*>(window().screen());
             return large ? large->sizePicker() : nullptr;
         },
         "Minimum size"},
        {"the settings' palette group", [&] { appModel().showSettings(); },
         [&]() -> QWidget* { return window().screen()->findChild<QWidget*>(QStringLiteral("PalettePicker")); }, "Palette"},
        {"the search field's clear button", [&] { appModel().setSearchText("film"); },
         [&]() -> QWidget* {
             // This button is made by Qt inside the line edit, so it is recognised by the object
             // name Qt gives to its action. That name is internal to Qt; if it changed, the lookup
             // would return null and the case would fail.
             for (auto* button : window().searchField()->findChildren<QToolButton*>())
                 if (button->defaultAction() &&
                     button->defaultAction()->objectName() == QStringLiteral("_q_qlineeditclearaction"))
                     return button;
             return nullptr;
         },
         "Clear search"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        c.show();
        settle();
        // Called only after the screen has settled; a null result fails here with the control's
        // description in the trace.
        QWidget* control = c.find();
        ASSERT_NE(control, nullptr);
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->text(QAccessible::Name).toStdString(), std::string(c.name));
    }
    // The picker's choice is its value, and its text, which is what a screen reader on Linux reads
    // after the name; it follows the choice.
    commands().largeFiles()->trigger();
    settle();
    auto* large = qobject_cast<LargeFilesView*>(window().screen());
    ASSERT_NE(large, nullptr);
    QAccessibleInterface* picker = QAccessible::queryAccessibleInterface(large->sizePicker());
    // Two different choices are tried, so a value or text that was set once and never updated
    // would fail for at least one of them.
    for (int choice : {1, 3}) {
        large->sizePicker()->setCurrentIndex(choice);
        const std::string shown = choice == 1 ? "≥ 10 MB" : "≥ 1 GB";
        EXPECT_EQ(picker->text(QAccessible::Value).toStdString(), shown);
        QAccessibleTextInterface* text = picker->textInterface();
        ASSERT_NE(text, nullptr) << "the picker carries no text";
        // Reads the whole text, from 0 to the character count, so leftovers from a longer earlier
        // choice would show up as well.
        EXPECT_EQ(text->text(0, text->characterCount()).toStdString(), shown);
    }
}
