/*
 * Drives the settings screen through its own widgets and checks the result on both sides: what the
 * view shows and what the model holds. Edits travel from a widget to the model, whose writer
 * finishes them later, so rule edits and clearing are followed by settle() before anything is read
 * back. Persistence is checked by building a second model on the same database and a new view over
 * it. The last two tests leave the settings themselves and check how the scene wrappers host their
 * screens and which palette style reaches them.
 */
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/SettingsScene.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "BytegardenUI/Views/SettingsView.hpp"
#include "BytegardenUI/Views/SettingsWindow.hpp"
#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "BytegardenUITests/ScreenRenderSupport.hpp"
#include "Storage/SQLiteLocalStore.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

class SettingsViewTests : public OpenTreeFixture {
protected:
    // Rule edits and clearing are applied when the model's writer is done with them.
    void settle() {
        // The wait comes before the event passes, so that they run with the writes already
        // finished. A failed wait is recorded but does not stop the test, so later expectations
        // may fail along with it.
        EXPECT_TRUE(waitForModelWrites(model()));
        QApplication::processEvents();
        QApplication::processEvents();
    }

    // Takes the first text of each row in row order, so comparing the result with a list checks
    // order, count and duplicates at once.
    static std::vector<std::string> ruleTexts(const SettingsView& view) {
        std::vector<std::string> texts;
        for (const auto& row : view.ruleList()->rows()) texts.push_back(row.texts[0].text.toStdString());
        return texts;
    }

    // Replaces whatever the field held, then sends Return to the field itself, the path that does
    // not go through the add button.
    void typeAndReturn(SettingsView& view, const QString& text) {
        view.patternField()->setText(text);
        QTest::keyClick(view.patternField(), Qt::Key_Return);
        settle();
    }

    // Matches the whole label exactly and gives null when no button has it. The callers click the
    // result unchecked, so the text they pass must equal the button's label to the letter.
    static QPushButton* choice(QMessageBox* box, const QString& text) {
        for (auto* button : box->buttons())
            if (button->text() == text) return qobject_cast<QPushButton*>(button);
        return nullptr;
    }
};

} // namespace

TEST_F(SettingsViewTests, EverySettingIsWrittenThroughTheModelAndReadBackAfterARestart) {
    SettingsSceneView scene(model());
    auto& view = *static_cast<SettingsView*>(scene.content());
    EXPECT_EQ(scene.size(), QSize(720, 640));
    EXPECT_TRUE(view.paletteSegments()[0]->isChecked());
    EXPECT_EQ(view.blurbLabel()->text(), "Indigo folders, teal files. The original.");
    EXPECT_EQ(view.palettePreview()->accessibleName(), "Classic palette: Indigo folders, teal files. The original.");
    EXPECT_EQ(view.locationLabel()->text().toStdString(), databaseFile().string());
    EXPECT_FALSE(view.ruleList()->isVisible());

    // Graphite: the segment, the blurb and the palette style of the whole scene.
    view.paletteSegments()[2]->click();
    settle();
    EXPECT_EQ(model().paletteStyle(), PaletteStyle::graphite);
    EXPECT_TRUE(view.paletteSegments()[2]->isChecked());
    EXPECT_EQ(view.blurbLabel()->text(), "Greys only, so size is the only signal.");
    // Asked of a label deep in the scene, which shows that the style reaches the widgets inside
    // and not just the model.
    EXPECT_EQ(paletteStyleFor(view.blurbLabel()), PaletteStyle::graphite);

    // The toggle says what switches the animation off here as well.
    EXPECT_EQ(view.animationsToggle()->text(), "Animate selection changes (off automatically when the desktop's animations are off)");
    EXPECT_TRUE(view.animationsToggle()->isChecked());
    view.animationsToggle()->click();
    view.diagnosticsToggle()->click();
    settle();
    EXPECT_FALSE(model().animationsEnabled());
    EXPECT_TRUE(model().diagnosticsOptIn());

    // Patterns: trimmed by the model, the field emptied whatever happened; spaces alone add nothing.
    typeAndReturn(view, "  *.tmp  ");
    EXPECT_EQ(view.patternField()->text(), "");
    // The button is disabled for blank text, but Return still gets through, so the key path has to
    // cope with spaces by itself.
    view.patternField()->setText("   ");
    EXPECT_FALSE(view.addButton()->isEnabled());
    QTest::keyClick(view.patternField(), Qt::Key_Return);
    settle();
    EXPECT_EQ(view.patternField()->text(), "");
    view.patternField()->setText("node_modules");
    EXPECT_TRUE(view.addButton()->isEnabled());
    view.addButton()->click();
    settle();
    typeAndReturn(view, "node_modules");
    // Three rules from four entries: "  *.tmp  " is stored trimmed, the spaces add none, and
    // node_modules, entered once by button and once by Return, stays as two separate rules.
    EXPECT_EQ(ruleTexts(view), (std::vector<std::string>{"*.tmp", "node_modules", "node_modules"}));
    EXPECT_EQ(view.ruleList()->rows()[1].buttonAccessibleName, "Remove exclusion node_modules");
    renderInBothAppearances(scene, "settings", {720, 640});

    // Remove takes exactly that row's rule.
    scene.show();
    // The click below is aimed with buttonRect(), so the list must be shown and laid out first.
    settle();
    // Rows 1 and 2 have the same text, so only the id can tell which was removed. Once row 1 is
    // gone, the rule kept moves from index 2 to index 1.
    const RuleID kept = model().exclusionRules()[2].id;
    QTest::mouseClick(view.ruleList()->viewport(), Qt::LeftButton, {}, view.ruleList()->buttonRect(1).center());
    settle();
    ASSERT_EQ(model().exclusionRules().size(), 2u);
    EXPECT_EQ(model().exclusionRules()[1].id, kept);
    EXPECT_EQ(ruleTexts(view), (std::vector<std::string>{"*.tmp", "node_modules"}));

    // A new model on the same database starts where this one left off.
    auto restarted = makeModel();
    EXPECT_EQ(restarted->paletteStyle(), PaletteStyle::graphite);
    EXPECT_FALSE(restarted->animationsEnabled());
    EXPECT_TRUE(restarted->diagnosticsOptIn());
    // Built after the restarted model has its values, so the view must fill itself from the model
    // on construction; no change signal follows to do it.
    SettingsView again(*restarted);
    EXPECT_TRUE(again.paletteSegments()[2]->isChecked());
    EXPECT_FALSE(again.animationsToggle()->isChecked());
    EXPECT_TRUE(again.diagnosticsToggle()->isChecked());
    EXPECT_EQ(ruleTexts(again), (std::vector<std::string>{"*.tmp", "node_modules"}));
    restarted->shutdown();
}

TEST_F(SettingsViewTests, PatternsOfEveryKindAreShownDisplaySafe) {
    // Saved straight to the store, which allows kinds of pattern other than those typed as text; a
    // second model then reads them.
    auto& store = *services().store();
    for (auto pattern : {ExclusionPattern::kind(FileKind::package), ExclusionPattern::pathPrefix("build/out"),
                         ExclusionPattern::nameGlob("bad\x1B[31mname")}) {
        ExclusionRule rule;
        rule.pattern = pattern;
        rule.createdAt = now();
        store.save(rule);
    }
    auto restarted = makeModel();
    SettingsView view(*restarted);
    // Only the escape byte is replaced, by U+FFFD. The "[31m" after it is ordinary text and stays.
    EXPECT_EQ(ruleTexts(view), (std::vector<std::string>{"package", "build/out", "bad\uFFFD[31mname"}));
    restarted->shutdown();
}

TEST_F(SettingsViewTests, ClearingLocalDataAsksFirstAndIsRefusedWhileAScanRuns) {
    writeFile("a.txt", 10);
    scanAndOpen();
    model().loadPersisted();
    // The checks below that the history is kept, and at last emptied, mean something only if it
    // holds an entry beforehand.
    model().loadHistory();
    model().setPaletteStyle(PaletteStyle::ember);
    model().addExclusion("*.tmp");
    SettingsSceneView scene(model());
    auto& view = *static_cast<SettingsView*>(scene.content());
    scene.show();

    // Cancel changes nothing.
    view.clearButton()->click();
    // The click returns with the box still open, which lets the test read it and press its buttons
    // from here.
    ASSERT_TRUE(view.confirmation());
    EXPECT_EQ(view.confirmation()->text(), "Delete all snapshots and scan history on this computer?");
    EXPECT_EQ(view.confirmation()->informativeText(),
              "Your files are not touched. Only Bytegarden's own records are removed.");
    EXPECT_EQ(view.confirmation()->windowModality(), Qt::WindowModal);
    choice(view.confirmation(), "Cancel")->click();
    settle();
    EXPECT_FALSE(view.confirmation());
    EXPECT_FALSE(model().history().empty());

    // While a scan runs the model refuses, and the screen says why.
    ASSERT_TRUE(startHeldScan());
    // The scan stays running until failHeldScan(), so the refusal does not depend on timing.
    view.clearButton()->click();
    choice(view.confirmation(), "Delete scan data")->click();
    settle();
    EXPECT_FALSE(model().history().empty());
    // A widget counts as visible only when its window is shown too, hence the scene.show() above.
    ASSERT_TRUE(view.clearRefusal()->isVisible());
    EXPECT_EQ(view.clearRefusal()->text(), "Wait for the scan to finish before clearing local data.");
    model().dismissError(); // the alert's OK
    settle();
    EXPECT_FALSE(view.clearRefusal()->isVisible());
    // The scan has to be over before the next attempt, or that one would be refused as well.
    ASSERT_TRUE(failHeldScan());

    // Deleting clears the scan data and keeps the rules, the palette and the location.
    view.clearButton()->click();
    choice(view.confirmation(), "Delete scan data")->click();
    settle();
    EXPECT_TRUE(model().history().empty());
    EXPECT_FALSE(model().snapshot());
    // With its snapshot gone the model has nothing to explore and is back at the welcome route.
    EXPECT_TRUE(model().route().is<AppRoute::Welcome>());
    EXPECT_EQ(model().paletteStyle(), PaletteStyle::ember);
    EXPECT_EQ(ruleTexts(view), (std::vector<std::string>{"*.tmp"}));
    EXPECT_FALSE(view.clearRefusal()->isVisible());
    EXPECT_EQ(view.locationLabel()->text().toStdString(), databaseFile().string());
}

TEST_F(SettingsViewTests, TheSettingsWindowHostsTheSceneInTheModelsPalette) {
    model().setPaletteStyle(PaletteStyle::spectrum);
    SettingsWindow window(model());
    auto* scene = qobject_cast<SettingsSceneView*>(window.content());
    ASSERT_TRUE(scene);
    EXPECT_EQ(paletteStyleFor(scene->content()), PaletteStyle::spectrum);
    model().setPaletteStyle(PaletteStyle::ember);
    // No events are processed since the change, so the new style must reach the scene within the
    // setter call.
    EXPECT_EQ(paletteStyleFor(scene->content()), PaletteStyle::ember);
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(window.size(), QSize(SettingsSceneView::sceneWidth, SettingsSceneView::sceneHeight));
}

TEST_F(SettingsViewTests, TheOtherWrappersHostTheirScreenOnTheOneModel) {
    model().setPaletteStyle(PaletteStyle::ember);
    CleanupReviewSceneView review(model());
    EXPECT_TRUE(qobject_cast<CleanupReviewView*>(review.content()));
    // The model is on ember here, yet the review reports classic: unlike the sidebar and the
    // applications scene below, it does not take the style from the model.
    EXPECT_EQ(paletteStyleFor(review.content()), PaletteStyle::classic) << "the review takes its host's style";
    SidebarSceneView sidebar(model());
    EXPECT_EQ(sidebar.width(), SidebarSceneView::sceneWidth);
    EXPECT_EQ(paletteStyleFor(sidebar.content()), PaletteStyle::ember);
    ApplicationsSceneView applications(model());
    EXPECT_TRUE(applications.content());
    // Changed after the scene was built, so this covers following the model and not just the style
    // at construction.
    model().setPaletteStyle(PaletteStyle::graphite);
    EXPECT_EQ(paletteStyleFor(applications.content()), PaletteStyle::graphite);
}
