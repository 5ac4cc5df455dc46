#pragma once
#include <QApplication>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

namespace bytegarden::testing {

// A key click with a modifier ends with the modifier's own release, which carries the modifier as
// still held (as the X server reports it), and the application takes that as the keys held now: a
// later test's selectRow() would then extend from no anchor and select nothing. Each test starts
// with every key let go.
class LetGoOfKeys final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        if (!qApp || QGuiApplication::keyboardModifiers() == Qt::NoModifier) return;
        QWindow nowhere;
        QTest::keyRelease(&nowhere, Qt::Key_Shift, Qt::NoModifier);
    }
};

// The one QApplication of the test binary, made by the first test that needs widgets.
inline QApplication& qtTestApp() {
    static int argc = 1;
    static char name[] = "BytegardenUITests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* made = new QApplication(argc, argv);
        ::testing::UnitTest::GetInstance()->listeners().Append(new LetGoOfKeys);
        return made;
    }();
    return *app;
}

// A fixture whose tests need the application and nothing else set up.
class QtAppTest : public ::testing::Test {
protected:
    void SetUp() override { qtTestApp(); }
};

} // namespace bytegarden::testing
