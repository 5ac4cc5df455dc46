#pragma once
#include "BytegardenUI/Theme/WrappingLabel.hpp"

#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace bytegarden {

// A label that assistive technologies announce as a heading.
class HeadingLabel : public WrappingLabel {
    Q_OBJECT
public:
    explicit HeadingLabel(const QString& text = {}, QWidget* parent = nullptr);
};

// The heading at the top of a screen: the title (title style, semibold, ink) and an optional line
// under it (body style, muted), 4 apart, leading-aligned across the full width. It adds no padding.
class ScreenHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int lineSpacing = 4;

    explicit ScreenHeader(const QString& title, std::optional<QString> subtitle = std::nullopt,
                          QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSubtitle(const std::optional<QString>& subtitle);

    QLabel* titleLabel() const { return title_; }
    // Null while there is no subtitle.
    QLabel* subtitleLabel() const { return subtitle_; }

private:
    void refreshColors();

    QVBoxLayout* column_;
    HeadingLabel* title_;
    HeadingLabel* subtitle_ = nullptr;
};

} // namespace bytegarden
