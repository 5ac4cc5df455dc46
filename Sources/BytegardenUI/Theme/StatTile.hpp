#pragma once
#include <QWidget>

#include <optional>

namespace bytegarden {

// A labelled figure: the title (caption, muted), the value (title 3 semibold, ink or warning) and an
// optional detail (caption, muted, wrapped whole) on a rounded box. It takes the full width
// it is offered, so tiles in a row share it equally.
class StatTile : public QWidget {
    Q_OBJECT
public:
    enum class Tone { neutral, warning };

    static constexpr int padding = 12;
    static constexpr int rowSpacing = 4;
    static constexpr qreal cornerRadius = 10;
    static constexpr qreal minimumValueScale = 0.7;

    StatTile(QString title, QString value, std::optional<QString> detail = std::nullopt, Tone tone = Tone::neutral,
             QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setValue(const QString& value);
    void setDetail(const std::optional<QString>& detail);
    void setTone(Tone tone);

    const QString& title() const { return title_; }
    const QString& value() const { return value_; }
    const std::optional<QString>& detail() const { return detail_; }
    Tone tone() const { return tone_; }

    // What assistive technologies read for the whole tile.
    static QString accessibilityLabel(const QString& title, const QString& value,
                                      const std::optional<QString>& detail);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void changed();

    QString title_;
    QString value_;
    std::optional<QString> detail_;
    Tone tone_;
};

} // namespace bytegarden
