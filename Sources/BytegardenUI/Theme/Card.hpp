#pragma once
#include <QWidget>

class QLayout;
class QVBoxLayout;

namespace bytegarden {

// A framed container: its content padded 16 on every edge on a rounded `surface` box outlined in
// `border`. It is as large as its padded content.
class Card : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 16;
    static constexpr qreal cornerRadius = 10;

    explicit Card(QWidget* content = nullptr, QWidget* parent = nullptr);

    // The content column; add more widgets or layouts to it.
    QVBoxLayout* contentLayout() const { return column_; }
    void addWidget(QWidget* widget);
    void addLayout(QLayout* layout);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* column_;
};

// The rounded box shared by cards and tiles: filled, then stroked 1 pixel on the outline.
void paintRoundedBox(QWidget* widget, qreal radius, const QColor& fill, const QColor& stroke);

} // namespace bytegarden
