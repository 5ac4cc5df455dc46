/*
 * Shows the children of the current folder as a sortable table and keeps it in step with the
 * explore model. The table model holds the shared list of nodes unmoved and sorts an array of
 * indexes into it; the view turns row numbers back into node ids before it calls AppModel. A
 * refresh has to update the rows first, since the selection, the accessible name and the column
 * widths are then derived from them. Selection travels both ways, so a flag marks the changes made
 * by the view itself, and another does the same for column widths.
 */
#include "BytegardenUI/Views/NodeTableView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/AccessibleEvents.hpp"
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/ScreenStyle.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "Presentation/Format.hpp"

#include <QApplication>
#include <QCollator>
#include <QCollatorSortKey>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace bytegarden {

namespace {

constexpr int iconSize = 16;
constexpr int nameSpacing = 6;
constexpr int markerSize = 12;
constexpr int rowHeight = 24;

// The entries are looked up by column number, both for the header titles and for the widths, so
// their order has to match the Column enum. The 0 for Name is not applied: the loops that read
// ideal start at column 1.
struct ColumnSpec {
    const char* title;
    int ideal;
};
// Each column's width, in points, until the rows are in; Modified never grows past it. The figures
// and the notes take what their widest text needs, Name what the others leave.
constexpr ColumnSpec columns[] = {
    {"Name", 0}, {"Size", 90}, {"On disk", 90}, {"Share", 60}, {"Items", 100}, {"Modified", 130}, {"Notes", 260},
};
// The names keep what they need up to this share of a narrow table, or this many characters beside
// their symbol, before the notes take what they need.
constexpr int nameShareDivisor = 5, nameShareTimes = 2;
// The room for the symbol is added to the width of nine characters, and the sum is then capped by
// the share above.
constexpr int nameFloorCharacters = 9, rowIconRoom = 28;

QString text(const std::string& value) {
    return QString::fromStdString(value);
}



// The Name cell: the category's symbol, the name (struck through when stale) and the queued
// marker, all at the fade of the map filter.
class NameDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The row's background, selection and focus from the style; the name and symbol are drawn
        // below, once. (The base delegate would fill the option from the index again, text and all.)
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        base.text.clear();
        base.icon = QIcon();
        base.features &= ~(QStyleOptionViewItem::HasDecoration | QStyleOptionViewItem::HasDisplay);
        // An option without a widget has no style of its own, so the application's style draws the
        // background instead.
        QStyle* style = base.widget ? base.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &base, painter, base.widget);

        painter->save();
        // The background is already drawn at full strength; from here on the opacity covers
        // symbol, name and marker alike. The save and restore around it keep the fade, font and
        // pen from reaching the next cell.
        painter->setOpacity(index.data(NodeTableModel::FadedRole).toBool() ? NodeTableModel::fadedOpacity : 1.0);
        QRect area = option.rect.adjusted(4, 0, -4, 0);
        const auto icon = index.data(Qt::DecorationRole).value<QIcon>();
        const QRect iconRect(area.left(), area.center().y() - iconSize / 2, iconSize, iconSize);
        icon.paint(painter, iconRect);
        // QRect::right() is the last pixel inside the rectangle, hence the 1. With the cell
        // starting at 0, the symbol covers 4 to 19 and the name starts at 26.
        area.setLeft(iconRect.right() + 1 + nameSpacing);

        QFont font = option.font;
        font.setStrikeOut(index.data(NodeTableModel::StaleRole).toBool());
        painter->setFont(font);
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        const bool queued = index.data(NodeTableModel::QueuedRole).toBool();
        // A queued row gives up 18 pixels, 12 for the marker and 6 for the gap, before the name is
        // elided, so a long name cannot push the marker out of the cell. In a column narrower than
        // that the width is held at 0, not negative.
        const int reserve = queued ? markerSize + nameSpacing : 0;
        const QString name = QFontMetrics(font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                           std::max(0, area.width() - reserve));
        painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter, name);
        if (queued) {
            // The marker follows the end of the name as drawn, after eliding, and not the right
            // edge of the column.
            const int x = area.left() + QFontMetrics(font).horizontalAdvance(name) + nameSpacing;
            const QColor tint = option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText);
            painter->drawPixmap(x, area.center().y() - markerSize / 2,
                                Symbols::pixmap("tray.full", markerSize, tint, painter->device()->devicePixelRatioF()));
        }
        painter->restore();
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        // Only queued rows get this tip, and it covers the whole Name cell, not just the marker.
        // Returning true ends the handling here; other rows go on to the base delegate.
        if (event->type() == QEvent::ToolTip && index.data(NodeTableModel::QueuedRole).toBool()) {
            QToolTip::showText(event->globalPos(), QStringLiteral("In the cleanup queue"), view);
            return true;
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
};

} // namespace

// A missing date counts as -1, just before the Unix epoch, so undated rows stand before all dates
// from 1970 on in ascending order and after them in descending order.
double sortableModified(const FileNode& node) {
    return node.modifiedAt ? unixSeconds(*node.modifiedAt) : -1;
}

// MARK: Rows

NodeTableModel::NodeTableModel(AppModel& model, QObject* parent)
    : QAbstractTableModel(parent), model_(model), alive_(&model), sortOrder_{{size, Qt::DescendingOrder}},
      shown_(std::make_shared<const std::vector<FileNode>>()) {
    // The first fill goes through the same path as later changes. Until then shown_ is an empty
    // list and not null, because the row code dereferences it without a check.
    exploreChanged();
}

// A table has no child rows, so a valid parent has to report 0, as Qt expects of flat models.
int NodeTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

int NodeTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columnTotal);
}

// sortRows has no case for share or notes: as a sort key either would leave all rows equal.
bool NodeTableModel::isSortable(Column column) {
    return column != share && column != notes;
}

// The flags outrank the kind, and stale outranks the other two: a stale folder that is also
// inaccessible shows the trash, not the lock. The views returned point at string literals, so they
// stay valid. The last return serves a kind value outside the enum.
std::string_view NodeTableModel::symbol(const FileNode& node) {
    if (node.flags.contains(FileNodeFlags::stale)) return "trash";
    if (node.flags.contains(FileNodeFlags::inaccessible)) return "lock";
    if (node.flags.contains(FileNodeFlags::excluded)) return "eye.slash";
    switch (node.kind) {
    case FileKind::directory: return "folder.fill";
    case FileKind::regular: return "doc";
    case FileKind::symlink: return "link";
    case FileKind::package: return "shippingbox";
    case FileKind::special: return "circle.dotted";
    case FileKind::unknown: return "questionmark";
    }
    return "questionmark";
}

QVariant NodeTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnTotal) return {};
    if (role == Qt::DisplayRole) return QString::fromUtf8(columns[section].title);
    return {};
}

// The view and the delegate read everything about a row here. Figures come from figureText, the
// same source collectFigureShapes measures, so a change to how a figure reads belongs there; made
// here alone, it would leave the column widths wrong.
QVariant NodeTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size())) return {};
    const FileNode& n = node(index.row());
    const auto column = static_cast<Column>(index.column());

    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case name: return ScreenText::safe(n.displayName);
        case size:
        case onDisk:
        case share:
        case items: return text(figureText(n, column));
        case modified: return text(Format::relativeDate(n.modifiedAt, now()));
        case notes: {
            QStringList caveats;
            for (const auto& caveat : ExploreModel::caveats(n)) caveats << text(caveat);
            return caveats.join(QStringLiteral("; "));
        }
        default: return {};
        }
    case Qt::FontRole:
        if (isFigure(column)) return figureFont();
        return {};
    case Qt::TextAlignmentRole:
        if (isFigure(column)) return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ForegroundRole:
        if (column == notes) return toQColor(theme_.palette.warning);
        return {};
    case Qt::DecorationRole:
        if (column == name) {
            const auto category = ExploreModel::category(n);
            const QColor tint = toQColor(categoryFill(category, theme_.scheme, theme_.style));
            // Rows with the same symbol and the same tint share one icon, so a large folder tints
            // only a few pixmaps. The key joins both, as in "doc#ff336699"; the alpha is part of
            // it, so tints differing only in transparency stay apart.
            const std::string key = std::string(symbol(n)) + tint.name(QColor::HexArgb).toStdString();
            auto found = icons_.find(key);
            if (found == icons_.end()) found = icons_.emplace(key, Symbols::tinted(symbol(n), tint)).first;
            return found->second;
        }
        return {};
    case Qt::AccessibleTextRole:
        if (column == name) {
            // alive_ is tested before model_ is used, here and in the roles below. Without an
            // explore model the plain name is read out.
            if (!alive_ || !model_.explore()) return ScreenText::safe(n.displayName);
            QString label = text(model_.explore()->accessibilityLabel(n));
            if (data(index, FadedRole).toBool()) label += QStringLiteral(", filtered");
            return label;
        }
        return data(index, Qt::DisplayRole);
    // Faded and queued are looked up on each read and not stored with the rows, which is why a
    // change of filter or queue needs no more than looksChanged.
    case FadedRole: return alive_ && model_.mapFilter().dims(n.id, ExploreModel::category(n));
    case QueuedRole: return alive_ && model_.queue().contains(n.id);
    case StaleRole: return n.flags.contains(FileNodeFlags::stale);
    case SymbolRole: return QString::fromUtf8(symbol(n).data(), qsizetype(symbol(n).size()));
    case NodeIDRole: return QString::fromStdString(n.id.storageValue());
    default: return {};
    }
}

bool NodeTableModel::isFigure(Column column) {
    return column == size || column == onDisk || column == share || column == items;
}

QFont NodeTableModel::figureFont() {
    return monospacedDigits(QFont());
}

// Gives the text of a figure column for both display and width measuring. It reads shownFolder_
// and shownMeasure_ for the share, so both have to be set before it is called for a new list.
std::string NodeTableModel::figureText(const FileNode& n, Column column) const {
    // A folder the scan never read has no sizes to show: its zeros are not an empty folder's.
    if (ExploreModel::sizeUnknown(n) && (column == size || column == onDisk)) return "unknown";
    if (ExploreModel::sizeUnknown(n) && column == share) return "—";
    switch (column) {
    case size: return Format::bytes(n.logicalBytes);
    case onDisk: return Format::bytes(n.allocatedBytes);
    case share: {
        // The total is at least 1, also for a folder that measures 0 or when no folder is shown,
        // so percent is never handed a zero to divide by.
        const std::int64_t total = shownFolder_ ? std::max<std::int64_t>(measured(*shownFolder_, shownMeasure_), 1) : 1;
        return Format::percent(measured(n, shownMeasure_), total);
    }
    case items:
        if (ExploreModel::itemCountUnknown(n)) return "unknown";
        return n.kind == FileKind::directory || n.kind == FileKind::package ? Format::items(n.descendantCount) : "—";
    default: return {};
    }
}

const std::vector<QString>& NodeTableModel::figureShapes(Column column) const {
    // The function returns a reference, so the empty answer for other columns needs an object that
    // outlives the call.
    static const std::vector<QString> none;
    return isFigure(column) ? figureShapes_[column] : none;
}

// Runs after shown_, shownFolder_ and shownMeasure_ are set, as the share texts depend on all
// three. "12.5" and "98.7" both become "00.5"-like forms with every digit zeroed, that is "00.0",
// and are stored once; figureWidth later makes up for digits wider than a zero.
void NodeTableModel::collectFigureShapes() {
    // Texts that differ only in their digits take one shape; a folder of many rows has few shapes.
    std::array<std::unordered_set<std::string>, columnTotal> shapes;
    for (const FileNode& n : *shown_)
        for (Column column : {size, onDisk, share, items}) {
            std::string shape = figureText(n, column);
            for (char& c : shape)
                if (c >= '0' && c <= '9') c = '0';
            shapes[column].insert(std::move(shape));
        }
    for (Column column : {size, onDisk, share, items}) {
        figureShapes_[column].clear();
        for (const std::string& shape : shapes[column]) figureShapes_[column].push_back(text(shape));
    }
}

void NodeTableModel::setTheme(const Theme& theme) {
    theme_ = theme;
    // The cached icons carry the old theme's tints in their keys. They would not be shown again
    // under new tints, only pile up.
    icons_.clear();
    looksChanged();
}

// The map from id to row is built on the first lookup after a sort, so sorting alone does not pay
// for it. Its values are sorted positions, not indexes into shown_. An id that is not among the
// rows gives -1, which callers have to check.
int NodeTableModel::rowOf(const NodeID& id) const {
    if (!rowOfIDMade_) {
        rowOfID_.clear();
        rowOfID_.reserve(rows_.size());
        for (std::size_t row = 0; row < rows_.size(); ++row) rowOfID_.emplace((*shown_)[rows_[row]].id, int(row));
        rowOfIDMade_ = true;
    }
    auto found = rowOfID_.find(id);
    return found == rowOfID_.end() ? -1 : found->second;
}

void NodeTableModel::setSortOrder(std::vector<SortKey> order) {
    sortOrder_ = std::move(order);
    // The reset makes the view drop its selection and current row, so whoever changes the order
    // has to put them back, as the header's click handler does with showSelection.
    beginResetModel();
    sortRows();
    endResetModel();
}

// Starting from size descending, a click on Name gives name ascending, then size descending. A
// second click turns only the name key to descending. A click on Size then moves size to the
// front, largest first, with name descending behind it. Each column appears at most once, so the
// list stays short.
void NodeTableModel::sortBy(Column column) {
    if (!isSortable(column)) return;
    auto order = sortOrder_;
    if (!order.empty() && order.front().column == column) {
        order.front().order = order.front().order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    } else {
        // The other keys stay behind it as tie-breakers; names read A to Z first, figures largest first.
        order.erase(std::remove_if(order.begin(), order.end(), [&](const SortKey& k) { return k.column == column; }),
                    order.end());
        order.insert(order.begin(), SortKey{column, column == name ? Qt::AscendingOrder : Qt::DescendingOrder});
    }
    setSortOrder(std::move(order));
}

void NodeTableModel::sortRows() {
    const auto& list = *shown_;
    rows_.resize(list.size());
    // Each sort starts again from the order of the list, so rows that tie on all keys fall back to
    // that order and not to the one left by the previous sort.
    std::iota(rows_.begin(), rows_.end(), 0u);
    const bool byName = std::any_of(sortOrder_.begin(), sortOrder_.end(), [](const SortKey& k) { return k.column == name; });
    // Comparing names by locale is costly, so it is done once per list and later sorts compare
    // integers. The test looks at the size alone; exploreChanged has to clear the ranks for a new
    // list, or one of equal length would be sorted by the old names.
    if (byName && nameRanks_.size() != list.size()) {
        // The locale is fixed, so the order does not change with the user's settings. Numeric mode
        // puts "file2" before "file10".
        QCollator collator{QLocale(QLocale::English, QLocale::UnitedStates)};
        collator.setNumericMode(true);
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::vector<QCollatorSortKey> keys;
        keys.reserve(list.size());
        for (const auto& child : list) keys.push_back(collator.sortKey(QString::fromStdString(child.displayName)));
        std::vector<std::uint32_t> order(list.size());
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a].compare(keys[b]) < 0; });
        nameRanks_.assign(list.size(), 0);
        // Names that collate as equal share a rank, which lets the next sort key decide between
        // them. For "Notes", "notes" and "Photos" the ranks are 0, 0 and 1. The first in order
        // keeps the 0 assigned above.
        for (std::size_t i = 1; i < order.size(); ++i)
            nameRanks_[order[i]] = nameRanks_[order[i - 1]] + (keys[order[i - 1]].compare(keys[order[i]]) < 0 ? 1 : 0);
    }
    // The first key that tells two rows apart decides. Each case sets c to -1, 0 or 1, the last
    // two from a bool. If no key does, the answer is false both ways, which std::stable_sort takes
    // as equal and keeps in list order.
    auto compare = [&](std::uint32_t a, std::uint32_t b) {
        const FileNode& x = list[a];
        const FileNode& y = list[b];
        for (const auto& key : sortOrder_) {
            int c = 0;
            switch (key.column) {
            case name: c = nameRanks_[a] < nameRanks_[b] ? -1 : nameRanks_[a] > nameRanks_[b]; break;
            case size: c = x.logicalBytes < y.logicalBytes ? -1 : x.logicalBytes > y.logicalBytes; break;
            case onDisk: c = x.allocatedBytes < y.allocatedBytes ? -1 : x.allocatedBytes > y.allocatedBytes; break;
            case items: c = x.descendantCount < y.descendantCount ? -1 : x.descendantCount > y.descendantCount; break;
            case modified: {
                const double l = sortableModified(x), r = sortableModified(y);
                c = l < r ? -1 : l > r;
                break;
            }
            default: break;
            }
            if (c != 0) return key.order == Qt::AscendingOrder ? c < 0 : c > 0;
        }
        return false;
    };
    std::stable_sort(rows_.begin(), rows_.end(), compare);
    // Every sort moves rows, so the map behind rowOf has to be rebuilt before its next use.
    rowOfIDMade_ = false;
}

void NodeTableModel::exploreChanged() {
    if (!alive_) return;
    const auto& explore = model_.explore();
    // One static list stands for no folder. A fresh one for each call would have a new address,
    // fail the comparison below and reset the model each time.
    static const ExploreModel::NodeList none = std::make_shared<const std::vector<FileNode>>();
    const ExploreModel::NodeList& list = explore ? explore->sharedChildren() : none;
    const std::optional<NodeID> folder = explore ? std::optional<NodeID>(explore->current().id) : std::nullopt;
    const SizeMode measure = explore ? explore->sizeMode() : SizeMode::logical;
    // The held list cannot be freed and its address reused, so the same pointer is the same rows.
    const bool sameRows = list == shown_ && folder == (shownFolder_ ? std::optional<NodeID>(shownFolder_->id)
                                                                     : std::nullopt) &&
                          measure == shownMeasure_;
    // With the same list, folder and measure a repaint is enough, and it spares the view's
    // selection and scroll position, which a reset would lose. The measure is part of the test
    // because the share column depends on it.
    if (sameRows) {
        looksChanged();
        return;
    }
    beginResetModel();
    shown_ = list;
    shownFolder_ = explore ? std::optional<FileNode>(explore->current()) : std::nullopt;
    shownMeasure_ = measure;
    // Has to come before sortRows, which reuses any ranks whose count matches the list.
    nameRanks_.clear();
    sortRows();
    collectFigureShapes();
    endResetModel();
}

void NodeTableModel::looksChanged() {
    // With no rows the last index would be row -1, which is not a valid range to announce.
    if (rows_.empty()) return;
    emit dataChanged(index(0, 0), index(int(rows_.size()) - 1, int(columnTotal) - 1));
}

// MARK: View

NodeTableView::NodeTableView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model), alive_(&model) {
    setObjectName(QStringLiteral("NodeTableView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    rows_ = new NodeTableModel(model_, this);
    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("NodeTable"));
    table_->setModel(rows_);
    table_->setItemDelegateForColumn(NodeTableModel::name, new NameDelegate(table_));
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Qt's own sorting would call the model's sort(); here clicks on the header go to sortBy,
    // which keeps the earlier keys as tie-breakers.
    table_->setSortingEnabled(false);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    table_->setAlternatingRowColors(true);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // One stop of the Tab chain, as a file manager's list: the arrows move between rows.
    table_->setTabKeyNavigation(false);
    // Fixed row heights: the view asks only the visible rows for their data.
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(rowHeight);
    auto* header = table_->horizontalHeader();
    header->setMinimumSectionSize(50);
    header->setStretchLastSection(false);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setSectionResizeMode(NodeTableModel::name, QHeaderView::Stretch);
    for (int c = 1; c < NodeTableModel::columnTotal; ++c) {
        header->setSectionResizeMode(c, QHeaderView::Interactive);
        header->resizeSection(c, columns[c].ideal);
    }
    // Sets only the arrow; it has to agree with the order the model starts with, size descending.
    header->setSortIndicator(NodeTableModel::size, Qt::DescendingOrder);
    column->addWidget(table_);
    // Key presses and keyboard menu requests arrive at the table, resizes of the visible area at
    // its viewport, so both are watched.
    table_->installEventFilter(this);
    table_->viewport()->installEventFilter(this);
    // The signal comes for any change of width. Those made by fitColumns are told apart by
    // fitting_, and Name is left out because it stretches by itself. What remains is the user's
    // dragging, and such a column keeps its width from then on. Connecting after the loop above
    // keeps the starting widths from counting.
    connect(header, &QHeaderView::sectionResized, this, [this](int section) {
        if (!fitting_ && section != NodeTableModel::name) userSized_.insert(section);
    });

    connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
        const auto clicked = static_cast<NodeTableModel::Column>(section);
        if (NodeTableModel::isSortable(clicked)) rows_->sortBy(clicked);
        // The header moves its arrow to whatever was clicked, even Share or Notes. Setting it from
        // the first sort key puts it back where the rows are really sorted.
        const auto& first = rows_->sortOrder().front();
        table_->horizontalHeader()->setSortIndicator(first.column, first.order);
        showSelection();
    });
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &NodeTableView::selectionEdited);
    connect(table_, &QTableView::customContextMenuRequested, this, [this](const QPoint& pos) {
        const QModelIndex index = table_->indexAt(pos);
        // A click below the last row passes -1, which gives an empty set and a menu whose actions
        // are disabled. popup returns at once, so the menu deletes itself on closing.
        QMenu* menu = contextMenu(affected(index.isValid() ? index.row() : -1));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(table_->viewport()->mapToGlobal(pos));
    });
    connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        const auto ids = affected(index.row());
        // A double click inside a selection of several rows opens nothing, as there is no single
        // target.
        if (ids.size() == 1) model_.drillDown(*ids.begin());
    });

    auto coalesced = [this] {
        // The refresh waits until control is back in the event loop, after the code that emitted
        // the signal is done. Several signals queue several calls, but those after the first find
        // the same rows and only repaint. Passing this as context drops a pending call when the
        // view is destroyed.
        QTimer::singleShot(0, this, [this] { exploreChanged(); });
    };
    connect(&model_, &AppModel::exploreChanged, this, coalesced);
    connect(&model_, &AppModel::mapFilterChanged, this, [this] { rows_->looksChanged(); });
    connect(&model_, &AppModel::queueChanged, this, [this] { rows_->looksChanged(); });
    followTheme(this, [this] {
        rows_->setTheme(Theme::of(this));
    });
    exploreChanged();
}

// The order matters: showSelection looks ids up in the new rows, and fitColumns measures the new
// figures.
void NodeTableView::exploreChanged() {
    if (!alive_) return;
    rows_->exploreChanged();
    showSelection();
    refreshAccessibleName();
    fitColumns();
}

// Example: if a 0 is 7.0 wide and the widest digit 7.2, the shape "000" measures 21.0 plus 3 times
// 0.2, or 21.6. That rounds up to 22, and with a margin of 3 on either side the column needs 28.
int NodeTableView::figureWidth(NodeTableModel::Column column) const {
    // In fractions of a pixel: a text whose width rounds down would be cut by its last fraction.
    const QFontMetricsF metrics(NodeTableModel::figureFont().resolve(table_->font()));
    // A face may draw its digits at their own widths: each counts as the widest of them.
    qreal digit = 0;
    for (char c = '0'; c <= '9'; ++c) digit = std::max(digit, metrics.horizontalAdvance(QLatin1Char(c)));
    const qreal wider = digit - metrics.horizontalAdvance(QLatin1Char('0'));
    qreal widest = 0;
    for (const QString& shape : rows_->figureShapes(column))
        widest = std::max(widest, metrics.horizontalAdvance(shape) + wider * qreal(shape.count(QLatin1Char('0'))));
    // The item view keeps this margin on either side of a cell's text.
    const int margin = table_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table_) + 1;
    return int(std::ceil(widest)) + 2 * margin;
}

void NodeTableView::fitColumns() {
    QHeaderView* header = table_->horizontalHeader();
    const QAbstractItemView* view = table_;
    const int width = table_->viewport()->width();
    // Before the first layout there is no width to share out; the viewport's resize event calls
    // this again.
    if (width <= 0) return;
    // A column of figures is as wide as its title (with the sort mark) and its widest figure, never
    // less; Modified and Notes as their title and the rows in view need, up to their ideal.
    std::array<int, NodeTableModel::columnTotal> widths{};
    std::array<int, NodeTableModel::columnTotal> least{};
    int taken = 0;
    for (int c = 1; c < NodeTableModel::columnTotal; ++c) {
        const auto column = static_cast<NodeTableModel::Column>(c);
        least[c] = header->sectionSizeHint(c);
        // A width set by hand is taken as it is, even below the title's need, but still counts
        // towards what is taken from the names.
        if (userSized_.contains(c))
            widths[c] = header->sectionSize(c);
        else if (NodeTableModel::isFigure(column))
            widths[c] = std::max(least[c], figureWidth(column));
        else if (column == NodeTableModel::notes)
            widths[c] = std::max(least[c], view->sizeHintForColumn(c));
        else
            widths[c] = std::min(columns[c].ideal, std::max(least[c], view->sizeHintForColumn(c)));
        taken += widths[c];
    }
    // The names keep what they need up to nine characters' width, or two fifths of a narrow table;
    // the notes in view are whole beside that, and give way, down to their title, only where they
    // cannot be (the details panel says them too). Past that the names take what is left and elide;
    // where nothing is left, the table scrolls rather than cut a figure.
    const int nameFloor =
        std::min(table_->fontMetrics().horizontalAdvance(QString(nameFloorCharacters, QLatin1Char('n'))) + rowIconRoom,
                 width * nameShareTimes / nameShareDivisor);
    // Short names claim only what they need. In a table 300 wide the cap is at most 120, from 300
    // * 2 / 5, yet names that need 80 claim 80.
    const int names = std::min(view->sizeHintForColumn(NodeTableModel::name), nameFloor);
    const int notes = NodeTableModel::notes;
    if (!userSized_.contains(notes)) {
        // The notes give up what the other columns and the names lack. With width 700, names 120
        // and 620 taken, that is 620 - 580 = 40; with 400 taken the result is negative and clamps
        // to 0. Notes 260 wide with a title of 60 can give 200 at most.
        const int give = std::clamp(taken - (width - names), 0, std::max(0, widths[notes] - least[notes]));
        widths[notes] -= give;
    }
    // Keeps the resizes below from being recorded as the user's own, which would freeze these
    // columns for good.
    fitting_ = true;
    for (int c = 1; c < NodeTableModel::columnTotal; ++c)
        if (header->sectionSize(c) != widths[c]) header->resizeSection(c, widths[c]);
    fitting_ = false;
}

// Returning true consumes an event, false lets the watched widget handle it as well. The viewport
// still needs its resize, so that branch returns false.
bool NodeTableView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_->viewport() && event->type() == QEvent::Resize) {
        fitColumns();
        return false;
    }
    if (watched == table_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // A key with only the keypad modifier counts as plain; Space together with Shift or Ctrl
        // still goes to the table.
        const bool plain = key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier;
        // The table would take Space to toggle the current row's selection.
        if (plain && key->key() == Qt::Key_Space) {
            if (alive_ && model_.explore())
                if (auto node = model_.explore()->primaryNode()) model_.quickLook(*node);
            // Space is consumed even when there is nothing to preview, so it never toggles a row.
            return true;
        }
    }
    if (watched == table_ && event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
        // A menu asked for by keyboard acts on the selection, not on whatever lies under a
        // position. Mouse requests pass through and arrive as customContextMenuRequested.
        QMenu* menu = contextMenu(keyboardTargets());
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const QModelIndex current = table_->currentIndex();
        // Cutting the cell to the viewport leaves nothing when the current row is scrolled out of
        // view; the menu then opens at the centre of the table.
        const QRect row = current.isValid() ? table_->visualRect(current) & table_->viewport()->rect() : QRect();
        const QPoint at = row.isEmpty() ? table_->viewport()->rect().center() : row.center();
        menu->popup(table_->viewport()->mapToGlobal(at));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void NodeTableView::refreshAccessibleName() {
    const auto& explore = model_.explore();
    table_->setAccessibleName(explore ? QStringLiteral("Contents of ") +
                                            ScreenText::safe(explore->current().displayName)
                                      : QString());
}

// Copies the model's selection into the table. Selected ids without a row here are skipped, and
// without an explore model the table's selection is cleared. While syncing_ is set,
// selectionEdited ignores the resulting signals; otherwise it would write the table's possibly
// smaller set back.
void NodeTableView::showSelection() {
    const auto& explore = model_.explore();
    QItemSelection selection;
    if (explore)
        for (const auto& id : explore->selection()) {
            const int row = rows_->rowOf(id);
            if (row >= 0) selection.select(rows_->index(row, 0), rows_->index(row, NodeTableModel::columnTotal - 1));
        }
    syncing_ = true;
    table_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (explore && explore->primarySelection()) {
        const int row = rows_->rowOf(*explore->primarySelection());
        // NoUpdate moves the keyboard's current row without touching the selection just made.
        if (row >= 0) table_->selectionModel()->setCurrentIndex(rows_->index(row, 0), QItemSelectionModel::NoUpdate);
    }
    syncing_ = false;
}

// The way back, from the table to the model. The rows selected now replace the model's whole set,
// and an equal set is not sent again.
void NodeTableView::selectionEdited() {
    if (syncing_ || !model_.explore()) return;
    std::unordered_set<NodeID> ids;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) ids.insert(rows_->node(index.row()).id);
    if (ids == model_.explore()->selection()) return;
    model_.setSelection(ids);
}

// With A and B selected, an action on B affects both, one on C affects C alone and leaves the
// selection as it is. A row of -1 or past the end gives an empty set.
std::unordered_set<NodeID> NodeTableView::affected(int row) const {
    if (row < 0 || row >= rows_->rowCount() || !model_.explore()) return {};
    const NodeID id = rows_->node(row).id;
    const auto& selection = model_.explore()->selection();
    if (selection.contains(id)) return selection;
    return {id};
}

std::unordered_set<NodeID> NodeTableView::keyboardTargets() const {
    if (!alive_ || !model_.explore()) return {};
    if (!model_.explore()->selection().empty()) return model_.explore()->selection();
    // With nothing selected the keyboard menu is about the folder being shown.
    return {model_.explore()->current().id};
}

// Builds a new menu on each call, and the callers set it to delete itself on closing. The actions
// capture ids and nodes by value, because the menu stays open after this returns and the rows may
// change meanwhile. The entries for a single item appear only when ids holds exactly one that the
// explore model can resolve.
QMenu* NodeTableView::contextMenu(const std::unordered_set<NodeID>& ids) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("TableContextMenu"));
    AppModel* model = &model_;
    std::optional<FileNode> node;
    if (ids.size() == 1 && model_.explore()) node = model_.explore()->node(*ids.begin());
    // The shown folder is open already; the scanned folder itself never moves.
    const bool shown = node && model_.explore()->current().id == node->id;
    // What the review would keep is not offered, and its reason is said where the action is.
    std::vector<FileNode> targets;
    if (model_.explore())
        for (const auto& id : ids)
            if (auto target = model_.explore()->node(id)) targets.push_back(std::move(*target));
    model_.askProtections(targets);
    const auto offer = model_.moveOffer(targets);
    // A single scan root cannot be moved. Otherwise one movable target is enough: of 5 items with
    // 2 held back, the actions stay enabled for the set. An empty target list passes here, so the
    // actions check for empty ids themselves.
    const bool movable = (!node || !ExploreModel::isScanRoot(*node)) && (targets.empty() || !offer.movable.empty());
    // With nothing that may go, why; beside items that may go, what the review leaves out and why.
    const QString keptBecause = offer.reason
                                    ? QString::fromUtf8(CleanupReviewView::reasonText(*offer.reason, *offer.kept).data())
                                    : CleanupReviewView::leftOutText(offer.leftOut);
    if (node) {
        const FileNode item = *node;
        QAction* open = menu->addAction(QStringLiteral("Open"), this, [model, id = item.id] { model->drillDown(id); });
        // The folder on show is listed here too, through the keyboard menu, but opening it again
        // would lead nowhere.
        open->setEnabled((item.kind == FileKind::directory || item.kind == FileKind::package) &&
                         !item.flags.contains(FileNodeFlags::inaccessible) && !shown);
        menu->addAction(QString::fromUtf8(ScreenText::preview), this, [model, item] { model->quickLook(item); });
        menu->addAction(QString::fromUtf8(ScreenText::showInFileManager), this,
                        [model, item] { model->revealInFileManager(item); });
        menu->addAction(QStringLiteral("Copy path"), this, [model, item] { model->copyRelativePath(item); });
        menu->addSeparator();
        // Shown as it reads on screen; the rule itself is made from the stored name.
        menu->addAction(actionText(QStringLiteral("Exclude \"") + ScreenText::safe(item.displayName) +
                                   QStringLiteral("\" from future scans")),
                        this, [model, item] { model->excludeName(item); });
    }
    const QString count = ScreenText::count(std::int64_t(ids.size()));
    QAction* trash = menu->addAction(ids.size() < 2 ? QStringLiteral("Move to Trash…")
                                                    : QStringLiteral("Move %1 items to Trash…").arg(count),
                                     this, [model, ids] { model->beginCleanup(std::vector<NodeID>(ids.begin(), ids.end())); });
    trash->setEnabled(!ids.empty() && movable);
    QAction* queue = menu->addAction(ids.size() < 2 ? QStringLiteral("Add to cleanup queue")
                                                    : QStringLiteral("Add %1 items to cleanup queue").arg(count),
                                     this, [model, ids] { model->enqueue(ids); });
    // all_of is true for an empty set, so emptiness is tested separately below. A set only partly
    // in the queue can still be added.
    const bool allStaged = std::all_of(ids.begin(), ids.end(), [&](const NodeID& id) { return model_.queue().contains(id); });
    queue->setEnabled(!ids.empty() && !allStaged && movable);
    if (!keptBecause.isEmpty()) {
        // Both actions carry the reason, whether they are disabled or only leave some items out.
        // QMenu shows no tooltips unless told to.
        for (QAction* action : {trash, queue}) describeMenuItem(action, keptBecause);
        menu->setToolTipsVisible(true);
    }
    return menu;
}

} // namespace bytegarden
