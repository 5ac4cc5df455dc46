#pragma once
#include <QWidget>

class QLabel;

namespace bytegarden {

// The empty state of a screen: a heading (title 2, semibold, ink) and one explanation (body, muted),
// 12 apart, centred as a stack with the standard padding around it. It is as large as its texts;
// the view that holds it decides where it stands.
class PlaceholderView : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 12;
    static constexpr int padding = 16;

    PlaceholderView(const QString& title, const QString& text, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setText(const QString& text);

    QLabel* titleLabel() const { return title_; }
    QLabel* textLabel() const { return text_; }

private:
    void refreshColors();

    QLabel* title_;
    QLabel* text_;
};

} // namespace bytegarden
