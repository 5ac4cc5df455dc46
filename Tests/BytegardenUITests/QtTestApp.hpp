#pragma once
#include <QApplication>

#include <gtest/gtest.h>

namespace bytegarden::testing {

// The one QApplication of the test binary, made by the first test that needs widgets.
inline QApplication& qtTestApp() {
    static int argc = 1;
    static char name[] = "BytegardenUITests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A fixture whose tests need the application and nothing else set up.
class QtAppTest : public ::testing::Test {
protected:
    void SetUp() override { qtTestApp(); }
};

} // namespace bytegarden::testing
