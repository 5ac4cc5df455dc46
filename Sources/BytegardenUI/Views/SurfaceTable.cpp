#include "BytegardenUI/Views/SurfaceTable.hpp"

#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Theme/Theme.hpp"

#include <QHeaderView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

namespace bytegarden {

SurfaceTable::SurfaceTable(QWidget* parent) : QTableView(parent) {
    setFrameShape(QFrame::NoFrame);
    setViewportMargins(0, 0, 0, 0);
    setContentsMargins(inset, inset, inset, inset);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideMiddle);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    setSortingEnabled(false);
    // One stop of the Tab chain, as a file manager's list: the arrows move between rows.
    setTabKeyNavigation(false);
    followTheme(this, [this] { refreshColors(); });
}

void SurfaceTable::setEmptyText(const QString& text) {
    if (emptyText_ == text) return;
    emptyText_ = text;
    viewport()->update();
}

QString SurfaceTable::overlayText() const {
    if (model() && model()->rowCount() > 0) return {};
    return emptyText_;
}

void SurfaceTable::setFlexibleColumn(int column) {
    if (!flexible_.contains(column)) flexible_.append(column);
    fitFlexibleColumns();
}

void SurfaceTable::setColumnWidths(int column, int minimum, int ideal) {
    minimumWidths_.insert(column, minimum);
    horizontalHeader()->resizeSection(column, ideal);
    fitFlexibleColumns();
}

void SurfaceTable::refreshColors() {
    // The rows lie on the box painted below them, so the table's own backgrounds stay clear.
    Theme theme = Theme::of(this);
    QPalette colors = palette();
    colors.setColor(QPalette::Base, Qt::transparent);
    colors.setColor(QPalette::AlternateBase, Qt::transparent);
    colors.setColor(QPalette::Window, toQColor(theme.palette.surface));
    colors.setColor(QPalette::Text, toQColor(theme.palette.ink));
    setPalette(colors);
    viewport()->setAutoFillBackground(false);
}

void SurfaceTable::paintEvent(QPaintEvent* event) {
    {
        Theme theme = Theme::of(this);
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        // The box spans the whole table; the viewport sits below the header, so shift it up.
        QRectF box = QRectF(rect()).translated(-viewport()->pos());
        QPainterPath path;
        path.addRoundedRect(box, cornerRadius, cornerRadius);
        painter.fillPath(path, toQColor(theme.palette.surface));
    }
    QTableView::paintEvent(event);
    // The keyboard's focus shows on the current row; with none (no rows yet, or none made current)
    // the table rings itself, so that the focus a shortcut or Tab brought is seen.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange) && !currentIndex().isValid()) {
        QPainter ring(viewport());
        drawFocusRing(&ring, viewport()->rect().adjusted(2, 2, -2, -2), palette());
    }
    QString overlay = overlayText();
    if (overlay.isEmpty()) return;
    QPainter painter(viewport());
    painter.setPen(toQColor(Theme::of(this).palette.muted));
    painter.drawText(viewport()->rect().adjusted(16, 16, -16, -16), Qt::AlignCenter | Qt::TextWordWrap, overlay);
}

void SurfaceTable::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    fitFlexibleColumns();
}

void SurfaceTable::fitFlexibleColumns() {
    if (!model() || flexible_.isEmpty()) return;
    QHeaderView* header = horizontalHeader();
    int fixed = 0;
    for (int column = 0; column < model()->columnCount(); ++column) {
        if (flexible_.contains(column)) continue;
        int width = std::max(header->sectionSize(column), minimumWidths_.value(column, 0));
        if (width != header->sectionSize(column)) header->resizeSection(column, width);
        fixed += width;
    }
    int room = viewport()->width() - fixed;
    int each = std::max(120, room / static_cast<int>(flexible_.size()));
    for (int column : flexible_) header->resizeSection(column, each);
}

} // namespace bytegarden
