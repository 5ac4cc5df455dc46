/*
 * Builds an empty-state widget from two wrapping labels in a vertical layout. Fonts are set once,
 * when the labels are made, while colours come from `refreshColors`, which the constructor
 * registers with the theme once both labels exist, since it uses both pointers.
 */
#include "BytegardenUI/Views/PlaceholderView.hpp"

#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Theme/WrappingLabel.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace bytegarden {

namespace {
// The stack centres each text; the lines of a wrapped text keep the leading alignment.
QLabel* makeLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new WrappingLabel(text, parent);
    label->setFont(font);
    return label;
}

} // namespace

PlaceholderView::PlaceholderView(const QString& title, const QString& text, QWidget* parent)
    : QWidget(parent), title_(makeLabel(title, textFont(TextStyle::title2, QFont::DemiBold), this)),
      text_(makeLabel(text, textFont(TextStyle::body), this)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(padding, padding, padding, padding);
    stack->setSpacing(spacing);
    // With an alignment a label keeps its own hinted width instead of being stretched across the
    // stack, so a short text really stands centred.
    stack->addWidget(title_, 0, Qt::AlignHCenter);
    stack->addWidget(text_, 0, Qt::AlignHCenter);
    followTheme(this, [this] { refreshColors(); });
}

void PlaceholderView::setTitle(const QString& title) { title_->setText(title); }
void PlaceholderView::setText(const QString& text) { text_->setText(text); }

void PlaceholderView::refreshColors() {
    Theme theme = Theme::of(this);
    setTextColor(title_, toQColor(theme.palette.ink));
    setTextColor(text_, toQColor(theme.palette.muted));
}

} // namespace bytegarden
