/*
 * Stacks a title and an optional subtitle, and has assistive technologies announce both as
 * headings. The title label lives as long as the header, while setSubtitle() creates the second
 * label on demand and deletes it when the subtitle goes. The first HeadingLabel installs the
 * factory that gives them their heading interface.
 */
#include "BytegardenUI/Views/ScreenHeader.hpp"

#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QVBoxLayout>

namespace bytegarden {

namespace {
class HeadingAccessible : public QAccessibleWidget {
public:
    explicit HeadingAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::Heading) {}
    QString text(QAccessible::Text t) const override {
        // Read from the label at the time of the question, so a later setTitle() needs no separate
        // accessible name.
        if (t == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* headingFactory(const QString&, QObject* object) {
    if (auto* label = qobject_cast<HeadingLabel*>(object)) return new HeadingAccessible(label);
    // Qt asks the factory about objects of other classes as well; null leaves those to others.
    return nullptr;
}

void setUpLabel(QLabel* label, const QFont& font) {
    label->setFont(font);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
}

} // namespace

HeadingLabel::HeadingLabel(const QString& text, QWidget* parent) : WrappingLabel(text, parent) {
    // The static is initialised with the first label, so later ones do not install again.
    static const bool installed = (QAccessible::installFactory(headingFactory), true);
    (void)installed;
}

ScreenHeader::ScreenHeader(const QString& title, std::optional<QString> subtitle, QWidget* parent)
    : QWidget(parent), column_(new QVBoxLayout(this)), title_(new HeadingLabel(title, this)) {
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(lineSpacing);
    setUpLabel(title_, textFont(TextStyle::title, QFont::DemiBold));
    column_->addWidget(title_);
    // Preferred, not Maximum: a cap at the one-line height would cut wrapped lines.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setSubtitle(subtitle);
    followTheme(this, [this] { refreshColors(); });
}

void ScreenHeader::setTitle(const QString& title) { title_->setText(title); }

void ScreenHeader::setSubtitle(const std::optional<QString>& subtitle) {
    if (!subtitle) {
        // No line and no space is kept for a missing subtitle.
        delete subtitle_;
        // Pointers taken earlier from subtitleLabel() are dead by now; null makes the next call
        // with a text build a new label.
        subtitle_ = nullptr;
        return;
    }
    if (!subtitle_) {
        subtitle_ = new HeadingLabel(QString(), this);
        setUpLabel(subtitle_, textFont(TextStyle::body));
        column_->addWidget(subtitle_);
        // A label made after the last theme change would otherwise keep its default colour until
        // the next one.
        refreshColors();
    }
    subtitle_->setText(*subtitle);
}

void ScreenHeader::refreshColors() {
    Theme theme = Theme::of(this);
    setTextColor(title_, toQColor(theme.palette.ink));
    if (subtitle_) setTextColor(subtitle_, toQColor(theme.palette.muted));
}

} // namespace bytegarden
