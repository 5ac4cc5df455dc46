/*
 * Shows a running scan from the model's scan state and passes Cancel back to the model. The
 * constructor builds the column once, and refresh() afterwards only changes contents, visibility
 * and the height of the notes. A change of the scan reaches refresh() through scheduleRefresh();
 * warning lines go on through WarningLinesModel to the list that fitNotes() sizes. Colours take a
 * separate path, from followTheme to refreshColors(), which reads the theme and not the scan. The
 * model is held by reference, so it has to outlive the view.
 */
#include "BytegardenUI/Views/ScanView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Theme/StatTile.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Theme/WrappingLabel.hpp"
#include "BytegardenUI/Views/KeyboardConventions.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace bytegarden {

namespace {

// Ends in a space because refresh() appends the scope's name directly; without a scan the title is
// this prefix alone.
constexpr const char* titlePrefix = "Scanning ";
constexpr const char* preparingText = "Preparing…";
constexpr const char* progressLabel = "Scan in progress";
constexpr const char* itemsTitle = "Items read";
constexpr const char* bytesTitle = "Size so far";
constexpr const char* elapsedTitle = "Elapsed";
// The figures before the scan reports any; the elapsed time leaves its placeholder earlier, as
// soon as there is a scan.
constexpr const char* noItems = "0 items";
constexpr const char* noBytes = "0 bytes";
constexpr const char* noTime = "0:00";
// Starts with the full stop that closes the inaccessible label it is appended to.
constexpr const char* unreadableSuffix = ". They will be listed, not silently skipped.";
constexpr const char* notesTitle = "Notes";
constexpr const char* footerText = "You can keep using your computer. Results appear as soon as the scan finishes; "
                                   "cancelling keeps what was read so far.";
constexpr const char* cancelTitle = "Cancel";
constexpr const char* cancellingTitle = "Cancelling…";

QFont warningFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize(TextStyle::callout));
    return font;
}

} // namespace

// MARK: Warning lines

void WarningLinesModel::setLines(std::vector<std::string> lines, std::int64_t notShown) {
    // A reset makes the view drop its current item and lay out again, and refresh() passes the
    // lines even when only the figures changed, so equal input ends here. The count is compared
    // too: it can grow while the held lines stay the same.
    if (lines == lines_ && notShown == notShown_) return;
    beginResetModel();
    lines_ = std::move(lines);
    notShown_ = notShown;
    endResetModel();
}

int WarningLinesModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the root has rows. Three lines with five warnings unshown give 3 + 1 = 4
    // rows; with none unshown, 3.
    if (parent.isValid()) return 0;
    return int(lines_.size()) + (notShown_ > 0 ? 1 : 0);
}

QString WarningLinesModel::moreLine(std::int64_t count) {
    return QStringLiteral("and %1 more").arg(ScreenText::count(count));
}

QVariant WarningLinesModel::data(const QModelIndex& index, int role) const {
    // Also refuses the row after the last line while nothing is unshown, so isMore below is true
    // only when the extra row exists. That row has no entry in lines_, which is why isMore is
    // tested before the index is used.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    bool isMore = std::size_t(index.row()) == lines_.size();
    switch (role) {
    case Qt::DisplayRole: return isMore ? moreLine(notShown_) : ScreenText::qt(lines_[std::size_t(index.row())]);
    case Qt::ToolTipRole:
        // The line names an item: shown as it is, never read as markup.
        return ScreenText::tooltip(isMore ? moreLine(notShown_) : ScreenText::qt(lines_[std::size_t(index.row())]));
    case Qt::FontRole: return isMore ? textFont(TextStyle::caption) : warningFont();
    default: return {};
    }
}

// MARK: Screen

ScanView::ScanView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("ScanView"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    column_ = new QWidget;
    column_->setObjectName(QStringLiteral("ScanColumn"));
    column_->setMaximumWidth(maximumWidth);
    // The column takes the whole width up to its maximum and the empty stretch takes the rest,
    // which keeps it at the leading edge: a view 1200 wide gives the column 900 and leaves 300
    // beside it.
    row->addWidget(column_, 1);
    row->addStretch(0);
    auto* column = new QVBoxLayout(column_);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(spacing);

    // The header gets a subtitle from the start and refresh() passes one each time, so its
    // subtitle label is never null here.
    header_ = new ScreenHeader(QString::fromUtf8(titlePrefix), QString::fromUtf8(preparingText));
    column->addWidget(header_);

    // Busy, never a fraction: the walk does not know how much is left.
    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("ScanProgress"));
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    progress_->setAccessibleName(QString::fromUtf8(progressLabel));
    column->addWidget(progress_);

    auto* figures = new QHBoxLayout;
    figures->setSpacing(tileSpacing);
    items_ = new StatTile(QString::fromUtf8(itemsTitle), QString::fromUtf8(noItems));
    bytes_ = new StatTile(QString::fromUtf8(bytesTitle), QString::fromUtf8(noBytes));
    elapsed_ = new StatTile(QString::fromUtf8(elapsedTitle), QString::fromUtf8(noTime));
    for (StatTile* tile : {items_, bytes_, elapsed_}) figures->addWidget(tile, 1, Qt::AlignVCenter);
    column->addLayout(figures);

    // A folder that does not answer is named: the user can tell a slow scan from a stuck one.
    waiting_ = new Callout(Callout::Kind::warning, QString());
    waiting_->setObjectName(QStringLiteral("WaitingCallout"));
    // The callouts and the notes card join the column before refresh() runs: setVisible(true) on a
    // widget without a parent would open it as a window of its own.
    column->addWidget(waiting_);

    unreadable_ = new Callout(Callout::Kind::warning, QString());
    unreadable_->setObjectName(QStringLiteral("UnreadableCallout"));
    excluded_ = new Callout(Callout::Kind::info, QString());
    excluded_->setObjectName(QStringLiteral("ExcludedCallout"));
    column->addWidget(unreadable_);
    column->addWidget(excluded_);

    notes_ = new Card;
    notes_->setObjectName(QStringLiteral("NotesCard"));
    notes_->contentLayout()->setSpacing(notesSpacing);
    notesHeading_ = ScreenText::label(QString::fromUtf8(notesTitle), TextStyle::headline);
    notes_->addWidget(notesHeading_);
    lines_ = new WarningLinesModel(this);
    notesList_ = new QListView;
    notesList_->setObjectName(QStringLiteral("NotesList"));
    notesList_->setModel(lines_);
    notesList_->setFrameShape(QFrame::NoFrame);
    notesList_->setSelectionMode(QAbstractItemView::NoSelection);
    notesList_->setFocusPolicy(Qt::NoFocus);
    notesList_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    notesList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A long line is cut at its end and not wrapped; its tooltip carries the whole text.
    notesList_->setTextElideMode(Qt::ElideRight);
    notesList_->setWordWrap(false);
    notesList_->setSpacing(lineSpacing / 2);
    notesList_->setAutoFillBackground(false);
    notesList_->viewport()->setAutoFillBackground(false);
    notes_->addWidget(notesList_);
    column->addWidget(notes_);

    // Takes the spare height, which keeps the footer at the bottom while callouts come and go.
    column->addStretch(1);

    auto* footer = new QHBoxLayout;
    footer_ = new WrappingLabel(QString::fromUtf8(footerText));
    footer_->setFont(textFont(TextStyle::callout));
    cancel_ = new QPushButton(QString::fromUtf8(cancelTitle));
    cancel_->setObjectName(QStringLiteral("CancelButton"));
    cancel_->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancelScan(); });
    footer->addWidget(footer_, 1, Qt::AlignVCenter);
    footer->addWidget(cancel_, 0, Qt::AlignVCenter);
    column->addLayout(footer);
    // The screen's first stop is what it shows, not Cancel: a Return meant for the screen before,
    // or pressed on arrival, must not end the scan. Escape and Tab still reach Cancel.
    column_->setFocusPolicy(Qt::StrongFocus);
    KeyboardConventions::showFocusRing(column_, column_);
    setTabOrder(column_, cancel_);

    // Progress arrives ten times a second; one redraw per event-loop turn is enough.
    connect(&model_, &AppModel::scanChanged, this, &ScanView::scheduleRefresh);
    // Comes after the widgets are built, because refreshColors() uses the heading, the list, the
    // footer and the bar unchecked.
    followTheme(this, [this] { refreshColors(); });
    // Fills in the state the model already holds; the signal brings only later changes, and until
    // then the empty callouts and the card would be showing.
    refresh();
}

void ScanView::refresh() {
    const auto& scan = model_.scan();
    // Two levels can be missing: no scan at all, or a scan that has no figures yet. The pointer
    // leads into the scan state and serves this call only; it must not be stored.
    const ScanProgressPresentation* presentation = scan && scan->presentation ? &*scan->presentation : nullptr;

    QString name = scan ? ScreenText::safe(scan->scopeName) : QString();
    header_->setTitle(QString::fromUtf8(titlePrefix) + name);
    column_->setAccessibleName(header_->titleLabel()->text());
    column_->setAccessibleDescription(header_->subtitleLabel()->text());
    header_->setSubtitle(presentation ? ScreenText::qt(presentation->phaseLabel) : QString::fromUtf8(preparingText));

    items_->setValue(presentation ? ScreenText::qt(presentation->itemsLabel) : QString::fromUtf8(noItems));
    bytes_->setValue(presentation ? ScreenText::qt(presentation->bytesLabel) : QString::fromUtf8(noBytes));
    // Counted on while nothing is reported (preparing, waiting, saving).
    elapsed_->setValue(scan ? ScreenText::qt(scan->elapsedLabel) : QString::fromUtf8(noTime));

    // The note belongs to the scan and not to the presentation, so the callout can show before the
    // first figures.
    const bool waiting = scan && scan->waitingNote;
    if (waiting) waiting_->setText(ScreenText::qt(*scan->waitingNote));
    waiting_->setVisible(waiting);

    bool hasUnreadable = presentation && presentation->inaccessibleLabel;
    if (hasUnreadable) unreadable_->setText(ScreenText::qt(*presentation->inaccessibleLabel) + QString::fromUtf8(unreadableSuffix));
    unreadable_->setVisible(hasUnreadable);
    bool hasExcluded = presentation && presentation->excludedLabel;
    if (hasExcluded) excluded_->setText(ScreenText::qt(*presentation->excludedLabel) + QStringLiteral("."));
    excluded_->setVisible(hasExcluded);

    bool hasNotes = scan && !scan->warnings.empty();
    if (hasNotes) {
        // Both kinds of unshown warnings: those the engine never sent and those past the held lines.
        lines_->setLines(scan->warnings, scan->suppressedWarnings + scan->droppedWarnings);
        // Has to follow setLines(), since it measures the rows the model holds now.
        fitNotes();
    }
    notes_->setVisible(hasNotes);

    bool cancelling = scan && scan->isCancelling;
    cancel_->setText(QString::fromUtf8(cancelling ? cancellingTitle : cancelTitle));
    // While a cancel is under way, this button cannot ask for another.
    cancel_->setEnabled(!cancelling);
}

void ScanView::fitNotes() {
    // As tall as its rows, up to the cap; beyond that the rows scroll.
    int height = 0;
    // Rows of 18 pixels count 20 each with the spacing: three give 60 + 2 = 62, nine give 182 and
    // are held at the cap of 160.
    for (int row = 0; row < lines_->rowCount(); ++row) height += notesList_->sizeHintForRow(row) + lineSpacing;
    notesList_->setFixedHeight(std::min(height + 2, notesMaximumHeight));
}

void ScanView::refreshColors() {
    Theme theme = Theme::of(this);
    ScreenText::setTextColor(notesHeading_, theme.color(theme.palette.ink));
    ScreenText::setTextColor(notesList_, theme.color(theme.palette.muted));
    ScreenText::setTextColor(footer_, theme.color(theme.palette.muted));
    QPalette bar = progress_->palette();
    bar.setColor(QPalette::Highlight, theme.color(theme.palette.accent));
    progress_->setPalette(bar);
}

} // namespace bytegarden
