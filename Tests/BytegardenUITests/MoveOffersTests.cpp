#include "BytegardenUI/Views/DetailsPanel.hpp"
#include "BytegardenUI/Views/NodeTableView.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/TreemapView.hpp"
#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "Presentation/Format.hpp"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

using namespace bytegarden;
using namespace bytegarden::testing;
namespace fs = std::filesystem;

namespace {

// The user explores a folder the review would keep things in and selects one of them: every
// place that offers a move or the queue asks the review's own rules, and says its reason.
class MoveOffersTests : public OpenTreeFixture {
protected:
    // Scans `root`, opens it and selects the item at `relativePath`, once the review's answer for it is here.
    FileNode selectIn(const fs::path& root, const std::string& relativePath) {
        const ScanSnapshot snapshot = scanToEnd(services(), root);
        EXPECT_TRUE(openAndWait(model(), snapshot));
        auto found = services().repository()->node(relativePath, snapshot.id);
        if (!found) throw std::runtime_error("no node " + relativePath);
        model().reveal(found->id);
        EXPECT_TRUE(waitFor([&] {
            return model().explore() && model().explore()->primarySelection() == found->id &&
                   model().protectionKnown(found->id);
        }));
        QApplication::processEvents();
        return *found;
    }

    // Whether the move and the queue are offered, the words under the pointer, and the words a
    // screen reader hears with the action.
    struct Offered {
        bool move = false;
        bool queue = false;
        QString moveHelp, queueHelp;
        QString moveHeard, queueHeard;
    };
    // The description a screen reader hears with a menu's item, asked as it asks: through the menu.
    static QString heard(QMenu& menu, QAction* item) {
        QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(&menu);
        QAccessibleInterface* element = shown ? shown->child(int(menu.actions().indexOf(item))) : nullptr;
        return element ? element->text(QAccessible::Description) : QStringLiteral("(no element)");
    }
    static Offered offered(QMenu& menu, QAction* move, QAction* queue) {
        return {move->isEnabled(), queue->isEnabled(), move->toolTip(), queue->toolTip(), heard(menu, move),
                heard(menu, queue)};
    }
    static QAction* action(const QMenu& menu, const QString& prefix) {
        for (QAction* candidate : menu.actions())
            if (candidate->text().startsWith(prefix)) return candidate;
        ADD_FAILURE() << "no action " << prefix.toStdString();
        return new QAction;
    }
    // What the details panel, the map's menu and the list's menu offer for the selection (the
    // list's for `ids` where given, else for the item).
    std::vector<Offered> offers(const FileNode& item, const std::unordered_set<NodeID>& ids = {}) {
        std::vector<Offered> out;
        DetailsPanel panel(model());
        QApplication::processEvents();
        QPushButton* move = panel.content()->findChild<QPushButton*>(QStringLiteral("TrashButton"));
        QPushButton* queue = nullptr;
        for (QPushButton* button : panel.content()->findChildren<QPushButton*>())
            if (button->text().startsWith(QStringLiteral("Add"))) queue = button;
        EXPECT_NE(move, nullptr);
        EXPECT_NE(queue, nullptr);
        if (move && queue)
            out.push_back({move->isEnabled(), queue->isEnabled(), move->toolTip(), queue->toolTip(),
                           move->accessibleDescription(), queue->accessibleDescription()});
        TreemapView map(model());
        std::unique_ptr<QMenu> mapMenu(map.canvas()->contextMenu(std::nullopt));
        out.push_back(offered(*mapMenu, action(*mapMenu, "Move"), action(*mapMenu, "Add")));
        NodeTableView list(model());
        std::unique_ptr<QMenu> listMenu(list.contextMenu(ids.empty() ? std::unordered_set<NodeID>{item.id} : ids));
        out.push_back(offered(*listMenu, action(*listMenu, "Move"), action(*listMenu, "Add")));
        return out;
    }
    static std::string note(const DetailsPanel& panel) {
        auto* label = panel.content()->findChild<QLabel*>(QStringLiteral("TrashExplanation"));
        return label ? label->text().toStdString() : std::string();
    }
};

} // namespace

TEST_F(MoveOffersTests, WhatTheReviewKeepsIsNotOfferedAndItsReasonIsSaid) {
    folder().writeFile("data/Trash/files/old.iso", std::string(300, 'x'));
    folder().writeFile("data/Trash/info/old.iso.trashinfo", "[Trash Info]\nPath=/x/old.iso\n");
    folder().writeFile("data/other-app/cache.bin", std::string(500, 'x'));
    const fs::path system = "/usr/share/tabset"; // ncurses-base, on every Debian system
    if (!fs::exists(system / "vt100")) GTEST_SKIP() << "no " << system;

    const struct {
        fs::path root;
        std::string item;
        QString reason; // empty: offered
    } cases[] = {
        {dataHome(), "Bytegarden/local.sqlite", "Bytegarden's own data."},
        {dataHome(), "Trash/files/old.iso", "Already in the Trash."},
        {dataHome(), "Trash", "The Trash itself."},
        {system, "vt100", "Part of the operating system; Bytegarden never touches system locations."},
        {dataHome(), "other-app/cache.bin", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        const FileNode item = selectIn(c.root, c.item);
        const bool offeredToo = c.reason.isEmpty();
        for (const Offered& offer : offers(item)) {
            EXPECT_EQ(offer.move, offeredToo);
            EXPECT_EQ(offer.queue, offeredToo);
            // The reason is heard too, not only seen under the pointer; nothing is said of an offer.
            EXPECT_EQ(offer.moveHeard.toStdString(), c.reason.toStdString());
            EXPECT_EQ(offer.queueHeard.toStdString(), c.reason.toStdString());
            if (!offeredToo) {
                EXPECT_EQ(offer.moveHelp, c.reason);
                EXPECT_EQ(offer.queueHelp, c.reason);
            }
        }
        DetailsPanel panel(model());
        QApplication::processEvents();
        if (offeredToo)
            EXPECT_EQ(note(panel), "Opens a review first. Frees up to " + Format::bytes(item.allocatedBytes) +
                                       ". Items go to the Trash, never straight to deletion.");
        else
            EXPECT_EQ(note(panel), c.reason.toStdString()) << "no \"Frees up to\" for what cannot go";
        // Nor does the queue take it, whoever asks.
        model().enqueue(std::vector<NodeID>{item.id});
        EXPECT_EQ(model().queue().contains(item.id), offeredToo);
        model().clearQueue();
    }
}

// A selection of what may go and what may not: the move is offered for the selection, the queue
// takes only what may go, and "Frees up to" counts only that.
TEST_F(MoveOffersTests, FreesUpToCountsOnlyWhatCanGo) {
    folder().writeFile("data/Trash/files/old.iso", std::string(300'000, 'x'));
    folder().writeFile("data/other-app/cache.bin", std::string(5'000, 'x'));
    const FileNode trashed = selectIn(dataHome(), "Trash/files/old.iso");
    const FileNode cache = *services().repository()->node("other-app/cache.bin", trashed.snapshotID);
    model().setSelection({trashed.id, cache.id});
    ASSERT_TRUE(waitFor([&] { return model().protectionKnown(cache.id); }));
    DetailsPanel panel(model());
    QApplication::processEvents();
    EXPECT_EQ(note(panel), "Opens a review first. Frees up to " + Format::bytes(cache.allocatedBytes) +
                               ". Items go to the Trash, never straight to deletion. “old.iso” will not be "
                               "touched. Already in the Trash.");
    QPushButton* move = panel.button(QStringLiteral("Move 2 items to Trash…"));
    ASSERT_NE(move, nullptr);
    EXPECT_TRUE(move->isEnabled());
    model().enqueue(std::unordered_set<NodeID>{trashed.id, cache.id});
    EXPECT_EQ(model().queue().ids, std::vector<NodeID>{cache.id});
}

// The application's own database selected with a file that may go: the move is offered for the
// selection, and every place that offers it says, to the eye and to a screen reader, that the
// database will not be touched and why; so does the review.
TEST_F(MoveOffersTests, AMixedSelectionWithTheDatabaseSaysWhatItLeavesOutAndWhy) {
    folder().writeFile("data/other-app/cache.bin", std::string(5'000, 'x'));
    const FileNode database = selectIn(dataHome(), "Bytegarden/local.sqlite");
    const FileNode cache = *services().repository()->node("other-app/cache.bin", database.snapshotID);
    model().setSelection({database.id, cache.id});
    ASSERT_TRUE(waitFor([&] { return model().protectionKnown(cache.id) && model().protectionKnown(database.id); }));
    const QString leftOut = QStringLiteral("“local.sqlite” will not be touched. Bytegarden's own data.");

    const char* places[] = {"the details panel", "the map's menu", "the list's menu"};
    const auto offered = offers(cache, {database.id, cache.id});
    ASSERT_EQ(offered.size(), std::size(places));
    for (std::size_t i = 0; i < offered.size(); ++i) {
        SCOPED_TRACE(places[i]);
        EXPECT_TRUE(offered[i].move) << "what may go is offered";
        EXPECT_EQ(offered[i].moveHelp.toStdString(), leftOut.toStdString());
        EXPECT_EQ(offered[i].moveHeard.toStdString(), leftOut.toStdString());
        EXPECT_EQ(offered[i].queueHeard.toStdString(), leftOut.toStdString());
    }
    DetailsPanel panel(model());
    QApplication::processEvents();
    EXPECT_TRUE(QString::fromStdString(note(panel)).endsWith(QStringLiteral(" ") + leftOut)) << note(panel);

    // The review lists it as kept, with the same reason.
    model().beginCleanup({database.id, cache.id});
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow() && !model().cleanupFlow()->items.empty(); }));
    const auto blocked = model().cleanupFlow()->blocked();
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked.front().node.id, database.id);
    EXPECT_EQ(blocked.front().protection, std::optional<ProtectionReason>(ProtectionReason::ownData));
}
