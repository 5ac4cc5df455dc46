/*
 * Builds the About view on in-memory services and checks its sandbox text and the texts of its
 * labels.
 */
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Views/AboutView.hpp"
#include "BytegardenUITests/ScreenRenderSupport.hpp"
#include "BytegardenUITests/ShellSupport.hpp"

#include <QLabel>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

TEST(AboutViewTests, VersionsAndTheSandboxFlag) {
    // Qt needs an application object before the first widget is made.
    qtTestApp();
    AppModel model(memoryServices());
    AboutView view(model);
    EXPECT_EQ(view.sandboxLabel()->text(), "Off (runs with your user account's permissions)");
    EXPECT_EQ(AboutView::sandboxText(true), "On");
    std::vector<QString> texts;
    // Gathers whole label texts, so an expected text must equal a label's text and not just occur
    // in it.
    for (auto* label : view.findChildren<QLabel*>()) texts.push_back(label->text());
    for (const char* expected : {"About Bytegarden", "Version", "1.0.3", "Scan engine", "scan-engine-0.1.0",
                                 "Accounting rules", "accounting-1", "Sandbox", "How to check our privacy claim",
                                 "Honest numbers", "Acknowledgements"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), QString::fromUtf8(expected)), texts.end()) << expected;
    renderInBothAppearances(view, "about");
    // Runs while the view still exists; the view is destroyed before the model it refers to.
    model.shutdown();
}
