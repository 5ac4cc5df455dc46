/*
 * Checks that an announcer keeps its latest sentence, emits each new one as a signal and raises an
 * accessibility alert from a widget inside the attached window. One test speaks before and after a
 * window is attached, while an update handler installed in Qt copies alerts into a list shared by
 * this file, to be compared once the handler is gone.
 */
#include "BytegardenUI/Announcer.hpp"
#include "BytegardenUITests/QtTestApp.hpp"

#include <QAccessible>
#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

using namespace bytegarden;

namespace {
struct Alert {
    QObject* source;
    QString name;
};
std::vector<Alert> alerts;

void recordAlert(QAccessibleEvent* event) {
    if (event->type() != QAccessible::Alert) return;
    QAccessibleInterface* source = event->accessibleInterface();
    // The name is copied while the event is handled, because the next announcement replaces it on
    // the same widget. An event without an interface gets an empty name.
    alerts.push_back({event->object(), source ? source->text(QAccessible::Name) : QString()});
}
} // namespace

TEST(AnnouncerTests, KeepsTheLastSentenceAndRaisesAnAlertFromTheWindow) {
    bytegarden::testing::qtTestApp();
    Announcer announcer;
    announcer.announce("Scanning Home…");
    EXPECT_EQ(announcer.lastAnnouncement(), "Scanning Home…") << "kept before any window is attached";

    QWidget window;
    announcer.attach(&window);
    window.show();
    ASSERT_NE(announcer.voice(), nullptr);
    EXPECT_EQ(announcer.voice()->window(), &window);

    alerts.clear();
    QStringList heard;
    QObject::connect(&announcer, &Announcer::announced, [&](const QString& text) { heard << text; });
    QAccessible::setActive(true);
    // Without a platform accessibility layer (the offscreen platform) no event reaches any handler.
    const bool delivered = QAccessible::isActive();
    QAccessible::installUpdateHandler(recordAlert);
    announcer.announce("Moved 2 items to the Trash.");
    announcer.announce("Scan complete: 1,204 items.");
    // The handler is global to the process, so it is taken out before an ASSERT below can leave
    // the test early.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::setActive(false);

    EXPECT_EQ(announcer.lastAnnouncement(), "Scan complete: 1,204 items.");
    // The first sentence is missing here because it was announced before the signal was connected.
    EXPECT_EQ(heard, QStringList({"Moved 2 items to the Trash.", "Scan complete: 1,204 items."}));
    EXPECT_EQ(announcer.voice()->accessibleName(), "Scan complete: 1,204 items.");
    EXPECT_TRUE(announcer.voice()->isVisibleTo(&window)) << "never drawn, but not hidden from screen readers";
    if (delivered) {
        ASSERT_EQ(alerts.size(), 2u);
        EXPECT_EQ(alerts[0].source, announcer.voice());
        EXPECT_EQ(alerts[0].name, "Moved 2 items to the Trash.");
        EXPECT_EQ(alerts[1].name, "Scan complete: 1,204 items.");
    }
}
