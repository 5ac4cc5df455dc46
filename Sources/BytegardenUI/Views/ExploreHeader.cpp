/*
 * Builds a row with an up button, the clickable path to the current folder and three segmented
 * pickers. Choices travel from a click through a signal into the model, and what is shown comes
 * back when refresh() reads the model's explore state and sets the widgets from it. The path is
 * built anew only when its ids or names differ from those last shown, while recolour() just
 * repaints the widgets that are there. The pickers deal in plain indexes, so the order of each
 * mode array has to match the enum values that refresh() casts to int.
 */
#include "BytegardenUI/AppCommands.hpp"
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"

#include <QAction>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

namespace bytegarden {

namespace {

// Each picker keeps its width whatever its labels say, so a longer label or a further mode may
// need a larger number here.
constexpr int measureWidth = 150;
constexpr int colorWidth = 150;
constexpr int viewWidth = 120;
constexpr int chevronSize = 10;

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// Keeps the order of `cases`: entry i is the label of cases[i], and the picker uses the same i as
// the segment's id.
QStringList labels(const auto& cases, auto label) {
    QStringList out;
    for (auto value : cases) out << text(label(value));
    return out;
}

constexpr qreal trackRadius = 6;
constexpr qreal segmentRadius = 4;
constexpr qreal segmentInset = 2;
// Opacities of the ink colour laid over the track: 8 percent under the pointer, 16 percent while
// pressed.
constexpr double hoverTint = 0.08;
constexpr double pressTint = 0.16;

// One segment: the chosen one stands out in the accent, the others lie on the picker's track.
class Segment final : public QPushButton {
public:
    Segment(const QString& label, QWidget* parent) : QPushButton(label, parent) {
        setCheckable(true);
        // One of several: a radio button to assistive technologies, as the picker's group makes it.
        setAutoExclusive(true);
        // Qt then repaints the button when the pointer enters or leaves it. paintEvent() reads
        // underMouse(), so without a repaint an old tint could stay on screen.
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    // Paints the button without the style's help. The label colour is settled last, so a segment
    // that is both checked and disabled keeps its accent fill but takes the disabled text colour.
    void paintEvent(QPaintEvent*) override {
        const Theme theme = Theme::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Two pixels in on every side: a segment of 50 by 24 fills 46 by 20, and the track shows
        // around it.
        const QRectF box = QRectF(rect()).adjusted(segmentInset, segmentInset, -segmentInset, -segmentInset);
        const QColor ink = toQColor(theme.palette.ink);
        QColor label = ink;
        if (isChecked()) {
            const QColor accent = toQColor(theme.palette.accent);
            painter.setPen(Qt::NoPen);
            painter.setBrush(accent);
            painter.drawRoundedRect(box, segmentRadius, segmentRadius);
            label = readableTextOn(accent);
        } else if (isEnabled() && (isDown() || underMouse())) {
            QColor tint = ink;
            tint.setAlphaF(float(isDown() ? pressTint : hoverTint));
            painter.setPen(Qt::NoPen);
            painter.setBrush(tint);
            painter.drawRoundedRect(box, segmentRadius, segmentRadius);
        }
        if (!isEnabled()) label = palette().color(QPalette::Disabled, QPalette::ButtonText);
        painter.setPen(label);
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
        // The ring waits until the window has seen the focus move by keyboard, so clicking with
        // the mouse alone does not bring it up.
        if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange))
            drawFocusRing(&painter, box.toAlignedRect(), palette());
    }
};

} // namespace

// MARK: Segmented picker

SegmentedPicker::SegmentedPicker(const QString& title, const QStringList& labels, int width, const QString& help,
                                 QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
    setAccessibleName(title);
    setToolTip(help);
    setFixedWidth(width);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // The segments touch, because paintEvent() puts each divider on the left edge of the later
    // one.
    row->setSpacing(0);
    group_->setExclusive(true);
    for (int i = 0; i < labels.size(); ++i) {
        auto* segment = new Segment(labels[i], this);
        segment->setToolTip(help);
        // The id is the position in `labels`. The chosen signal, selected(), setSelected() and
        // segment() all speak in these ids.
        group_->addButton(segment, i);
        row->addWidget(segment);
    }
    // idClicked is sent for a click but not for setChecked(), so a refresh that calls
    // setSelected() does not come back to the model as a new choice.
    connect(group_, &QButtonGroup::idClicked, this, &SegmentedPicker::chosen);
    // The dividers beside the chosen segment go with it.
    connect(group_, &QButtonGroup::idToggled, this, [this] { update(); });
    followTheme(this);
}

// A parent paints beneath its children, so the track and the dividers show through wherever a
// segment leaves its own area unpainted.
void SegmentedPicker::paintEvent(QPaintEvent*) {
    const Theme theme = Theme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(controlBoundary(theme), 1));
    painter.setBrush(toQColor(theme.palette.surfaceRaised));
    // Half a pixel in, the 1-pixel outline falls on whole pixels and stays inside the widget: at a
    // width of 150 it runs from 0.5 to 149.5.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), trackRadius, trackRadius);
    // A thin line between two neighbours that are both not chosen.
    painter.setPen(QPen(toQColor(theme.palette.border), 1));
    const auto buttons = group_->buttons();
    for (int i = 1; i < buttons.size(); ++i) {
        QAbstractButton* before = group_->button(i - 1);
        QAbstractButton* after = group_->button(i);
        // With three segments and the first one chosen, the line before the second is skipped and
        // only the one before the third is drawn.
        if (!before || !after || before->isChecked() || after->isChecked()) continue;
        const qreal x = after->geometry().left() + 0.5;
        painter.drawLine(QPointF(x, segmentInset + 4), QPointF(x, height() - segmentInset - 4));
    }
}

// Gives -1 while no segment is checked.
int SegmentedPicker::selected() const {
    return group_->checkedId();
}

// An index without a segment is ignored. The exclusive group unchecks the previous segment by
// itself.
void SegmentedPicker::setSelected(int index) {
    if (auto* button = group_->button(index)) button->setChecked(true);
}

QAbstractButton* SegmentedPicker::segment(int index) const {
    return group_->button(index);
}

// MARK: Header

ExploreHeader::ExploreHeader(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("ExploreHeader"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);

    up_ = new QToolButton(this);
    up_->setObjectName(QStringLiteral("UpButton"));
    up_->setAccessibleName(QStringLiteral("Up one level"));
    up_->setToolTip(QStringLiteral("Go to the enclosing folder (Ctrl+↑)"));
    // Ctrl+Up belongs to the Go menu's command: the button triggers it rather than binding the key again.
    connect(up_, &QToolButton::clicked, this, [this] {
        // The command is looked up at each click; when there is none for this model, the button
        // drills up directly.
        if (auto* commands = AppCommands::of(model_)) commands->enclosingFolder()->trigger();
        else model_.drillUp();
    });
    row->addWidget(up_, 0, Qt::AlignVCenter);

    crumbs_ = new QScrollArea(this);
    crumbs_->setObjectName(QStringLiteral("Breadcrumbs"));
    crumbs_->setAccessibleName(QStringLiteral("Location"));
    crumbs_->setFrameShape(QFrame::NoFrame);
    // Its buttons take the focus, not the strip that holds them.
    crumbs_->setFocusPolicy(Qt::NoFocus);
    crumbs_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    crumbs_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A short path is stretched to the strip's width; a long one keeps its minimum width and runs
    // past the edge, with no scroll bar to show it.
    crumbs_->setWidgetResizable(true);
    crumbs_->viewport()->setAutoFillBackground(false);
    crumbs_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Made without a parent because setWidget() below hands it to the scroll area, which then owns
    // it. Its layout has to be in place before that call.
    crumbRow_ = new QWidget;
    auto* crumbLayout = new QHBoxLayout(crumbRow_);
    crumbLayout->setContentsMargins(0, 0, 0, 0);
    crumbLayout->setSpacing(crumbSpacing);
    crumbs_->setWidget(crumbRow_);
    // The scroll area makes its content fill its background; the path stands on the header's.
    crumbRow_->setAutoFillBackground(false);
    // The path takes the width that the button and the fixed-width pickers leave over.
    row->addWidget(crumbs_, 1);

    measure_ = new SegmentedPicker(QStringLiteral("Measure"), labels(allSizeModes, sizeModeLabel), measureWidth,
                                   QStringLiteral("Measure: nominal size or space used on disk"), this);
    color_ = new SegmentedPicker(QStringLiteral("Color"), labels(allColorModes, colorModeLabel), colorWidth,
                                 QStringLiteral("Color cells by kind or by age"), this);
    view_ = new SegmentedPicker(QStringLiteral("View"), labels(allExploreViewModes, exploreViewModeLabel), viewWidth,
                                QStringLiteral("View: map or list; both show the same data"), this);
    for (QWidget* picker : {measure_, color_, view_}) row->addWidget(picker, 0, Qt::AlignVCenter);

    connect(measure_, &SegmentedPicker::chosen, this,
            [this](int index) { model_.setSizeMode(allSizeModes[std::size_t(index)]); });
    connect(color_, &SegmentedPicker::chosen, this, [this](int index) {
        // The colour mode shown here is read from the explore state, so a choice made while there
        // is none is dropped.
        if (model_.explore()) model_.setColorMode(allColorModes[std::size_t(index)]);
    });
    connect(view_, &SegmentedPicker::chosen, this,
            [this](int index) { model_.setViewMode(allExploreViewModes[std::size_t(index)]); });

    // Stands after up_ and crumbRow_ are made, since recolour() uses both.
    followTheme(this, [this] { recolour(); });
}

// Without an explore state the widgets keep what they last showed.
void ExploreHeader::refresh() {
    const auto& explore = model_.explore();
    if (!explore) return;
    up_->setEnabled(explore->canDrillUp());
    rebuildCrumbs();
    // The enum value serves as the segment index: a mode of value 1 checks the second segment,
    // which was labelled from entry 1 of allSizeModes.
    measure_->setSelected(static_cast<int>(explore->sizeMode()));
    color_->setSelected(static_cast<int>(explore->colorMode));
    view_->setSelected(static_cast<int>(model_.viewMode()));
}

// Needs model_.explore() to be set, which refresh() checks first. Comparing names as well as ids
// means that a renamed folder is shown anew, while a refresh with an unchanged path leaves the
// buttons and their focus alone.
void ExploreHeader::rebuildCrumbs() {
    std::vector<std::pair<NodeID, std::string>> wanted;
    for (const auto& crumb : model_.explore()->breadcrumbs()) wanted.emplace_back(crumb.id, crumb.name);
    if (wanted == shownCrumbs_) return;
    shownCrumbs_ = wanted;

    auto* layout = static_cast<QHBoxLayout*>(crumbRow_->layout());
    // takeAt(0) gives null once the row is empty. The closing stretch is an item without a widget,
    // so only the item itself is deleted.
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            // The click on a crumb calls model_.jump(), and a rebuild may follow while that very
            // button is still sending its signal. Deleting it at once would pull it away from
            // under the call, so it is hidden now and deleted from the event loop.
            widget->deleteLater();
        }
        delete item;
    }
    const auto& crumbs = model_.explore()->breadcrumbs();
    for (std::size_t i = 0; i < crumbs.size(); ++i) {
        const QString name = ScreenText::safe(crumbs[i].name);
        if (i > 0) {
            auto* chevron = new QLabel(crumbRow_);
            chevron->setObjectName(QStringLiteral("CrumbSeparator"));
            chevron->setAccessibleName(QString());
            chevron->setProperty("symbol", QStringLiteral("chevron.right"));
            layout->addWidget(chevron, 0, Qt::AlignVCenter);
        }
        // The last crumb is the current folder and has nowhere to go, so it is a label. A path of
        // three gives button, chevron, button, chevron, label.
        if (i + 1 == crumbs.size()) {
            auto* current = new QLabel(name, crumbRow_);
            current->setObjectName(QStringLiteral("CurrentFolder"));
            // Otherwise a folder named like "<b>x</b>" would be taken for rich text and lose its
            // brackets.
            current->setTextFormat(Qt::PlainText);
            current->setFont(textFont(TextStyle::headline));
            current->setAccessibleName(name);
            layout->addWidget(current, 0, Qt::AlignVCenter);
        } else {
            auto* button = new QToolButton(crumbRow_);
            button->setObjectName(QStringLiteral("CrumbButton"));
            button->setAutoRaise(true);
            // Tool buttons show "&" as a mnemonic marker.
            button->setText(QString(name).replace(QLatin1Char('&'), QStringLiteral("&&")));
            button->setAccessibleName(QStringLiteral("Go to ") + name);
            button->setCursor(Qt::PointingHandCursor);
            // The handler keeps its own copy of the crumb, as the model's list may have changed by
            // the time of the click.
            connect(button, &QToolButton::clicked, this, [this, crumb = crumbs[i]] { model_.jump(crumb); });
            layout->addWidget(button, 0, Qt::AlignVCenter);
        }
    }
    // Takes up the spare width, so a short path stays at the left.
    layout->addStretch(1);
    // Widgets added to a row already on screen would stay hidden until a later event-loop turn, and
    // a hidden widget adds nothing to the row's height: the path would be cut to no height at all.
    for (int i = 0; i < layout->count(); ++i)
        if (auto* widget = layout->itemAt(i)->widget()) widget->show();
    // The new chevrons have no picture yet and the new texts no theme colours.
    recolour();
    crumbs_->setFixedHeight(crumbRow_->sizeHint().height());
}

// Finds its targets by object name, so the names given in rebuildCrumbs() must stay the same as
// the ones here. Crumbs awaiting deletion may be coloured once more, which does no harm.
void ExploreHeader::recolour() {
    const Theme theme = Theme::of(this);
    up_->setIcon(Symbols::tinted("arrow.up", toQColor(theme.palette.ink)));
    for (auto* chevron : crumbRow_->findChildren<QLabel*>(QStringLiteral("CrumbSeparator")))
        chevron->setPixmap(Symbols::pixmap("chevron.right", chevronSize, toQColor(theme.palette.muted),
                                           chevron->devicePixelRatioF()));
    for (auto* current : crumbRow_->findChildren<QLabel*>(QStringLiteral("CurrentFolder"))) {
        // Works on a copy of the palette and changes one role, so the widget's other colours stay
        // as they were.
        QPalette colours = current->palette();
        colours.setColor(QPalette::WindowText, toQColor(theme.palette.ink));
        current->setPalette(colours);
    }
    for (auto* button : crumbRow_->findChildren<QToolButton*>(QStringLiteral("CrumbButton"))) {
        QPalette colours = button->palette();
        colours.setColor(QPalette::ButtonText, toQColor(theme.palette.accent));
        button->setPalette(colours);
    }
}

} // namespace bytegarden
