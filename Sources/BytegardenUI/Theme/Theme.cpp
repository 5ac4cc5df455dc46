#include "BytegardenUI/Theme/Theme.hpp"

#include "BytegardenUI/Theme/Appearance.hpp"

#include <QCoreApplication>
#include <QVariant>
#include <QWidget>

#include <algorithm>

namespace bytegarden {

namespace {
constexpr const char* styleProperty = "bytegardenPaletteStyle";

// Lives as a child of the widget it watches, so it goes away with it.
class ThemeFollower : public QObject {
public:
    ThemeFollower(QWidget* widget, std::function<void()> refresh)
        : QObject(widget), widget_(widget), refresh_(std::move(refresh)) {
        widget->installEventFilter(this);
        connect(&Appearance::shared(), &Appearance::changed, this, [this] { apply(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_) {
            auto type = event->type();
            if (type == QEvent::PaletteChange || type == QEvent::StyleChange || type == QEvent::ParentChange ||
                type == paletteStyleChangeEvent())
                apply();
        }
        return false;
    }

private:
    void apply() {
        // A refresh that sets palettes of its own must not feed back into itself.
        if (busy_) return;
        busy_ = true;
        if (refresh_) refresh_();
        widget_->update();
        busy_ = false;
    }

    QWidget* widget_;
    std::function<void()> refresh_;
    bool busy_ = false;
};
} // namespace

QColor toQColor(const RGBA& color) {
    return QColor::fromRgbF(float(color.red), float(color.green), float(color.blue), float(color.alpha));
}

Theme::Theme(ColorScheme scheme, PaletteStyle style)
    : scheme(scheme), style(style), palette(Palette::forScheme(scheme, style)) {}

Theme Theme::of(const QWidget* widget) {
    return Theme(Appearance::shared().schemeFor(widget), paletteStyleFor(widget));
}

double Theme::ageOpacity(int bucket) {
    static constexpr double opacities[] = {1.0, 0.8, 0.62, 0.46, 0.3};
    return opacities[std::clamp(bucket, 0, 4)];
}

QColor Theme::age(int bucket) const {
    RGBA accent = palette.accent;
    accent.alpha *= ageOpacity(bucket);
    return toQColor(accent);
}

PaletteStyle paletteStyleFor(const QWidget* widget) {
    for (auto* w = widget; w; w = w->parentWidget()) {
        QVariant value = w->property(styleProperty);
        if (value.isValid()) {
            int raw = value.toInt();
            if (raw >= 0 && raw < int(allPaletteStyles.size())) return allPaletteStyles[raw];
        }
    }
    return PaletteStyle::classic;
}

void setPaletteStyle(QWidget* root, PaletteStyle style) {
    QVariant old = root->property(styleProperty);
    if (old.isValid() && old.toInt() == int(style)) return;
    root->setProperty(styleProperty, int(style));
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        QEvent event(paletteStyleChangeEvent());
        QCoreApplication::sendEvent(w, &event);
        w->update();
    }
}

QEvent::Type paletteStyleChangeEvent() {
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

void followTheme(QWidget* widget, std::function<void()> refresh) {
    if (refresh) refresh();
    new ThemeFollower(widget, std::move(refresh));
}

} // namespace bytegarden
