/*
 * Shows the facts and actions for what is selected in the explorer, or for the open folder when
 * nothing is. Model signals lead to refresh(), which drops the old content widget and builds a new
 * one from the model's present state, so no label or button is updated in place. refresh() picks
 * the builder for one item or for several; both work out a TrashTarget and hand it to
 * buildTrashSection(), which draws the buttons from it alone, apart from the queue. Button clicks
 * go back to the model with copied ids or nodes. A pointer to a widget of the content is good only
 * until the next refresh.
 */
#include "BytegardenUI/Views/DetailsPanel.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Theme/WrappingLabel.hpp"
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenStyle.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "Presentation/Format.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace bytegarden {

namespace {

constexpr int gridColumnSpacing = 12;
constexpr int gridRowSpacing = 4;
constexpr int caveatSpacing = 4;
constexpr int actionSpacing = 8;
constexpr int pathSpacing = 2;
constexpr int trashSpacing = 4;

// These two reasons block the move without setting `kept`, so they appear in the note under the
// buttons but not in the buttons' tooltips.
constexpr const char* notMovableRoot = "The scanned folder itself cannot be moved.";
constexpr const char* alreadyMoved = "Already moved after this scan.";

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

using ScreenText::safe;

void colour(QWidget* widget, const RGBA& role) { setTextColor(widget, toQColor(role)); }

// Text that wraps to the column's width, owned by `parent`. The caller still has to add it to a
// layout. Without a weight, textFont() gets the empty optional.
QLabel* plainLabel(const QString& value, TextStyle style, const RGBA& role, QWidget* parent,
                   std::optional<QFont::Weight> weight = std::nullopt) {
    auto* label = new WrappingLabel(value, parent);
    label->setFont(textFont(style, weight));
    colour(label, role);
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

// A single & in a button's text marks a shortcut letter and is not drawn, so it is doubled: "A &
// B" is set as "A && B" and reads "A & B". The object name keeps the label undoubled. The Maximum
// policy lets the button shrink but not grow past its hint, so it does not stretch across the
// column.
QPushButton* bordered(const QString& label, std::string_view symbol, const QColor& tint, QWidget* parent) {
    auto* button = new QPushButton(QString(label).replace(QLatin1Char('&'), QStringLiteral("&&")), parent);
    button->setObjectName(label);
    if (!symbol.empty()) button->setIcon(Symbols::tinted(symbol, tint));
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

// One line that gives up its middle when the column is too narrow; the whole text is its tooltip.
// A path has no spaces to wrap at, so a wrapping label would widen the panel and be cut. It is one
// line tall whatever it shows: in the panel's scroll area a height that followed the width would
// bring the scroll bar, narrow the label, change its height and take the bar away again, for ever.
class MiddleElidedLabel final : public QLabel {
public:
    MiddleElidedLabel(const QString& full, QWidget* parent) : QLabel(parent), full_(full) {
        // Plain text, because a file's name may hold characters that QLabel would otherwise take
        // for markup.
        setTextFormat(Qt::PlainText);
        setWordWrap(false);
        setToolTip(full_);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setText(full_);
    }
    const QString& fullText() const { return full_; }
    // Measured on the full text, not on the shown one. A hint taken from the shortened text would
    // shrink with it, and the label would not ask for its width back when the column widens.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(full_) + 2 * margin(), lineHeight()}; }
    // A minimum width of zero lets the layout squeeze the label below its text; resizeEvent() then
    // shortens what is shown.
    QSize minimumSizeHint() const override { return {0, lineHeight()}; }
    bool hasHeightForWidth() const override { return false; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Shortens from the full text each time, so a wider column brings back the characters a
        // narrower one took. The comparison skips setText() when nothing changes, since setting
        // text asks the layout for another pass.
        const QString shown = fontMetrics().elidedText(full_, Qt::ElideMiddle, contentsRect().width());
        if (shown != text()) setText(shown);
    }

private:
    int lineHeight() const {
        const QMargins m = contentsMargins();
        return fontMetrics().height() + m.top() + m.bottom() + 2 * margin();
    }

    QString full_;
};

// A package counts as a folder here: it gets the item count and, unless it is the open folder or
// could not be read, the Open button.
bool isContainer(const FileNode& node) {
    return node.kind == FileKind::directory || node.kind == FileKind::package;
}


} // namespace

// Signals only tell of later changes, so the constructor ends with a refresh of its own to show
// the state the model already has.
DetailsPanel::DetailsPanel(AppModel& model, QWidget* parent) : QScrollArea(parent), model_(model), alive_(&model) {
    setObjectName(QStringLiteral("DetailsPanel"));
    setAccessibleName(QStringLiteral("Details"));
    setFrameShape(QFrame::NoFrame);
    // Its buttons are the Tab stops, and Tab scrolls to them; the panel itself shows no focus.
    setFocusPolicy(Qt::NoFocus);
    // The content takes the viewport's width, and the horizontal bar is off, so whatever is wider
    // than the column is cut. Long text therefore has to wrap or give up its middle.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);

    // Ctrl+Backspace of the Trash button; the button is made anew on every refresh, the key stays bound once.
    auto* trashKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Backspace), this);
    // Works wherever the focus is in the window, not only inside the panel. The handler therefore
    // checks that the button can be seen, so a hidden panel does not react to the key.
    trashKey->setContext(Qt::WindowShortcut);
    connect(trashKey, &QShortcut::activated, this, [this] {
        // Looks the button up by its object name at each press, because a stored pointer would
        // dangle after a refresh. Clicking it, rather than calling the model, uses the ids the
        // present button was built with.
        for (auto* candidate : content_ ? content_->findChildren<QPushButton*>(QStringLiteral("TrashButton")) : QList<QPushButton*>{})
            if (candidate->isEnabled() && candidate->isVisible()) candidate->click();
    });

    connect(&model_, &AppModel::exploreChanged, this, &DetailsPanel::scheduleRefresh);
    connect(&model_, &AppModel::queueChanged, this, &DetailsPanel::scheduleRefresh);
    // Rebuilds only when an answer for a shown item differs from the one the content was built
    // with. The builders ask for protections themselves, so rebuilding on every such signal could
    // make one build lead to the next.
    connect(&model_, &AppModel::protectionsChanged, this, [this] {
        if (alive_ && shownProtections() != builtWith_) scheduleRefresh();
    });
    followTheme(this, [this] { refresh(); });
    refresh();
}

bool DetailsPanel::viewportEvent(QEvent* event) {
    // Paints under the content, before the base class handles the event, and only while there is
    // something to show. The painter ends with this block, so it is no longer active on the
    // viewport when the base class runs. The raised surface colour is used at half its own
    // opacity: 0.8 becomes 0.4.
    if (event->type() == QEvent::Paint && alive_ && model_.explore()) {
        QPainter painter(viewport());
        QColor fill = toQColor(Theme::of(this).palette.surfaceRaised);
        fill.setAlphaF(fill.alphaF() * 0.5f);
        painter.fillRect(viewport()->rect(), fill);
    }
    return QScrollArea::viewportEvent(event);
}

// Finds a button by the label as a person reads it, doubling & as bordered() does so that the
// texts match. Returns the first match, or null when there is no content or no such button.
QPushButton* DetailsPanel::button(const QString& label) const {
    if (!content_) return nullptr;
    for (auto* candidate : content_->findChildren<QPushButton*>())
        if (candidate->text() == QString(label).replace(QLatin1Char('&'), QStringLiteral("&&"))) return candidate;
    return nullptr;
}

// The protection answers for the items on show, one for each id, with an empty answer kept in its
// place. The result is empty without an explore state, and also when the scanned folder itself is
// shown.
std::vector<std::optional<ProtectionReason>> DetailsPanel::shownProtections() const {
    std::vector<std::optional<ProtectionReason>> answers;
    const auto& explore = model_.explore();
    if (!explore) return answers;
    std::vector<NodeID> shown;
    // The scanned folder itself is never offered, whatever the answer.
    if (explore->selection().empty() && !ExploreModel::isScanRoot(explore->current()))
        shown.push_back(explore->current().id);
    else shown.assign(explore->selection().begin(), explore->selection().end());
    // Answers are compared by position with those of the last build. Sorting gives the same ids
    // the same places, whatever order the selection yields them in.
    std::sort(shown.begin(), shown.end(),
              [](const NodeID& a, const NodeID& b) { return a.description() < b.description(); });
    for (const auto& id : shown) answers.push_back(model_.protection(id));
    return answers;
}

void DetailsPanel::refresh() {
    if (!alive_) return;
    // Taken before the build, so an answer that changes while the content is being made still
    // differs from this record and leads to another refresh.
    builtWith_ = shownProtections();
    QWidget* old = takeWidget();
    // takeWidget() hands the old content over without deleting it. It is deleted later, not at
    // once, so that a refresh reached from one of its buttons' clicks does not destroy the button
    // while its signal is still running.
    if (old) old->deleteLater();
    content_ = nullptr;
    const auto& explore = model_.explore();
    // Repaints also when nothing is left to show; otherwise the fill of the former content would
    // stay on the screen.
    viewport()->update();
    if (!explore) return;

    // Set before the builders run, as they give it as the parent of what they make. It has no
    // parent itself until setWidget() takes ownership.
    content_ = new QWidget;
    content_->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(spacing);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    const auto selected = explore->selectedNodes();
    // Two or more nodes get the summary and one gets its facts. With no primary node the open
    // folder stands in, marked as current.
    if (selected.size() >= 2) buildSeveral(column, selected);
    else if (auto primary = explore->primaryNode()) buildSingle(column, *primary, false);
    else buildSingle(column, explore->current(), true);
    column->addStretch(1);
    // Comes last because a scroll area needs the widget's layout to be in place when it takes the
    // widget.
    setWidget(content_);
}

// `isCurrent` means the open folder is shown for want of a selection. It then has no share of a
// parent and no Open button, and if it is the scanned folder it cannot be moved.
void DetailsPanel::buildSingle(QVBoxLayout* column, const FileNode& node, bool isCurrent) {
    const Theme theme = Theme::of(this);
    const auto& palette = theme.palette;
    const ExploreModel& explore = *model_.explore();
    const QColor ink = toQColor(palette.ink);

    column->addWidget(plainLabel(isCurrent ? QStringLiteral("This folder") : QStringLiteral("Selected"),
                                 TextStyle::caption, palette.muted, content_));
    auto* name = new HeadingLabel(safe(node.displayName), content_);
    name->setObjectName(QStringLiteral("ItemName"));
    name->setFont(textFont(TextStyle::title3, QFont::DemiBold));
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    colour(name, palette.ink);
    column->addWidget(name);
    column->addWidget(plainLabel(text(Format::kind(node.kind)), TextStyle::callout, palette.muted, content_));

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(gridColumnSpacing);
    grid->setVerticalSpacing(gridRowSpacing);
    int row = 0;
    // Adds one row of the grid and moves `row` on, so right after a call the new value sits at row
    // - 1. The accessible name joins label and value, as in "Size: unknown", because a screen
    // reader that lands on the value alone would not say what it measures.
    auto fact = [&](const QString& label, const QString& value, bool elides = false) {
        auto* key = plainLabel(label, TextStyle::callout, palette.muted, content_);
        QLabel* shown = elides ? new MiddleElidedLabel(value, content_)
                               : plainLabel(value, TextStyle::callout, palette.ink, content_);
        if (elides) colour(shown, palette.ink);
        shown->setFont(monospacedDigits(textFont(TextStyle::callout)));
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        shown->setAccessibleName(label + QStringLiteral(": ") + value);
        grid->addWidget(key, row, 0, Qt::AlignLeft | Qt::AlignTop);
        // An eliding value takes the whole column, so it gives up its middle only when the column
        // is too narrow, not when its own hint was taken before its font was set.
        grid->addWidget(shown, row, 1, elides ? Qt::Alignment(Qt::AlignTop) : Qt::AlignLeft | Qt::AlignTop);
        ++row;
    };
    // A folder the scan never read has no sizes to show: its zeros are not an empty folder's.
    const bool sizeUnknown = ExploreModel::sizeUnknown(node);
    const QString unknown = QStringLiteral("unknown");
    fact(QStringLiteral("Size"), sizeUnknown ? unknown : text(Format::bytes(node.logicalBytes)));
    fact(QStringLiteral("On disk"), sizeUnknown ? unknown : text(Format::bytes(node.allocatedBytes)));
    if (!isCurrent) {
        std::optional<FileNode> parent = node.parentID ? explore.node(*node.parentID) : std::nullopt;
        // The share is taken of the node's own parent, which need not be the open folder. The open
        // folder serves only when the parent is not given or not found.
        const FileNode& of = parent ? *parent : explore.current();
        // At least 1, so that a parent measuring zero does not lead to a division by zero: an
        // empty file in it counts as 0 of 1. Both sides are measured in the explorer's size mode,
        // so they compare like with like.
        const std::int64_t total = std::max<std::int64_t>(measured(of, explore.sizeMode()), 1);
        fact(QStringLiteral("Share of folder"),
             sizeUnknown ? unknown : text(Format::percent(measured(node, explore.sizeMode()), total)));
    }
    if (isContainer(node))
        fact(QStringLiteral("Items"), ExploreModel::itemCountUnknown(node)
                                          ? QStringLiteral("unknown")
                                          : text(Format::items(node.descendantCount)));
    fact(QStringLiteral("Modified"), text(Format::relativeDate(node.modifiedAt, now())));
    if (!node.relativePath.empty()) {
        fact(QStringLiteral("Path"), safe(node.relativePath), true);
        // The path's row was just added, so it is the one before `row`.
        grid->itemAtPosition(row - 1, 1)->widget()->setObjectName(QStringLiteral("PathValue"));
    }
    if (!node.fileExtension.empty()) fact(QStringLiteral("Type"), text(node.fileExtension).toUpper());
    // The value column takes the spare width, which gives the path as much room as there is before
    // it is shortened.
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);

    const auto caveats = ExploreModel::caveats(node);
    if (!caveats.empty()) {
        auto* notes = new QVBoxLayout;
        notes->setSpacing(caveatSpacing);
        for (const auto& caveat : caveats) notes->addWidget(new Callout(Callout::Kind::warning, text(caveat), content_));
        column->addLayout(notes);
    }
    column->addWidget(divider(content_));

    auto* actions = new QVBoxLayout;
    actions->setSpacing(actionSpacing);
    AppModel* model = &model_;
    if (!isCurrent && isContainer(node) && !node.flags.contains(FileNodeFlags::inaccessible)) {
        auto* open = bordered(QStringLiteral("Open"), "arrow.down.right.square", ink, content_);
        // The click handlers copy the id or the node. `node` is a reference that may point into a
        // local of refresh(), gone long before a click.
        connect(open, &QPushButton::clicked, this, [model, id = node.id] { model->drillDown(id); });
        actions->addWidget(open);
    }
    auto* look = bordered(QString::fromUtf8(ScreenText::preview), "eye", ink, content_);
    look->setToolTip(QStringLiteral("Preview (Space)"));
    // A preview has to read the item, so it needs one that is both readable and still in place.
    // Showing it in the file manager needs only the second.
    look->setEnabled(!node.flags.contains(FileNodeFlags::inaccessible) && !node.flags.contains(FileNodeFlags::stale));
    connect(look, &QPushButton::clicked, this, [model, node] { model->quickLook(node); });
    actions->addWidget(look);
    auto* reveal = bordered(QString::fromUtf8(ScreenText::showInFileManager), "folder", ink, content_);
    reveal->setEnabled(!node.flags.contains(FileNodeFlags::stale));
    connect(reveal, &QPushButton::clicked, this, [model, node] { model->revealInFileManager(node); });
    actions->addWidget(reveal);
    auto* copy = bordered(QStringLiteral("Copy path"), "doc.on.doc", ink, content_);
    copy->setToolTip(QStringLiteral("Copies the path relative to the scanned folder. Nothing leaves this computer."));
    connect(copy, &QPushButton::clicked, this, [model, node] { model->copyRelativePath(node); });
    actions->addWidget(copy);
    column->addLayout(actions);
    column->addWidget(divider(content_));

    TrashTarget target;
    target.count = 1;
    // The size on disk, not the logical one, since that is the space a move can free.
    target.bytes = node.allocatedBytes;
    // Only the scanned folder itself stays; a folder opened below it moves like any item.
    if (isCurrent && ExploreModel::isScanRoot(node)) {
        // `ids` stays empty as well, so buildTrashSection() would disable both buttons even
        // without the reason.
        target.blockedReason = notMovableRoot;
    } else {
        target.ids = {node.id};
        if (node.flags.contains(FileNodeFlags::stale)) {
            target.blockedReason = alreadyMoved;
        } else {
            // What the review would keep is not offered: the same rules, asked ahead.
            model_.askProtections({node});
            // The question goes out before the offer is read, as the offer rests on the same
            // rules. `kept` marks the reason as the review's own, which puts it on the buttons
            // too.
            if (const auto offer = model_.moveOffer({node}); offer.reason) {
                target.blockedReason = std::string(CleanupReviewView::reasonText(*offer.reason, node));
                target.kept = true;
            }
        }
    }
    buildTrashSection(column, target);
}

// Called with at least two nodes. The two sums come from the explorer and cover the selection,
// while the bytes in the Trash note come from the offer and may be fewer.
void DetailsPanel::buildSeveral(QVBoxLayout* column, const std::vector<FileNode>& nodes) {
    const Theme theme = Theme::of(this);
    const auto& palette = theme.palette;
    const ExploreModel& explore = *model_.explore();

    column->addWidget(plainLabel(QStringLiteral("Selected"), TextStyle::caption, palette.muted, content_));
    auto* count = new HeadingLabel(text(Format::items(std::int64_t(nodes.size()))), content_);
    count->setFont(textFont(TextStyle::title3, QFont::DemiBold));
    colour(count, palette.ink);
    column->addWidget(count);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(gridColumnSpacing);
    grid->setVerticalSpacing(gridRowSpacing);
    const std::pair<QString, std::int64_t> facts[] = {{QStringLiteral("Size"), explore.selectedLogicalBytes()},
                                                      {QStringLiteral("On disk"), explore.selectedAllocatedBytes()}};
    int row = 0;
    for (const auto& [label, bytes] : facts) {
        grid->addWidget(plainLabel(label, TextStyle::callout, palette.muted, content_), row, 0, Qt::AlignLeft);
        auto* value = plainLabel(text(Format::bytes(bytes)), TextStyle::callout, palette.ink, content_);
        value->setFont(monospacedDigits(textFont(TextStyle::callout)));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(value, row++, 1, Qt::AlignLeft);
    }
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);

    auto* paths = new QVBoxLayout;
    paths->setSpacing(pathSpacing);
    QFont mono = textFont(TextStyle::caption);
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    // Lists the first maxListedPaths nodes and sums up the rest: with a limit of 5, 8 nodes would
    // end in "and 3 more". A node without a relative path is listed by its display name, so that
    // no line is blank.
    for (std::size_t i = 0; i < nodes.size() && i < std::size_t(maxListedPaths); ++i) {
        const auto& node = nodes[i];
        auto* line = new QLabel(safe(node.relativePath.empty() ? node.displayName : node.relativePath), content_);
        line->setTextFormat(Qt::PlainText);
        line->setFont(mono);
        colour(line, palette.muted);
        paths->addWidget(line);
    }
    if (nodes.size() > std::size_t(maxListedPaths))
        paths->addWidget(plainLabel(QStringLiteral("and %1 more").arg(ScreenText::count(std::int64_t(nodes.size()) - maxListedPaths)),
                                    TextStyle::caption, palette.muted, content_));
    column->addLayout(paths);

    auto* clear = bordered(QStringLiteral("Clear selection"), {}, QColor(), content_);
    connect(clear, &QPushButton::clicked, this, [this] { model_.select(std::nullopt, false); });
    column->addWidget(clear, 0, Qt::AlignLeft);
    column->addWidget(divider(content_));

    TrashTarget target;
    // Ids and count cover the whole selection, including nodes the offer leaves out; only the
    // bytes are the offer's. The note tells the difference through `leftOut`.
    for (const auto& node : nodes) target.ids.push_back(node.id);
    target.count = std::int64_t(nodes.size());
    // "Frees up to" counts what the review would move; with nothing it would, the reason it gives.
    model_.askProtections(nodes);
    const auto offer = model_.moveOffer(nodes);
    target.bytes = offer.bytes;
    // One movable node is enough to keep the buttons enabled. `kept` is read only here, beside a
    // reason, because it names the node that reason is about.
    if (offer.movable.empty() && offer.reason) {
        target.blockedReason = std::string(CleanupReviewView::reasonText(*offer.reason, *offer.kept));
        target.kept = true;
    } else {
        target.leftOut = CleanupReviewView::leftOutText(offer.leftOut);
    }
    buildTrashSection(column, target);
}

// Draws the two buttons and the note for either builder. No ids or any blocking reason disables
// both buttons.
void DetailsPanel::buildTrashSection(QVBoxLayout* column, const TrashTarget& target) {
    const Theme theme = Theme::of(this);
    const auto& palette = theme.palette;
    auto* section = new QVBoxLayout;
    section->setSpacing(trashSpacing);
    const bool blocked = target.ids.empty() || target.blockedReason.has_value();
    AppModel* model = &model_;

    const QColor danger = toQColor(palette.danger);
    auto* trash = bordered(target.count < 2 ? QStringLiteral("Move to Trash…")
                                            : QStringLiteral("Move %1 items to Trash…").arg(ScreenText::count(target.count)),
                           "trash", danger, content_);
    trash->setObjectName(QStringLiteral("TrashButton"));
    trash->setEnabled(!blocked);
    tintWhileEnabled(trash, danger, "trash");
    // The ids are copied into the handler because `target` is a local of the builder that called.
    connect(trash, &QPushButton::clicked, this, [model, ids = target.ids] { model->beginCleanup(ids); });
    // The review's reason when it blocks the move, otherwise the text on what is left out, which
    // may be empty. For the scanned folder `kept` is false and `leftOut` empty, so its buttons
    // keep their usual tooltips.
    const QString keptBecause = target.kept && target.blockedReason ? text(*target.blockedReason) : target.leftOut;
    section->addWidget(trash, 0, Qt::AlignLeft);

    const auto& queue = model_.queue();
    // The test for ids comes first because all_of is true for an empty list, which would show a
    // target without ids as queued.
    const bool allStaged = !target.ids.empty() && std::all_of(target.ids.begin(), target.ids.end(),
                                                              [&](const NodeID& id) { return queue.contains(id); });
    // Only a fully queued target changes the label. With 2 of 3 items queued it still reads "Add 3
    // to cleanup queue", and all three ids go to enqueue().
    const QString queueLabel = allStaged          ? QStringLiteral("In the cleanup queue")
                               : target.count < 2 ? QStringLiteral("Add to cleanup queue")
                                                  : QStringLiteral("Add %1 to cleanup queue").arg(ScreenText::count(target.count));
    auto* stage = bordered(queueLabel, allStaged ? "tray.full" : "tray.and.arrow.down", toQColor(palette.ink), content_);
    stage->setToolTip(QStringLiteral("Stage this for one review later, with items from other folders"));
    // The review's reason, where a pointer or a screen reader meets the disabled actions.
    if (!keptBecause.isEmpty())
        for (QPushButton* action : {trash, stage}) {
            action->setToolTip(keptBecause);
            action->setAccessibleDescription(keptBecause);
        }
    stage->setEnabled(!blocked && !allStaged);
    connect(stage, &QPushButton::clicked, this, [model, ids = target.ids] { model->enqueue(ids); });
    section->addWidget(stage, 0, Qt::AlignLeft);

    // A blocking reason replaces the whole promise of freed space, so a size is named only where
    // the move is offered.
    QString explanation = target.blockedReason
                              ? text(*target.blockedReason)
                              : QStringLiteral("Opens a review first. Frees up to ") + text(Format::bytes(target.bytes)) +
                                    QStringLiteral(". Items go to the Trash, never straight to deletion.");
    if (!target.blockedReason && !target.leftOut.isEmpty()) explanation += QStringLiteral(" ") + target.leftOut;
    auto* note = plainLabel(explanation, TextStyle::caption, palette.muted, content_);
    note->setObjectName(QStringLiteral("TrashExplanation"));
    section->addWidget(note);
    column->addLayout(section);
}

} // namespace bytegarden
