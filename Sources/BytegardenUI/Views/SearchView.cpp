/*
 * Shows the search text, its filters and the hits, while AppModel holds the state and runs the
 * search. What the user enters goes straight to the model, and the model's change signals schedule
 * a refresh that copies its state back into the widgets. The rows are the exception: they are
 * replaced as soon as the results or the snapshot change, and only the rest waits for the refresh.
 * A refresh ends by announcing the outcome, which needs the count line to be current. Before a row
 * is shown in the map it is looked up again in the model's list.
 */
#include "BytegardenUI/Views/SearchView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Announcer.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/AccessibleEvents.hpp"
#include "BytegardenUI/Views/ControlNames.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "BytegardenUI/Views/SurfaceTable.hpp"
#include "Presentation/Format.hpp"

#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace bytegarden {

namespace {

QString plain(const std::string& text) { return QString::fromStdString(text); }
using ScreenText::safe;

constexpr const char* subtitleText = "Names and paths in this snapshot only. File contents are never read.";
constexpr const char* placeholderText = "Name or path, e.g. node_modules or .mov";
constexpr const char* noMatchesText = "No matches in this snapshot.";
constexpr const char* hintText = "Type a name or choose a filter, then press Return.";
constexpr const char* tableLabel = "Search results, largest first. Double-click a row to show it in the map.";

} // namespace

// The picker is filled in this order, so an index in the picker is also an index here. nullopt
// means no lower limit.
const std::array<std::pair<const char*, std::optional<std::int64_t>>, 5> SearchView::sizeChoices{{
    {"Any size", std::nullopt},
    {"\u2265 1 MB", 1'000'000},
    {"\u2265 10 MB", 10'000'000},
    {"\u2265 100 MB", 100'000'000},
    {"\u2265 1 GB", 1'000'000'000},
}};

// toggles_ is filled in this order, and kindToggle and refresh pair a kind with its button by
// position.
const std::array<FileKind, 4> SearchView::toggledKinds{FileKind::regular, FileKind::directory, FileKind::package,
                                                       FileKind::symlink};

// MARK: Rows

void SearchResultsModel::setResults(std::vector<SearchResult> results) {
    // The reset brackets the swap, so attached views drop their old indexes and read the row count
    // again.
    beginResetModel();
    results_ = std::move(results);
    endResetModel();
}

int SearchResultsModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(results_.size());
}

// Column::columns is the last enumerator, so its value, 5, is the number of real columns before
// it. A new column has to go in front of it.
int SearchResultsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Column::columns; }

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
    // The row is checked against the current list, since indexing results_ past its end would be
    // undefined behaviour.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const SearchResult& result = results_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        switch (index.column()) {
        case Column::name: return safe(result.displayName);
        case Column::path: return safe(result.relativePath);
        case Column::kind: return plain(Format::kind(result.kind));
        case Column::size: return plain(Format::bytes(result.logicalBytes));
        // Worked out against now() each time the cell is read, so the wording can change without
        // new results.
        case Column::modified: return plain(Format::relativeDate(result.modifiedAt, now()));
        default: return {};
        }
    case Qt::ForegroundRole:
        // Until setMutedColor has stored a valid colour, the path is drawn in the table's default
        // one.
        if (index.column() == Column::path && muted_.isValid()) return muted_;
        return {};
    case Qt::FontRole:
        // Digits of equal width make sizes easy to compare down the column.
        if (index.column() == Column::size) return monospacedDigits(QFont());
        return {};
    default: return {};
    }
}

QVariant SearchResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case Column::name: return QStringLiteral("Name");
    case Column::path: return QStringLiteral("Path");
    case Column::kind: return QStringLiteral("Kind");
    case Column::size: return QStringLiteral("Size");
    case Column::modified: return QStringLiteral("Modified");
    default: return {};
    }
}

// MARK: Screen

SearchView::SearchView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), query_(new QLineEdit(this)), searchButton_(new QPushButton(this)),
      sizePicker_(new QComboBox(this)), count_(new QLabel(this)),
      error_(new Callout(Callout::Kind::danger, QString(), this)), table_(new SurfaceTable(this)),
      rows_(new SearchResultsModel(this)) {
    setObjectName(QStringLiteral("SearchView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(spacing);
    column->addWidget(new ScreenHeader(QStringLiteral("Search"), QString::fromUtf8(subtitleText), this));

    // Typing changes only the query; Return or the button searches. The toolbar owns Ctrl+F.
    auto* queryRow = new QHBoxLayout;
    queryRow->setSpacing(rowSpacing);
    query_->setObjectName(QStringLiteral("SearchQueryField"));
    query_->setPlaceholderText(QString::fromUtf8(placeholderText));
    query_->setAccessibleName(QStringLiteral("Search text"));
    query_->setClearButtonEnabled(true);
    nameClearButton(query_, QStringLiteral("Clear search text"));
    query_->setText(plain(model_.searchText()));
    // textEdited fires for the user's typing but not for setText, so refresh can write the field
    // without the text going back to the model.
    connect(query_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setSearchText(text.toStdString()); });
    connect(query_, &QLineEdit::returnPressed, this, [this] { model_.runSearch(); });
    searchButton_->setText(QStringLiteral("Search"));
    searchButton_->setAutoDefault(false);
    connect(searchButton_, &QPushButton::clicked, this, [this] { model_.runSearch(); });
    queryRow->addWidget(query_, 1);
    queryRow->addWidget(searchButton_);
    column->addLayout(queryRow);

    auto* filterRow = new QHBoxLayout;
    filterRow->setSpacing(rowSpacing);
    for (FileKind kind : toggledKinds) {
        auto* toggle = new QPushButton(plain(Format::kind(kind) + "s"), this);
        toggle->setCheckable(true);
        toggle->setAutoDefault(false);
        // clicked comes from the user and not from setChecked, so refresh can set the toggles
        // without starting another search. The kind is stored before the search runs, so the
        // search sees the new filter.
        connect(toggle, &QPushButton::clicked, this, [this, kind](bool on) {
            model_.includeSearchKind(kind, on);
            model_.runSearch();
        });
        toggles_.push_back(toggle);
        filterRow->addWidget(toggle);
    }
    auto* sizeLabel = new QLabel(QStringLiteral("Minimum size"), this);
    sizeLabel->setBuddy(sizePicker_);
    for (const auto& [label, bytes] : sizeChoices) sizePicker_->addItem(QString::fromUtf8(label));
    sizePicker_->setFixedWidth(sizePickerWidth);
    sizePicker_->setAccessibleName(QStringLiteral("Minimum size"));
    // activated reports a choice made by the user, even of the size already chosen.
    // setCurrentIndex in refresh does not emit it, so no search starts from there.
    connect(sizePicker_, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || index >= static_cast<int>(sizeChoices.size())) return;
        model_.setSearchMinBytes(sizeChoices[static_cast<std::size_t>(index)].second);
        model_.runSearch();
    });
    filterRow->addSpacing(rowSpacing);
    filterRow->addWidget(sizeLabel);
    filterRow->addWidget(sizePicker_);
    filterRow->addStretch(1);
    count_->setFont(textFont(TextStyle::caption));
    count_->setTextFormat(Qt::PlainText);
    filterRow->addWidget(count_);
    column->addLayout(filterRow);

    column->addWidget(error_);

    table_->setObjectName(QStringLiteral("SearchResults"));
    table_->setModel(rows_);
    table_->setAccessibleName(QString::fromUtf8(tableLabel));
    // The table keeps no selection: no row stays highlighted.
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setFlexibleColumn(SearchResultsModel::name);
    table_->setFlexibleColumn(SearchResultsModel::path);
    table_->setColumnWidths(SearchResultsModel::kind, 70, 90);
    table_->setColumnWidths(SearchResultsModel::size, 80, 90);
    table_->setColumnWidths(SearchResultsModel::modified, 100, 130);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        // A scroll area reports this position in viewport coordinates. indexAt takes them as they
        // are, and the popup below maps them from the viewport to the screen.
        QModelIndex index = table_->indexAt(position);
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // The menu is the parent of its actions, so they are deleted along with it.
        menu->addActions(rowActions(index.isValid() ? std::optional<int>(index.row()) : std::nullopt, menu));
        if (menu->actions().isEmpty()) {
            // A menu that was never shown is never closed, so WA_DeleteOnClose would not free it.
            delete menu;
            return;
        }
        // popup returns at once, so the menu has to outlive this handler and is therefore made on
        // the heap.
        menu->popup(table_->viewport()->mapToGlobal(position));
    });
    connect(table_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) activate(index.row());
    });
    column->addWidget(table_, 1);
    // Tab goes as the screen reads, top to bottom: the table was made first but sits last.
    std::vector<QWidget*> order{query_, searchButton_};
    order.insert(order.end(), toggles_.begin(), toggles_.end());
    order.push_back(sizePicker_);
    order.push_back(table_);
    // Each call puts one widget directly after the one before, so the pairs have to be linked in
    // order: the field, the button, four toggles, the picker and the table are eight stops and
    // seven links.
    for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
    // Down in the field goes on to the results, as in a list of suggestions.
    query_->installEventFilter(this);

    connect(&model_, &AppModel::searchTextChanged, this, &SearchView::scheduleRefresh);
    connect(&model_, &AppModel::searchKindsChanged, this, &SearchView::scheduleRefresh);
    connect(&model_, &AppModel::searchMinBytesChanged, this, &SearchView::scheduleRefresh);
    connect(&model_, &AppModel::searchErrorChanged, this, &SearchView::scheduleRefresh);
    connect(&model_, &AppModel::searchResultsChanged, this, &SearchView::refreshRows);
    connect(&model_, &AppModel::searchingChanged, this, &SearchView::scheduleRefresh);
    // Rows found in another snapshot are never offered in this one: they go the moment the open
    // snapshot changes, and come back only with the next search.
    connect(&model_, &AppModel::snapshotChanged, this, [this] {
        rows_->setResults({});
        scheduleRefresh();
    });
    followTheme(this, [this] {
        rows_->setMutedColor(toQColor(Theme::of(this).palette.muted));
        QPalette colors = count_->palette();
        colors.setColor(QPalette::WindowText, toQColor(Theme::of(this).palette.muted));
        count_->setPalette(colors);
    });
    // A query searched on an earlier snapshot is searched again here, never shown as unanswered.
    model_.searchAgainOnOpenSnapshot();
    // The model may already hold hits when the screen is made, and its signal reports only later
    // changes. The rows go in before refresh, which reads their count, and refresh runs directly
    // so that the widgets start out filled.
    rows_->setResults(model_.searchResults());
    refresh();
}

QPushButton* SearchView::kindToggle(FileKind kind) const {
    auto found = std::find(toggledKinds.begin(), toggledKinds.end(), kind);
    // A kind outside toggledKinds has no button, so callers have to allow for null.
    if (found == toggledKinds.end()) return nullptr;
    return toggles_[static_cast<std::size_t>(found - toggledKinds.begin())];
}

QString SearchView::emptyText() const {
    // The order of the checks decides: rows leave no sentence at all, a running search comes next,
    // and only then does it matter whether this snapshot has been searched. A query that has text
    // or a filter but has not run here falls through to the hint.
    if (rows_->rowCount() > 0) return {};
    if (model_.isSearching()) return QStringLiteral("Searching\u2026");
    // "No matches" answers a search of this snapshot; a query not yet run here gets the hint.
    if (model_.searchRanOnOpenSnapshot() &&
        (!model_.searchText().empty() || !model_.searchKinds().empty() || model_.searchMinBytes()))
        return QString::fromUtf8(noMatchesText);
    return QString::fromUtf8(hintText);
}

std::optional<SearchResult> SearchView::resultAt(int row) const {
    if (row < 0 || row >= rows_->rowCount()) return std::nullopt;
    // The hit is matched by its node and not by its row number, since the model's list can change
    // before the rows here follow. The row only has to be valid in the list on screen.
    const NodeID& id = rows_->results()[static_cast<std::size_t>(row)].nodeID;
    // The model's list decides: a row it no longer holds offers nothing.
    const auto& current = model_.searchResults();
    auto found = std::find_if(current.begin(), current.end(), [&](const SearchResult& r) { return r.nodeID == id; });
    if (found == current.end()) return std::nullopt;
    return *found;
}

QList<QAction*> SearchView::rowActions(const std::optional<int>& row, QObject* parent) {
    if (!row) return {};
    auto result = resultAt(*row);
    if (!result) return {};
    auto* show = new QAction(QStringLiteral("Show in map"), parent);
    // The hit is captured by value, so the action still shows the item that was clicked if the
    // rows are replaced while the menu is open.
    connect(show, &QAction::triggered, this, [this, result = *result] { model_.revealSearchResult(result); });
    return {show};
}

void SearchView::activate(int row) {
    // A row that is out of range or gone from the model does nothing.
    if (auto result = resultAt(row)) model_.revealSearchResult(*result);
}

bool SearchView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == query_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Down with a modifier, or with no rows to go to, is left to the field.
        if (key->key() == Qt::Key_Down && key->modifiers() == Qt::NoModifier && rows_->rowCount() > 0) {
            // With selection turned off, the current index is what gives the arrow keys their
            // starting row.
            table_->setCurrentIndex(rows_->index(0, SearchResultsModel::name));
            table_->setFocus(Qt::TabFocusReason);
            // Consumes the key, so the field does not handle it as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SearchView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each time the screen is shown the query field takes the keyboard focus.
    QTimer::singleShot(0, query_, [field = query_] { field->setFocus(Qt::OtherFocusReason); });
}

void SearchView::refreshRows() {
    // The rows change at once, while the count line, the empty text and the announcement follow in
    // the scheduled refresh.
    rows_->setResults(model_.searchResults());
    scheduleRefresh();
}

void SearchView::refresh() {
    QString text = plain(model_.searchText());
    // Written only when it differs, because setText moves the cursor to the end and clears the
    // undo history, which would disturb someone typing in the middle of the text.
    if (query_->text() != text) query_->setText(text);
    for (std::size_t i = 0; i < toggledKinds.size(); ++i)
        toggles_[i]->setChecked(model_.searchKinds().contains(toggledKinds[i]));
    // Stays -1, which leaves the picker blank, when the model's limit is none of the choices. A
    // limit of 10'000'000 gives index 2, no limit gives index 0, and 5'000'000 matches nothing.
    int chosen = -1;
    for (std::size_t i = 0; i < sizeChoices.size(); ++i)
        if (sizeChoices[i].second == model_.searchMinBytes()) chosen = static_cast<int>(i);
    sizePicker_->setCurrentIndex(chosen);
    int count = rows_->rowCount();
    // A running search takes the place of the count, even while earlier rows are still listed.
    // With no rows the line is empty, and the table's empty text speaks instead.
    if (model_.isSearching()) setSpokenText(count_, QStringLiteral("Searching\u2026"));
    else setSpokenText(count_, count == 0 ? QString() : plain(Format::items(count) + " shown, largest first"));
    // The callout's text is set only while there is an error, and without one the callout is
    // hidden, so its old text is not seen.
    error_->setVisible(model_.searchError().has_value());
    if (model_.searchError()) error_->setText(plain(*model_.searchError()));
    table_->setEmptyText(emptyText());
    // Comes last because it reads the count line written above.
    announceOutcome();
}

void SearchView::announceOutcome() {
    // What a finished search found is said once, as the eye sees it come: the count, the failure
    // or that nothing matched. A search still running says nothing yet, and the same outcome
    // of the next search is said again.
    QString outcome;
    // An error comes before the count, so rows that are still listed do not hide a failure. The
    // hint is not an outcome: only the sentence for no matches is spoken, and the hint leaves the
    // outcome empty.
    if (!model_.isSearching()) {
        if (model_.searchError()) outcome = plain(*model_.searchError());
        else if (rows_->rowCount() > 0) outcome = count_->text();
        else if (emptyText() == QString::fromUtf8(noMatchesText)) outcome = emptyText();
    }
    // refresh also runs for changes that have nothing to do with the outcome, such as typing, and
    // this keeps those from repeating it.
    if (outcome == spokenOutcome_) return;
    // An empty outcome is stored too. A refresh during a search clears the last one in this way,
    // so a second search that finds the same count is announced again.
    spokenOutcome_ = outcome;
    if (outcome.isEmpty()) return;
    if (Announcer* announcer = Announcer::of(this)) announcer->announce(outcome);
}

} // namespace bytegarden
