/*
 * Builds a scrolling column of cards from the model's cleanup actions and stored snapshots. A
 * change to either list schedules a full rebuild, while a change of the model's scan only enables
 * or disables the scan buttons. The free functions turn one action or one snapshot into a Row, and
 * rebuild hands those rows to the list widgets. The click handlers keep their own copies of what
 * they open or scan, so they do not depend on the model's lists staying as they were.
 */
#include "BytegardenUI/Views/HistoryView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenStyle.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "Presentation/ScanTexts.hpp"

#include <QDateTime>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace bytegarden {

namespace {

constexpr const char* title = "History";
constexpr const char* subtitle = "Every scan is kept as an immutable snapshot on this computer until you clear it.";
constexpr const char* noScans = "No scans yet.";
constexpr const char* logTitle = "Cleanup log";
constexpr const char* logLine = "Every Move to Trash, with its outcome. Kept on this computer only.";
constexpr const char* movedText = "moved to Trash";
constexpr const char* missingItem = "item no longer in a snapshot";
constexpr const char* scanAgainTitle = "Scan again";
constexpr const char* openTitle = "Open";
constexpr int cardSpacing = 8;
constexpr int symbolSize = 16;

using ScreenText::safe;

QVBoxLayout* cardColumn(Card* card) {
    card->contentLayout()->setSpacing(cardSpacing);
    return card->contentLayout();
}

// An action names its item by node ID, so the caller looks the node up; when that gives nothing,
// the row shows the missing-item text in place of a path. The outcome is the moved text on
// success, else the failure reason, or blank when the action has none.
Row logRow(const CleanupAction& action, const std::optional<FileNode>& node) {
    const bool moved = action.result.isSucceeded();
    Row row;
    row.horizontal = true;
    row.symbol = moved ? "checkmark.circle" : "xmark.circle";
    row.symbolTone = moved ? Tone::info : Tone::warning;
    RowText time{HistoryView::dateText(action.recordedAt), TextStyle::body, Tone::muted};
    // Only the style is read for the width, so all log rows get the same time column whatever
    // their dates.
    time.width = HistoryView::timeColumnWidthFor(time);
    RowText item{safe(node ? node->relativePath : std::string(missingItem)), TextStyle::callout, Tone::ink, true};
    // Cutting the middle keeps the file name at the end of a long path readable.
    item.elide = Qt::ElideMiddle;
    row.texts = {time, item};
    QString outcome = moved ? QString::fromUtf8(movedText)
                            : QString::fromStdString(action.result.reasonText().value_or(""));
    row.trailing = RowText{outcome, TextStyle::caption, Tone::muted};
    row.accessibleText = time.text + QStringLiteral(", ") + item.text + QStringLiteral(", ") + outcome;
    return row;
}

Row snapshotRow(const ScanSnapshot& snapshot) {
    SnapshotSummary summary(snapshot);
    Row row;
    row.horizontal = true;
    QString date = HistoryView::dateText(snapshot.createdAt);
    RowText size{QString::fromStdString(summary.totalLogical), TextStyle::body, Tone::muted};
    size.monospacedDigits = true;
    RowText items{QString::fromStdString(summary.itemCount), TextStyle::body, Tone::muted};
    items.monospacedDigits = true;
    row.texts = {RowText{date, TextStyle::body, Tone::ink}, size, items};
    row.badge = QString::fromStdString(summary.completenessLabel);
    // A summary that carries a completenessDetail is badged as a warning, one without it as
    // information.
    row.badgeTone = summary.completenessDetail ? Tone::warning : Tone::info;
    row.button = QString::fromUtf8(openTitle);
    row.buttonAccessibleName = QStringLiteral("Open snapshot from ") + date;
    row.accessibleText = date + QStringLiteral(", ") + size.text + QStringLiteral(", ") + items.text +
                         QStringLiteral(", ") + row.badge;
    return row;
}

} // namespace

HistoryView::HistoryView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), column_(makeScrollingColumn(this, maximumWidth)) {
    setObjectName(QStringLiteral("HistoryView"));
    addToColumn(column_, new ScreenHeader(QString::fromUtf8(title), QString::fromUtf8(subtitle)));
    connect(&model_, &AppModel::historyChanged, this, &HistoryView::scheduleRebuild);
    connect(&model_, &AppModel::recentCleanupActionsChanged, this, &HistoryView::scheduleRebuild);
    connect(&model_, &AppModel::scanChanged, this, &HistoryView::updateScanButtons);
    rebuild();
}

int HistoryView::timeColumnWidthFor(const RowText& text) {
    // The column is as wide as the widest date the font draws, never narrower than its frame.
    RowText widest = text;
    widest.text = QStringLiteral("Dec 30, 2026 at 12:59 PM");
    QFontMetrics metrics(textFont(widest.style));
    // A font that draws the sample 171 pixels wide gives 173; one that draws it 120 wide gives
    // 150, the floor.
    return std::max(timeColumnWidth, metrics.horizontalAdvance(widest.text) + 2);
}

QString HistoryView::dateText(Date date) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime();
    // The locale is fixed so that month names and AM/PM stay English like the rest of the screen.
    // The quotes keep the word "at" literal, since a bare a is a format letter.
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(local, QStringLiteral("MMM d, yyyy 'at' h:mm AP"));
}

void HistoryView::rebuild() {
    // Everything below the header is made again from the model's lists.
    while (column_->count() > 2) {
        // The header at index 0 and the last item both stay, which is why the loop stops at two.
        // The items behind move up after each take, so index 1 is always the next one to go.
        QLayoutItem* item = column_->takeAt(1);
        // The widget is destroyed only once the event loop runs again, so one that is still
        // handling an event is not pulled from under itself. The layout item belongs to the caller
        // after takeAt and can go now.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // These all point to widgets just given up. updateScanButtons walks scanAgain_, so a pointer
    // left there would be used after its button is gone.
    empty_ = log_ = nullptr;
    logList_ = nullptr;
    scopeCards_.clear();
    snapshotLists_.clear();
    scanAgain_.clear();

    const auto& history = model_.history();
    if (history.empty()) {
        empty_ = new Card(makeLabel(QString::fromUtf8(noScans), TextStyle::body, Tone::muted));
        addToColumn(column_, empty_);
    }

    const auto& actions = model_.recentCleanupActions();
    if (!actions.empty()) {
        log_ = new Card;
        auto* card = cardColumn(log_);
        card->addWidget(makeLabel(QString::fromUtf8(logTitle), TextStyle::headline, Tone::ink));
        card->addWidget(makeLabel(QString::fromUtf8(logLine), TextStyle::callout, Tone::muted, true));
        std::vector<Row> rows;
        // Takes the front of the list: of 73 actions the first 50 become rows, of 8 all 8.
        const auto shown = std::min<std::size_t>(actions.size(), shownActions);
        for (std::size_t i = 0; i < shown; ++i) rows.push_back(logRow(actions[i], model_.node(actions[i].nodeID)));
        logList_ = new RowListView(true);
        logList_->setAccessibleName(QString::fromUtf8(logTitle));
        logList_->setRows(std::move(rows));
        card->addWidget(logList_);
        addToColumn(column_, log_);
    }

    for (const auto& entry : history) {
        auto* scopeCard = new Card;
        auto* card = cardColumn(scopeCard);
        auto* header = new QHBoxLayout;
        auto* symbol = new QLabel;
        symbol->setAccessibleName(QString());
        followTheme(symbol, [symbol] {
            Theme theme = Theme::of(symbol);
            symbol->setPixmap(Symbols::pixmap("externaldrive", symbolSize, theme.color(theme.palette.muted),
                                              symbol->devicePixelRatioF()));
        });
        header->addWidget(symbol);
        header->addWidget(makeLabel(safe(entry.scope.displayName), TextStyle::headline, Tone::ink));
        header->addStretch(1);
        auto* again = new QPushButton(QString::fromUtf8(scanAgainTitle));
        // Each card has one: heard apart from the others, each names its folder.
        again->setAccessibleName(QString::fromUtf8(scanAgainTitle) + QStringLiteral(" ") + safe(entry.scope.displayName));
        // A copy, because entry refers into the model's list, which may be replaced before the
        // click.
        const VolumeScope scope = entry.scope;
        connect(again, &QPushButton::clicked, this, [this, scope] { model_.startScan(scope); });
        header->addWidget(again);
        scanAgain_.push_back(again);
        card->addLayout(header);

        std::vector<Row> rows;
        for (const auto& snapshot : entry.snapshots) rows.push_back(snapshotRow(snapshot));
        auto* list = new RowListView(true);
        list->setAccessibleName(QStringLiteral("Scans of ") + safe(entry.scope.displayName));
        list->setRows(std::move(rows));
        // Row numbers are positions in this copy, which has the order of the rows, so row 2 opens
        // the third snapshot even if the model's list has changed since.
        const std::vector<ScanSnapshot> snapshots = entry.snapshots;
        connect(list, &RowListView::buttonClicked, this, [this, snapshots](int row) {
            if (row >= 0 && row < static_cast<int>(snapshots.size()))
                model_.open(snapshots[static_cast<std::size_t>(row)], std::nullopt);
        });
        card->addWidget(list);
        snapshotLists_.push_back(list);
        scopeCards_.push_back(scopeCard);
        addToColumn(column_, scopeCard);
    }
    // New buttons start enabled; this takes account of a scan already under way.
    updateScanButtons();
}

void HistoryView::updateScanButtons() {
    const bool scanning = model_.scan().has_value();
    for (QPushButton* button : scanAgain_) button->setEnabled(!scanning);
}

} // namespace bytegarden
