/*
 * Lists the biggest files of the open snapshot in a table and lets the user filter them by size,
 * export them, stage them or send them to cleanup. AppModel owns the file list and the minimum
 * size; its signals lead to reloadRows, which copies the files into LargeFilesModel, or to a
 * scheduled refresh, which rewrites the controls around the table. The selection lives in
 * selection_ as node ids, apart from the table's own, so that it survives the reset each reload
 * makes. Files with a protection reason stay listed and selectable, but while one is selected the
 * queue and Trash buttons are off.
 */
#include "BytegardenUI/Views/LargeFilesView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/AccessibleEvents.hpp"
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenStyle.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "BytegardenUI/Views/SurfaceTable.hpp"
#include "Domain/Saturating.hpp"
#include "Presentation/Format.hpp"

#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace bytegarden {

namespace {

QString plain(const std::string& text) { return QString::fromStdString(text); }
using ScreenText::safe;

constexpr const char* subtitleText = "The biggest files in this snapshot, largest first. Up to 500 are listed.";
constexpr const char* emptyText = "No files at or above this size.";
constexpr const char* addHelp = "Stage for one review later, with items from other screens";

// The words the review shows for an item it keeps.
QString reasonText(ProtectionReason reason, const FileNode& node) {
    // Only the pointer is passed on, so the conversion reads up to the terminating null; the
    // review's text has to end in one.
    return QString::fromUtf8(CleanupReviewView::reasonText(reason, node).data());
}

} // namespace

// Sizes are decimal, so 10 MB is 10'000'000 bytes. The position matters: the constructor fills the
// picker in this order, and the picker's index is used to look up the bytes here.
const std::array<std::pair<const char*, std::int64_t>, 4> LargeFilesView::thresholds{{
    {"\u2265 1 MB", 1'000'000},
    {"\u2265 10 MB", 10'000'000},
    {"\u2265 100 MB", 100'000'000},
    {"\u2265 1 GB", 1'000'000'000},
}};

// MARK: Rows

void LargeFilesModel::setFiles(std::vector<FileNode> files, std::unordered_map<NodeID, QString> kept) {
    // The reset makes every index stale and empties the table's own selection, which is why
    // reloadRows selects the rows again afterwards. Both members change inside it, so no view
    // reads new files against old reasons.
    beginResetModel();
    files_ = std::move(files);
    kept_ = std::move(kept);
    endResetModel();
}

// Cuts at the last slash: "a/b/c.iso" gives "a/b", while "c.iso", with no slash, gives an empty
// folder.
std::string LargeFilesModel::folderPath(const std::string& relativePath) {
    auto slash = relativePath.rfind('/');
    return slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
}

int LargeFilesModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(files_.size());
}

int LargeFilesModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Column::columns; }

QVariant LargeFilesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const FileNode& node = files_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::AccessibleTextRole:
        // The name cell speaks for the whole row when a speaker is set. Without one, and in the
        // other columns, the accessible text falls through to what the cell displays.
        if (index.column() == Column::name && spoken_) return spoken_(node);
        [[fallthrough]];
    case Qt::DisplayRole:
        switch (index.column()) {
        case Column::name: return safe(node.displayName);
        case Column::folder: return safe(folderPath(node.relativePath));
        case Column::type: return safe(node.fileExtension).toUpper();
        case Column::size: return plain(Format::bytes(node.logicalBytes));
        case Column::onDisk: return plain(Format::bytes(node.allocatedBytes));
        // The age is worked out on each request against the current time, so it moves on with each
        // repaint without a reload.
        case Column::modified: return plain(Format::relativeDate(node.modifiedAt, now()));
        default: return {};
        }
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole:
        // The column is not looked at, so the reason shows wherever the pointer rests in a
        // protected row. Files without an entry in kept_ get no tooltip.
        if (auto found = kept_.find(node.id); found != kept_.end()) return found->second;
        return {};
    case Qt::ForegroundRole:
        if (index.column() == Column::folder && muted_.isValid()) return muted_;
        return {};
    case Qt::FontRole:
        if (index.column() == Column::name && node.flags.contains(FileNodeFlags::stale)) {
            QFont font;
            font.setStrikeOut(true);
            return font;
        }
        if (index.column() == Column::size || index.column() == Column::onDisk) return monospacedDigits(QFont());
        return {};
    default: return {};
    }
}

QVariant LargeFilesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case Column::name: return QStringLiteral("Name");
    case Column::folder: return QStringLiteral("Folder");
    case Column::type: return QStringLiteral("Type");
    case Column::size: return QStringLiteral("Size");
    case Column::onDisk: return QStringLiteral("On disk");
    case Column::modified: return QStringLiteral("Modified");
    default: return {};
    }
}

// MARK: Screen

LargeFilesView::LargeFilesView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), picker_(new QComboBox(this)), count_(new QLabel(this)),
      export_(new QPushButton(this)), add_(new QPushButton(this)), move_(new QPushButton(this)),
      kept_(new QLabel(this)), table_(new SurfaceTable(this)), rows_(new LargeFilesModel(this)) {
    setObjectName(QStringLiteral("LargeFilesView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(spacing);
    column->addWidget(new ScreenHeader(QStringLiteral("Large files"), QString::fromUtf8(subtitleText), this));

    auto* controls = new QHBoxLayout;
    auto* pickerLabel = new QLabel(QStringLiteral("Minimum size"), this);
    pickerLabel->setBuddy(picker_);
    for (const auto& [label, bytes] : thresholds) picker_->addItem(QString::fromUtf8(label));
    picker_->setFixedWidth(pickerWidth);
    picker_->setAccessibleName(QStringLiteral("Minimum size"));
    // Picking reloads, also when the same choice is picked again.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        // QComboBox emits activated for the user's choice only, so the setCurrentIndex in
        // refresh() does not start another load.
        if (index < 0 || index >= static_cast<int>(thresholds.size())) return;
        // The load call takes no size itself, so the minimum has to be in the model before it.
        model_.setLargeFilesMinBytes(thresholds[static_cast<std::size_t>(index)].second);
        model_.loadLargeFiles();
    });
    controls->addWidget(pickerLabel);
    controls->addWidget(picker_);
    controls->addStretch(1);
    count_->setFont(textFont(TextStyle::caption));
    count_->setTextFormat(Qt::PlainText);
    controls->addWidget(count_);
    export_->setText(QStringLiteral("Export CSV"));
    // Exports the model's whole list, whatever is selected.
    connect(export_, &QPushButton::clicked, this,
            [this] { model_.exportCSV(model_.largeFiles(), std::string(suggestedName)); });
    add_->setToolTip(QString::fromUtf8(addHelp));
    connect(add_, &QPushButton::clicked, this, [this] { model_.enqueue(selection_); });
    connect(move_, &QPushButton::clicked, this,
            [this] { model_.beginCleanup(std::vector<NodeID>(selection_.begin(), selection_.end())); });
    for (QPushButton* button : {export_, add_, move_}) {
        // In a dialog an auto-default button can answer a Return pressed elsewhere. Turned off,
        // these need the focus or a click.
        button->setAutoDefault(false);
        controls->addWidget(button);
    }
    column->addLayout(controls);
    // A row is heard as the explorer's list says the same item, not by its name alone.
    rows_->setSpokenRow([this](const FileNode& node) {
        // With no explorer in the model there is no label to borrow, so the bare name is spoken.
        return model_.explore() ? plain(model_.explore()->accessibilityLabel(node)) : safe(node.displayName);
    });
    kept_->setObjectName(QStringLiteral("LargeFilesKept"));
    kept_->setFont(textFont(TextStyle::caption));
    kept_->setTextFormat(Qt::PlainText);
    kept_->setWordWrap(true);
    // Its room stays while it says nothing, so the table does not jump as the selection moves.
    QSizePolicy keptRoom = kept_->sizePolicy();
    keptRoom.setRetainSizeWhenHidden(true);
    kept_->setSizePolicy(keptRoom);
    // An empty label could shrink to nothing, so one line of height is held from the start. It is
    // measured after the caption font is set; a longer reason wraps and takes more.
    kept_->setMinimumHeight(kept_->fontMetrics().lineSpacing());
    kept_->hide();
    column->addWidget(kept_);

    table_->setObjectName(QStringLiteral("LargeFilesTable"));
    table_->setAccessibleName(QStringLiteral("Large files"));
    // Setting a model gives the view a new selection model, so this has to come before
    // selectionChanged is connected below.
    table_->setModel(rows_);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setFlexibleColumn(LargeFilesModel::name);
    table_->setFlexibleColumn(LargeFilesModel::folder);
    table_->setColumnWidths(LargeFilesModel::type, 50, 70);
    table_->setColumnWidths(LargeFilesModel::size, 80, 90);
    table_->setColumnWidths(LargeFilesModel::onDisk, 80, 90);
    table_->setColumnWidths(LargeFilesModel::modified, 100, 130);
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &LargeFilesView::selectionEdited);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QModelIndex index = table_->indexAt(position);
        auto* menu = new QMenu(this);
        // popup() returns at once, so the menu lives on the heap and deletes itself on closing,
        // taking along the actions it is given as parent.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addActions(menuActions(clickedIdentifiers(index.isValid() ? std::optional<int>(index.row()) : std::nullopt),
                                     menu));
        menu->popup(table_->viewport()->mapToGlobal(position));
    });
    connect(table_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) activate(clickedIdentifiers(index.row()));
    });
    column->addWidget(table_, 1);

    // A new list rebuilds the rows straight away; the two signals below touch only the controls,
    // so a refresh is enough for them.
    connect(&model_, &AppModel::largeFilesChanged, this, &LargeFilesView::reloadRows);
    connect(&model_, &AppModel::largeFilesMinBytesChanged, this, &LargeFilesView::scheduleRefresh);
    connect(&model_, &AppModel::loadingLargeFilesChanged, this, &LargeFilesView::scheduleRefresh);
    followTheme(this, [this] {
        Theme theme = Theme::of(this);
        rows_->setMutedColor(toQColor(theme.palette.muted));
        setTextColor(count_, toQColor(theme.palette.muted));
        setTextColor(kept_, toQColor(theme.palette.muted));
        tintWhileEnabled(move_, toQColor(theme.palette.danger));
        export_->setIcon(Symbols::tinted("square.and.arrow.up", palette().color(QPalette::ButtonText)));
    });
    // The model may already hold a list from before this screen existed. reloadRows only schedules
    // a refresh, so one is run directly to have the controls right from the start.
    reloadRows();
    refresh();
}

// The pointer goes into the row model's vector and is good only until the next setFiles; copy the
// node to keep it longer. Null means the id is not in the current list.
const FileNode* LargeFilesView::listed(const NodeID& id) const {
    for (const auto& node : rows_->files())
        if (node.id == id) return &node;
    return nullptr;
}

std::vector<const FileNode*> LargeFilesView::kept(const std::unordered_set<NodeID>& ids) const {
    // Walks the rows rather than the ids, so the result is in list order and its first entry is
    // stable, which refresh() relies on to name a file. Ids that are not listed are skipped. The
    // pointers last until the next setFiles.
    std::vector<const FileNode*> out;
    for (const auto& node : rows_->files())
        if (ids.contains(node.id) && model_.largeFileProtection(node.id)) out.push_back(&node);
    return out;
}

void LargeFilesView::reloadRows() {
    // Selecting rows below emits selectionChanged. Without this flag selectionEdited would rebuild
    // selection_ from the table and drop the ids that the new list lacks.
    applyingSelection_ = true;
    std::unordered_map<NodeID, QString> reasons;
    // Tooltips keep the reason as it was at this reload, whereas refresh() and the menu ask the
    // model afresh.
    for (const auto& node : model_.largeFiles())
        if (auto reason = model_.largeFileProtection(node.id))
            reasons.emplace(node.id, reasonText(*reason, node));
    rows_->setFiles(model_.largeFiles(), std::move(reasons));
    // The selection outlives a reload: rows still listed show selected again.
    QItemSelection rows;
    // The range spans all columns because selectedRows(), read in selectionEdited, returns only
    // rows selected in full.
    for (int row = 0; row < rows_->rowCount(); ++row)
        if (selection_.contains(rows_->files()[static_cast<std::size_t>(row)].id))
            rows.select(rows_->index(row, 0), rows_->index(row, LargeFilesModel::columns - 1));
    table_->selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect);
    applyingSelection_ = false;
    scheduleRefresh();
}

void LargeFilesView::selectionEdited() {
    if (applyingSelection_) return;
    // Rebuilt from the whole table selection instead of the signal's changes, so ids no longer
    // listed go with the user's next edit.
    selection_.clear();
    for (const QModelIndex& index : table_->selectionModel()->selectedRows())
        selection_.insert(rows_->files()[static_cast<std::size_t>(index.row())].id);
    scheduleRefresh();
}

std::unordered_set<NodeID> LargeFilesView::clickedIdentifiers(const std::optional<int>& row) const {
    // With A and B selected, a click on B acts on both, while a click on C acts on C alone and
    // leaves the selection as it is. A click below the rows gives an empty set.
    if (!row || *row < 0 || *row >= rows_->rowCount()) return {};
    const NodeID& id = rows_->files()[static_cast<std::size_t>(*row)].id;
    if (selection_.contains(id)) return selection_;
    return {id};
}

QList<QAction*> LargeFilesView::menuActions(const std::unordered_set<NodeID>& ids, QObject* parent) {
    QList<QAction*> actions;
    // Showing, previewing and revealing take one file, so they appear only for a single id that is
    // still listed. The Trash entry is added in each case, disabled for an empty set.
    if (ids.size() == 1) {
        if (const FileNode* file = listed(*ids.begin())) {
            // The actions capture a copy, since a reload while the menu is open would replace the
            // vector that file points into.
            FileNode node = *file;
            auto* show = new QAction(QStringLiteral("Show in map"), parent);
            connect(show, &QAction::triggered, this, [this, id = node.id] { model_.reveal(id); });
            auto* look = new QAction(QString::fromUtf8(ScreenText::preview), parent);
            connect(look, &QAction::triggered, this, [this, node] { model_.quickLook(node); });
            auto* finder = new QAction(QString::fromUtf8(ScreenText::showInFileManager), parent);
            connect(finder, &QAction::triggered, this, [this, node] { model_.revealInFileManager(node); });
            auto* divider = new QAction(parent);
            divider->setSeparator(true);
            actions << show << look << finder << divider;
        }
    }
    QString title = ids.size() >= 2 ? QStringLiteral("Move %1 items to Trash\u2026").arg(ScreenText::count(std::int64_t(ids.size())))
                                    : QStringLiteral("Move to Trash\u2026");
    auto* move = new QAction(title, parent);
    // What the review would keep is not offered.
    move->setEnabled(!ids.empty() && kept(ids).empty());
    connect(move, &QAction::triggered, this,
            [this, ids] { model_.beginCleanup(std::vector<NodeID>(ids.begin(), ids.end())); });
    actions << move;
    return actions;
}

void LargeFilesView::activate(const std::unordered_set<NodeID>& ids) {
    if (!ids.empty()) model_.reveal(*ids.begin());
}

void LargeFilesView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first load waits until the screen is shown. A list that came back empty is asked for
    // again at the next showing, but not while a load is running.
    if (model_.largeFiles().empty() && !model_.isLoadingLargeFiles()) model_.loadLargeFiles();
}

void LargeFilesView::refresh() {
    // A minimum of 10'000'000 selects index 1; one that matches no threshold leaves -1, and the
    // picker shows no choice.
    int chosen = -1;
    for (std::size_t i = 0; i < thresholds.size(); ++i)
        if (thresholds[i].second == model_.largeFilesMinBytes()) chosen = static_cast<int>(i);
    picker_->setCurrentIndex(chosen);
    std::int64_t total = 0;
    // Adds up logical sizes, as in the Size column and not On disk. The saturating sum stops at
    // the limit, where plain signed addition would overflow.
    for (const auto& node : rows_->files()) total = saturatingAdd(total, node.logicalBytes);
    setSpokenText(count_, plain(Format::items(rows_->rowCount()) + " \u00B7 " + Format::bytes(total)));
    export_->setEnabled(rows_->rowCount() > 0);
    // Nothing is said of an empty list until it has been read.
    table_->setEmptyText(model_.isLoadingLargeFiles() ? QString() : QString::fromUtf8(emptyText));
    const auto selected = static_cast<long long>(selection_.size());
    setSpokenText(add_, QStringLiteral("Add %1 to queue").arg(ScreenText::count(selected)));
    setSpokenText(move_, QStringLiteral("Move %1 to Trash\u2026").arg(ScreenText::count(selected)));
    // The review would keep these from the Trash: neither staged nor offered, and the reason said.
    const auto keptFiles = kept(selection_);
    // One protected file holds back the whole selection: with five selected and one of them kept,
    // both buttons still say 5 but are disabled.
    add_->setEnabled(selected > 0 && keptFiles.empty());
    move_->setEnabled(selected > 0 && keptFiles.empty());
    QString why;
    if (!keptFiles.empty()) {
        const FileNode& first = *keptFiles.front();
        // The optional can be read without a check because kept() returns only files for which the
        // model gives a protection.
        const QString reason = reasonText(*model_.largeFileProtection(first.id), first);
        const QString name = QStringLiteral("\u201c") + safe(first.displayName) + QStringLiteral("\u201d");
        // One kept file is named at the start of the sentence; with three, the count comes first
        // and only the topmost in the list is named, with its own reason.
        why = keptFiles.size() == 1
                  ? name + QStringLiteral(" cannot be moved to the Trash. ") + reason
                  : QStringLiteral("%1 selected files cannot be moved to the Trash. ")
                            .arg(ScreenText::count(std::int64_t(keptFiles.size()))) +
                        name + QStringLiteral(": ") + reason;
    }
    setSpokenText(kept_, why);
    kept_->setVisible(!why.isEmpty());
}

} // namespace bytegarden
