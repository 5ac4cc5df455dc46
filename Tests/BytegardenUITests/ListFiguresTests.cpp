// The list of a folder of large figures in the main window, at the sizes the window opens at:
// every size, share and item count is shown whole, and the names take what the figures leave.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Theme/ApplicationLook.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/NodeTableView.hpp"
#include "BytegardenUITests/ExploreTestSupport.hpp"
#include "Support/SearchInsightsSnapshots.hpp"

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

class ListFiguresTests : public ::testing::Test {
protected:
    void SetUp() override {
        StoredSnapshots stored(disk.services->database());
        const Date longAgo = now() - std::chrono::hours(24 * 400);
        // A system folder's figures, each column's widest shape among them.
        SnapshotEntry lib("lib/libhuge.so", FileKind::regular, 400'810'000'000, 135'230'000'000, longAgo);
        SnapshotEntry libFolder("lib", FileKind::directory);
        libFolder.descendantCount = 82'365;
        // Read in part: its note is the longest one a folder has.
        SnapshotEntry shareFolder("share", FileKind::directory, 0, std::nullopt, std::nullopt, FileNodeFlags::notRead);
        shareFolder.descendantCount = 1'234;
        SnapshotEntry unread("sbin", FileKind::directory, 0, std::nullopt, std::nullopt, FileNodeFlags::inaccessible);
        std::vector<SnapshotEntry> entries{
            lib,
            libFolder,
            SnapshotEntry("share/doc/readme", FileKind::regular, 12'345'678, 12'349'440, longAgo),
            shareFolder,
            SnapshotEntry("a folder whose name is much longer than the name column has room for/file",
                          FileKind::regular, 2'555'000'000, 2'555'000'000, longAgo),
            SnapshotEntry("vmlinuz", FileKind::regular, 999, 4096, longAgo),
            unread,
        };
        // Far below the rows in view, past any that a view samples: the widest count of all, on the
        // smallest folder, which sorts last.
        for (int i = 0; i < fillers; ++i)
            entries.emplace_back("filler-" + std::to_string(i), FileKind::regular, 2'000 + i, 4'096, longAgo);
        SnapshotEntry cache("cache", FileKind::directory, 1);
        cache.descendantCount = 1'082'365;
        entries.push_back(cache);
        const SnapshotID id = stored.commit(entries);
        const auto snapshot = disk.services->repository()->snapshot(id);
        ASSERT_TRUE(snapshot.has_value());
        ASSERT_TRUE(openAndWait(*disk.model, *snapshot));
        ASSERT_TRUE(disk.model->explore().has_value());
        disk.model->setViewMode(ExploreViewMode::table);
    }
    void TearDown() override { Appearance::shared().setPortalScheme(std::nullopt); }

    static constexpr int fillers = 1'200;
    ModelOnDisk disk;
};

// Every cell of the columns of figures (and of the notes), with the text cut short where the column
// is too narrow.
std::vector<std::string> cutFigures(const NodeTableView& list, bool withNotes = false) {
    const QTableView* table = list.table();
    const NodeTableModel* rows = list.tableModel();
    const int margin = table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    std::vector<std::string> cut;
    std::vector<int> columns{NodeTableModel::size, NodeTableModel::onDisk, NodeTableModel::share, NodeTableModel::items};
    if (withNotes) columns.push_back(NodeTableModel::notes);
    for (int column : columns) {
        for (int row = 0; row < rows->rowCount(); ++row) {
            const QModelIndex index = rows->index(row, column);
            const QString text = index.data(Qt::DisplayRole).toString();
            const QFont font = index.data(Qt::FontRole).value<QFont>().resolve(table->font());
            const int room = table->columnWidth(column) - 2 * margin;
            const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, room);
            if (shown != text) {
                const QString title = rows->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
                cut.push_back((title + ": " + shown + " for " + text).toStdString());
            }
        }
    }
    return cut;
}

} // namespace

TEST_F(ListFiguresTests, FiguresAreShownWholeAtTheSizesTheWindowOpensAt) {
    struct Case {
        const char* name;
        QSize window;
        // Whether every column is in view without scrolling sideways.
        bool allInView;
        // Whether the notes are whole too, the names keeping nine characters.
        bool notesWhole;
    };
    // The window opens at its own size on a 1920 × 1080 screen and on a 1366 × 768 one, which it fits
    // with a panel and a title bar; the smallest it can be made is the narrowest list.
    const QSize opened(ContentView::defaultWidth, ContentView::defaultHeight);
    const QSize smallScreenRoom(1366, 768 - 32 - 40);
    const Case cases[] = {
        {"1920x1080", opened, true, true},
        {"1366x768", opened.boundedTo(smallScreenRoom), true, true},
        {"1366x768 maximized", smallScreenRoom, true, true},
        {"1920x1080 maximized", QSize(1920, 1080 - 32 - 40), true, true},
        {"smallest", QSize(ContentView::minimumWidth, ContentView::minimumHeight), false, false},
    };
    ApplicationLook look;
    for (const Case& c : cases) {
        ContentView window(*disk.model);
        window.resize(c.window);
        window.show();
        for (ColorScheme scheme : allColorSchemes) {
            SCOPED_TRACE(std::string(c.name) + " " + std::string(toText(scheme)));
            Appearance::shared().setPortalScheme(scheme);
            QApplication::processEvents();
            QApplication::processEvents();
            const QImage image = window.grab().toImage();
            if (const char* folder = std::getenv("BG_UI_SNAPSHOT_DIR"))
                image.save(QStringLiteral("%1/list-figures-%2-%3.png").arg(folder, c.name, toText(scheme).data()));

            auto* list = window.findChild<NodeTableView*>();
            ASSERT_NE(list, nullptr);
            const NodeTableModel* rows = list->tableModel();
            ASSERT_EQ(rows->rowCount(), 6 + fillers);
            EXPECT_EQ(cutFigures(*list, c.notesWhole), std::vector<std::string>{});
            if (c.notesWhole) {
                const int name = list->table()->columnWidth(NodeTableModel::name);
                EXPECT_GE(name, list->table()->fontMetrics().horizontalAdvance(QString(9, QLatin1Char('n'))))
                    << "the names keep nine characters";
            }
            EXPECT_EQ(rows->index(0, NodeTableModel::size).data().toString(), "400.81 GB");
            const int cache = rows->rowCount() - 2;
            EXPECT_EQ(rows->index(cache, NodeTableModel::name).data().toString(), "cache");
            EXPECT_EQ(rows->index(cache, NodeTableModel::items).data().toString(), "1,082,365 items");
            QHeaderView* header = list->table()->horizontalHeader();
            if (c.allInView) {
                EXPECT_LE(header->length(), list->table()->viewport()->width());
                EXPECT_FALSE(list->table()->horizontalScrollBar()->isVisible());
            }
        }
    }
}
