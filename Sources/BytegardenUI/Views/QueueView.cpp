/*
 * Shows the nodes staged in the model's queue as rows with a Remove button, under a header with
 * totals and above a footer that starts the review or clears the queue. Three model signals lead
 * to one scheduled refresh, which reads the queue again and rebuilds header, rows and footer. User
 * actions only call the model; the widgets themselves change in a refresh. `listed_` ties a row
 * number to a node, so it and the list's rows must be replaced together.
 */
#include "BytegardenUI/Views/QueueView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/AccessibleEvents.hpp"
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/KeyboardConventions.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenStyle.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "Presentation/Format.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace bytegarden {

namespace {

constexpr const char* title = "Cleanup queue";
constexpr const char* nothingStaged = "Nothing staged yet.";
constexpr const char* emptyText = "Add items from the map, the list, the details panel, Large files or Insights, then "
                                  "review them all at once. Nothing moves until you confirm in the review.";
constexpr const char* clearTitle = "Clear queue";
constexpr const char* explanation =
    "Opens the same review as any selection. Items go to the Trash, never straight to deletion.";
constexpr const char* removeTitle = "Remove";
constexpr int footerSpacing = 12;

using ScreenText::safe;

// `kept`: the review's reason for keeping the item, when its rules keep it. Such a row is shown
// faded with the reason, as the details panel shows it, and only Remove is left to do with it.
Row queueRow(const FileNode& node, const std::vector<std::string>& caveats, const QString& kept) {
    Row row;
    const bool folder = node.kind == FileKind::directory || node.kind == FileKind::package;
    row.symbol = folder ? "folder" : "doc";
    const bool faded = !kept.isEmpty();
    QString name = safe(node.displayName);
    RowText nameText{name, TextStyle::body, Tone::ink};
    // Strike-out marks a stale node and is independent of fading, which comes from `kept`; a row
    // can show both.
    nameText.struckThrough = node.flags.contains(FileNodeFlags::stale);
    nameText.faded = faded;
    row.texts.push_back(nameText);
    row.accessibleText = name;
    if (!node.relativePath.empty()) {
        RowText path{safe(node.relativePath), TextStyle::caption, Tone::muted, true};
        // Eliding in the middle keeps both ends of a long path readable.
        path.elide = Qt::ElideMiddle;
        path.faded = faded;
        row.texts.push_back(path);
        row.accessibleText += QStringLiteral(", ") + path.text;
    }
    if (!caveats.empty()) {
        QString joined;
        for (const auto& caveat : caveats) {
            if (!joined.isEmpty()) joined += QStringLiteral("; ");
            joined += QString::fromStdString(caveat);
        }
        // Neither this line nor the reason below is faded, so the explanations stay at full
        // strength beside the faded name, path and size.
        row.texts.push_back(RowText{joined, TextStyle::caption, Tone::warning});
        row.accessibleText += QStringLiteral(", ") + joined;
    }
    if (faded) {
        row.texts.push_back(RowText{kept, TextStyle::caption, Tone::muted});
        row.toolTip = kept;
        row.accessibleDescription = kept;
    }
    QString size = QString::fromStdString(Format::bytes(node.allocatedBytes));
    row.trailing = RowText{size, TextStyle::body, Tone::ink};
    row.trailing.monospacedDigits = true;
    row.trailing.faded = faded;
    // The size goes last, so the row is spoken as name, path, caveats, size, with absent parts
    // left out.
    row.accessibleText += QStringLiteral(", ") + size;
    row.button = QString::fromUtf8(removeTitle);
    // The visible label is the same on each row, so the accessible name includes the item's name
    // to tell the buttons apart.
    row.buttonAccessibleName = QStringLiteral("Remove ") + name + QStringLiteral(" from the queue");
    row.buttonRemoves = true;
    return row;
}

} // namespace

// The child widgets start without a parent; adding them to the layouts makes this view or the
// footer their owner.
QueueView::QueueView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), header_(new ScreenHeader(QString::fromUtf8(title), QString())),
      empty_(new Callout(Callout::Kind::info, QString::fromUtf8(emptyText))), list_(new RowListView),
      footer_(new QWidget), review_(new QPushButton), clear_(new QPushButton(QString::fromUtf8(clearTitle))) {
    setObjectName(QStringLiteral("QueueView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(spacing);
    column->addWidget(header_);
    column->addWidget(empty_);
    // With nothing staged the screen has no control: its message is the stop that the keyboard
    // lands on, and shows it.
    empty_->setFocusPolicy(Qt::StrongFocus);
    KeyboardConventions::showFocusRing(empty_, empty_);
    list_->setAccessibleName(QString::fromUtf8(title));
    column->addWidget(list_, 1);
    column->addWidget(footer_);
    // While the list is shown, its stretch of 1 claims the spare height. When it is hidden, this
    // spacer takes that height and keeps the header and the callout at the top.
    column->addStretch(0);

    auto* footer = new QHBoxLayout(footer_);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(footerSpacing);
    styleFilled(review_, Tone::danger);
    // The tint is part of the icon's pixels, so the icon has to be made again when the theme's
    // colours change.
    followTheme(review_, [this] {
        review_->setIcon(Symbols::tinted("trash", textOn(toneColor(Theme::of(review_), Tone::danger))));
    });
    footer->addWidget(review_);
    footer->addWidget(clear_);
    footer->addStretch(1);
    auto* note = makeLabel(QString::fromUtf8(explanation), TextStyle::caption, Tone::muted, true);
    note->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    footer->addWidget(note, 1);

    // The identifiers are read from the queue at the click, not from `listed_`, so an item staged
    // since the last refresh is included.
    connect(review_, &QPushButton::clicked, this, [this] { model_.beginCleanup(model_.queue().ids); });
    connect(clear_, &QPushButton::clicked, this, [this] { model_.clearQueue(); });
    connect(list_, &RowListView::buttonClicked, this, &QueueView::removeRow);

    followTheme(this, [this] { refreshThemeSheets(this); });
    connect(&model_, &AppModel::queueChanged, this, &QueueView::scheduleRefresh);
    connect(&model_, &AppModel::exploreChanged, this, &QueueView::scheduleRefresh);
    connect(&model_, &AppModel::protectionsChanged, this, &QueueView::scheduleRefresh);
    // The first fill is done directly, because no signal need arrive after construction.
    refresh();
}

QString QueueView::totalsLine(std::int64_t listed, std::int64_t bytes) {
    return QString::fromStdString(Format::items(listed) + " · up to " + Format::bytes(bytes) + " on disk");
}

QString QueueView::reviewTitle(std::int64_t count) {
    return QString::fromStdString("Review " + Format::items(count) + " for Trash…");
}

void QueueView::refresh() {
    // Read once and used for the whole pass, so header, rows and button describe the same nodes;
    // `removeRow` later looks its row up here.
    listed_ = model_.queuedNodes();
    const bool empty = listed_.empty();
    // An item staged before the review's answer for it came is still listed; the review's rules
    // say, through the model, what of the queue can go, and only that is counted.
    model_.askProtections(listed_);
    const auto offer = model_.moveOffer(listed_);
    // The item count covers everything listed, the bytes only what can be moved. With three items
    // listed and one of them kept, the line says 3 items but adds up the bytes of two.
    header_->setSubtitle(empty ? QString::fromUtf8(nothingStaged)
                               : totalsLine(static_cast<std::int64_t>(listed_.size()), offer.bytes));
    empty_->setVisible(empty);
    list_->setVisible(!empty);
    // `keyPressEvent` takes the footer's visibility as the sign that something is listed, so it
    // must follow `empty`.
    footer_->setVisible(!empty);

    std::vector<Row> rows;
    rows.reserve(listed_.size());
    const auto& explore = model_.explore();
    for (const auto& node : listed_) {
        QString kept;
        // Without a reason `kept` stays empty, and `queueRow` then draws the row at full strength.
        if (auto reason = model_.protection(node.id))
            kept = QString::fromUtf8(CleanupReviewView::reasonText(*reason, node).data());
        rows.push_back(queueRow(node, explore ? ExploreModel::caveats(node) : std::vector<std::string>{}, kept));
    }
    list_->setRows(std::move(rows));
    setSpokenText(review_, actionText(reviewTitle(static_cast<std::int64_t>(offer.movable.size()))));
    review_->setEnabled(!offer.movable.empty());
    // The text is worded for a particular node, so both the reason and the node must be there.
    // Otherwise the string is empty, which also clears a tooltip left by an earlier refresh.
    const QString keptBecause =
        offer.reason && offer.kept ? QString::fromUtf8(CleanupReviewView::reasonText(*offer.reason, *offer.kept).data())
                                   : QString();
    review_->setToolTip(ScreenText::tooltip(keptBecause));
    review_->setAccessibleDescription(keptBecause);
}

void QueueView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Backspace && event->modifiers() == Qt::ControlModifier) {
        // A click on a disabled button does nothing, so the shortcut obeys the same condition as
        // the mouse. The event is accepted even with nothing listed, which keeps it from
        // travelling on to a parent.
        if (footer_->isVisibleTo(this)) review_->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Ignores a row outside the last snapshot. `listed_` is left as it is; the row disappears when a
// refresh reads the queue again.
void QueueView::removeRow(int row) {
    if (row < 0 || row >= static_cast<int>(listed_.size())) return;
    model_.dequeue(listed_[static_cast<std::size_t>(row)].id);
}

} // namespace bytegarden
