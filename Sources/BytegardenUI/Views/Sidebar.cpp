/*
 * Draws the navigation column and keeps it in step with the model. The constructor builds the
 * sections once and connects the model's signals; afterwards refresh only changes visibility,
 * titles, checks and the active mark, reading everything anew from the model. A click on a row
 * calls the model, and the signals that follow lead back to a scheduled refresh; the filter
 * controls are re-read at once as well. Colours take a second path, refreshColors, registered with
 * followTheme, which also renews the parts whose colour depends on a reading. The rows and the
 * gauge look the theme up at each paint and keep no colours.
 */
#include "BytegardenUI/Views/Sidebar.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Theme/WrappingLabel.hpp"
#include "BytegardenUI/Views/ScreenStyle.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "Insights/DetectorCatalog.hpp"
#include "Presentation/Format.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace bytegarden {

namespace {

constexpr const char* listLabel = "Sidebar";
// What a Linux account may read is its permission: there is no grant to ask for.
constexpr const char* scanHelp = "Each opens a folder picker. Only the folder you pick is read, and only what your "
                                 "account may read there.";
constexpr const char* volumeHelp = "Available is the space available to you; blocks reserved for root count as "
                                   "neither used nor free. Re-read every few seconds while this scan is open.";
constexpr const char* liveQuiet = "No changes noticed since this scan.";
constexpr const char* liveHelp = "Counts change notifications from the system only; what changed is never read.";
constexpr const char* detectorsTitle = "Usual suspects";
constexpr const char* detectorsHelp = "Keep only what Insights recognises, and the folders that contain it";
constexpr const char* showEverythingTitle = "Show everything";
constexpr const char* filterCaptionText = "Faint items are filtered from view, not from the totals.";

// One checkbox of the filter section: the kind handed to the model and the title beside its
// swatch.
struct KindRow {
    CategoryColor kind;
    const char* name;
};
// The order here is the order on screen. kindBoxes_ is filled and read by the same index in
// buildFilter, refreshFilters and refreshColors, so a new row also needs a slot there.
constexpr std::array<KindRow, 5> kindRows{{
    {CategoryColor::directory, "Folders"},
    {CategoryColor::regular, "Files"},
    {CategoryColor::package, "Packages"},
    {CategoryColor::symlink, "Links"},
    {CategoryColor::special, "Other"},
}};

QString qt(const std::string& text) { return QString::fromStdString(text); }

// A sidebar row reads as a button, and as selected while it marks the screen shown.
class SidebarRowAccessible final : public QAccessibleWidget {
public:
    // Objects connected to the named signal are reported as controlled by this row. The name must
    // be the full signature, with the bool that clicked carries.
    explicit SidebarRowAccessible(SidebarRow* row) : QAccessibleWidget(row, QAccessible::Button) {
        addControllingSignal(QStringLiteral("clicked(bool)"));
    }
    // The name is the row's current title, so a count that refresh puts into it is read out too.
    // Other texts, such as the description, come from the base class.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return static_cast<SidebarRow*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
    // Asks the row at each query, so no copy of the active mark has to be kept in step here.
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        auto* row = static_cast<SidebarRow*>(widget());
        state.selectable = true;
        state.selected = row->isActive();
        return state;
    }
};

// Null for any other object, which lets Qt go on to its other factories.
QAccessibleInterface* sidebarRowFactory(const QString&, QObject* object) {
    if (auto* row = qobject_cast<SidebarRow*>(object)) return new SidebarRowAccessible(row);
    return nullptr;
}

// The 10 × 10 swatch of a kind: its map colour outlined in the border colour.
QIcon swatch(CategoryColor kind, const Theme& theme, qreal ratio) {
    // The pixmap is sized in device pixels and then told its ratio, so painting goes on in logical
    // units: at ratio 2 it holds 20 × 20 pixels and is still drawn on as 10 × 10.
    QPixmap pixmap(QSize(Sidebar::swatchSize, Sidebar::swatchSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // A pen one unit wide reaches half a unit to each side of its path. Inset by 0.5, the path
    // runs from 0.5 to 9.5 and the outline covers 0 to 10, so no edge is cut off.
    path.addRoundedRect(QRectF(0.5, 0.5, Sidebar::swatchSize - 1, Sidebar::swatchSize - 1), 2, 2);
    painter.fillPath(path, toQColor(categoryFill(kind, theme.scheme, theme.style)));
    painter.setPen(QPen(theme.color(theme.palette.border), 1));
    painter.drawPath(path);
    // The painter is ended before the icon takes the pixmap, so the icon gets a finished picture
    // that nothing is still painting on.
    painter.end();
    return QIcon(pixmap);
}

// A borderless button in the accent colour, as a link in a list.
QPushButton* plainButton(const QString& title) {
    // A button reads a single ampersand as the mark of a shortcut letter and hides it. Doubled, as
    // in \"A && B\", it is shown as one.
    auto* button = new QPushButton(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(textFont(TextStyle::body));
    // The button may not grow past its own text, so the empty space to its right in the section is
    // not clickable.
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

// The colours are written into the style sheet as fixed values, so this has to run again after
// each theme change; refreshColors does that. The padding is one less than a row's because the
// border takes the missing pixel, which lines the text up with the rows.
void stylePlainButton(QPushButton* button, const Theme& theme) {
    QColor accent = theme.color(theme.palette.accent);
    // The sheet sets the text colour itself, so the disabled colour has to be named in it too or a
    // disabled link would look like an enabled one.
    QColor faint = applicationPalette(theme).color(QPalette::Disabled, QPalette::ButtonText);
    // The frame is there only with the keyboard focus, so the focused link shows.
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid transparent; border-radius: 4px; "
                                         "background: transparent; text-align: left; padding: 1px %3px; }"
                                         "QPushButton:disabled { color: %2; }"
                                         "QPushButton:focus { border-color: %1; }")
                              .arg(accent.name(QColor::HexArgb), faint.name(QColor::HexArgb))
                              .arg(SidebarRow::horizontalPadding - 1));
}

} // namespace

// MARK: Rows

SidebarRow::SidebarRow(const QString& title, std::string_view symbol, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
    // A local static is initialised once, so the factory is installed with the first row and not
    // again for each further one. The comma expression is there because installFactory returns
    // nothing.
    static const bool installed = (QAccessible::installFactory(sidebarRowFactory), true);
    (void)installed;
    setText(title);
    setFont(textFont(TextStyle::body));
    // Focus comes by the Tab key and not by a click, so the focus outline does not stay behind on
    // a row used with the mouse.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

// refresh calls this for every navigation row on each run; a row whose mark stays the same is not
// repainted.
void SidebarRow::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    update();
}

void SidebarRow::setTitle(const QString& title) {
    if (text() != title) setText(title);
}

// Asks for room for the whole title. The height is the class's own static member, which hides
// QWidget::height() in these methods.
QSize SidebarRow::sizeHint() const {
    int width = horizontalPadding * 2 + iconSize + iconSpacing + fontMetrics().horizontalAdvance(text());
    return {width, height};
}

// Leaves the title out, so a long one cannot force the column wider; paintEvent elides it instead.
QSize SidebarRow::minimumSizeHint() const { return {horizontalPadding * 2 + iconSize, height}; }

void SidebarRow::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SidebarRow::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// Paints from back to front: background, focus outline, icon, title. The theme is looked up at
// each paint, so a theme change needs nothing more than a repaint.
void SidebarRow::paintEvent(QPaintEvent*) {
    Theme theme = Theme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor accent = theme.color(theme.palette.accent);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    // The active mark wins: an active row shows neither hover nor press. A disabled row shows no
    // hover either, but keeps its active mark.
    if (active_) {
        QColor fill = accent;
        // Scales the accent's own alpha rather than replacing it, so an accent that is already
        // translucent becomes fainter still.
        fill.setAlphaF(accent.alphaF() * activeOpacity);
        painter.fillPath(shape, fill);
    } else if ((hovered_ || isDown()) && isEnabled()) {
        QColor fill = theme.color(theme.palette.ink);
        fill.setAlphaF(isDown() ? 0.10f : 0.05f);
        painter.fillPath(shape, fill);
    }
    if (hasFocus()) {
        painter.setPen(QPen(accent, 1.5));
        painter.drawPath(shape);
    }
    // Used for both the icon and the title, so the two fade together when the section is disabled
    // during a scan.
    QColor ink = isEnabled() ? theme.color(theme.palette.ink) : palette().color(QPalette::Disabled, QPalette::ButtonText);
    int x = horizontalPadding;
    painter.drawPixmap(x, (height - iconSize) / 2, Symbols::pixmap(symbol_, iconSize, ink, devicePixelRatioF()));
    x += iconSize + iconSpacing;
    painter.setPen(ink);
    painter.setFont(font());
    // The title gets what is left after the icon and the right padding. In a very narrow row that
    // would be negative, so it is held at zero. The real height comes from rect(), because the
    // plain name means the static member here.
    QRect textRect(x, 0, std::max(0, width() - x - horizontalPadding), rect().height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
}

// The layout is made on the section itself, so widgets added later become its children and go with
// it. An empty title makes no header, as in the footer, so callers have to test header() before
// using it.
SidebarSection::SidebarSection(const QString& title, QWidget* parent) : QWidget(parent), rows_(new QVBoxLayout(this)) {
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(1);
    if (!title.isEmpty()) {
        header_ = ScreenText::label(title, TextStyle::caption, QFont::DemiBold);
        header_->setContentsMargins(SidebarRow::horizontalPadding, 0, 0, 2);
        rows_->addWidget(header_);
    }
}

// Appends below what is already there, so the order of the calls in the build methods is the order
// on screen.
void SidebarSection::addWidget(QWidget* widget) { rows_->addWidget(widget); }
void SidebarSection::addLayout(QLayout* layout) { rows_->addLayout(layout); }

// MARK: Gauge

CapacityGauge::CapacityGauge(QWidget* parent) : QWidget(parent) {
    setFixedSize(side, side);
    // The stack beside it speaks for the gauge.
    setAccessibleName(QString());
}

// The fraction sets the arc and the percent is drawn as given; neither is derived from the other.
// Clamping comes before the comparison, so a reading of 1.2 is stored as 1 and the same reading
// again counts as unchanged and does not repaint.
void CapacityGauge::setReading(double fraction, const QString& percent, bool low) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (fraction == fraction_ && percent == percent_ && low == low_) return;
    fraction_ = fraction;
    percent_ = percent;
    low_ = low;
    update();
}

void CapacityGauge::paintEvent(QPaintEvent*) {
    Theme theme = Theme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke is centred on the ellipse, so the ring is drawn in by half the line width to keep
    // its outer edge inside the widget.
    QRectF ring = QRectF(rect()).adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);
    QColor tint = theme.color(low_ ? theme.palette.danger : theme.palette.accent);
    QColor track = tint;
    track.setAlphaF(0.2f);
    painter.setPen(QPen(track, lineWidth, Qt::SolidLine, Qt::FlatCap));
    painter.drawEllipse(ring);
    // An empty reading leaves just the faint track. Qt counts angles in sixteenths of a degree,
    // counter-clockwise from three o'clock, so the arc starts at 90 × 16 = 1440 and has a negative
    // span: a fraction of 0.25 gives -1440 and ends at three o'clock.
    if (fraction_ > 0) {
        painter.setPen(QPen(tint, lineWidth, Qt::SolidLine, Qt::RoundCap));
        // From the top, clockwise.
        painter.drawArc(ring, 90 * 16, -int(std::lround(fraction_ * 360 * 16)));
    }
    painter.setPen(theme.color(theme.palette.ink));
    painter.setFont(monospacedDigits(textFont(TextStyle::caption2)));
    painter.drawText(rect(), Qt::AlignCenter, percent_);
}

// MARK: Eliding checkbox

ElidingCheckBox::ElidingCheckBox(const QString& title, QWidget* parent) : QCheckBox(title, parent), title_(title) {
    // The row takes the width it is given; the title is cut to fit it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// Gives up the title's width, so the sidebar can be narrower than its longest detector title. The
// height still comes from the base class.
QSize ElidingCheckBox::minimumSizeHint() const { return {0, QCheckBox::minimumSizeHint().height()}; }

// Cuts from title_, the full title, and not from the text shown, so widening the sidebar brings
// the lost letters back. With 200 pixels of width and 20 for the indicator and its spacing, 178
// are left for the title, as two are kept spare. The text is set only when it differs, which
// spares a needless new layout.
void ElidingCheckBox::resizeEvent(QResizeEvent* event) {
    QCheckBox::resizeEvent(event);
    int indicator = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
                    style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
    QString shown = fontMetrics().elidedText(title_, Qt::ElideRight, std::max(0, width() - indicator - 2));
    if (shown != text()) setText(shown);
}

// MARK: Sidebar

Sidebar::Sidebar(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("Sidebar"));
    setAccessibleName(QString::fromUtf8(listLabel));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = makeVerticalScrollView();
    scroll_ = scroll;
    scroll->setAutoFillBackground(false);
    outer->setSpacing(0);
    outer->addWidget(scroll, 1);
    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(sectionSpacing);
    scroll->setWidget(list);
    // The scroll area fills its widget with the window colour; the sidebar paints its own.
    list->setAutoFillBackground(false);

    // These are made without a parent; adding them to the layouts below gives them one, and that
    // parent then owns them.
    scanSection_ = new SidebarSection(QStringLiteral("Scan"));
    volumeSection_ = new SidebarSection(QStringLiteral("Volume"));
    thisScanSection_ = new SidebarSection(QStringLiteral("This scan"));
    liveSection_ = new SidebarSection(QStringLiteral("Live"));
    filterSection_ = new SidebarSection(QStringLiteral("Filter"));
    cleanupSection_ = new SidebarSection(QStringLiteral("Cleanup"));
    footerSection_ = new SidebarSection(QString());
    for (SidebarSection* section : {scanSection_, volumeSection_, thisScanSection_, liveSection_, filterSection_,
                                    cleanupSection_})
        column->addWidget(section);
    // Takes up the spare height, so the sections keep together at the top in a tall window.
    column->addStretch(1);
    // The footer stays below the scrolling sections, so History, Settings and About are in reach
    // at any window height; the sections above scroll when the window is short.
    auto* footer = new QWidget;
    auto* footerColumn = new QVBoxLayout(footer);
    footerColumn->setContentsMargins(margin, margin / 2, margin, margin);
    footerColumn->addWidget(footerSection_);
    outer->addWidget(footer);

    // Every build method has to run before followTheme and refresh below, since those use the
    // widgets through plain member pointers with no test for null.
    buildScan();
    buildVolume();
    buildThisScan();
    buildLive();
    buildFilter();
    buildCleanup();
    buildFooter();

    // Only whether a scan runs matters here, not each of its progress events.
    connect(&model_, &AppModel::scanChanged, this, [this] {
        // scanning_ holds what the last refresh saw, so a scan's start and its end differ from it
        // and progress in between does not.
        if (model_.scan().has_value() != scanning_) scheduleRefresh();
    });
    // The braces deduce one type for the whole list, so a signal with other parameters needs a
    // connect of its own. State that refresh newly reads needs its signal added here, or the
    // sidebar goes stale until something else changes.
    for (auto signal : {&AppModel::volumeCapacityChanged, &AppModel::snapshotChanged,
                        &AppModel::watcherChanged, &AppModel::routeChanged, &AppModel::viewModeChanged,
                        &AppModel::applicationsChanged, &AppModel::queueChanged, &AppModel::changesSinceScanChanged,
                        &AppModel::mapFilterChanged})
        connect(&model_, signal, this, &Sidebar::scheduleRefresh);
    followTheme(this, [this] { refreshColors(); });
    // Called directly and not scheduled, so titles, checks and visibility are right by the time
    // the constructor returns.
    refresh();
}

// The section becomes the row's parent and owns it; rows_ only points to it. Naming the sidebar as
// the context ends the connection when the sidebar is destroyed, so the action cannot run on it
// afterwards.
SidebarRow* Sidebar::actionRow(SidebarSection* section, const QString& title, std::string_view symbol,
                               std::function<void()> action) {
    auto* row = new SidebarRow(title, symbol);
    connect(row, &QAbstractButton::clicked, this, std::move(action));
    section->addWidget(row);
    rows_.push_back(row);
    return row;
}

SidebarRow* Sidebar::navRow(SidebarSection* section, const QString& title, std::string_view symbol,
                            std::function<void()> action) {
    // Same look and hit area as an action row; the caller marks it active by the route test.
    return actionRow(section, title, symbol, std::move(action));
}

// Also enters the label in helpTexts_, through which refreshColors gives it the muted colour. Text
// added by other means has to be entered by hand, as in buildVolume.
QLabel* Sidebar::helpText(SidebarSection* section, const QString& text, bool caption2) {
    auto* label = new WrappingLabel(text);
    label->setFont(textFont(caption2 ? TextStyle::caption2 : TextStyle::caption));
    label->setContentsMargins(SidebarRow::horizontalPadding, 2, SidebarRow::horizontalPadding, 2);
    section->addWidget(label);
    helpTexts_.push_back(label);
    return label;
}

// Compares the whole screen name, so a misspelt identifier matches no route and its row just stays
// unmarked. Routes may share a name, and this test cannot tell those apart.
bool Sidebar::isActive(const AppModel& model, std::string_view identifier) {
    return toText(model.route().diagnosticRoute()) == identifier;
}

// The slots of scanRows_ follow the order on screen. The rows need no check for a running scan of
// their own, because refresh disables the whole section.
void Sidebar::buildScan() {
    scanRows_[0] = actionRow(scanSection_, QStringLiteral("Home folder…"), "house", [this] { model_.scanHome(); });
    scanRows_[1] = actionRow(scanSection_, QStringLiteral("Whole computer…"), "internaldrive",
                             [this] { model_.scanStartupDisk(); });
    scanRows_[2] = actionRow(scanSection_, QStringLiteral("A volume…"), "externaldrive", [this] { model_.scanVolume(); });
    scanRows_[3] = actionRow(scanSection_, QStringLiteral("Choose folder…"), "folder.badge.plus",
                             [this] { model_.chooseAndScan(std::nullopt); });
    scanRows_[4] = actionRow(scanSection_, QStringLiteral("Applications…"), "macwindow",
                             [this] { model_.scanApplications(); });
    helpText(scanSection_, QString::fromUtf8(scanHelp), false);
}

void Sidebar::buildVolume() {
    auto* row = new QWidget;
    auto* stack = new QVBoxLayout(row);
    stack->setContentsMargins(SidebarRow::horizontalPadding, 2, SidebarRow::horizontalPadding, 2);
    stack->setSpacing(8);
    // Holds the gauge and the figures in one widget, so that refreshVolume can give them a single
    // accessible name.
    volumeStack_ = new QWidget;
    volumeStack_->setObjectName(QStringLiteral("VolumeStack"));
    auto* line = new QHBoxLayout(volumeStack_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(gaugeSpacing);
    gauge_ = new CapacityGauge;
    line->addWidget(gauge_, 0, Qt::AlignVCenter);
    auto* stats = new QVBoxLayout;
    stats->setSpacing(statSpacing);
    const char* titles[] = {"Total", "Used", "Available"};
    // Points to the members themselves, so the loop can store each new label in its own field. The
    // order must match the titles above, or a figure would stand beside the wrong word.
    std::array<QLabel**, 3> values{&totalValue_, &usedValue_, &availableValue_};
    for (std::size_t i = 0; i < 3; ++i) {
        // One line of the figures: title at the left, value at the right. Digits of equal width
        // keep the value from shifting about as it is read again.
        auto* stat = new QHBoxLayout;
        stat->setSpacing(4);
        statTitles_[i] = ScreenText::label(QString::fromUtf8(titles[i]), TextStyle::caption);
        *values[i] = ScreenText::label(QString(), TextStyle::caption);
        (*values[i])->setFont(monospacedDigits(textFont(TextStyle::caption)));
        (*values[i])->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        stat->addWidget(statTitles_[i]);
        stat->addSpacing(4);
        stat->addStretch(1);
        stat->addWidget(*values[i]);
        stats->addLayout(stat);
    }
    line->addLayout(stats, 1);
    stack->addWidget(volumeStack_);
    // Made here instead of by helpText, because it belongs in this row's stack under the figures
    // and not directly in the section. It still goes into helpTexts_ to be coloured.
    auto* help = new WrappingLabel(QString::fromUtf8(volumeHelp));
    help->setFont(textFont(TextStyle::caption2));
    helpTexts_.push_back(help);
    stack->addWidget(help);
    volumeSection_->addWidget(row);
}

void Sidebar::buildThisScan() {
    // Map and List are one route with two view modes. The mode is set first, so the explore screen
    // already has the right one when the route changes to it; refresh marks a row only when both
    // agree.
    mapRow_ = navRow(thisScanSection_, QStringLiteral("Map"), "square.grid.2x2", [this] {
        model_.setViewMode(ExploreViewMode::treemap);
        model_.backToExplore();
    });
    listRow_ = navRow(thisScanSection_, QStringLiteral("List"), "list.bullet", [this] {
        model_.setViewMode(ExploreViewMode::table);
        model_.backToExplore();
    });
    searchRow_ = navRow(thisScanSection_, QStringLiteral("Search"), "magnifyingglass", [this] {
        // Only the screen: the text, kinds and results stay as they are and no query runs.
        model_.showSearch();
    });
    largeFilesRow_ = navRow(thisScanSection_, QStringLiteral("Large files"), "doc.text.magnifyingglass", [this] {
        model_.showLargeFiles();
    });
    insightsRow_ = navRow(thisScanSection_, QStringLiteral("Insights"), "sparkles", [this] { model_.showInsights(); });
    appsRow_ = navRow(thisScanSection_, QStringLiteral("Applications"), "macwindow", [this] {
        model_.showApplications();
    });
}

void Sidebar::buildLive() {
    auto* status = new QWidget;
    auto* line = new QHBoxLayout(status);
    line->setContentsMargins(SidebarRow::horizontalPadding, 2, SidebarRow::horizontalPadding, 2);
    line->setSpacing(liveSpacing);
    liveIcon_ = new QLabel;
    // The same 14 units in which refreshLive draws the icon.
    liveIcon_->setFixedSize(14, 14);
    liveText_ = new WrappingLabel;
    liveText_->setObjectName(QStringLiteral("LiveStatus"));
    liveText_->setFont(textFont(TextStyle::caption));
    line->addWidget(liveIcon_, 0, Qt::AlignVCenter);
    line->addWidget(liveText_, 1, Qt::AlignVCenter);
    liveSection_->addWidget(status);
    // Shown by refreshLive only once changes have been counted, and disabled by it while a scan
    // runs.
    rescanButton_ = plainButton(QStringLiteral("Rescan now"));
    rescanButton_->setObjectName(QStringLiteral("RescanButton"));
    connect(rescanButton_, &QPushButton::clicked, this, [this] { model_.rescanActiveScope(); });
    liveSection_->addWidget(rescanButton_);
    helpText(liveSection_, QString::fromUtf8(liveHelp), true);
}

// The boxes are made without their colours and checks: refreshColors adds the swatches and
// refreshFilters sets the checks from the model.
void Sidebar::buildFilter() {
    for (std::size_t i = 0; i < kindRows.size(); ++i) {
        auto* box = new QCheckBox(QString::fromUtf8(kindRows[i].name));
        box->setFont(textFont(TextStyle::body));
        box->setIconSize(QSize(swatchSize, swatchSize));
        CategoryColor kind = kindRows[i].kind;
        // Listens to clicked and not to toggled: setChecked in refreshFilters emits toggled, which
        // would send the model's own state back to it as if the user had chosen it. The kind is
        // captured by value because the loop variable is gone when the click comes.
        connect(box, &QCheckBox::clicked, this, [this, kind](bool checked) {
            model_.setKindFilter(kind, checked);
            // The model may refuse (the last kind); the boxes show what it holds, now.
            refreshFilters();
        });
        // Gives the box the same side padding as the rows.
        auto* holder = new QWidget;
        auto* line = new QHBoxLayout(holder);
        line->setContentsMargins(SidebarRow::horizontalPadding, 0, SidebarRow::horizontalPadding, 0);
        line->addWidget(box);
        filterSection_->addWidget(holder);
        kindBoxes_[i] = box;
    }

    detectorsToggle_ = new QToolButton;
    detectorsToggle_->setObjectName(QStringLiteral("UsualSuspects"));
    detectorsToggle_->setText(QString::fromUtf8(detectorsTitle));
    detectorsToggle_->setToolTip(QString::fromUtf8(detectorsHelp));
    detectorsToggle_->setCheckable(true);
    detectorsToggle_->setChecked(false);
    detectorsToggle_->setAutoRaise(true);
    detectorsToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    detectorsToggle_->setArrowType(Qt::RightArrow);
    detectorsToggle_->setFont(textFont(TextStyle::body));
    detectorsToggle_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The frame is there only with the keyboard focus, so the focused toggle shows.
    detectorsToggle_->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid transparent; border-radius: 4px; "
                                                   "text-align: left; }"
                                                   "QToolButton:focus { border-color: palette(highlight); }"));
    filterSection_->addWidget(detectorsToggle_);

    detectorsBox_ = new QWidget;
    auto* detectors = new QVBoxLayout(detectorsBox_);
    detectors->setContentsMargins(SidebarRow::horizontalPadding + 14, 0, SidebarRow::horizontalPadding, 0);
    detectors->setSpacing(1);
    // detectorBoxes_ gets one box per detector in the catalogue's order. refreshFilters pairs them
    // again by index alone, so the catalogue has to return the same list in the same order each
    // time.
    for (const StorageDetector& detector : DetectorCatalog::usualSuspects()) {
        auto* box = new ElidingCheckBox(qt(detector.title));
        box->setFont(textFont(TextStyle::body));
        box->setToolTip(qt(detector.whatItIs));
        // The handler keeps its own copy of the id, so it does not depend on the catalogue's
        // entry.
        std::string id = detector.id;
        connect(box, &QCheckBox::clicked, this, [this, id] {
            // The model flips the detector itself and is not told the box's state. Reading the
            // filter back then sets the box to what the model holds, even if the two had drifted
            // apart.
            model_.toggleDetectorFilter(id);
            refreshFilters();
        });
        detectors->addWidget(box);
        detectorBoxes_.push_back(box);
    }
    // Hidden explicitly, because toggled fires only on a change and the toggle starts unchecked,
    // so the handler below does not run for the first state.
    detectorsBox_->setVisible(false);
    filterSection_->addWidget(detectorsBox_);
    connect(detectorsToggle_, &QToolButton::toggled, this, [this](bool expanded) {
        showDetectors_ = expanded;
        detectorsToggle_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
        detectorsBox_->setVisible(expanded);
    });

    showEverything_ = plainButton(QString::fromUtf8(showEverythingTitle));
    showEverything_->setObjectName(QStringLiteral("ShowEverything"));
    // Reads the filter back at once, so the boxes are right and this button, shown only while a
    // filter is active, goes away without waiting for the scheduled refresh.
    connect(showEverything_, &QPushButton::clicked, this, [this] {
        model_.clearFilters();
        refreshFilters();
    });
    filterSection_->addWidget(showEverything_);
    filterCaption_ = helpText(filterSection_, QString::fromUtf8(filterCaptionText), true);
}

void Sidebar::buildCleanup() {
    queueRow_ = navRow(cleanupSection_, QStringLiteral("Cleanup queue"), "tray.full",
                       [this] { model_.showQueue(); });
}

// These rows lie outside the scroll area, so activeRow leaves them out and nothing is scrolled for
// them.
void Sidebar::buildFooter() {
    historyRow_ = navRow(footerSection_, QStringLiteral("History"), "clock", [this] { model_.showHistory(); });
    settingsRow_ = navRow(footerSection_, QStringLiteral("Settings"), "gearshape", [this] { model_.showSettings(); });
    aboutRow_ = navRow(footerSection_, QStringLiteral("About"), "info.circle", [this] { model_.showAbout(); });
}

// MARK: Refresh

void Sidebar::refresh() {
    // Recorded here for the scanChanged handler, which compares against it to tell a start or an
    // end from mere progress.
    scanning_ = model_.scan().has_value();
    // Only the scan actions are disabled while a scan runs; the other sections follow their own rules.
    scanSection_->setEnabled(!scanning_);

    // The capacity is optional, and refreshVolume reads it without a test of its own, so the check
    // belongs before the call.
    volumeSection_->setVisible(model_.volumeCapacity().has_value());
    if (model_.volumeCapacity()) refreshVolume();

    // Without a snapshot the four sections about a scan are hidden, which leaves Scan, the footer
    // and, when a capacity is known, Volume.
    bool hasSnapshot = model_.snapshot().has_value();
    thisScanSection_->setVisible(hasSnapshot);
    liveSection_->setVisible(hasSnapshot && model_.isWatchingForChanges());
    filterSection_->setVisible(hasSnapshot);
    cleanupSection_->setVisible(hasSnapshot);

    bool explore = isActive(model_, "explore");
    mapRow_->setActive(explore && model_.viewMode() == ExploreViewMode::treemap);
    listRow_->setActive(explore && model_.viewMode() == ExploreViewMode::table);
    searchRow_->setActive(isActive(model_, "search"));
    largeFilesRow_->setActive(isActive(model_, "largeFiles"));
    insightsRow_->setActive(isActive(model_, "insights"));
    appsRow_->setActive(isActive(model_, "apps"));
    // The row is there only once the model has a list of applications, and the count is read only
    // then. An empty list still shows the row.
    appsRow_->setVisible(model_.applications().has_value());
    if (model_.applications())
        appsRow_->setTitle(QStringLiteral("Applications · %1").arg(ScreenText::count(std::int64_t(model_.applications()->apps.size()))));

    // An empty queue shows the bare title rather than a zero; with three items it reads \"Cleanup
    // queue · 3\".
    const CleanupQueue& queue = model_.queue();
    queueRow_->setTitle(queue.isEmpty() ? QStringLiteral("Cleanup queue")
                                        : QStringLiteral("Cleanup queue · %1").arg(ScreenText::count(std::int64_t(queue.count()))));
    // The review route shares the screen name "cleanup"; only the queue itself marks this row.
    queueRow_->setActive(model_.route().is<AppRoute::Queue>());

    historyRow_->setActive(isActive(model_, "history"));
    settingsRow_->setActive(isActive(model_, "settings"));
    aboutRow_->setActive(isActive(model_, "about"));

    // Both run even while their sections are hidden, so the contents are already right when a
    // section appears.
    refreshLive();
    refreshFilters();

    // Compares only which kind of route is shown, not its details, so moving about within one
    // screen does not undo the user's own scrolling. Map and List share a route, so switching
    // between them does not scroll either. The zero timer puts the reveal off until control is
    // back in the event loop, and is dropped if the sidebar is destroyed first.
    const std::size_t routeCase = model_.route().value.index();
    if (routeCase != shownRouteCase_) {
        shownRouteCase_ = routeCase;
        QTimer::singleShot(0, this, &Sidebar::revealActiveRow);
    }
}

// Covers the rows inside the scroll area. Visibility is asked relative to the scrolled widget, so
// a row in a hidden section is passed over while a sidebar that is not on screen itself still
// gives an answer. Null when none of them is active, as on a footer screen.
SidebarRow* Sidebar::activeRow() const {
    for (SidebarRow* row : {mapRow_, listRow_, searchRow_, largeFilesRow_, insightsRow_, appsRow_, queueRow_})
        if (row->isActive() && row->isVisibleTo(scroll_->widget())) return row;
    return nullptr;
}

void Sidebar::revealActiveRow() {
    // Looked up when the timer fires and not when it was set, so a route changed in between
    // reveals the newer row. With no active row the scroll position is left alone.
    SidebarRow* row = activeRow();
    if (!row) return;
    // The sections shown or hidden by this refresh are laid out first, or the row's place is old.
    if (QLayout* layout = scroll_->widget()->layout()) layout->activate();
    // A margin of one row's height above and below brings the neighbouring row into view as well,
    // not just the active one at the very edge.
    scroll_->ensureWidgetVisible(row, 0, SidebarRow::height);
}

// The sentence spoken for the gauge and the figures together. Used and available need not add up
// to the total, because reserved blocks count as neither: 600 used and 350 available of 1000 leave
// 50 reserved.
QString Sidebar::volumeLabel(const VolumeCapacity& capacity) {
    QString label = QStringLiteral("Volume: ") + qt(Format::bytes(capacity.usedBytes())) + QStringLiteral(" of ") +
                    qt(Format::bytes(capacity.totalBytes)) + QStringLiteral(" used, ") +
                    qt(Format::bytes(capacity.availableBytes)) + QStringLiteral(" available");
    if (capacity.isLow()) label += QStringLiteral(", running low");
    return label;
}

void Sidebar::refreshVolume() {
    // The optional is read unchecked, so callers must first make sure the model has a capacity;
    // refresh and refreshColors both do.
    const VolumeCapacity& capacity = *model_.volumeCapacity();
    bool low = capacity.isLow();
    // The share of what the user can fill, as df gives it.
    QString percent = qt(Format::percent(capacity.usedBytes(), std::max<std::int64_t>(capacity.usableBytes(), 1)));
    // The usable size was raised to at least 1 for the percentage, so a volume with nothing usable
    // does not hand over a zero as the whole.
    gauge_->setReading(capacity.usedFraction(), percent, low);
    totalValue_->setText(qt(Format::bytes(capacity.totalBytes)));
    usedValue_->setText(qt(Format::bytes(capacity.usedBytes())));
    availableValue_->setText(qt(Format::bytes(capacity.availableBytes)));
    volumeStack_->setAccessibleName(volumeLabel(capacity));
    Theme theme = Theme::of(this);
    // This colour depends on the reading as well as on the theme, so it is set here and
    // refreshColors gets it by calling this method.
    ScreenText::setTextColor(availableValue_, theme.color(low ? theme.palette.danger : theme.palette.ink));
}

// Zero and anything below it give the quiet sentence. One gives \"1 change notification since this
// scan.\" and two gives the plural.
QString Sidebar::changesText(std::int64_t count) {
    if (count <= 0) return QString::fromUtf8(liveQuiet);
    return ScreenText::count(count) + QStringLiteral(" change notification") +
           (count == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" since this scan.");
}

// The icon is a pixmap drawn in a theme colour, so this has to run after a theme change as well as
// after a new count. Any count above zero swaps the check mark for the arrows, in the warning
// colour.
void Sidebar::refreshLive() {
    std::int64_t count = model_.changesSinceScan();
    Theme theme = Theme::of(this);
    liveText_->setText(changesText(count));
    liveIcon_->setPixmap(Symbols::pixmap(count > 0 ? "arrow.triangle.2.circlepath" : "checkmark.circle", 14,
                                         theme.color(count > 0 ? theme.palette.warning : theme.palette.muted),
                                         devicePixelRatioF()));
    rescanButton_->setVisible(count > 0);
    rescanButton_->setEnabled(!model_.scan());
}

// Copies the model's filter into the boxes. An empty set of kinds means no restriction, so all
// five are checked; a set with only regular files checks \"Files\" alone. An empty set of
// detectors checks none of them. setChecked does not emit clicked, so nothing goes back to the
// model.
void Sidebar::refreshFilters() {
    const MapFilter& filter = model_.mapFilter();
    for (std::size_t i = 0; i < kindRows.size(); ++i)
        kindBoxes_[i]->setChecked(filter.kinds.empty() || filter.kinds.contains(kindRows[i].kind));
    const auto& detectors = DetectorCatalog::usualSuspects();
    for (std::size_t i = 0; i < detectorBoxes_.size(); ++i)
        detectorBoxes_[i]->setChecked(filter.detectors.contains(detectors[i].id));
    showEverything_->setVisible(filter.isActive());
    filterCaption_->setVisible(filter.isActive());
}

// Renews the colours that are stored in widgets, pixmaps and style sheets and so do not follow the
// theme by themselves.
void Sidebar::refreshColors() {
    Theme theme = Theme::of(this);
    QColor ink = theme.color(theme.palette.ink);
    QColor muted = theme.color(theme.palette.muted);
    // The footer is left out because it has no title and so no header to colour.
    for (SidebarSection* section : {scanSection_, volumeSection_, thisScanSection_, liveSection_, filterSection_,
                                    cleanupSection_})
        if (section->header()) ScreenText::setTextColor(section->header(), muted);
    for (QLabel* help : helpTexts_) ScreenText::setTextColor(help, muted);
    for (QLabel* title : statTitles_) ScreenText::setTextColor(title, muted);
    ScreenText::setTextColor(totalValue_, ink);
    ScreenText::setTextColor(usedValue_, ink);
    ScreenText::setTextColor(liveText_, ink);
    for (std::size_t i = 0; i < kindRows.size(); ++i) {
        ScreenText::setTextColor(kindBoxes_[i], ink);
        // The swatch is drawn again rather than tinted, since both its fill and its outline depend
        // on the theme.
        kindBoxes_[i]->setIcon(swatch(kindRows[i].kind, theme, devicePixelRatioF()));
    }
    for (ElidingCheckBox* box : detectorBoxes_) ScreenText::setTextColor(box, ink);
    ScreenText::setTextColor(detectorsToggle_, ink);
    stylePlainButton(rescanButton_, theme);
    stylePlainButton(showEverything_, theme);
    // The colour of the available figure and the live icon depend on the model too, so the methods
    // that know both are run again.
    if (model_.volumeCapacity()) refreshVolume();
    refreshLive();
}

// Fills the background here because the scroll area and its list are told not to fill theirs, then
// draws the dividing line down the right edge.
void Sidebar::paintEvent(QPaintEvent*) {
    Theme theme = Theme::of(this);
    QPainter painter(this);
    painter.fillRect(rect(), theme.color(theme.palette.surface));
    painter.setPen(theme.color(theme.palette.border));
    painter.drawLine(rect().topRight(), rect().bottomRight());
}

} // namespace bytegarden
