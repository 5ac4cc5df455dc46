/*
 * Builds the start screen and turns what the user does there into a scan. A scan can begin from
 * the choose button, from a folder dropped on the card, or from a recent scope's painted "Scan"
 * button, and in each case the model does the work. The recent rows are a copy of the model's
 * list: a change signal marks the copy stale and schedules a refresh, and the refresh then reloads
 * it. The row buttons are not widgets, so painting, mouse handling and accessibility all take the
 * button's place from one shared function and its state from whether the model has a scan running.
 */
#include "BytegardenUI/Views/WelcomeView.hpp"

#include "BytegardenUI/AppCommands.hpp"
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Theme/WrappingLabel.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenStyle.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace bytegarden {

namespace {

// These texts hold characters outside ASCII, such as the ellipsis and the long dash, so they are
// turned into QString with fromUtf8 wherever they are shown.
constexpr const char* headingText = "See what is using your computer's storage.";
constexpr const char* introText = "Pick a folder or a volume. Bytegarden reads names and sizes, shows you a map, and "
                                  "lets you move only what you choose to the Trash.";
constexpr const char* chooseTitle = "Choose a folder or volume…";
// No sandbox here: the scan reads what the account may read, but only below the folder picked.
constexpr const char* chooseHelp = "Opens a folder picker. Bytegarden scans only the folder you pick.";
constexpr const char* dropHint = "or drag a folder here";
constexpr const char* dropLabel = "Choose a folder or volume to scan. You can also drop a folder here.";
constexpr const char* recentTitle = "Scan again";
constexpr const char* scanTitle = "Scan";
constexpr const char* privacyTitle = "What stays on this computer";
// A comma ends a bullet, while neighbouring literals without one are joined by the compiler into a
// single bullet. A dropped comma would silently merge two statements into one row.
constexpr const char* privacyBullets[] = {
    "Everything. File names, paths, and sizes are stored in a local database and never uploaded.",
    "No account, no sign-in. The app works with the network turned off.",
    "The scan never opens a file; only names and metadata are read. The one exception is the Applications "
    "screen, which reads each app's desktop entry for its name and icon.",
    "Nothing is permanently deleted. The only action is Move to Trash, after you review exactly what will go — "
    "restore from the Trash any time.",
};
constexpr const char* protectedNote =
    "Can't see everything? Some folders can be read only by their owner or by root. Bytegarden counts what it could "
    "not read and shows the number, instead of pretending those bytes are zero. Choose a folder you have permission "
    "to open.";
constexpr const char* privacySettingsTitle = "Open Privacy Settings…";

constexpr int bulletSpacing = 8;
constexpr int bulletIconSize = 16;
constexpr int chooseIconSize = 16;
constexpr int rowIconSize = 18;
constexpr int rowSpacing = 8;

// The prominent button: filled with the accent, its title in white or ink, whichever reads on it.
void styleProminent(QPushButton* button, const Theme& theme) {
    // The colours are fixed into the style sheet as text, so the button does not follow a theme
    // change by itself; refreshColors calls this again with the new theme.
    QColor fill = theme.color(theme.palette.accent);
    QColor pressed = theme.color(theme.palette.accentStrong);
    QColor title = textOn(fill);
    // The focus border must not change the button's size: 2px of border plus 2px and 10px of
    // padding add up to the 4px and 12px used without focus. Change one pair and the other has to
    // follow.
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %3; border: none; "
                                         "border-radius: 6px; padding: 4px 12px; }"
                                         "QPushButton:pressed { background-color: %2; }"
                                         "QPushButton:focus { border: 2px solid %4; padding: 2px 10px; }")
                              .arg(fill.name(QColor::HexArgb), pressed.name(QColor::HexArgb), title.name(QColor::HexArgb),
                                   theme.color(theme.palette.ink).name(QColor::HexArgb)));
    // The icon takes the title's colour, so both stay readable on the same fill.
    button->setIcon(Symbols::tinted("folder.badge.plus", title));
}

// One local file among the URLs is enough; a drag with nothing but web links gives false. Whether
// the file is a folder is not checked here.
bool carriesFileUrl(const QMimeData* mime) {
    if (!mime || !mime->hasUrls()) return false;
    const QList<QUrl> urls = mime->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

// Draws a recent scope's row: the drive symbol, the name, the file system and the "Scan" button.
class RecentScopeDelegate final : public QStyledItemDelegate {
public:
    RecentScopeDelegate(AppModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

    // The height has to be the same rowHeight that fitRows multiplies by the row count, otherwise
    // the fixed-height list would cut off rows or leave a gap.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), RecentScopesView::rowHeight};
    }

    // Lays the row out from both ends: the symbol takes the left, the button the right, and the
    // name and file system share what remains between them.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QWidget* view = option.widget;
        Theme theme = Theme::of(view);
        // One painter serves several rows, so the font, pen and render hint set here must be
        // undone by the restore at the end.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QRect row = option.rect;
        // The cast holds because this delegate is installed by RecentScopesView alone. An option
        // may come without a widget, which is why list and view are tested before use.
        auto* list = static_cast<const RecentScopesView*>(view);
        const bool focused = list && list->showsFocus(index.row(), 0);
        if (focused) {
            QColor focus = theme.color(theme.palette.accent);
            focus.setAlphaF(0.10f);
            painter->fillRect(row, focus);
        }

        int x = row.left();
        QPixmap icon = Symbols::pixmap("externaldrive", rowIconSize, theme.color(theme.palette.muted),
                                       view ? view->devicePixelRatioF() : 1.0);
        painter->drawPixmap(x, row.center().y() - rowIconSize / 2, icon);
        x += rowIconSize + rowSpacing;

        // option.font is the view's own font, the one the mouse handlers also pass to buttonRect,
        // so the drawn button and the clickable area coincide.
        QRect button = RecentScopesView::buttonRect(row, option.font);
        QString name = index.data(Qt::DisplayRole).toString();
        QString filesystem = index.data(RecentScopesModel::FilesystemRole).toString();
        QFont body = textFont(TextStyle::body);
        QFont caption = textFont(TextStyle::caption);
        int right = button.left() - rowSpacing;
        int captionWidth = filesystem.isEmpty() ? 0 : QFontMetrics(caption).horizontalAdvance(filesystem);
        // The file system keeps its full width and the name gives way first. With 300px between
        // symbol and button, a 40px caption and 8px spacing, the name may use 252px. In a very
        // narrow row the result stops at 0 instead of going negative.
        int nameWidth = std::max(0, right - x - (captionWidth ? captionWidth + rowSpacing : 0));
        QString shownName = QFontMetrics(body).elidedText(name, Qt::ElideMiddle, nameWidth);
        painter->setFont(body);
        painter->setPen(theme.color(theme.palette.ink));
        QRect nameRect(x, row.top(), nameWidth, row.height());
        painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter, shownName);
        if (captionWidth) {
            // The caption follows the name as it was drawn, after shortening, not the right edge.
            // A name 100px wide puts the caption 108px after the name's start.
            int captionX = x + QFontMetrics(body).horizontalAdvance(shownName) + rowSpacing;
            painter->setFont(caption);
            painter->setPen(theme.color(theme.palette.muted));
            painter->drawText(QRect(captionX, row.top(), std::max(0, right - captionX), row.height()),
                              Qt::AlignLeft | Qt::AlignVCenter,
                              QFontMetrics(caption).elidedText(filesystem, Qt::ElideRight, right - captionX));
        }

        // The button is drawn by the style from an option filled in by hand, so it looks native
        // without a widget per row. Its state has to be worked out anew at each paint.
        QStyleOptionButton push;
        push.rect = button;
        push.text = QString::fromUtf8(scanTitle);
        push.fontMetrics = option.fontMetrics;
        push.palette = view ? view->palette() : QApplication::palette();
        push.state = QStyle::State_Raised;
        // Matches scanRow, which refuses to start while a scan runs. Because the state is read at
        // paint time, the list must be repainted when a scan starts or ends; refresh sees to that.
        if (!model_.scan()) push.state |= QStyle::State_Enabled;
        if (focused) push.state |= focusedButtonState;
        // The view's mouse handlers publish the pressed row in this property; -1 stands for none
        // and equals no row number.
        if (list && list->property("pressedRow").toInt() == index.row() && !model_.scan())
            push.state |= QStyle::State_Sunken;
        QStyle* style = view ? view->style() : QApplication::style();
        style->drawControl(QStyle::CE_PushButton, &push, painter, view);
        if (focused) drawFocusRing(painter, button, push.palette);
        painter->restore();
    }

private:
    // Held by reference, so the model must outlive every paint.
    AppModel& model_;
};

} // namespace

// MARK: Drop card

DropCard::DropCard(AppModel& model, QWidget* chooseButton, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("DropCard"));
    // Without this Qt delivers no drag or drop events to the card.
    setAcceptDrops(true);
    setAccessibleName(QString::fromUtf8(dropLabel));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(padding, padding, padding, padding);
    row->setSpacing(spacing);
    // Adding the button to the layout makes it a child of the card, which then owns it;
    // WelcomeView keeps a plain pointer for clicks and colours.
    row->addWidget(chooseButton, 0, Qt::AlignVCenter);
    auto* hint = new QLabel(QString::fromUtf8(dropHint));
    hint->setObjectName(QStringLiteral("DropHint"));
    hint->setTextFormat(Qt::PlainText);
    hint->setFont(textFont(TextStyle::callout));
    row->addWidget(hint, 0, Qt::AlignVCenter);
    row->addStretch(1);
    followTheme(this, [this, hint] {
        Theme theme = Theme::of(this);
        ScreenText::setTextColor(hint, theme.color(theme.palette.muted));
    });
}

// Switches the highlight on drag enter, leave and drop. An unchanged value returns early and so
// causes no repaint.
void DropCard::setDropTarget(bool value) {
    if (isDropTarget_ == value) return;
    isDropTarget_ = value;
    update();
}

void DropCard::paintEvent(QPaintEvent*) {
    Theme theme = Theme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    qreal width = isDropTarget_ ? 2.0 : 1.0;
    // The outline is drawn inside the edge: the path is inset by half the line.
    QRectF box = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    QPainterPath path;
    path.addRoundedRect(box, cornerRadius, cornerRadius);
    if (isDropTarget_) {
        QColor fill = theme.color(theme.palette.accent);
        // Scales the accent's own alpha instead of replacing it, so a translucent theme colour
        // stays proportionally lighter.
        fill.setAlphaF(fill.alphaF() * highlightOpacity);
        painter.fillPath(path, fill);
    }
    QPen pen(theme.color(isDropTarget_ ? theme.palette.accent : theme.palette.border), width);
    // A flat cap ends each dash at its exact length. Qt's default square cap would add half a line
    // width at both ends and eat into the gaps.
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    // Qt's dash pattern is in line widths.
    pen.setDashPattern({dash / width, gap / width});
    pen.setDashOffset(0);
    painter.setPen(pen);
    painter.drawPath(path);
}

// A drag left unaccepted here gets no highlight, and Qt then sends this widget no moves or drop
// for it.
void DropCard::dragEnterEvent(QDragEnterEvent* event) {
    if (!carriesFileUrl(event->mimeData())) return;
    event->acceptProposedAction();
    setDropTarget(true);
}

void DropCard::dragMoveEvent(QDragMoveEvent* event) {
    if (carriesFileUrl(event->mimeData())) event->acceptProposedAction();
}

void DropCard::dragLeaveEvent(QDragLeaveEvent*) { setDropTarget(false); }

void DropCard::dropEvent(QDropEvent* event) {
    // A drop is not followed by a leave event, so the highlight is cleared here, ahead of the
    // check that may return early.
    setDropTarget(false);
    if (!carriesFileUrl(event->mimeData())) return;
    // Accepted at once; the model takes the first local file and decides whether it is a folder.
    event->acceptProposedAction();
    // The list is copied out now because the event and its MIME data are gone by the time the
    // timer fires. The timer is tied to the card and dropped with it, and the guarded pointer
    // covers a model destroyed in between.
    QList<QUrl> urls = event->mimeData()->urls();
    // Handled after the drop returns, so the drag source is never kept waiting by a scan start.
    QTimer::singleShot(0, this, [urls, model = QPointer<AppModel>(&model_)] {
        if (model) model->scanDroppedItems(urls);
    });
}

// MARK: Recent scopes

RecentScopesModel::RecentScopesModel(AppModel& model, QObject* parent)
    : QAbstractListModel(parent), model_(model), scopes_(model.recentScopes()) {}

int RecentScopesModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(scopes_.size());
}

// Returns null for a row out of range. The pointer leads into scopes_ and is good only until the
// next reload replaces that vector.
const VolumeScope* RecentScopesModel::scope(int row) const {
    return row >= 0 && row < int(scopes_.size()) ? &scopes_[std::size_t(row)] : nullptr;
}

QVariant RecentScopesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const VolumeScope& scope = scopes_[std::size_t(index.row())];
    // The cleaned name is made once and used by all roles that show or speak it.
    QString name = ScreenText::safe(scope.displayName);
    switch (role) {
    case Qt::DisplayRole: return name;
    // A scope without a file system gives an empty string, which the delegate takes as a sign to
    // draw no caption and reserve no space.
    case FilesystemRole: return scope.filesystem ? ScreenText::qt(*scope.filesystem) : QString();
    // Both roles give the same sentence, such as "Scan Home again"; the accessible text below
    // gives "Home, ext4", or just "Home" when the file system is not known.
    case ScanLabelRole:
    case Qt::AccessibleDescriptionRole: return QStringLiteral("Scan ") + name + QStringLiteral(" again");
    case Qt::AccessibleTextRole:
        return scope.filesystem ? name + QStringLiteral(", ") + ScreenText::qt(*scope.filesystem) : name;
    default: return {};
    }
}

Qt::ItemFlags RecentScopesModel::flags(const QModelIndex& index) const {
    // Enabled but not selectable: a row is acted on through its button, and the view has selection
    // switched off as well.
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

void RecentScopesModel::reload() {
    // The assignment has to sit between begin and end so that views drop their old indexes. The
    // reset signal sent at the end also makes the list fit its height to the new row count.
    beginResetModel();
    scopes_ = model_.recentScopes();
    endResetModel();
}

RecentScopesView::RecentScopesView(AppModel& model, RecentScopesModel* rows, QWidget* parent)
    : ActionListView(parent), model_(model) {
    setObjectName(QStringLiteral("RecentScopes"));
    // The model must be set before fitRows runs at the end, since that asks it for the row count.
    setModel(rows);
    setItemDelegate(new RecentScopeDelegate(model, this));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    // No scroll bars are needed: fitRows makes the list as tall as all its rows, and the screen
    // around it scrolls.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUniformItemSizes(true);
    setSpacing(0);
    setMouseTracking(true);
    // Leaves the background unfilled so that the card behind the list shows through.
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Set from the start because a missing property reads as 0, which would draw the first row's
    // button as pressed.
    setProperty("pressedRow", -1);
    connect(rows, &QAbstractItemModel::modelReset, this, &RecentScopesView::fitRows);
    fitRows();
}

// Gives the button's place for painting, hit tests and accessibility, so a change here moves all
// three together. The button is the title's width plus 32, at most 28 high, and flush with the
// row's right edge. QRect's right() is the last pixel inside, hence the + 1: in a row covering 0
// to 399, a 60px button starts at 340 and ends at 399.
QRect RecentScopesView::buttonRect(const QRect& row, const QFont& font) {
    int width = QFontMetrics(font).horizontalAdvance(QString::fromUtf8(scanTitle)) + 32;
    int height = std::min(row.height() - 4, 28);
    return {row.right() - width + 1, row.center().y() - height / 2, width, height};
}

QSize RecentScopesView::sizeHint() const {
    // An empty list still hints at one row, though fitRows fixes its actual height at 0 and
    // refresh hides the card around it.
    return {QListView::sizeHint().width(), std::max(1, model()->rowCount()) * rowHeight};
}
// A minimum width of 0 lets the window shrink the list; the delegate then shortens the names.
QSize RecentScopesView::minimumSizeHint() const { return {0, sizeHint().height()}; }

void RecentScopesView::fitRows() {
    setFixedHeight(model()->rowCount() * rowHeight);
    updateGeometry();
}

void RecentScopesView::scanRow(int row) {
    // The row names the scope it shows, whatever the model's list holds by now.
    const VolumeScope* shown = static_cast<RecentScopesModel*>(model())->scope(row);
    // The one gate for mouse and accessibility alike: neither the mouse handlers nor trigger check
    // for a running scan themselves.
    if (!shown || model_.scan()) return;
    // shown points into the rows' vector, so the scan is started from a copy that a reload of the
    // rows during the call could not invalidate.
    VolumeScope scope = *shown;
    model_.startScan(scope);
}

void RecentScopesView::mousePressEvent(QMouseEvent* event) {
    QModelIndex index = indexAt(event->position().toPoint());
    // Presses elsewhere in the row are not recorded, so they can't start a scan on release.
    if (index.isValid() && buttonRect(visualRect(index), font()).contains(event->position().toPoint())) {
        pressedRow_ = index.row();
        // The member serves the release handler and the property serves the delegate, so the two
        // must change together.
        setProperty("pressedRow", pressedRow_);
        viewport()->update();
    }
    QListView::mousePressEvent(event);
}

void RecentScopesView::mouseReleaseEvent(QMouseEvent* event) {
    // The pressed row is remembered and the state cleared first, so the button is already up, in
    // all cases, before a scan may start.
    int pressed = pressedRow_;
    pressedRow_ = -1;
    setProperty("pressedRow", -1);
    viewport()->update();
    QModelIndex index = indexAt(event->position().toPoint());
    QListView::mouseReleaseEvent(event);
    // Behaves like a real button: press and release must both fall on the same row's button.
    // Pressing row 2 and letting go over row 3, or beside the button, does nothing.
    if (pressed >= 0 && index.isValid() && index.row() == pressed &&
        buttonRect(visualRect(index), font()).contains(event->position().toPoint()))
        scanRow(pressed);
}

std::vector<ActionListView::Action> RecentScopesView::actions(int row) const {
    // A row number that no longer fits the list yields no actions.
    if (row < 0 || row >= model()->rowCount()) return {};
    // The button is spoken as what it does to which scope: "Scan Home again", not "Scan".
    const QModelIndex index = model()->index(row, 0);
    // The last value turns false while a scan runs, in step with the button's drawn state.
    return {Action{index.data(RecentScopesModel::ScanLabelRole).toString(), {}, buttonRect(visualRect(index), font()),
                   !model_.scan().has_value()}};
}

// A row has a single action, so the action's number is ignored.
void RecentScopesView::trigger(int row, int) { scanRow(row); }

// MARK: Screen

WelcomeView::WelcomeView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("WelcomeView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = makeVerticalScrollView();
    outer->addWidget(scroll);

    auto* page = new QWidget;
    auto* pageRow = new QHBoxLayout(page);
    pageRow->setContentsMargins(0, 0, 0, 0);
    auto* columnWidget = new QWidget;
    columnWidget->setObjectName(QStringLiteral("WelcomeColumn"));
    columnWidget->setMaximumWidth(maximumWidth);
    pageRow->addWidget(columnWidget, 1);
    // The column has all the stretch and grows up to its maximum width; past that, this spacer
    // takes the rest, which keeps the column at the left of a wide window.
    pageRow->addStretch(0);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(spacing);
    // Comes after the page has its layout, as QScrollArea requires, and before the fill is
    // switched off, because setWidget switches it on.
    scroll->setWidget(page);
    // The scroll area fills its widget with the window colour; the screen stands on the canvas.
    page->setAutoFillBackground(false);

    // 1. Heading group
    auto* heading = new QVBoxLayout;
    heading->setSpacing(headingSpacing);
    auto* title = new HeadingLabel(QString::fromUtf8(headingText));
    title->setFont(textFont(TextStyle::largeTitle, QFont::Bold));
    auto* intro = new WrappingLabel(QString::fromUtf8(introText));
    intro->setFont(textFont(TextStyle::title3));
    heading->addWidget(title);
    heading->addWidget(intro);
    column->addLayout(heading);
    // Labels are collected in these lists for refreshColors; one left out would not follow the
    // theme's text colours.
    inkLabels_ << title;
    mutedLabels_ << intro;

    // 2. Drop card with the choose button
    chooseButton_ = new QPushButton(QString::fromUtf8(chooseTitle).replace(QLatin1Char('&'), QStringLiteral("&&")));
    chooseButton_->setObjectName(QStringLiteral("ChooseButton"));
    chooseButton_->setFont(textFont(TextStyle::headline));
    chooseButton_->setIconSize(QSize(chooseIconSize, chooseIconSize));
    chooseButton_->setToolTip(QString::fromUtf8(chooseHelp));
    chooseButton_->setCursor(Qt::PointingHandCursor);
    connect(chooseButton_, &QPushButton::clicked, this, &WelcomeView::choose);
    dropCard_ = new DropCard(model_, chooseButton_);
    column->addWidget(dropCard_);

    // 3. Recent scopes
    recentCard_ = new Card;
    recentCard_->setObjectName(QStringLiteral("RecentScopesCard"));
    recentCard_->contentLayout()->setSpacing(cardSpacing);
    auto* recentTitleLabel = ScreenText::label(QString::fromUtf8(recentTitle), TextStyle::headline);
    recentCard_->addWidget(recentTitleLabel);
    inkLabels_ << recentTitleLabel;
    // The rows take their first copy of the recent scopes on construction; later changes arrive
    // through refresh.
    recentRows_ = new RecentScopesModel(model_, this);
    recentList_ = new RecentScopesView(model_, recentRows_);
    recentCard_->addWidget(recentList_);
    column->addWidget(recentCard_);

    // 4. Privacy card
    auto* privacy = new Card;
    privacy->setObjectName(QStringLiteral("PrivacyCard"));
    privacy->contentLayout()->setSpacing(cardSpacing);
    auto* privacyHeading = ScreenText::label(QString::fromUtf8(privacyTitle), TextStyle::headline);
    privacy->addWidget(privacyHeading);
    inkLabels_ << privacyHeading;
    for (const char* text : privacyBullets) privacy->addWidget(bullet(QString::fromUtf8(text)));
    column->addWidget(privacy);

    // 5. Note on protected folders
    column->addWidget(new Callout(Callout::Kind::info, QString::fromUtf8(protectedNote)));

    // 6. Privacy settings row
    if (SystemBridges::hasPrivacySettings) {
        // privacyButton_ is created only in this branch, so code that uses it must allow for its
        // absence.
        auto* settingsRow = new QHBoxLayout;
        privacyButton_ = new QPushButton(QString::fromUtf8(privacySettingsTitle));
        privacyButton_->setObjectName(QStringLiteral("PrivacySettingsButton"));
        connect(privacyButton_, &QPushButton::clicked, this, [] { SystemBridges::openPrivacySettings(); });
        settingsRow->addWidget(privacyButton_);
        settingsRow->addStretch(1);
        column->addLayout(settingsRow);
    }
    // Takes up spare height at the bottom, so the blocks above stay together at the top.
    column->addStretch(1);

    connect(&model_, &AppModel::recentScopesChanged, this, [this] {
        // The flag tells refresh that the list itself changed. A scan change leaves it alone, and
        // the rows are then not reloaded.
        scopesStale_ = true;
        scheduleRefresh();
    });
    connect(&model_, &AppModel::scanChanged, this, &WelcomeView::scheduleRefresh);
    followTheme(this, [this] { refreshColors(); });
    // Called directly, so the card's visibility is right before a signal has arrived.
    refresh();
}

// Returns a row without a parent; adding it to the card hands over ownership. The icon stays blank
// here and gets its pixmap from refreshColors, which finds it through bulletIcons_.
QWidget* WelcomeView::bullet(const QString& text) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(bulletSpacing);
    auto* icon = new QLabel;
    // Two pixels taller than the 16px symbol and aligned to the bottom, so the symbol sits 2px
    // lower, beside the first line of text.
    icon->setFixedSize(bulletIconSize, bulletIconSize + 2);
    icon->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    icon->setAccessibleName(QString());
    auto* label = new WrappingLabel(text);
    label->setFont(textFont(TextStyle::body));
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    bulletIcons_ << icon;
    inkLabels_ << label;
    return row;
}

// Without an AppCommands object for the model, the picker is opened through the model directly,
// with no starting choice.
void WelcomeView::choose() {
    // The same action as the menu command, so Ctrl+O stays bound once.
    if (AppCommands* commands = AppCommands::of(model_)) commands->scanFolder()->trigger();
    else model_.chooseAndScan(std::nullopt);
}

void WelcomeView::refresh() {
    recentCard_->setVisible(!model_.recentScopes().empty());
    // The rows follow the model's list; the "Scan" buttons only whether a scan runs, which
    // changes far less often than the scan state itself.
    bool scanning = model_.scan().has_value();
    if (scopesStale_) {
        // Cleared before the reload, so a change reported while it runs marks the list stale again
        // instead of being lost.
        scopesStale_ = false;
        recentRows_->reload();
    } else if (scanning != shownScanning_) {
        // The rows are unchanged, but the delegate reads the scan state when painting, so a
        // repaint is enough to enable or disable the buttons. A reload repaints the list anyway.
        recentList_->viewport()->update();
    }
    // Recorded after either branch, so the next refresh compares with what the buttons now show.
    shownScanning_ = scanning;
}

void WelcomeView::refreshColors() {
    Theme theme = Theme::of(this);
    for (QLabel* label : inkLabels_) ScreenText::setTextColor(label, theme.color(theme.palette.ink));
    for (QLabel* label : mutedLabels_) ScreenText::setTextColor(label, theme.color(theme.palette.muted));
    // The symbols are pixmaps with the colour drawn in, so they have to be made again for a new
    // theme, at the screen's pixel ratio.
    for (QLabel* icon : bulletIcons_)
        icon->setPixmap(Symbols::pixmap("checkmark.circle", bulletIconSize, theme.color(theme.palette.info),
                                        devicePixelRatioF()));
    styleProminent(chooseButton_, theme);
}

} // namespace bytegarden
