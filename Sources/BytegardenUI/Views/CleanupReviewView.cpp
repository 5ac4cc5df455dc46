/*
 * Shows one cleanup as a sheet whose content follows the model's current flow: a progress line
 * without a flow, then the review, the move and the receipt. The view decides nothing about files.
 * Its buttons call the model, and the model's change signal leads back to refresh(), which either
 * rebuilds the single column for a new stage or plan, or adjusts the widgets already there. The
 * widget pointers are valid just for the stage that built them, since clear() resets them all
 * before the next one. The static text functions turn counts, sizes and protection reasons into
 * the sentences shown.
 */
#include "BytegardenUI/Views/CleanupReviewView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/CleanupOutcome.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Theme/WrappingLabel.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenStyle.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "Domain/Saturating.hpp"
#include "Presentation/Format.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace bytegarden {

namespace {

// These texts are UTF-8 bytes, and some hold characters such as "…" that take several bytes, so
// each use goes through QString::fromUtf8.
constexpr const char* preparingText = "Preparing review…";
constexpr const char* movingText = "Moving to Trash…";
constexpr const char* cancellingText = "Cancelling…";
constexpr const char* closeTitle = "Close";
constexpr const char* reviewTitle = "Move to Trash";
constexpr const char* nothingMovableText = "Nothing in this selection can be moved.";
constexpr const char* willMoveHeader = "Will move to Trash";
constexpr const char* coveredHeader = "Already inside a folder above";
constexpr const char* blockedHeader = "Blocked (will not be touched)";
constexpr const char* recheckText =
    "Each item is re-checked right before it moves. Anything that changed since the scan is skipped and reported, "
    "not moved.";
constexpr const char* acknowledgementText =
    "I understand these items will move to the Trash. I can restore them from the Trash until I empty it.";
constexpr const char* cancelTitle = "Cancel";
constexpr const char* doneTitle = "Done";
constexpr const char* failedTitle = "Could not complete";
constexpr const char* rescanTitle = "Rescan now";
constexpr const char* mapNote = "The map now shows moved items struck through. Rescan for exact new totals.";
constexpr int progressWidth = 240;

// The label is made without a parent; adding it to the column's layout gives it one.
QLabel* makeTitle(const QString& text) {
    auto* title = new HeadingLabel(text);
    title->setFont(textFont(TextStyle::title2, QFont::DemiBold));
    tintText(title, Tone::ink);
    return title;
}

std::string_view kindSymbol(FileKind kind) {
    switch (kind) {
    case FileKind::directory: return "folder";
    case FileKind::package: return "shippingbox";
    default: return "doc";
    }
}

// The scope root has no relative path: its name stands for it.
QString shownPath(const FileNode& node) {
    const std::string& path = node.relativePath.empty() ? node.displayName : node.relativePath;
    return ScreenText::safe(path);
}

// Builds one list row: symbol, path, and the allocated size at the trailing edge. The reason
// becomes a second line, and is added only when the caller asks for reasons and the item carries a
// protection, so an item without one keeps a single line. The accessible text repeats what is
// drawn, for example "docs/a.txt, 4 KB, Already in the Trash."
Row itemRow(const CleanupPlanItem& item, Tone tone, bool withReason) {
    Row row;
    row.symbol = std::string(kindSymbol(item.node.kind));
    RowText path{shownPath(item.node), TextStyle::callout, tone};
    // Cutting in the middle keeps both the top folder and the file name readable in a narrow row.
    path.elide = Qt::ElideMiddle;
    row.texts.push_back(path);
    QString size = QString::fromStdString(Format::bytes(item.node.allocatedBytes));
    row.trailing = RowText{size, TextStyle::body, Tone::muted};
    row.trailing.monospacedDigits = true;
    row.accessibleText = path.text + QStringLiteral(", ") + size;
    if (withReason && item.protection) {
        // Passing data() alone relies on the text ending in a null byte. That holds because both
        // reasonText overloads return views of whole string literals; a view of part of a string
        // would run past its end here.
        QString reason = QString::fromUtf8(CleanupReviewView::reasonText(*item.protection, item.node).data());
        row.texts.push_back(RowText{reason, TextStyle::caption, Tone::warning});
        row.accessibleText += QStringLiteral(", ") + reason;
    }
    return row;
}

// A check box's own text never wraps, so the acknowledgement's words stand in a wrapping label
// beside a box without text; a click on them toggles the box as its own text would.
class AcknowledgementText final : public WrappingLabel {
public:
    AcknowledgementText(const QString& text, QCheckBox* box) : WrappingLabel(text), box_(box) {
        setFont(textFont(TextStyle::body));
        setBuddy(box);
    }

protected:
    // Accepting the left press makes this label the receiver of the matching release. An ignored
    // press would pass on to the parent and the release handler would not see the click. Other
    // buttons are left to the parent.
    void mousePressEvent(QMouseEvent* event) override { event->setAccepted(event->button() == Qt::LeftButton); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // As with an ordinary button, dragging off the words before letting go cancels the click.
        if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
        if (box_ && box_->isEnabled()) {
            box_->setFocus(Qt::MouseFocusReason);
            // click() rather than setChecked() makes this go the same way as a click on the box
            // itself, with its signals, so the connected model call follows.
            box_->click();
        }
    }

private:
    // Becomes null by itself if the box is destroyed before the label, since clearing the column
    // deletes widgets without promising an order between the two.
    QPointer<QCheckBox> box_;
};

Row headerRow(const char* title) {
    Row row;
    row.isHeader = true;
    row.texts.push_back(RowText{QString::fromUtf8(title)});
    row.accessibleText = QString::fromUtf8(title);
    return row;
}

} // namespace

// The first content is built directly at the end, so the sheet has a layout before it is shown;
// later changes of the flow arrive through scheduleRefresh().
CleanupReviewView::CleanupReviewView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), column_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("CleanupReviewView"));
    setMinimumSize(minimumSheetWidth, minimumSheetHeight);
    column_->setContentsMargins(padding, padding, padding, padding);
    column_->setSpacing(spacing);
    connect(&model_, &AppModel::cleanupFlowChanged, this, &CleanupReviewView::scheduleRefresh);
    followTheme(this, [this] { refreshThemeSheets(this); });
    refresh();
}

// The width is fixed, while the height follows the content of the current stage but does not drop
// below the minimum, so the short progress stage still asks for a full sheet.
QSize CleanupReviewView::sizeHint() const {
    return {idealSheetWidth, std::max(minimumSheetHeight, column_->sizeHint().height())};
}

void CleanupReviewView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    Theme theme = Theme::of(this);
    painter.fillRect(rect(), theme.color(theme.palette.canvas));
}

// MARK: Texts

QString CleanupReviewView::reviewSummary(std::int64_t count, std::int64_t bytes) {
    // Zero needs its own sentence, as the one below would promise to move and free something.
    // There both values go into one arg() call, which fills %1 and %2 in a single pass.
    if (count == 0) return QString::fromUtf8(nothingMovableText);
    return QStringLiteral("%1 will move to the Trash, freeing up to %2 once the Trash is emptied. Nothing is deleted "
                          "permanently by Bytegarden.")
        .arg(QString::fromStdString(Format::items(count)), QString::fromStdString(Format::bytes(bytes)));
}

QString CleanupReviewView::moveTitle(std::int64_t count) {
    // Only exactly one item has the singular; zero takes the plural form on the disabled button.
    if (count == 1) return QStringLiteral("Move 1 item to Trash");
    return QStringLiteral("Move %1 items to Trash").arg(ScreenText::count(count));
}

// Every result is a string literal, which callers depend on when they pass data() on as a
// null-terminated text. The switch has no default, so that a compiler can warn about a reason
// added to the enum without a text here; a value outside the cases gives an empty text.
std::string_view CleanupReviewView::reasonText(ProtectionReason reason) {
    switch (reason) {
    case ProtectionReason::systemPath:
        return "Part of the operating system; Bytegarden never touches system locations.";
    case ProtectionReason::applicationBundle:
        return "Inside an installed application; uninstall the whole app from the Applications screen instead.";
    case ProtectionReason::ownApplication: return "The copy of Bytegarden that is running.";
    case ProtectionReason::userLibrarySensitive:
        return "In a protected part of your home folder (accounts, mail, keys, keyrings, preferences, cookies). "
               "Bytegarden leaves it in place.";
    case ProtectionReason::packageInterior: return "Inside a package; move the whole package instead.";
    case ProtectionReason::outsideScope: return "The scanned folder itself.";
    case ProtectionReason::unreadable: return "Could not be read during the scan, so it cannot be verified.";
    case ProtectionReason::stale: return "Already moved or changed after this scan.";
    case ProtectionReason::ownData: return "Bytegarden's own data.";
    case ProtectionReason::trashFolder: return "The Trash itself.";
    }
    return "";
}

// Refines the Trash reason by where the node stands: the Trash itself, something in it, or a
// folder above it. The folder ".local/share/Trash/files" is not named like a Trash, but its third
// path part is, so it is already in the Trash. For ".local/share" no part matches, so what remains
// is that it holds the Trash.
std::string_view CleanupReviewView::reasonText(ProtectionReason reason, const FileNode& node) {
    if (reason != ProtectionReason::trashFolder) return reasonText(reason);
    // The home Trash is "Trash" in the data folder; a volume's is ".Trash" or ".Trash-<uid>".
    const auto isTrashName = [](std::string_view name) {
        return name == "Trash" || ProtectedPathPolicy::isTrashFolderName(name);
    };
    // Something that is neither a folder nor a package cannot contain the Trash, so being inside
    // is the one case left and its path need not be searched.
    if (node.kind != FileKind::directory && node.kind != FileKind::package) return "Already in the Trash.";
    if (isTrashName(node.displayName)) return reasonText(reason);
    std::string_view path = node.relativePath;
    // Tests just the parts followed by a slash, that is, the folders above the node; its own name
    // was tested above. A scope root has an empty path, skips the loop and falls to the last
    // answer.
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
        if (isTrashName(path.substr(0, slash))) return "Already in the Trash.";
        path.remove_prefix(slash + 1);
    }
    return "Holds the Trash; moving it would take the Trash along.";
}

// Names the first left-out item and its reason, and with several also gives their number. For
// three items led by "a" it reads: 3 selected items will not be touched. “a”: and then the reason
// for "a". The reasons of the others are not mentioned. An empty list gives an empty text.
QString CleanupReviewView::leftOutText(const std::vector<std::pair<FileNode, ProtectionReason>>& leftOut) {
    if (leftOut.empty()) return {};
    const auto& [node, reason] = leftOut.front();
    const QString name = QStringLiteral("\u201c") + ScreenText::safe(node.displayName) + QStringLiteral("\u201d");
    const QString why = QString::fromUtf8(reasonText(reason, node).data());
    if (leftOut.size() == 1) return name + QStringLiteral(" will not be touched. ") + why;
    return QStringLiteral("%1 selected items will not be touched. ").arg(ScreenText::count(std::int64_t(leftOut.size()))) +
           name + QStringLiteral(": ") + why;
}

// The number of items comes from the outcome worked out from the flow, the bytes from the receipt.
// Without a receipt there is no estimate, so the sentence ends after the count.
QString CleanupReviewView::receiptSummary(const CleanupFlow& flow) {
    const auto moved = static_cast<std::int64_t>(CleanupOutcome::of(flow).moved.size());
    std::string text = Format::items(moved) + " moved to the Trash";
    if (flow.receipt)
        text += ", up to " + Format::bytes(flow.receipt->estimatedBytesFreed) + " to be freed when you empty it.";
    else
        text += ".";
    return QString::fromStdString(text);
}

QString CleanupReviewView::notMovedText(std::int64_t count) {
    return QString::fromStdString(Format::items(count) + (count == 1 ? " was" : " were") +
                                  " not moved. Each reason is listed below; rescan to refresh the map.");
}

// MARK: Stages

void CleanupReviewView::refresh() {
    // Without a flow the stage stays at preparing and the plan stays empty. Every other stage is
    // set from an existing flow, which is what allows *flow to be read further down.
    const auto& flow = model_.cleanupFlow();
    Shown stage = Shown::preparing;
    std::optional<PlanID> plan;
    if (flow) {
        plan = flow->plan.id;
        switch (flow->stage) {
        case CleanupFlow::Stage::reviewing: stage = Shown::reviewing; break;
        case CleanupFlow::Stage::moving: stage = Shown::moving; break;
        case CleanupFlow::Stage::done: stage = Shown::done; break;
        }
    }
    // The same stage of the same plan keeps its widgets, so ticking the box does not throw away
    // the list's scroll position or the focus. The plan's id is compared too: a new plan that is
    // also in review would otherwise leave the old items on screen. Preparing and done have
    // nothing to update and return as they are.
    if (built_ && stage == shown_ && plan == builtPlan_) {
        if (stage == Shown::reviewing) updateReview(*flow);
        if (stage == Shown::moving) updateMoving(*flow);
        return;
    }
    clear();
    shown_ = stage;
    builtPlan_ = plan;
    built_ = true;
    switch (stage) {
    case Shown::preparing: buildProgress(QString::fromUtf8(preparingText)); break;
    case Shown::moving: buildMoving(*flow); break;
    case Shown::reviewing: buildReview(*flow); break;
    case Shown::done: buildReceipt(*flow); break;
    }
}

// Taking an item out of the layout hands over its ownership, so it is deleted here; a stretch has
// no widget and needs nothing more. Widgets go through deleteLater(), since one of them may still
// be handling an event. Buttons inside a row go with that row.
void CleanupReviewView::clear() {
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // A stage sets only the pointers it uses. The rest must be null, not left pointing at widgets
    // about to be deleted; the key handler tests done_ before using it.
    title_ = summary_ = progress_ = nullptr;
    list_ = notMoved_ = nullptr;
    acknowledgement_ = nullptr;
    acknowledgementLabel_ = nullptr;
    cancel_ = move_ = stop_ = rescan_ = done_ = nullptr;
    callout_ = errorCallout_ = nullptr;
}

void CleanupReviewView::buildProgress(const QString& text) {
    auto* bar = new QProgressBar;
    // An empty range from 0 to 0 makes Qt show a busy bar without a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(progressWidth);
    bar->setAccessibleName(text);
    progress_ = makeLabel(text, TextStyle::body, Tone::muted);
    column_->addStretch(1);
    column_->addWidget(bar, 0, Qt::AlignHCenter);
    column_->addWidget(progress_, 0, Qt::AlignHCenter);
    column_->addStretch(1);
}

// Puts up to two buttons at the trailing edge, in the order given; a null one is skipped, as the
// moving stage has just one. The row becomes the buttons' parent.
QWidget* CleanupReviewView::buttonRow(QPushButton* first, QPushButton* second) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    for (QPushButton* button : {first, second}) {
        if (!button) continue;
        // No button becomes the sheet's default by taking the focus: Return presses the focused
        // button itself, and elsewhere follows the sheet's own rule.
        button->setAutoDefault(false);
        layout->addWidget(button);
    }
    return row;
}

// Builds the whole review from the plan, then lets updateReview() set what can change while it is
// open. That call has to stay last, because it uses both the box and the move button.
void CleanupReviewView::buildReview(const CleanupFlow& flow) {
    const auto actionable = flow.actionable();
    const auto count = static_cast<std::int64_t>(actionable.size());
    std::int64_t total = 0;
    // A saturating sum stops at the limit of the type, where a plain signed addition that
    // overflowed would be undefined behaviour.
    for (const auto& item : actionable) total = saturatingAdd(total, item.node.allocatedBytes);

    title_ = makeTitle(QString::fromUtf8(reviewTitle));
    column_->addWidget(title_);
    summary_ = makeLabel(reviewSummary(count, total), TextStyle::body, Tone::muted, true);
    column_->addWidget(summary_);

    std::vector<Row> rows;
    // An empty group adds neither rows nor a header, so a plan with nothing blocked shows no
    // "Blocked" heading.
    auto section = [&](const char* header, const std::vector<CleanupPlanItem>& items, Tone tone, bool reasons) {
        if (items.empty()) return;
        rows.push_back(headerRow(header));
        for (const auto& item : items) rows.push_back(itemRow(item, tone, reasons));
    };
    section(willMoveHeader, actionable, Tone::ink, false);
    section(coveredHeader, flow.covered(), Tone::muted, false);
    section(blockedHeader, flow.blocked(), Tone::muted, true);
    list_ = new RowListView;
    list_->setAccessibleName(QStringLiteral("Items to review"));
    list_->setMinimumHeight(listMinimumHeight);
    list_->setRows(std::move(rows));
    // The stretch of 1 gives the list the spare height when the sheet grows.
    column_->addWidget(list_, 1);

    column_->addWidget(new Callout(Callout::Kind::info, QString::fromUtf8(recheckText)));

    const QString acknowledgement = QString::fromUtf8(acknowledgementText);
    acknowledgement_ = new QCheckBox;
    // The box has no text of its own, so a screen reader gets the sentence from its accessible
    // name.
    acknowledgement_->setAccessibleName(acknowledgement);
    acknowledgementLabel_ = new AcknowledgementText(acknowledgement, acknowledgement_);
    tintText(acknowledgementLabel_, Tone::ink);
    // With nothing to move there is nothing to acknowledge. Both parts are disabled, so the words
    // look as inactive as the box.
    for (QWidget* part : {static_cast<QWidget*>(acknowledgement_), static_cast<QWidget*>(acknowledgementLabel_)})
        part->setEnabled(count > 0);
    // The tick goes to the model and does not touch the move button here; updateReview() enables
    // that from the flow, which keeps the model the one place that knows the answer.
    connect(acknowledgement_, &QCheckBox::toggled, this, [this](bool checked) { model_.acknowledgeCleanup(checked); });
    auto* acknowledgementBox = new QWidget;
    auto* acknowledgementRow = new QHBoxLayout(acknowledgementBox);
    acknowledgementRow->setContentsMargins(0, 0, 0, 0);
    // Uses the style's own gap between a check box and its label, so the pair looks like one
    // control.
    acknowledgementRow->setSpacing(acknowledgement_->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing));
    acknowledgementRow->addWidget(acknowledgement_, 0, Qt::AlignTop);
    acknowledgementRow->addWidget(acknowledgementLabel_, 1);
    column_->addWidget(acknowledgementBox);

    cancel_ = new QPushButton(QString::fromUtf8(cancelTitle));
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.dismissCleanup(); });
    move_ = new QPushButton(moveTitle(count));
    styleFilled(move_, Tone::danger);
    connect(move_, &QPushButton::clicked, this, [this] { model_.confirmCleanup(); });
    column_->addWidget(buttonRow(cancel_, move_));
    updateReview(flow);
}

// Brings the box and the button in line with the flow. With three movable items and no
// acknowledgement the button stays disabled; with the tick it is enabled; with no movable item it
// stays disabled either way.
void CleanupReviewView::updateReview(const CleanupFlow& flow) {
    const bool canMove = !flow.actionable().empty();
    {
        // Without the blocker setChecked() would emit toggled and call the model back from within
        // its own update. The braces end the blocking right after the change.
        QSignalBlocker quiet(acknowledgement_);
        acknowledgement_->setChecked(flow.acknowledged);
    }
    move_->setEnabled(canMove && flow.acknowledged);
}

void CleanupReviewView::buildMoving(const CleanupFlow& flow) {
    buildProgress(QString::fromUtf8(movingText));
    stop_ = new QPushButton(QString::fromUtf8(cancelTitle));
    // One button has two roles: the first click asks the model to cancel, and once the flow is
    // cancelling the next one closes the sheet. The flow is read from the model at the click, as
    // the one passed at building time may have changed or gone.
    connect(stop_, &QPushButton::clicked, this, [this] {
        const auto& current = model_.cleanupFlow();
        if (current && current->cancelling)
            model_.dismissCleanup();
        else
            model_.cancelCleanup();
    });
    column_->addWidget(buttonRow(stop_, nullptr));
    // Needed when the stage is first built with cancelling already set, as the texts above are
    // those of a move in progress.
    updateMoving(flow);
}

// Works in one direction: cancelling replaces both texts and nothing here puts the first ones
// back. The button's new title matches what its click handler then does.
void CleanupReviewView::updateMoving(const CleanupFlow& flow) {
    if (!flow.cancelling) return;
    const QString text = QString::fromUtf8(cancellingText);
    progress_->setText(text);
    stop_->setText(QString::fromUtf8(closeTitle));
}

// Builds the final stage from the flow's error and receipt, either of which may be missing. An
// error changes the title and puts its message first; the summary and the list of what stayed
// follow under the condition explained below. Both buttons are there in every case.
void CleanupReviewView::buildReceipt(const CleanupFlow& flow) {
    title_ = makeTitle(QString::fromUtf8(flow.error ? failedTitle : doneTitle));
    column_->addWidget(title_);
    if (flow.error) {
        errorCallout_ = new Callout(Callout::Kind::danger, QString::fromStdString(*flow.error));
        column_->addWidget(errorCallout_);
    }
    // A move that failed as a whole has no receipt. One whose log could not be written has both:
    // its items were handled, and what stayed must still be seen.
    if (!flow.error || flow.receipt) {
        summary_ = makeLabel(receiptSummary(flow), TextStyle::body, Tone::muted, true);
        column_->addWidget(summary_);
        const CleanupOutcome outcome = CleanupOutcome::of(flow);
        if (!outcome.notMoved.empty()) {
            callout_ = new Callout(Callout::Kind::warning,
                                   notMovedText(static_cast<std::int64_t>(outcome.notMoved.size())));
            column_->addWidget(callout_);
            std::vector<Row> rows;
            for (const auto& entry : outcome.notMoved) {
                // The name is looked for in three steps: the model's node, then the node kept in
                // the outcome's entry, and last the stored form of the id, so that a row has a
                // text even when neither node exists.
                std::optional<FileNode> node = model_.node(entry.nodeID);
                if (!node) node = entry.node;
                Row row;
                RowText path{node ? shownPath(*node) : QString::fromStdString(entry.nodeID.storageValue()),
                             TextStyle::callout, Tone::ink, true};
                path.elide = Qt::ElideMiddle;
                // A result without a reason gives an empty second line instead of reading an empty
                // optional.
                QString reason = QString::fromStdString(entry.result.reasonText().value_or(""));
                row.texts.push_back(path);
                row.texts.push_back(RowText{reason, TextStyle::caption, Tone::warning});
                row.accessibleText = path.text + QStringLiteral(", ") + reason;
                rows.push_back(std::move(row));
            }
            notMoved_ = new RowListView;
            notMoved_->setAccessibleName(QStringLiteral("Not moved"));
            notMoved_->setRows(std::move(rows));
            notMoved_->setMinimumHeight(receiptListMinimumHeight);
            // The upper limit keeps a long list from pushing the buttons out of the sheet; further
            // rows are reached by scrolling.
            notMoved_->setMaximumHeight(receiptListMaximumHeight);
            column_->addWidget(notMoved_);
        }
        column_->addWidget(makeLabel(QString::fromUtf8(mapNote), TextStyle::caption, Tone::muted, true));
    }
    column_->addStretch(1);

    rescan_ = new QPushButton(QString::fromUtf8(rescanTitle));
    connect(rescan_, &QPushButton::clicked, this, &CleanupReviewView::finishAndRescan);
    done_ = new QPushButton(QString::fromUtf8(doneTitle));
    connect(done_, &QPushButton::clicked, this, [this] { model_.dismissCleanup(); });
    column_->addWidget(buttonRow(rescan_, done_));
    // Has to be set explicitly, since buttonRow() turned off the automatic default for both
    // buttons.
    done_->setDefault(true);
    // The moving view's button went with it: the receipt's default button takes the focus, once the
    // layout has shown it, so that the keyboard and a screen reader are on it.
    QTimer::singleShot(0, done_, [done = done_] { done->setFocus(Qt::OtherFocusReason); });
}

void CleanupReviewView::finishAndRescan() {
    // Dismissing may reopen another snapshot (after an uninstall); the rescan follows the scope
    // that is active then. The sheet may be gone by the second call, the model is not.
    AppModel& model = model_;
    model.dismissCleanup();
    model.rescanActiveScope();
}

// Handles the keys by stage. Escape closes the review, but during the move and on the receipt it
// does nothing, and Return acts only on the receipt, so neither key can start a move from here.
// Both are accepted even when they do nothing; otherwise they would pass to the parent, where a
// dialog has its own actions for them.
void CleanupReviewView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        if (shown_ == Shown::reviewing) model_.dismissCleanup();
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (shown_ == Shown::done && done_) done_->click();
        event->accept();
        return;
    default: QWidget::keyPressEvent(event);
    }
}

} // namespace bytegarden
