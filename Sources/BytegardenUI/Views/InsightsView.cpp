/*
 * Shows what the storage detectors found as a column of cards, followed by a breakdown by file
 * type and by kind. The screen owns the state that has to outlive a card: which detectors are open
 * and which nodes are picked. Cards and their table models read that state and send changes back
 * to the screen, which has the cards refreshed. The cards point into the screen's own copy of the
 * report, so they must be destroyed before that copy is replaced or released. Picked items leave
 * through the model, either into the queue or into a review.
 */
#include "BytegardenUI/Views/InsightsView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Theme/WrappingLabel.hpp"
#include "BytegardenUI/Views/AccessibleEvents.hpp"
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/KeyboardConventions.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "Domain/Saturating.hpp"
#include "Presentation/Format.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace bytegarden {

namespace {

QString plain(const std::string& text) { return QString::fromStdString(text); }
using ScreenText::safe;

constexpr const char* subtitleText =
    "What is taking space, explained. Nothing is removed until you review it.";
constexpr const char* noResultsText = "None of the known storage sinks were found in this scan.";
constexpr const char* analyzingText = "Analyzing snapshot\u2026";
constexpr const char* addHelpHighRisk =
    "High-risk items are not staged from Insights; handle them from their own tool.";
constexpr const char* addHelp = "Stage for one review later";
constexpr const char* reviewHelpHighRisk =
    "High-risk items are not offered for Trash from Insights; handle them from their own tool.";

// The switch has no default, so a compiler can point out a level added later without a case. The
// last return serves only a value that no case names.
RGBA riskColor(RiskLevel risk, const Palette& palette) {
    switch (risk) {
    case RiskLevel::low: return palette.info;
    case RiskLevel::medium: return palette.warning;
    case RiskLevel::high: return palette.danger;
    }
    return palette.info;
}

// The format is set because QLabel otherwise guesses it, and a file name that looks like HTML
// would be drawn as markup. The colour is left to the caller, since it follows the theme.
QLabel* textLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* shown = new QLabel(text, parent);
    shown->setTextFormat(Qt::PlainText);
    shown->setFont(font);
    return shown;
}

WrappingLabel* wrapping(const QString& text, const QFont& font, QWidget* parent) {
    auto* shown = new WrappingLabel(text, parent);
    shown->setTextFormat(Qt::PlainText);
    shown->setFont(font);
    return shown;
}

// A filled circle in the risk colour; decoration only.
class RiskDot final : public QWidget {
public:
    static constexpr int diameter = 8;
    explicit RiskDot(QWidget* parent) : QWidget(parent) {
        setFixedSize(diameter, diameter);
        setAccessibleName(QString());
    }
    // Written by InsightCard::refreshColors, which calls update() afterwards because setting a
    // plain field does not cause a repaint.
    QColor color;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(rect()));
    }
};

// The flexible area of a file-type row and the bar in it, its length a share of the total.
class ShareBar final : public QWidget {
public:
    static constexpr int height = 10;
    static constexpr qreal radius = 2;
    ShareBar(std::int64_t bytes, std::int64_t total, QWidget* parent) : QWidget(parent), bytes_(bytes), total_(total) {
        setFixedHeight(height);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setMinimumWidth(0);
    }
    // Computed from the present width at each paint, so the bar keeps its share when the row is
    // resized.
    double length() const { return InsightsView::barLength(bytes_, total_, width()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QColor fill = toQColor(Theme::of(this).palette.accent);
        // Three quarters of the accent's own opacity: an accent at 0.8 is drawn at 0.6.
        fill.setAlphaF(fill.alphaF() * 0.75);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, length(), height), radius, radius);
        painter.fillPath(path, fill);
    }

private:
    std::int64_t bytes_;
    std::int64_t total_;
};

// Lower-cases the whole text, then raises each letter that opens a word. Only white space starts a
// word: "DISK image" becomes "Disk Image", while in "3d-model" the digit uses up the start, so
// neither the d nor the m is raised.
QString capitalized(const std::string& text) {
    QString words = QString::fromStdString(text).toLower();
    bool start = true;
    for (QChar& c : words) {
        if (start && c.isLetter()) c = c.toUpper();
        start = c.isSpace();
    }
    return words;
}

} // namespace

// MARK: Match list

InsightMatchesModel::InsightMatchesModel(InsightsView& screen, const InsightResult& result,
                                         std::vector<const FileNode*> matches, bool protectedList, QObject* parent)
    : QAbstractTableModel(parent), screen_(screen), result_(result), matches_(std::move(matches)),
      protected_(protectedList) {}

// Called by the card's refresh, since the picks live in the screen and the view cannot see them
// change. Without rows there is no valid index to report, hence the test.
void InsightMatchesModel::picksChanged() {
    if (rowCount() > 0) emit dataChanged(index(0, Column::path), index(rowCount() - 1, Column::path), {Qt::CheckStateRole});
}

// Keeps the colours that data() hands out. Until the first call they are invalid, and data() then
// gives no foreground, which leaves the text in the view's own colour.
void InsightMatchesModel::setColors(const QColor& muted, const QColor& warning) {
    muted_ = muted;
    warning_ = warning;
    if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

// Caps the list at listedMatches and takes the first ones, so the order of the matches decides
// which are shown. Cells of a table have no children, so a valid parent has no rows.
int InsightMatchesModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return static_cast<int>(std::min<std::size_t>(matches_.size(), InsightCard::listedMatches));
}

// The plain list stops just before reason, so reason has to stay behind the path, size, map and
// finder columns and directly before columns. A column added after reason would be missing from
// the plain list.
int InsightMatchesModel::columnCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return protected_ ? Column::columns : Column::reason;
}

QVariant InsightMatchesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const FileNode& match = *matches_[static_cast<std::size_t>(index.row())];
    switch (index.column()) {
    case Column::path:
        // The check state is read from the screen and not kept here, so two cards that list the
        // same node agree. The protected list answers nothing for that role and so shows no boxes.
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return safe(match.relativePath);
        if (role == Qt::CheckStateRole && !protected_)
            return screen_.picked().contains(match.id) ? Qt::Checked : Qt::Unchecked;
        if (role == Qt::FontRole) {
            QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            font.setPixelSize(pixelSize(TextStyle::callout));
            return font;
        }
        if (role == Qt::ForegroundRole && protected_ && muted_.isValid()) return muted_;
        return {};
    case Column::reason: {
        auto reason = result_.protection(match.id);
        // A match without a recorded protection leaves the cell blank.
        if (!reason) return {};
        // The words the review shows for the same item.
        QString text = QString::fromUtf8(CleanupReviewView::reasonText(*reason, match).data());
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) return text;
        if (role == Qt::FontRole) return textFont(TextStyle::caption);
        if (role == Qt::ForegroundRole && warning_.isValid()) return warning_;
        return {};
    }
    case Column::size:
        if (role == Qt::DisplayRole) return plain(Format::bytes(match.allocatedBytes));
        if (role == Qt::FontRole) return monospacedDigits(QFont());
        if (role == Qt::ForegroundRole && muted_.isValid()) return muted_;
        if (role == Qt::TextAlignmentRole) return int(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    case Column::map:
    case Column::finder: {
        bool map = index.column() == Column::map;
        // These cells show only an icon; the words for it go to the tool tip and the screen
        // reader.
        if (role == Qt::DecorationRole) return Symbols::tinted(map ? "map" : "folder", muted_);
        if (role == Qt::ToolTipRole || role == Qt::AccessibleTextRole)
            return map ? QStringLiteral("Show in map") : QString::fromUtf8(ScreenText::showInFileManager);
        return {};
    }
    default: return {};
    }
}

// Takes a tick from the view. Nothing is stored or announced here: the pick goes to the screen,
// which schedules a refresh of the cards, and that ends in picksChanged. The flags are tested
// first because a caller can reach this without going through an enabled cell.
bool InsightMatchesModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != Column::path || role != Qt::CheckStateRole) return false;
    if (!(flags(index) & Qt::ItemIsUserCheckable) || !(flags(index) & Qt::ItemIsEnabled)) return false;
    const FileNode& match = *matches_[static_cast<std::size_t>(index.row())];
    screen_.pick({match.id}, value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags InsightMatchesModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // The protected list and the columns beside the path are enabled but not checkable, so setData
    // turns them down.
    if (index.column() != Column::path || protected_) return Qt::ItemIsEnabled;
    const FileNode& match = *matches_[static_cast<std::size_t>(index.row())];
    // High-risk matches and items moved to the Trash since the scan cannot be picked here.
    bool pickable = result_.detector.risk != RiskLevel::high && !match.flags.contains(FileNodeFlags::stale);
    // An item that cannot be picked stays checkable but is not enabled: its box is drawn greyed
    // out, and setData refuses it.
    return pickable ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable : Qt::ItemIsUserCheckable;
}

// MARK: Card

InsightCard::InsightCard(InsightsView& screen, const InsightResult& result, QWidget* parent)
    : QWidget(parent), screen_(screen), result_(result), card_(new Card), riskLabel_(nullptr),
      riskDot_(new RiskDot(this)), showHide_(new QPushButton(this)), selectAll_(new QPushButton(QStringLiteral("Select all"), this)),
      clear_(new QPushButton(QStringLiteral("Clear"), this)), add_(new QPushButton(this)), review_(new QPushButton(this)) {
    const StorageDetector& detector = result.detector;
    setObjectName(QString::fromStdString("InsightCard-" + detector.id));
    // Splits the matches by the node IDs in the protections. Each match lands in exactly one of
    // the two lists, in its original order. The lists hold addresses inside result.matches, so the
    // result must outlive the card and its matches must stay where they are.
    std::unordered_set<NodeID> kept;
    for (const auto& protection : result.protections) kept.insert(protection.nodeID);
    for (const auto& match : result.matches) (kept.contains(match.id) ? kept_ : movable_).push_back(&match);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card_);
    card_->setParent(this);
    QVBoxLayout* column = card_->contentLayout();
    column->setSpacing(spacing);

    auto* titleRow = new QHBoxLayout;
    auto* title = textLabel(safe(detector.title), textFont(TextStyle::headline), this);
    auto* total = textLabel(plain(Format::bytes(result.totalAllocated)), monospacedDigits(textFont(TextStyle::headline)), this);
    auto* count = textLabel(plain("\u00B7 " + Format::items(static_cast<std::int64_t>(result.count()))),
                        textFont(TextStyle::callout), this);
    titleRow->addWidget(title, 0, Qt::AlignBaseline);
    titleRow->addStretch(1);
    titleRow->addWidget(total, 0, Qt::AlignBaseline);
    titleRow->addWidget(count, 0, Qt::AlignBaseline);
    column->addLayout(titleRow);
    // Labels are gathered by colour role so that refreshColors can go over them. A label made
    // later has to be pushed into one of these lists as well, or it misses the theme's colours.
    inkLabels_ = {title, total};
    mutedLabels_ = {count};

    auto* riskRow = new QHBoxLayout;
    riskRow->setSpacing(6);
    riskLabel_ = textLabel(plain(std::string(bytegarden::label(detector.risk))), textFont(TextStyle::caption, QFont::DemiBold), this);
    riskRow->addWidget(riskDot_, 0, Qt::AlignVCenter);
    riskRow->addWidget(riskLabel_, 0, Qt::AlignVCenter);
    riskRow->addStretch(1);
    column->addLayout(riskRow);
    // A risk speaks of what may be moved: with every match protected there is none to speak of.
    riskLabel_->setVisible(!movable_.empty());
    riskDot_->setVisible(!movable_.empty());
    if (!kept_.empty()) {
        protectedLine_ = wrapping(protectedText(result.protectedAllocated(), movable_.empty()),
                                  textFont(TextStyle::caption, QFont::DemiBold), this);
        protectedLine_->setObjectName(QStringLiteral("InsightProtectedLine"));
        column->addWidget(protectedLine_);
    }

    auto* what = wrapping(plain(detector.whatItIs), textFont(TextStyle::callout), this);
    auto* why = wrapping(plain("Why it grows: " + detector.whyLarge), textFont(TextStyle::callout), this);
    auto* advice = wrapping(plain("Recommendation: " + detector.recommendation), textFont(TextStyle::callout), this);
    auto* method = wrapping(plain("Method: " + detector.method), textFont(TextStyle::caption), this);
    for (QWidget* text : {static_cast<QWidget*>(what), static_cast<QWidget*>(why), static_cast<QWidget*>(advice),
                          static_cast<QWidget*>(method)})
        column->addWidget(text);
    inkLabels_.push_back(what);
    inkLabels_.push_back(advice);
    mutedLabels_.push_back(why);
    mutedLabels_.push_back(method);

    auto* actions = new QHBoxLayout;
    for (QPushButton* button : {showHide_, selectAll_, clear_, add_, review_}) {
        button->setAutoDefault(false);
        // The style's own focus is a recoloured hairline, lost on the card: a ring that shows.
        KeyboardConventions::showFocusRing(button, button);
    }
    actions->addWidget(showHide_);
    actions->addWidget(selectAll_);
    actions->addWidget(clear_);
    actions->addStretch(1);
    actions->addWidget(add_);
    actions->addWidget(review_);
    column->addLayout(actions);

    // The button acts on the state it showed.
    connect(showHide_, &QPushButton::clicked, this, [this] { screen_.setOpen(result_.id(), !isOpen()); });
    // Collects IDs and not pointers, because the screen's picks outlive the report in which these
    // matches lie.
    auto matchIDs = [](const std::vector<const FileNode*>& matches) {
        std::vector<NodeID> ids;
        ids.reserve(matches.size());
        for (const FileNode* match : matches) ids.push_back(match->id);
        return ids;
    };
    // Protected matches are never picked; clearing takes every pick of the card away.
    connect(selectAll_, &QPushButton::clicked, this, [this, matchIDs] { screen_.pick(matchIDs(movable_), true); });
    connect(clear_, &QPushButton::clicked, this, [this, matchIDs] {
        screen_.pick(matchIDs(movable_), false);
        screen_.pick(matchIDs(kept_), false);
    });
    // Both actions read the picks at the moment of the click and pass on those of this card alone.
    connect(add_, &QPushButton::clicked, this, [this] { screen_.model().enqueue(pickedMatches()); });
    connect(review_, &QPushButton::clicked, this, [this] { screen_.model().beginCleanup(pickedMatches()); });

    setAccessibleName(safe(detector.title) + QStringLiteral(", ") + plain(Format::bytes(result.totalAllocated)) +
                      QStringLiteral(", ") + plain(std::string(bytegarden::label(detector.risk))));
    // Read as a group by that name, which the focus entering any of its buttons speaks first.
    setAccessibleRole(this, QAccessible::Grouping);
    // Comes after the labels are made, because refreshColors uses riskLabel_ and riskDot_ without
    // a null test. The refresh after it sets the button texts and, for a detector already in the
    // expanded set, makes the lists at once, so an open card is open again after the body is
    // rebuilt.
    followTheme(this, [this] { refreshColors(); });
    refresh();
}

bool InsightCard::isHighRisk() const { return result_.detector.risk == RiskLevel::high; }
bool InsightCard::isOpen() const { return screen_.expanded().contains(result_.id()); }

// The screen's set covers all cards, so it is filtered through the movable matches of this one. A
// node that this card protects is left out even if another card lists it as movable and it was
// picked there.
std::vector<NodeID> InsightCard::pickedMatches() const {
    std::vector<NodeID> ids;
    for (const FileNode* match : movable_)
        if (screen_.picked().contains(match->id)) ids.push_back(match->id);
    return ids;
}

// With all set, the amount is not used, since the card's title row already gives the total.
QString InsightCard::protectedText(std::int64_t bytes, bool all) {
    if (all) return QStringLiteral("All of this is protected and is not offered for the Trash.");
    return plain(Format::bytes(bytes)) + QStringLiteral(" of this is protected and is not offered for the Trash.");
}

QTableView* InsightCard::addList(std::vector<const FileNode*> matches, bool protectedList, InsightMatchesModel*& model,
                                 QLabel*& more) {
    // Counted here because the move on the next line empties the vector.
    const auto count = static_cast<std::int64_t>(matches.size());
    // model and more refer to members of the card. more is written only when the list is cut
    // short, so refresh has to test it for null.
    model = new InsightMatchesModel(screen_, result_, std::move(matches), protectedList, this);
    auto* list = new QTableView(this);
    list->setObjectName(protectedList ? QStringLiteral("InsightProtectedMatches") : QStringLiteral("InsightMatches"));
    list->setAccessibleName((protectedList ? QStringLiteral("Protected matches of ") : QStringLiteral("Matches of ")) +
                            safe(result_.detector.title));
    // The header gets its sections from the model's columns, so the model must be set before any
    // resize mode is given per column.
    list->setModel(model);
    list->setFrameShape(QFrame::NoFrame);
    list->setShowGrid(false);
    list->setWordWrap(false);
    list->setTextElideMode(Qt::ElideMiddle);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    // The arrows move between the cells, Space picks a match, Return shows it in the map or the
    // file manager, as a click does.
    list->setFocusPolicy(Qt::StrongFocus);
    // One stop of the Tab chain: the arrows, not Tab, move within it.
    list->setTabKeyNavigation(false);
    list->horizontalHeader()->hide();
    list->verticalHeader()->hide();
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QHeaderView* header = list->horizontalHeader();
    header->setSectionResizeMode(InsightMatchesModel::path, QHeaderView::Stretch);
    header->setSectionResizeMode(InsightMatchesModel::size, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(InsightMatchesModel::map, QHeaderView::Fixed);
    header->setSectionResizeMode(InsightMatchesModel::finder, QHeaderView::Fixed);
    header->resizeSection(InsightMatchesModel::map, 28);
    header->resizeSection(InsightMatchesModel::finder, 28);
    if (protectedList) {
        // The reason stands beside the path it explains.
        header->setSectionResizeMode(InsightMatchesModel::reason, QHeaderView::Stretch);
        // moveSection takes visual positions, while these constants are logical columns; the two
        // agree only because no section has been moved yet. The model's column numbers stay the
        // same, so data() and the click handler go on using the enum.
        header->moveSection(InsightMatchesModel::reason, InsightMatchesModel::size);
    }
    // The whole list shows at once: the screen scrolls, not the card.
    int rowHeight = list->verticalHeader()->defaultSectionSize();
    // Room for every row and 2 pixels more: 12 rows of 24 pixels give 290. With both scroll bars
    // off, a lower height would put the last rows out of sight.
    list->setFixedHeight(rowHeight * model->rowCount() + 2);
    // The lambda copies the pointer held in model, not the reference to the card's member. Clicks
    // on other columns do nothing here; a tick in the path column goes through setData.
    auto press = [this, model](const QModelIndex& index) {
        if (!index.isValid()) return;
        const FileNode& match = model->match(index.row());
        if (index.column() == InsightMatchesModel::map) screen_.model().reveal(match.id);
        else if (index.column() == InsightMatchesModel::finder) screen_.model().revealInFileManager(match);
    };
    connect(list, &QTableView::clicked, this, press);
    connect(list, &QTableView::activated, this, press);
    card_->contentLayout()->addWidget(list);
    if (count > static_cast<std::int64_t>(listedMatches)) {
        // The figure is written out in the text, so it has to change together with listedMatches.
        // "The largest" rests on the matches being sorted by size, since rowCount takes the first
        // ones.
        more = textLabel(QStringLiteral("Showing the largest 200 of %1.").arg(ScreenText::count(count)),
                         textFont(TextStyle::caption), this);
        mutedLabels_.push_back(more);
        card_->contentLayout()->addWidget(more);
    }
    return list;
}

// Brings the card in line with the screen's open and picked sets. It can be run any number of
// times: the lists are made once, and later calls only recount, show and hide.
void InsightCard::refresh() {
    const bool open = isOpen();
    const auto picked = static_cast<long long>(pickedMatches().size());
    setSpokenText(showHide_, open ? QStringLiteral("Hide matches")
                                  : plain("Show " + Format::items(static_cast<std::int64_t>(result_.count()))));
    // With every match protected there is nothing to pick.
    const bool picking = open && !movable_.empty();
    selectAll_->setVisible(picking);
    clear_->setVisible(picking);
    add_->setVisible(picking);
    review_->setVisible(picking);
    setSpokenText(add_, QStringLiteral("Add %1 to queue").arg(ScreenText::count(std::int64_t(picked))));
    setSpokenText(review_, QStringLiteral("Review %1 for Trash\u2026").arg(ScreenText::count(std::int64_t(picked))));
    // High risk keeps both buttons off however many matches are picked, and the tool tips below
    // say why.
    add_->setEnabled(picked > 0 && !isHighRisk());
    review_->setEnabled(picked > 0 && !isHighRisk());
    add_->setToolTip(QString::fromUtf8(isHighRisk() ? addHelpHighRisk : addHelp));
    review_->setToolTip(isHighRisk() ? QString::fromUtf8(reviewHelpHighRisk) : QString());

    if (open && !listsMade_) {
        // The lists are made the first time the card opens, and kept while the card lives.
        listsMade_ = true;
        // addList receives a copy of the vector; movable_ and kept_ stay filled because the pick
        // buttons and pickedMatches go on reading them.
        if (!movable_.empty()) matches_ = addList(movable_, false, matchesModel_, more_);
        if (!kept_.empty()) {
            protectedHeader_ = textLabel(QStringLiteral("Protected"), textFont(TextStyle::caption, QFont::DemiBold), this);
            mutedLabels_.push_back(protectedHeader_);
            card_->contentLayout()->addWidget(protectedHeader_);
            protectedMatches_ = addList(kept_, true, protectedModel_, protectedMore_);
        }
        // Made after every card, the lists would come last in the Tab order: they follow their card's buttons.
        QWidget* before = review_;
        for (QWidget* list : {static_cast<QWidget*>(matches_), static_cast<QWidget*>(protectedMatches_)})
            if (list) {
                QWidget::setTabOrder(before, list);
                // The next list follows this one. When a list is absent the chain closes over it:
                // with only protected matches, their list comes straight after review_.
                before = list;
            }
        // The new lists and labels were not there for the last colour pass, and the new models
        // have no valid colours until setColors is called.
        refreshColors();
    }
    if (matches_) {
        matches_->setVisible(open);
        // Ticks are read again on each refresh, as a pick made in another card can change them
        // too.
        matchesModel_->picksChanged();
    }
    for (QWidget* shown : {static_cast<QWidget*>(more_), static_cast<QWidget*>(protectedHeader_),
                           static_cast<QWidget*>(protectedMatches_), static_cast<QWidget*>(protectedMore_)})
        if (shown) shown->setVisible(open);
}

// Colours are put on each widget by hand, so this runs for the theme and again when the lists are
// made. Before the card first opens there are no lists or models, hence the null tests.
void InsightCard::refreshColors() {
    Theme theme = Theme::of(this);
    for (QLabel* text : inkLabels_) setTextColor(text, toQColor(theme.palette.ink));
    for (QLabel* text : mutedLabels_) setTextColor(text, toQColor(theme.palette.muted));
    QColor risk = toQColor(riskColor(result_.detector.risk, theme.palette));
    setTextColor(riskLabel_, risk);
    // The constructor puts a RiskDot here, which is what makes the unchecked cast valid.
    static_cast<RiskDot*>(riskDot_)->color = risk;
    riskDot_->update();
    if (protectedLine_) setTextColor(protectedLine_, toQColor(theme.palette.warning));
    for (InsightMatchesModel* list : {matchesModel_, protectedModel_})
        if (list) list->setColors(toQColor(theme.palette.muted), toQColor(theme.palette.warning));
    for (QTableView* list : {matches_, protectedMatches_}) {
        if (!list) continue;
        // The rows lie on the card's surface; the pick boxes keep their frames.
        QPalette colors = list->palette();
        colors.setColor(QPalette::Base, toQColor(theme.palette.surface));
        colors.setColor(QPalette::Text, toQColor(theme.palette.ink));
        list->setPalette(colors);
    }
}

// MARK: Screen

InsightsView::InsightsView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), scroll_(new QScrollArea(this)), column_(nullptr),
      error_(new Callout(Callout::Kind::danger, QString())), progress_(new QWidget) {
    setObjectName(QStringLiteral("InsightsView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll_);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The cards' controls are the Tab stops, and Tab scrolls to them.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setWidgetResizable(true);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("InsightsContent"));
    auto* page = new QHBoxLayout(content);
    page->setContentsMargins(0, 0, 0, 0);
    auto* columnHolder = new QWidget(content);
    columnHolder->setMaximumWidth(maximumWidth);
    // Up to maximumWidth the column takes the full width; past that, the spare room goes to the
    // stretch beside it.
    page->addWidget(columnHolder, 1);
    page->addStretch(0);
    column_ = new QVBoxLayout(columnHolder);
    column_->setContentsMargins(padding, padding, padding, padding);
    column_->setSpacing(spacing);
    column_->addWidget(new ScreenHeader(QStringLiteral("Insights"), QString::fromUtf8(subtitleText), columnHolder));
    error_->setParent(columnHolder);
    column_->addWidget(error_);

    auto* progressRow = new QHBoxLayout(progress_);
    progressRow->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(progress_);
    // An empty range makes the bar show a busy animation in place of a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    spinner->setAccessibleName(QString::fromUtf8(analyzingText));
    progressRow->addWidget(spinner);
    progressRow->addWidget(textLabel(QString::fromUtf8(analyzingText), textFont(TextStyle::body), progress_));
    progressRow->addStretch(1);
    progress_->setParent(columnHolder);
    // rebuildBody finds the place of the body by the index of progress_, so this row has to stay
    // in the layout even while it is hidden.
    column_->addWidget(progress_);
    column_->addStretch(1);
    scroll_->setWidget(content);
    // The detail column's canvas shows through; setWidget() turned the fill on.
    content->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);

    connect(&model_, &AppModel::insightsReportChanged, this, &InsightsView::scheduleRefresh);
    connect(&model_, &AppModel::insightsErrorChanged, this, &InsightsView::scheduleRefresh);
    // The screen is not visible yet, so without a report this shows the indicator but does not ask
    // for one. showEvent does that.
    refresh();
}

// Gives null when no card stands for that detector, as is the case for every ID while there is no
// report.
InsightCard* InsightsView::card(const std::string& detectorID) const {
    for (InsightCard* shown : cards_)
        if (shown->result().id() == detectorID) return shown;
    return nullptr;
}

// The state is kept by detector ID and not in the card, so it survives a rebuild. For a detector
// without a card it is only noted, and a card made later starts out with it.
void InsightsView::setOpen(const std::string& detectorID, bool open) {
    if (open) expanded_.insert(detectorID);
    else expanded_.erase(detectorID);
    if (InsightCard* shown = card(detectorID)) shown->refresh();
}

// Repeating a pick, or removing one that is not there, leaves the set as it was, so callers need
// not check first.
void InsightsView::pick(const std::vector<NodeID>& ids, bool on) {
    for (const auto& id : ids) {
        if (on) picked_.insert(id);
        else picked_.erase(id);
    }
    // Picks belong to nodes: a node two cards list shows picked in both.
    cardRefreshes_.schedule();
}

// Goes over all cards, not just the one clicked, because they share one set of picks.
void InsightsView::refreshCards() {
    for (InsightCard* shown : cards_) shown->refresh();
}

// Clearing the flag lets refresh ask again if there is still no report, so coming back to the
// screen retries a run that failed. Qt marks a widget visible before it sends this event, and the
// isVisible() test in refresh relies on that.
void InsightsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    indicatorOnScreen_ = false; // shown anew: the indicator, if any, comes on screen now
    refresh();
}

// Switches between the indicator and the report's cards. The error callout is set apart from that
// choice, so an error can also stand above the cards of an existing report.
void InsightsView::refresh() {
    error_->setVisible(model_.insightsError().has_value());
    if (model_.insightsError()) error_->setText(plain(*model_.insightsError()));

    const auto& report = model_.insightsReport();
    if (!report) {
        if (body_) {
            // The card pointers go first, so that card() cannot return a deleted one. shown_ goes
            // last, because the cards hold addresses inside it.
            cards_.clear();
            delete body_;
            body_ = nullptr;
            noResults_ = nullptr;
            breakdown_ = nullptr;
            shown_.reset();
        }
        progress_->show();
        // Each time the indicator comes on screen the report is asked for; it stays while a run
        // is under way or after one failed, until the screen is shown again.
        if (isVisible() && !indicatorOnScreen_) {
            // Set before the call, so that a refresh set off by the loading itself does not ask a
            // second time.
            indicatorOnScreen_ = true;
            model_.loadInsights();
        }
        return;
    }
    progress_->hide();
    indicatorOnScreen_ = false;
    // Compared by value: an equal report leaves the cards and their lists in place, and a change
    // of the error alone touches only the callout.
    if (!shown_ || *shown_ != *report) rebuildBody();
}

void InsightsView::rebuildBody() {
    cards_.clear();
    // Deleted at once and not with deleteLater, because the old cards refer to the report that the
    // next line lets go. On the first build body_ is null and the delete does nothing.
    delete body_;
    // A copy, so the model may replace its report while the cards still stand; they are rebuilt
    // only when the scheduled refresh runs.
    shown_ = std::make_shared<const InsightsReport>(*model_.insightsReport());
    auto* holder = column_->parentWidget();
    body_ = new QWidget(holder);
    auto* layout = new QVBoxLayout(body_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    noResults_ = nullptr;
    if (shown_->results.empty()) {
        noResults_ = textLabel(QString::fromUtf8(noResultsText), textFont(TextStyle::body), body_);
        auto* empty = new Card(noResults_, body_);
        // With no card the screen has no control: the message is the stop the keyboard lands on.
        empty->setFocusPolicy(Qt::StrongFocus);
        empty->setAccessibleName(noResults_->text());
        KeyboardConventions::showFocusRing(empty, empty);
        followTheme(noResults_, [text = noResults_] { setTextColor(text, toQColor(Theme::of(text).palette.muted)); });
        layout->addWidget(empty);
    }
    for (const auto& result : shown_->results) {
        auto* shown = new InsightCard(*this, result, body_);
        cards_.push_back(shown);
        layout->addWidget(shown);
    }
    breakdown_ = breakdown(*shown_, body_);
    layout->addWidget(breakdown_);
    // Below the header and the error callout, above the trailing stretch.
    column_->insertWidget(column_->indexOf(progress_), body_);
}

// MARK: Breakdown

std::int64_t InsightsView::fileTypeTotal(const std::vector<BreakdownEntry>& extensions) {
    std::int64_t total = 0;
    // A sum too large for the type stops at its limit; a wrapped, negative total would spoil every
    // share.
    for (const auto& entry : extensions) total = saturatingAdd(total, entry.bytes);
    // The floor of 1 covers an empty list or sizes that are all zero, so the total can be divided
    // by.
    return std::max<std::int64_t>(total, 1);
}

// 50 of 200 bytes in a width of 300 gives 75. A share too small to see is raised to 2 pixels: 1 of
// 10000 bytes would give 0.03. A total of zero or less counts as no share and gives 2 as well.
double InsightsView::barLength(std::int64_t bytes, std::int64_t total, double width) {
    double share = total > 0 ? static_cast<double>(bytes) / static_cast<double>(total) : 0.0;
    return std::max(2.0, width * share);
}

QWidget* InsightsView::breakdown(const InsightsReport& report, QWidget* parent) {
    auto* section = new QWidget(parent);
    section->setObjectName(QStringLiteral("InsightsBreakdown"));
    auto* row = new QHBoxLayout(section);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(breakdownSpacing);

    // Returns the label it was given, so that a label can be made, coloured and stored in one
    // expression.
    auto muted = [](QLabel* text) {
        followTheme(text, [text] { setTextColor(text, toQColor(Theme::of(text).palette.muted)); });
        return text;
    };
    auto title = [](const char* text, QWidget* owner) {
        auto* shown = textLabel(QString::fromUtf8(text), textFont(TextStyle::headline), owner);
        followTheme(shown, [shown] { setTextColor(shown, toQColor(Theme::of(shown).palette.ink)); });
        return shown;
    };

    auto* types = new Card(nullptr, section);
    types->setObjectName(QStringLiteral("ByFileType"));
    types->contentLayout()->setSpacing(6);
    types->addWidget(title("By file type", types));
    // The sum runs over all file types, not only those listed, so the bars remain shares of the
    // whole when the list is cut to shownFileTypes.
    const std::int64_t total = fileTypeTotal(report.extensions);
    const std::size_t shownTypes = std::min<std::size_t>(report.extensions.size(), shownFileTypes);
    for (std::size_t i = 0; i < shownTypes; ++i) {
        const BreakdownEntry& entry = report.extensions[i];
        auto* line = new QWidget(types);
        auto* parts = new QHBoxLayout(line);
        parts->setContentsMargins(0, 0, 0, 0);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(pixelSize(TextStyle::callout));
        auto* name = textLabel(safe(entry.label), mono, line);
        // Each row is a widget with a layout of its own, so only fixed widths line the rows up.
        // The texts take 110, 80 and 90 pixels and the bar gets the rest, which makes the bars
        // start and end alike in each row and their lengths comparable.
        name->setFixedWidth(110);
        auto* bar = new ShareBar(entry.bytes, total, line);
        auto* size = muted(textLabel(plain(Format::bytes(entry.bytes)), monospacedDigits(QFont()), line));
        size->setFixedWidth(80);
        size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* count = muted(textLabel(plain(Format::items(entry.count)), textFont(TextStyle::caption), line));
        count->setFixedWidth(90);
        count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        parts->addWidget(name);
        parts->addWidget(bar, 1);
        parts->addWidget(size);
        parts->addWidget(count);
        // One phrase for the whole row; the bar is left out, as the size already says what it
        // draws.
        line->setAccessibleName(name->text() + QStringLiteral(", ") + size->text() + QStringLiteral(", ") + count->text());
        types->addWidget(line);
    }

    auto* kinds = new Card(nullptr, section);
    kinds->setObjectName(QStringLiteral("ByKind"));
    // With this card's width fixed, a wider screen gives its extra room to the file types and
    // their bars.
    kinds->setFixedWidth(kindCardWidth);
    kinds->contentLayout()->setSpacing(6);
    kinds->addWidget(title("By kind", kinds));
    for (const auto& entry : report.kinds) {
        auto* line = new QWidget(kinds);
        auto* parts = new QHBoxLayout(line);
        parts->setContentsMargins(0, 0, 0, 0);
        auto* name = textLabel(capitalized(entry.label), textFont(TextStyle::callout), line);
        auto* size = muted(textLabel(plain(Format::bytes(entry.bytes)), monospacedDigits(QFont()), line));
        auto* count = muted(textLabel(plain(Format::items(entry.count)), textFont(TextStyle::caption), line));
        parts->addWidget(name);
        parts->addStretch(1);
        parts->addWidget(size);
        parts->addWidget(count);
        line->setAccessibleName(name->text() + QStringLiteral(", ") + size->text() + QStringLiteral(", ") + count->text());
        kinds->addWidget(line);
    }
    types->contentLayout()->addStretch(1);
    kinds->contentLayout()->addStretch(1);
    // Aligned to the top, each card keeps its own height and does not grow to match the taller
    // one.
    row->addWidget(types, 1, Qt::AlignTop);
    row->addWidget(kinds, 0, Qt::AlignTop);
    return section;
}

} // namespace bytegarden
