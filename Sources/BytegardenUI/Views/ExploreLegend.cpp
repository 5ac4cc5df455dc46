/*
 * Draws the key to the map's colours: a swatch for each kind or age range, a "Show all" button,
 * hints on use and a count of what is not drawn. ExploreLegend::refresh() brings it all in line
 * with the model, and makes new swatches only when the colour mode changes. A click on a kind's
 * swatch changes the model's filter and nothing else; the swatch takes its new look at the next
 * refresh(). LegendFlow wraps the items into lines and records where the dots between them belong,
 * and the legend's own paintEvent() draws those dots.
 */
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Theme/WrappingLabel.hpp"
#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/TreemapView.hpp"
#include "Presentation/Format.hpp"

#include <QLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <vector>

namespace bytegarden {

namespace {

constexpr int sideMargin = 12;
constexpr int bottomMargin = 8;
constexpr qreal swatchRadius = 2;

constexpr const char* filteredHint = "Faint cells are filtered from view, not from the totals";
// The usage hint's phrases, which the row joins with dots.
constexpr std::array<const char*, 3> usageHint = {"Double-click a folder to open it", "Ctrl+click to select several",
                                                  "right-click for actions"};
constexpr const char* separator = "·";

// Sets the text role of labels and that of buttons, so it serves either sort of widget.
void setMuted(QWidget* widget, const Theme& theme) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, toQColor(theme.palette.muted));
    colours.setColor(QPalette::ButtonText, toQColor(theme.palette.muted));
    widget->setPalette(colours);
}

// The legend's row at any width: items go left to right and wrap whole onto the next line when the
// line is full, so no label is ever cut. The trailing items (the hint and the not-drawn count)
// stand at the right end of the last line when they fit beside the swatches, else start a line of
// their own; an item wider than a whole line gets the line and the height it needs there.
// A separated item is introduced by a dot in place of the gap when it follows another item on its
// line; on a line of its own it goes without, so a dot never begins or ends a line.
class LegendFlow final : public QLayout {
public:
    explicit LegendFlow(QWidget* parent) : QLayout(parent) {}
    // A layout has to delete its own items. The widgets inside them belong to the legend and are
    // not deleted here.
    ~LegendFlow() override {
        while (QLayoutItem* item = takeAt(0)) delete item;
    }

    // The index counts hidden items too and is not adjusted when items come or go, so placeItems()
    // sets it again after each refill.
    void setTrailingFrom(int index) { trailingFrom_ = index; }
    // Remembers the widget and not its layout item: placeItems() throws the items away and makes
    // new ones, while the widgets and this mark stay.
    void setSeparated(QWidget* widget) { separated_.insert(widget); }
    void setSeparatorSize(QSize size) { separatorSize_ = size; }
    // The dots of the last arrangement.
    const std::vector<QRect>& separators() const { return separators_; }

    void addItem(QLayoutItem* item) override { items_.append(item); }
    int count() const override { return int(items_.size()); }
    // Gives null for an index out of range, which Qt relies on when it walks through a layout.
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override {
        // The null at the end is what stops the loops that empty the layout.
        return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // Runs the same arrangement as setGeometry() without moving anything, so the height promised
    // to the parent is the height later used.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    // Wide enough for all visible items on one line. Three swatches of 50 with a spacing of 8
    // count 3 × 58 = 174, plus the side margins.
    QSize sizeHint() const override {
        int width = 0;
        for (QLayoutItem* item : items_)
            if (!item->isEmpty()) width += item->sizeHint().width() + lead(item);
        const QMargins m = contentsMargins();
        width += m.left() + m.right();
        return {width, heightForWidth(width)};
    }
    // The widest single item sets the least width, as everything else can wrap below it. The
    // height is then the one needed at that width, so it can be many lines tall.
    QSize minimumSize() const override {
        int width = 0;
        for (QLayoutItem* item : items_)
            if (!item->isEmpty()) width = std::max(width, item->minimumSize().width());
        const QMargins m = contentsMargins();
        return {width + m.left() + m.right(), heightForWidth(width + m.left() + m.right())};
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }

private:
    // An item without a widget counts as not separated.
    bool separated(const QLayoutItem* item) const { return separated_.contains(item->widget()); }
    // The room before an item that follows another on its line.
    int lead(const QLayoutItem* item) const { return separated(item) ? separatorSize_.width() : spacing(); }

    // Places the items in `rect` (when `apply`) and gives the height they take.
    int arrange(const QRect& rect, bool apply) const {
        // Only the left, the top and the width are used below, so the rectangle of height 0 from
        // heightForWidth() will do.
        const QRect area = rect.marginsRemoved(contentsMargins());
        const int gap = spacing();
        struct Placed {
            QLayoutItem* item; // null for a dot
            QRect frame;
            int line;
            bool trailing;
        };
        // The first pass puts every item at the top of its line, because a line's height and right
        // end are known only once it is full. The second pass, run only when `apply` is set,
        // centres the items and shifts the trailing ones.
        std::vector<Placed> placed;
        int x = area.left(), y = area.top(), lineHeight = 0, line = 0;
        bool lineEmpty = true;
        auto newLine = [&] {
            y += lineHeight + gap;
            x = area.left();
            lineHeight = 0;
            lineEmpty = true;
            ++line;
        };
        // The width of the trailing items side by side. The first goes without its lead, which the
        // wrap test adds: widths of 100, 80 and 60 with a dot of 10 give 100 + 90 + 70 = 260.
        int trailingWidth = 0;
        bool firstTrailing = true;
        // With no trailing group this adds up all items, but the sum is never used, since no index
        // equals -1.
        for (int i = std::max(trailingFrom_, 0); i < items_.size(); ++i) {
            if (items_[i]->isEmpty()) continue;
            trailingWidth += items_[i]->sizeHint().width() + (firstTrailing ? 0 : lead(items_[i]));
            firstTrailing = false;
        }
        for (int i = 0; i < items_.size(); ++i) {
            QLayoutItem* item = items_[i];
            if (item->isEmpty()) continue;
            const bool trailing = trailingFrom_ >= 0 && i >= trailingFrom_;
            QSize size = item->sizeHint();
            // Too wide even for an empty line: the item is cut down to the line's width, though
            // not below its own minimum, and asked for its height again. A label of 300 in an area
            // of 200 gets 200 and the height its wrapped text needs there.
            if (size.width() > area.width()) {
                size.setWidth(std::max(area.width(), item->minimumSize().width()));
                if (item->hasHeightForWidth()) size.setHeight(item->heightForWidth(size.width()));
            }
            // The trailing group moves to a new line as a whole when it does not fit beside the rest.
            const int need = i == trailingFrom_ ? std::max(trailingWidth, size.width()) : size.width();
            // right() is the last pixel inside, so right() + 1 is the first one outside. In an
            // area from 0 to 199, with x at 120 and a lead of 10, an item of 70 ends at 200 and
            // still fits; one of 71 wraps. The test for the whole trailing group happens at its
            // first item, which therefore must not be hidden; if it were, the rest would wrap one
            // by one.
            if (!lineEmpty && x + lead(item) + need > area.right() + 1) newLine();
            // After newLine() the line is empty, so an item that has just wrapped gets neither a
            // dot nor a lead.
            if (!lineEmpty) {
                if (separated(item)) {
                    // The dot fills the lead exactly, as lead() gives the dot's width for a
                    // separated item; x moves on just once, below.
                    placed.push_back({nullptr, QRect(QPoint(x, y), separatorSize_), line, trailing});
                    lineHeight = std::max(lineHeight, separatorSize_.height());
                }
                x += lead(item);
            }
            placed.push_back({item, QRect(QPoint(x, y), size), line, trailing});
            x += size.width();
            lineHeight = std::max(lineHeight, size.height());
            lineEmpty = false;
        }
        // No gap is counted after the last line. Two lines of 16 with a gap of 12 give 28 + 16 =
        // 44, plus the top and bottom margins; with nothing visible only the margins remain.
        const int height = (placed.empty() ? 0 : y + lineHeight - area.top()) + contentsMargins().top() +
                           contentsMargins().bottom();
        // Measuring ends here and leaves the items and the recorded dots as they were.
        if (!apply) return height;

        // Each line's items centred on the line; trailing items moved to its right end.
        std::vector<int> lineHeights(std::size_t(line + 1), 0), lineEnds(std::size_t(line + 1), area.left());
        // Collects the tallest frame and the right end of each line, dots included.
        for (const auto& p : placed) {
            lineHeights[std::size_t(p.line)] = std::max(lineHeights[std::size_t(p.line)], p.frame.height());
            lineEnds[std::size_t(p.line)] = std::max(lineEnds[std::size_t(p.line)], p.frame.right() + 1);
        }
        separators_.clear();
        for (auto& p : placed) {
            const std::size_t l = std::size_t(p.line);
            QRect frame = p.frame;
            // All trailing frames of a line move by the same free room, so the gaps between them
            // stay: a line ending at 310 in an area of 400 moves them by 90. A line that already
            // runs over is not pulled back.
            if (p.trailing) frame.translate(std::max(0, area.right() + 1 - lineEnds[l]), 0);
            // Half the spare height goes above: a frame of 12 on a line of 20 moves down by 4.
            frame.moveTop(frame.top() + (lineHeights[l] - frame.height()) / 2);
            if (p.item)
                p.item->setGeometry(frame);
            else
                separators_.push_back(frame);
        }
        // The dots are not widgets, so moving them takes a repaint of the legend itself.
        if (QWidget* legend = parentWidget()) legend->update();
        return height;
    }

    QList<QLayoutItem*> items_;
    // -1 means that no item is trailing.
    int trailingFrom_ = -1;
    QSet<const QWidget*> separated_;
    QSize separatorSize_;
    // Mutable because arrange() is const, as heightForWidth() needs it to be; it is written only
    // when the items are really placed.
    mutable std::vector<QRect> separators_;
};

} // namespace

// MARK: Swatch

LegendItem::LegendItem(QColor colour, const QString& label, QWidget* parent)
    : QAbstractButton(parent), colour_(std::move(colour)) {
    setText(label);
    setAccessibleName(label);
    setFont(textFont(TextStyle::caption));
    // Swatches stay out of the Tab order, and a click on one does not take the focus from
    // elsewhere.
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LegendItem::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

void LegendItem::setFaded(bool faded) {
    faded_ = faded;
    update();
}

// The swatch, the gap and the text lie side by side. paintEvent() gives the text whatever is left
// after swatch + gap, so both have to use the same sum.
QSize LegendItem::sizeHint() const {
    QFontMetrics metrics(font());
    return {swatch + gap + metrics.horizontalAdvance(text()) + 1, std::max(swatch, metrics.height())};
}

void LegendItem::paintEvent(QPaintEvent*) {
    const Theme theme = Theme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A faded kind shows in its swatch; its label only pales as far as it still reads.
    painter.setOpacity(faded_ ? ExploreLegend::fadedOpacity : 1.0);
    // Centred in the height. The half pixel and the size of swatch - 1 keep the 1-pixel outline
    // inside the swatch.
    const QRectF square(0.5, (height() - swatch) / 2.0 + 0.5, swatch - 1, swatch - 1);
    QPainterPath shape;
    shape.addRoundedRect(square, swatchRadius, swatchRadius);
    painter.fillPath(shape, colour_);
    painter.strokePath(shape, QPen(toQColor(theme.palette.border), 1));
    // Back to full opacity for the text, which is paled through its colour instead; with both it
    // would fade twice.
    painter.setOpacity(1.0);
    const QColor muted = toQColor(theme.palette.muted);
    painter.setPen(faded_ ? fadedText(muted, {toQColor(theme.palette.surface)}, ExploreLegend::fadedLabelContrast)
                          : muted);
    painter.setFont(font());
    painter.drawText(QRect(swatch + gap, 0, width() - swatch - gap, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text());
}

// MARK: Legend

QString ExploreLegend::categoryLabel(CategoryColor category) {
    // There is no default case, so a compiler with switch warnings on can point out a new category
    // that lacks a label. A value outside the enum gives an empty string.
    switch (category) {
    case CategoryColor::directory: return QStringLiteral("Folders");
    case CategoryColor::regular: return QStringLiteral("Files");
    case CategoryColor::package: return QStringLiteral("Packages");
    case CategoryColor::symlink: return QStringLiteral("Links");
    case CategoryColor::special: return QStringLiteral("Other");
    case CategoryColor::inaccessible: return QStringLiteral("Unreadable");
    case CategoryColor::excluded: return QStringLiteral("Excluded");
    }
    return {};
}

// The order of the steps matters: the button, the hint parts and the count have to exist before
// placeItems() puts them into the flow. alive_ turns null when the model is destroyed, which the
// plain reference cannot show.
ExploreLegend::ExploreLegend(AppModel& model, QWidget* parent) : QWidget(parent), model_(model), alive_(&model) {
    setObjectName(QStringLiteral("Legend"));
    setAccessibleName(QStringLiteral("Legend"));
    auto* row = new LegendFlow(this);
    row->setContentsMargins(sideMargin, 0, sideMargin, bottomMargin);
    row->setSpacing(spacing);
    flow_ = row;
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // A narrower legend wraps into more lines and grows taller; the policy tells the parent's
    // layout so.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    auto* showAll = new QToolButton(this);
    showAll->setObjectName(QStringLiteral("ShowAll"));
    showAll->setAutoRaise(true);
    showAll->setText(QStringLiteral("Show all"));
    showAll->setFont(textFont(TextStyle::caption));
    connect(showAll, &QToolButton::clicked, this, [this] { model_.clearFilters(); });
    showAll_ = showAll;

    // Each phrase of the hint wraps at words when a line is too narrow for it; nothing is cut.
    for (auto& part : hintParts_) part = new WrappingLabel(QString(), this);
    notDrawn_ = new QLabel(this);
    notDrawn_->setTextFormat(Qt::PlainText);
    notDrawn_->setFont(textFont(TextStyle::caption));
    for (QLabel* part : hintParts_) part->setFont(textFont(TextStyle::caption));
    // The dot stands in a space's width on either side, as it would in running text.
    const QFontMetrics metrics(textFont(TextStyle::caption));
    // Measured in the font that paintEvent() draws the dots with; the two have to stay the same
    // for the dots to fit their boxes.
    row->setSeparatorSize({metrics.horizontalAdvance(QStringLiteral(" %1 ").arg(QString::fromUtf8(separator))),
                           metrics.height()});
    // Starts at 1: the first phrase follows the swatches after a plain gap, without a dot.
    for (std::size_t i = 1; i < hintParts_.size(); ++i) row->setSeparated(hintParts_[i]);
    row->setSeparated(notDrawn_);
    placeItems();
    // Colours are worked out in refresh(), so a theme change runs all of it; the swatches
    // themselves are kept.
    followTheme(this, [this] { refresh(); });
    // What the map leaves out follows its layout.
    connect(&model_, &AppModel::treemapSceneChanged, this, &ExploreLegend::refresh);
    refresh();
}

// Fills the flow afresh in its fixed order: swatches, "Show all", hint parts, count. The first
// loop deletes only the layout's items, so the widgets can be added again.
void ExploreLegend::placeItems() {
    auto* flow = static_cast<LegendFlow*>(flow_);
    while (QLayoutItem* item = flow->takeAt(0)) delete item;
    for (auto* item : items_) {
        flow->addWidget(item);
        // A widget made while the legend is already on screen starts out hidden, and the flow
        // skips hidden items.
        item->show();
    }
    flow->addWidget(showAll_);
    // Counts what is in the flow so far, so the hint is the first trailing item. With five age
    // swatches and the button the index is 6, even while the button is hidden.
    flow->setTrailingFrom(flow->count());
    for (QLabel* part : hintParts_) flow->addWidget(part);
    flow->addWidget(notDrawn_);
    flow->invalidate();
}

void ExploreLegend::refresh() {
    // Has to come before any use of model_: a theme change can arrive after the model is gone, and
    // the reference would then point at nothing.
    if (!alive_) return;
    const auto& explore = model_.explore();
    if (!explore) return;
    const Theme theme = Theme::of(this);
    const MapFilter& filter = model_.mapFilter();
    const int mode = static_cast<int>(explore->colorMode);

    // Swatches are made anew only for another colour mode. On other refreshes the same ones are
    // updated, so one that is being clicked is not replaced.
    if (shownMode_ != mode) {
        for (auto* item : items_) {
            item->hide();
            // The old swatches remain children of the legend until the event loop deletes them, so
            // they are hidden first.
            item->deleteLater();
        }
        items_.clear();
        if (explore->colorMode == ColorMode::kind) {
            for (CategoryColor category : AppModel::filterableKinds) {
                auto* item = new LegendItem(QColor(), categoryLabel(category), this);
                // The filter is read at the moment of the click, not captured here, so the handler
                // works from the current state.
                connect(item, &LegendItem::clicked, this, [this, category] {
                    const auto& kinds = model_.mapFilter().kinds;
                    // An empty set means no filter, so every kind counts as shown. With only Files
                    // in the set, a click on Folders finds them faded and passes true, and a click
                    // on Files passes false.
                    const bool shown = kinds.empty() || kinds.contains(category);
                    model_.setKindFilter(category, !shown);
                });
                items_.push_back(item);
            }
        } else {
            // The bucket number is passed to ageLabel() here and to theme.age() further down, so a
            // swatch's position must remain its bucket.
            for (int bucket = 0; bucket < 5; ++bucket) {
                auto* item = new LegendItem(QColor(), QString::fromStdString(ExploreModel::ageLabel(bucket)), this);
                // Ages have no filter to switch, so clicks pass through to the legend.
                item->setAttribute(Qt::WA_TransparentForMouseEvents);
                items_.push_back(item);
            }
        }
        shownMode_ = mode;
        placeItems();
    }

    if (explore->colorMode == ColorMode::kind) {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            // Swatch i was made from filterableKinds[i] above, and the mode check ensures that
            // items_ holds kinds at this point.
            const CategoryColor category = AppModel::filterableKinds[i];
            const bool shown = filter.kinds.empty() || filter.kinds.contains(category);
            const QString label = categoryLabel(category);
            items_[i]->setColour(toQColor(categoryFill(category, theme.scheme, theme.style)));
            items_[i]->setFaded(!shown);
            // Reads "Fade links out of view" while links are shown and "Show links again" once
            // they are faded.
            items_[i]->setToolTip((shown ? QStringLiteral("Fade ") : QStringLiteral("Show ")) + label.toLower() +
                                  (shown ? QStringLiteral(" out of view") : QStringLiteral(" again")));
            items_[i]->setAccessibleName(label + (shown ? QStringLiteral(", shown") : QStringLiteral(", faded")));
        }
    } else {
        for (std::size_t i = 0; i < items_.size(); ++i) items_[i]->setColour(theme.age(int(i)));
    }

    // While hidden, the button takes no room, as the flow skips it.
    showAll_->setVisible(explore->colorMode == ColorMode::kind && filter.isActive());
    QPalette accent = showAll_->palette();
    accent.setColor(QPalette::ButtonText, toQColor(theme.palette.accent));
    showAll_->setPalette(accent);

    for (std::size_t i = 0; i < hintParts_.size(); ++i) {
        // With a filter on, the first part carries the one hint and the others are hidden; without
        // one, each part has its own phrase. Either way the first part is shown, which the flow's
        // test for the trailing group depends on.
        const char* phrase = filter.isActive() ? (i == 0 ? filteredHint : nullptr) : usageHint[i];
        hintParts_[i]->setText(phrase ? QString::fromUtf8(phrase) : QString());
        hintParts_[i]->setVisible(phrase != nullptr);
        setMuted(hintParts_[i], theme);
    }
    // Items with no size to draw, and those whose cells the map leaves out (too small, or over
    // its limit of cells).
    std::size_t undrawn = explore->listedOnly().size();
    // After a move to another folder the scene may still be that of the old one, and its count
    // would be wrong here. It is left out until the roots match; treemapSceneChanged then brings
    // another refresh.
    if (const auto& scene = model_.treemapScene(); scene && scene->rootID == explore->current().id)
        undrawn += MapDrawPlan::undrawnItems(*scene, TreemapView::minimumCell);
    notDrawn_->setVisible(undrawn > 0);
    notDrawn_->setText(QString::fromStdString(Format::items(std::int64_t(undrawn))) +
                       QStringLiteral(" not drawn — see the list"));
    setMuted(notDrawn_, theme);
}

// Asks isHidden(), the part's own flag, and not isVisible(), which is also false while the window
// is off screen.
QString ExploreLegend::hintText() const {
    QStringList shown;
    for (QLabel* part : hintParts_)
        if (!part->isHidden()) shown.append(part->text());
    return shown.join(QStringLiteral(" %1 ").arg(QString::fromUtf8(separator)));
}

// Holds the places from the last time the flow was laid out, in the legend's coordinates. The cast
// is sound because the constructor stores nothing but a LegendFlow in flow_.
std::vector<QRect> ExploreLegend::separators() const {
    return static_cast<const LegendFlow*>(flow_)->separators();
}

void ExploreLegend::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(textFont(TextStyle::caption));
    painter.setPen(toQColor(Theme::of(this).palette.muted));
    for (const QRect& dot : separators()) painter.drawText(dot, Qt::AlignCenter, QString::fromUtf8(separator));
}

} // namespace bytegarden
