#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/TreemapView.hpp"
#include "Presentation/Format.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace bytegarden {

namespace {

constexpr int sideMargin = 12;
constexpr int bottomMargin = 8;
constexpr qreal swatchRadius = 2;

constexpr const char* filteredHint = "Faint cells are filtered from view, not from the totals";
constexpr const char* usageHint = "Double-click a folder to open it · Ctrl+click to select several · right-click for actions";

void setMuted(QWidget* widget, const Theme& theme) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, toQColor(theme.palette.muted));
    colours.setColor(QPalette::ButtonText, toQColor(theme.palette.muted));
    widget->setPalette(colours);
}

} // namespace

// MARK: Swatch

LegendItem::LegendItem(QColor colour, const QString& label, QWidget* parent)
    : QAbstractButton(parent), colour_(std::move(colour)) {
    setText(label);
    setAccessibleName(label);
    setFont(textFont(TextStyle::caption));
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

QSize LegendItem::sizeHint() const {
    QFontMetrics metrics(font());
    return {swatch + gap + metrics.horizontalAdvance(text()) + 1, std::max(swatch, metrics.height())};
}

void LegendItem::paintEvent(QPaintEvent*) {
    const Theme theme = Theme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(faded_ ? ExploreLegend::fadedOpacity : 1.0);
    const QRectF square(0.5, (height() - swatch) / 2.0 + 0.5, swatch - 1, swatch - 1);
    QPainterPath shape;
    shape.addRoundedRect(square, swatchRadius, swatchRadius);
    painter.fillPath(shape, colour_);
    painter.strokePath(shape, QPen(toQColor(theme.palette.border), 1));
    painter.setPen(toQColor(theme.palette.muted));
    painter.setFont(font());
    painter.drawText(QRect(swatch + gap, 0, width() - swatch - gap, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text());
}

// MARK: Legend

QString ExploreLegend::categoryLabel(CategoryColor category) {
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

ExploreLegend::ExploreLegend(AppModel& model, QWidget* parent) : QWidget(parent), model_(model), alive_(&model) {
    setObjectName(QStringLiteral("Legend"));
    setAccessibleName(QStringLiteral("Legend"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(sideMargin, 0, sideMargin, bottomMargin);
    row->setSpacing(spacing);
    swatches_ = new QHBoxLayout;
    swatches_->setSpacing(spacing);
    row->addLayout(swatches_);

    auto* showAll = new QToolButton(this);
    showAll->setObjectName(QStringLiteral("ShowAll"));
    showAll->setAutoRaise(true);
    showAll->setText(QStringLiteral("Show all"));
    showAll->setFont(textFont(TextStyle::caption));
    connect(showAll, &QToolButton::clicked, this, [this] { model_.clearFilters(); });
    showAll_ = showAll;
    row->addWidget(showAll_);
    row->addStretch(1);

    hint_ = new QLabel(this);
    notDrawn_ = new QLabel(this);
    for (QLabel* label : {hint_, notDrawn_}) {
        label->setTextFormat(Qt::PlainText);
        label->setFont(textFont(TextStyle::caption));
        row->addWidget(label);
    }
    // The usage hint is the one text that gives way when the row is narrow.
    hint_->setMinimumWidth(1);
    followTheme(this, [this] { refresh(); });
    // What the map leaves out follows its layout.
    connect(&model_, &AppModel::treemapSceneChanged, this, &ExploreLegend::refresh);
    refresh();
}

void ExploreLegend::refresh() {
    if (!alive_) return;
    const auto& explore = model_.explore();
    if (!explore) return;
    const Theme theme = Theme::of(this);
    const MapFilter& filter = model_.mapFilter();
    const int mode = static_cast<int>(explore->colorMode);

    if (shownMode_ != mode) {
        for (auto* item : items_) item->deleteLater();
        items_.clear();
        if (explore->colorMode == ColorMode::kind) {
            for (CategoryColor category : AppModel::filterableKinds) {
                auto* item = new LegendItem(QColor(), categoryLabel(category), this);
                connect(item, &LegendItem::clicked, this, [this, category] {
                    const auto& kinds = model_.mapFilter().kinds;
                    const bool shown = kinds.empty() || kinds.contains(category);
                    model_.setKindFilter(category, !shown);
                });
                items_.push_back(item);
                swatches_->addWidget(item);
            }
        } else {
            for (int bucket = 0; bucket < 5; ++bucket) {
                auto* item = new LegendItem(QColor(), QString::fromStdString(ExploreModel::ageLabel(bucket)), this);
                item->setAttribute(Qt::WA_TransparentForMouseEvents);
                items_.push_back(item);
                swatches_->addWidget(item);
            }
        }
        shownMode_ = mode;
    }

    if (explore->colorMode == ColorMode::kind) {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const CategoryColor category = AppModel::filterableKinds[i];
            const bool shown = filter.kinds.empty() || filter.kinds.contains(category);
            const QString label = categoryLabel(category);
            items_[i]->setColour(toQColor(categoryFill(category, theme.scheme, theme.style)));
            items_[i]->setFaded(!shown);
            items_[i]->setToolTip((shown ? QStringLiteral("Fade ") : QStringLiteral("Show ")) + label.toLower() +
                                  (shown ? QStringLiteral(" out of view") : QStringLiteral(" again")));
            items_[i]->setAccessibleName(label + (shown ? QStringLiteral(", shown") : QStringLiteral(", faded")));
        }
    } else {
        for (std::size_t i = 0; i < items_.size(); ++i) items_[i]->setColour(theme.age(int(i)));
    }

    showAll_->setVisible(explore->colorMode == ColorMode::kind && filter.isActive());
    QPalette accent = showAll_->palette();
    accent.setColor(QPalette::ButtonText, toQColor(theme.palette.accent));
    showAll_->setPalette(accent);

    hint_->setText(QString::fromUtf8(filter.isActive() ? filteredHint : usageHint));
    // Items with no size to draw, and those whose cells the map leaves out (too small, or over
    // its limit of cells).
    std::size_t undrawn = explore->listedOnly().size();
    if (const auto& scene = model_.treemapScene(); scene && scene->rootID == explore->current().id)
        undrawn += MapDrawPlan::undrawnItems(*scene, TreemapView::minimumCell);
    notDrawn_->setVisible(undrawn > 0);
    notDrawn_->setText(QStringLiteral("· ") + QString::fromStdString(Format::items(std::int64_t(undrawn))) +
                       QStringLiteral(" not drawn — see the list"));
    setMuted(hint_, theme);
    setMuted(notDrawn_, theme);
}

} // namespace bytegarden
