#pragma once
#include <QLabel>

namespace bytegarden {

// Plain text that wraps onto as many lines as its width needs and is never cut. Its preferred width
// is the text on one line (QLabel guesses a narrower one), so that a layout gives it the room it
// asks for and wraps it only when less is offered.
class WrappingLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappingLabel(const QString& text = {}, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    int naturalWidth() const;
};

} // namespace bytegarden
