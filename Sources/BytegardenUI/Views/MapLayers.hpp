#pragma once
// The layers over the map canvas that are widgets of their own: the hover card and the note of
// cells too small to draw. The canvas decides what they say and where they stand.
#include <QFont>
#include <QLabel>
#include <QPointF>
#include <QStringList>
#include <QWidget>

#include <vector>

namespace bytegarden {

// The hover card: the item's lines on a raised box with a soft shadow. It takes no pointer events.
class MapTooltip : public QWidget {
public:
    static constexpr double boxWidth = 260;
    static constexpr int padding = 8;
    static constexpr int shadowMargin = 6;

    explicit MapTooltip(QWidget* parent);

    // The first line is the name, the second the facts (wrapped); the last `caveatCount` lines are
    // drawn as warnings.
    void setLines(QStringList lines, int caveatCount);
    const QStringList& lines() const { return lines_; }

    // The box's top-leading corner goes to `corner`; the shadow lies around it.
    void placeBox(QPointF corner);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    enum class Role { ink, muted, warning };
    struct Line {
        QString text;
        QFont font;
        Role role;
        bool lastOfItem;
    };

    void layoutLines();

    QStringList lines_;
    int caveats_ = 0;
    std::vector<Line> rendered_;
    qreal boxHeight_ = 0;
};

// The "too small to draw" note: caption 2 in muted on an opaque raised box.
class MapBadge : public QLabel {
public:
    explicit MapBadge(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace bytegarden
