/*
 * Drives the scan screen through the model and checks what its header, tiles, callouts, notes and
 * Cancel button show. One test runs a real scan to its end inside the whole window; most of the
 * others hold a scan open and pass hand-made progress and warning events to the model. The screen
 * does not redraw as an event is handled but on a later turn of the event loop, so a test lets the
 * loop run between an event and the checks on it. Expected texts come either from literals or from
 * the same presentation type the model fills.
 */
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Theme/StatTile.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/ScanView.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ScreenRendering.hpp"

#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <set>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// `host_` owns the window and, through its layout, the screen; `view_` only points into it. A
// second showScreen() in one test would replace the window and leave references to the earlier
// screen dangling.
class ScanViewTests : public ModelFixture {
protected:
    // 5 folders of 20 files, 100 files of 100 bytes each: enough for a scan with something to
    // read, yet over quickly.
    void fillTree() {
        for (int d = 0; d < 5; ++d)
            for (int f = 0; f < 20; ++f) writeFile(fmt::format("d{}/f{}.bin", d, f), 100);
    }

    // The screen alone in a shown window, so that its shortcut can be pressed.
    ScanView& showScreen() {
        host_ = std::make_unique<QWidget>();
        host_->resize(1000, 700);
        auto* layout = new QVBoxLayout(host_.get());
        view_ = new ScanView(model());
        layout->addWidget(view_);
        host_->show();
        // Window shortcuts go to the active window only, so the Escape test depends on this
        // activation having taken effect before a key is sent.
        QApplication::setActiveWindow(host_.get());
        EXPECT_TRUE(QTest::qWaitForWindowActive(host_.get()));
        settle();
        return *view_;
    }

    // A scan of tree/ shown under `name`, running until it is let go.
    ::testing::AssertionResult startScanNamed(const std::string& name) {
        // The folder is always tree(); only the display name varies, so a test can give the title
        // any text without needing a folder of that name.
        return startHeldScan(volumeScopeForSelectedURL(tree().string(), name, false));
    }

    // The coalesced refresh runs on the next turn of the event loop.
    static void settle() {
        // Two passes, so that a refresh queued while the first one runs still gets its turn before
        // the checks.
        QApplication::processEvents();
        QApplication::processEvents();
    }

    // Empty when the header has no subtitle label, so a missing subtitle fails a comparison
    // instead of dereferencing null.
    static QString subtitle(ScanView& view) {
        return view.header()->subtitleLabel() ? view.header()->subtitleLabel()->text() : QString();
    }

    // The byte figure is derived from the file count, so the two tiles cannot pass with each
    // other's value: 1234 files give 1,234,000 bytes. Every visited item counts as a file, and the
    // elapsed time is fixed at 75 seconds.
    static ScanProgress progress(ScanPhase phase, std::int64_t files, std::int64_t unreadable, std::int64_t excluded) {
        ScanProgress progress;
        progress.phase = phase;
        progress.counters.visited = files;
        progress.counters.files = files;
        progress.counters.logicalBytes = files * 1000;
        progress.counters.inaccessibleCount = unreadable;
        progress.counters.excludedCount = excluded;
        progress.elapsed = std::chrono::seconds(75);
        return progress;
    }

    // The screen was built on the fixture's model, so it goes before the base class takes its own
    // state down.
    void TearDown() override {
        host_.reset();
        ModelFixture::TearDown();
    }

    std::unique_ptr<QWidget> host_;
    ScanView* view_ = nullptr;
};

} // namespace

TEST_F(ScanViewTests, AWholeScanShowsItsScreenFromPreparingToTheExplorer) {
    fillTree();
    ContentView window(model());
    window.show();
    // The screen as it stands at each change of the model: a small tree is read within a few turns
    // of the event loop, so it is looked at from the model's own signals.
    std::set<QString> seen;
    std::set<QString> titles;
    // Until a presentation exists there is no phase label to collect, so the text for that stretch
    // is put in by hand.
    std::set<QString> expected{QStringLiteral("Preparing…")};
    bool shown = false;
    auto look = [&] {
        // The label is collected before the screen is read, and labels are never removed: a
        // subtitle that lags a phase behind the model still matches one collected earlier.
        if (model().scan() && model().scan()->presentation)
            expected.insert(QString::fromStdString(model().scan()->presentation->phaseLabel));
        auto* view = qobject_cast<ScanView*>(window.screen());
        if (!view) return;
        shown = true;
        seen.insert(subtitle(*view));
        titles.insert(view->header()->titleLabel()->text());
    };
    // Connected before the scan starts, so that its first change is seen. With the window as
    // context, the connections end when it is destroyed.
    QObject::connect(&model(), &AppModel::scanChanged, &window, look);
    QObject::connect(&model(), &AppModel::routeChanged, &window, look);

    model().startScan(tree());
    ASSERT_TRUE(waitFor([&] { return !model().scan().has_value() && model().route().is<AppRoute::Explore>(); }));
    EXPECT_TRUE(shown) << "the scan screen follows the started scan";
    EXPECT_EQ(titles, (std::set<QString>{QStringLiteral("Scanning tree")}));
    EXPECT_TRUE(seen.contains(QStringLiteral("Preparing…")));
    // A subset check, not equality: which phases get caught on screen depends on timing, but a
    // text that no phase supplied is an error.
    for (const QString& text : seen) EXPECT_TRUE(expected.contains(text)) << text.toStdString();
    EXPECT_EQ(qobject_cast<ScanView*>(window.screen()), nullptr) << "the explorer replaces it when the scan ends";
}

TEST_F(ScanViewTests, BeforeProgressTheFiguresAreZeroAndEachPhaseShowsItsTexts) {
    ASSERT_TRUE(startScanNamed("Projects"));
    ScanView& view = showScreen();

    EXPECT_EQ(view.header()->titleLabel()->text(), QStringLiteral("Scanning Projects"));
    EXPECT_EQ(subtitle(view), QStringLiteral("Preparing…"));
    EXPECT_EQ(view.itemsTile()->value(), QStringLiteral("0 items"));
    EXPECT_EQ(view.bytesTile()->value(), QStringLiteral("0 bytes"));
    EXPECT_EQ(view.elapsedTile()->value(), QStringLiteral("0:00"));
    EXPECT_EQ(view.itemsTile()->title(), QStringLiteral("Items read"));
    EXPECT_EQ(view.bytesTile()->title(), QStringLiteral("Size so far"));
    EXPECT_EQ(view.elapsedTile()->title(), QStringLiteral("Elapsed"));
    EXPECT_FALSE(view.unreadableCallout()->isVisibleTo(&view));
    EXPECT_FALSE(view.excludedCallout()->isVisibleTo(&view));
    EXPECT_FALSE(view.notesCard()->isVisibleTo(&view));
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator instead of a
    // percentage.
    EXPECT_EQ(view.progressBar()->maximum(), 0) << "activity, never a fraction";
    EXPECT_EQ(view.progressBar()->accessibleName(), QStringLiteral("Scan in progress"));

    for (ScanPhase phase : {ScanPhase::enumerating, ScanPhase::aggregating, ScanPhase::committing}) {
        auto event = progress(phase, 1234, 0, 0);
        // Built from the very event the model receives, so the loop checks that the screen passes
        // the texts on, not how they are worded.
        ScanProgressPresentation texts(event);
        model().handle(ScanEvent::progress(event));
        settle();
        EXPECT_EQ(subtitle(view), QString::fromStdString(texts.phaseLabel));
        EXPECT_EQ(view.itemsTile()->value(), QString::fromStdString(texts.itemsLabel));
        EXPECT_EQ(view.bytesTile()->value(), QString::fromStdString(texts.bytesLabel));
        EXPECT_EQ(view.elapsedTile()->value(), QString::fromStdString(texts.elapsedLabel));
    }
}

TEST_F(ScanViewTests, UnreadableAndExcludedCountsShowTheirCalloutsUnreadableFirst) {
    ASSERT_TRUE(startScanNamed("Projects"));
    ScanView& view = showScreen();
    struct Case {
        std::int64_t unreadable, excluded;
    };
    // One screen goes through all four cases, so hiding is tested as well as showing: from {3, 0}
    // to {0, 2} the first callout must vanish as the second appears.
    for (Case c : {Case{0, 0}, Case{3, 0}, Case{0, 2}, Case{3, 2}}) {
        auto event = progress(ScanPhase::enumerating, 10, c.unreadable, c.excluded);
        ScanProgressPresentation texts(event);
        model().handle(ScanEvent::progress(event));
        settle();
        SCOPED_TRACE(fmt::format("{} unreadable, {} excluded", c.unreadable, c.excluded));
        ASSERT_EQ(view.unreadableCallout()->isVisibleTo(&view), c.unreadable > 0);
        ASSERT_EQ(view.excludedCallout()->isVisibleTo(&view), c.excluded > 0);
        if (c.unreadable > 0) {
            EXPECT_EQ(view.unreadableCallout()->kind(), Callout::Kind::warning);
            EXPECT_EQ(view.unreadableCallout()->text(), QString::fromStdString(*texts.inaccessibleLabel) +
                                                            ". They will be listed, not silently skipped.");
        }
        if (c.excluded > 0) {
            EXPECT_EQ(view.excludedCallout()->kind(), Callout::Kind::info);
            EXPECT_EQ(view.excludedCallout()->text(), QString::fromStdString(*texts.excludedLabel) + ".");
        }
    }
    // Relies on the last case, {3, 2}, having left both callouts visible and laid out.
    EXPECT_LT(view.unreadableCallout()->y(), view.excludedCallout()->y());
}

// The count under the lines holds every warning not shown: those past the fifty lines and those
// the engine never sent.
TEST_F(ScanViewTests, TheNotesCountEveryWarningNotShown) {
    ASSERT_TRUE(startScanNamed("Projects"));
    ScanView& view = showScreen();

    model().handle(ScanEvent::warning(ScanWarning::warningsSuppressed(7)));
    settle();
    EXPECT_FALSE(view.notesCard()->isVisibleTo(&view)) << "no card without a line, whatever the count";

    // The first name looks like markup.
    for (int i = 0; i < 60; ++i)
        model().handle(ScanEvent::warning(
            ScanWarning::inaccessible(i == 0 ? std::string("<b>x</b>") : fmt::format("locked/{}", i), 13)));
    settle();
    ASSERT_TRUE(view.notesCard()->isVisibleTo(&view));
    auto* lines = view.noteLines();
    // 60 warnings fill the 50 lines and leave 10; with the 7 suppressed earlier that makes the 17
    // of the extra, 51st row.
    ASSERT_EQ(lines->rowCount(), 51);
    EXPECT_EQ(lines->index(0).data().toString(), QStringLiteral("Could not read: <b>x</b>"));
    EXPECT_EQ(lines->index(49).data().toString(), QStringLiteral("Could not read: locked/49"));
    EXPECT_EQ(lines->index(50).data().toString(), QStringLiteral("and 17 more"));
    // A name that looks like markup is shown as it is in the tooltip too.
    QTextDocument tip;
    // Read back as rich text, the way a tooltip would be: an unescaped name would lose its tags
    // and come out as plain x.
    tip.setHtml(lines->index(0).data(Qt::ToolTipRole).toString());
    EXPECT_EQ(tip.toPlainText(), QStringLiteral("Could not read: <b>x</b>"));
    EXPECT_LE(view.notesList()->height(), ScanView::notesMaximumHeight);

    // The next scan has fifty lines and nothing more.
    ASSERT_TRUE(startScanNamed("Projects"));
    // Same screen and same list as before: had the earlier lines or the 7 suppressed warnings
    // survived into this scan, there would be a 51st row.
    for (int i = 0; i < 50; ++i)
        model().handle(ScanEvent::warning(ScanWarning::inaccessible(fmt::format("locked/{}", i), 13)));
    settle();
    EXPECT_EQ(lines->rowCount(), 50) << "no count line while everything is shown";
}

TEST_F(ScanViewTests, CancelAndEscapeAskOnceThenTheButtonWaits) {
    ASSERT_TRUE(startScanNamed("Projects"));
    ScanView& view = showScreen();
    EXPECT_EQ(view.cancelButton()->text(), QStringLiteral("Cancel"));
    ASSERT_TRUE(view.cancelButton()->isEnabled());

    // Sent to the window, not the button, so it is the shortcut that gets tested.
    QTest::keyClick(host_.get(), Qt::Key_Escape);
    // A shortcut clicks its button as a short animation, so the click comes a moment later.
    ASSERT_TRUE(waitFor([&] { return model().scan()->isCancelling; })) << "Escape is the Cancel button";
    // The screen refreshes on a later turn of the event loop, which a busy machine may not give
    // within two: the test waits for the button itself.
    EXPECT_TRUE(waitFor([&] { return !view.cancelButton()->isEnabled(); }));
    EXPECT_EQ(view.cancelButton()->text(), QStringLiteral("Cancelling…"));
    EXPECT_FALSE(view.cancelButton()->isEnabled());

    // Created once the first cancel has reached the button, so that it counts only what the second
    // Escape and the click cause.
    QSignalSpy scan(&model(), &AppModel::scanChanged);
    QTest::keyClick(host_.get(), Qt::Key_Escape);
    // A shortcut's click holds its button down until it is delivered: none is on its way.
    EXPECT_FALSE(view.cancelButton()->isDown()) << "Escape starts no click of a disabled button";
    QTest::mouseClick(view.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(scan.count(), 0) << "a disabled button asks nothing more";
}

// No scan is started here, so the name in the title is empty and the trailing space of "Scanning "
// remains.
TEST_F(ScanViewTests, WithoutAScanStateTheScreenShowsItsDefaultsAndCancelDoesNothing) {
    ScanView& view = showScreen();
    EXPECT_EQ(view.header()->titleLabel()->text(), QStringLiteral("Scanning "));
    EXPECT_EQ(subtitle(view), QStringLiteral("Preparing…"));
    EXPECT_FALSE(view.notesCard()->isVisibleTo(&view));
    ASSERT_TRUE(view.cancelButton()->isEnabled());
    QTest::mouseClick(view.cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(model().scan().has_value());
}

TEST_F(ScanViewTests, TheTitleShowsTheScopeNameInItsDisplaySafeForm) {
    // U+202E reverses the text after it, so this name would read as Evilexe.png, and U+200B is
    // invisible. Each must come out as a visible U+FFFD, with the other letters kept in order.
    ASSERT_TRUE(startScanNamed("Evil\u202Egnp.exe\u200B"));
    ScanView& view = showScreen();
    EXPECT_EQ(view.header()->titleLabel()->text(), QStringLiteral("Scanning Evil\uFFFDgnp.exe\uFFFD"));
}

TEST_F(ScanViewTests, TheScreenRendersInLightAndDark) {
    // 300 letters without a space leave no word break to wrap at, the hardest case for the width
    // check at the end.
    ASSERT_TRUE(startScanNamed(std::string(300, 'n')));
    ASSERT_TRUE(model().route().is<AppRoute::Scan>());
    model().handle(ScanEvent::progress(progress(ScanPhase::enumerating, 123456, 4, 2)));
    for (int i = 0; i < 12; ++i)
        model().handle(ScanEvent::warning(ScanWarning::inaccessible(
            fmt::format("Library/Containers/com.example.app{}/Data/Library/Caches/{}", i, std::string(120, 'x')), 13)));
    // 12 lines stay below the limit of fifty, so a count line here stands for these 3 alone.
    model().handle(ScanEvent::warning(ScanWarning::warningsSuppressed(3)));
    expectRendersInBothAppearances(model(), "scan");

    ContentView window(model());
    window.resize(1280, 800);
    window.show();
    QApplication::processEvents();
    auto* view = qobject_cast<ScanView*>(window.screen());
    ASSERT_NE(view, nullptr);
    QWidget* column = view->findChild<QWidget*>(QStringLiteral("ScanColumn"));
    ASSERT_NE(column, nullptr);
    EXPECT_LE(column->width(), ScanView::maximumWidth) << "a long name does not widen the screen";
}
