#pragma once
#include <QApplication>

namespace bytegarden::testing {

// The one QApplication of the test binary, made by the first test that needs widgets.
inline QApplication& qtTestApp() {
    static int argc = 1;
    static char name[] = "BytegardenUITests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

} // namespace bytegarden::testing
