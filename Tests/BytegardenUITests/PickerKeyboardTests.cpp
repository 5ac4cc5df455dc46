// A folder picked by keyboard alone, as a new user picks one: the folder picker opened from the
// welcome screen, a path typed with the completer's list open, Return or Escape. Once the picker is
// gone the keyboard is the main window's again: the window active, the focus on its screen's content,
// and no list of the picker left holding the keys.
#include "BytegardenUI/Views/WelcomeView.hpp"
#include "BytegardenUITests/AppWindowFixture.hpp"
#include "BytegardenUITests/FileDialogSupport.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

class PickerKeyboardTests : public AppWindowFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        makeFolder("Projects/alpha");
        makeFolder("Projects/beta");
        app_ = std::make_unique<BytegardenApp>(makeModel());
        window().resize(1400, 900);
        app_->showMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
        ASSERT_TRUE(waitFor([&] { return qobject_cast<WelcomeView*>(window().screen()) != nullptr; }));
    }
};

} // namespace

TEST_F(PickerKeyboardTests, TheKeyboardIsTheMainWindowsAgainOnceThePickerCloses) {
    struct Case {
        const char* what;
        std::string typed;  // below the test's tree
        Qt::Key key;        // pressed with the completer's list open
        const char* title;  // of the window once the picker is gone and a scan it started ended
    };
    const std::vector<Case> cases{
        {"a folder, Escape", "/Projects/alpha", Qt::Key_Escape, "Bytegarden — Welcome"},
        {"a folder, Return", "/Projects/alpha", Qt::Key_Return, "Bytegarden — alpha"},
        {"its parent with a separator, Return", "/Projects/", Qt::Key_Return, "Bytegarden — Projects"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
        auto* welcome = qobject_cast<WelcomeView*>(window().screen());
        if (welcome) {
            welcome->chooseButton()->setFocus(Qt::TabFocusReason);
            QTest::keyClick(welcome->chooseButton(), Qt::Key_Return);
        } else {
            QTest::keyClick(&window(), Qt::Key_O, Qt::ControlModifier);
        }
        QFileDialog* picker = nullptr;
        ASSERT_TRUE(waitFor([&] { return (picker = shownFileDialog()) != nullptr; }));
        ASSERT_TRUE(QTest::qWaitForWindowActive(picker));
        auto* edit = picker->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        ASSERT_NE(edit->completer(), nullptr);
        QPointer<QAbstractItemView> list = edit->completer()->popup();
        // The path typed, and the completer's list open over the picker with what it completes to.
        edit->setText(QString::fromStdString(tree().string() + c.typed));
        list->show();
        ASSERT_TRUE(waitFor([&] { return QApplication::activePopupWidget() == list; }));
        // The list holds the keys while it is open: the key goes to it, as the window system sends it.
        QTest::keyClick(list, c.key);
        // A list that took the key for itself closed: the key again, as a user presses it.
        if (shownFileDialog() == picker) QTest::keyClick(edit, c.key);
        ASSERT_TRUE(waitFor([&] { return shownFileDialog() == nullptr; })) << "the picker stayed open";
        QApplication::processEvents();
        QApplication::processEvents();

        EXPECT_FALSE(list && list->isVisible()) << "the completer's list is left open";
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        EXPECT_EQ(QApplication::activeWindow(), &window());
        QWidget* focus = QApplication::focusWidget();
        EXPECT_TRUE(focus && window().screen() && window().screen()->isAncestorOf(focus))
            << "the focus is on " << describeWidget(focus).toStdString();
        EXPECT_TRUE(waitFor([&] { return !appModel().scan() && window().windowTitle() == QString::fromUtf8(c.title); }))
            << window().windowTitle().toStdString();
    }
}
