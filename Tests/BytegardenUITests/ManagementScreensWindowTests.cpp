/*
 * Drives one main window through four routes of a single model, checking after each that the
 * expected kind of screen appears, then rendering the whole window under that case's name.
 */
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Views/AboutView.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/HistoryView.hpp"
#include "BytegardenUI/Views/QueueView.hpp"
#include "BytegardenUI/Views/SettingsView.hpp"
#include "BytegardenUITests/ScreenRenderSupport.hpp"
#include "BytegardenUITests/ShellSupport.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {
// The route switch may make the screen on a later turn of the event loop.
bool waitForScreen(const ContentView& window, const std::function<bool(QWidget*)>& made) {
    // The check comes before each turn, so a screen already there costs none; the one after the
    // fifth turn is left to the return.
    for (int turn = 0; turn < 5 && !made(window.screen()); ++turn) QApplication::processEvents();
    return made(window.screen());
}
} // namespace

// Each screen as the main window's route switch makes it, drawn in the window's detail column.
TEST(ManagementScreensWindowTests, TheRouteSwitchMakesEachScreenAndTheWindowDrawsIt) {
    qtTestApp();
    AppModel model(memoryServices());
    // Declared after the model, so it is destroyed before it.
    ContentView window(model);
    struct Case {
        void (AppModel::*show)();
        const char* name;
        // A null widget or the previous case's screen casts to null, so neither passes for the new
        // one.
        std::function<bool(QWidget*)> made;
    };
    const Case cases[] = {
        {&AppModel::showQueue, "window-queue", [](QWidget* w) { return qobject_cast<QueueView*>(w) != nullptr; }},
        {&AppModel::showHistory, "window-history", [](QWidget* w) { return qobject_cast<HistoryView*>(w) != nullptr; }},
        {&AppModel::showSettings, "window-settings", [](QWidget* w) { return qobject_cast<SettingsView*>(w) != nullptr; }},
        {&AppModel::showAbout, "window-about", [](QWidget* w) { return qobject_cast<AboutView*>(w) != nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (model.*c.show)();
        // Fatal on failure, so a wrong screen is not rendered under this name.
        ASSERT_TRUE(waitForScreen(window, c.made));
        renderInBothAppearances(window, c.name);
    }
    model.shutdown();
}
