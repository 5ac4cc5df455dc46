#pragma once
#include <QObject>
#include <QPointer>
#include <QString>

class QLabel;
class QWidget;

namespace bytegarden {

// Spoken status sentences for assistive technologies. Each announcement is kept as the last one and
// raised as an accessibility alert from a voice label inside the attached window; no screen shows it.
class Announcer : public QObject {
    Q_OBJECT
public:
    explicit Announcer(QObject* parent = nullptr);
    ~Announcer() override;

    // The announcer attached to `widget`'s window, for a screen's own status sentences (a search's
    // count); null where none is attached.
    static Announcer* of(const QWidget* widget);

    // Places the voice in `window` (a label of no size that screen readers can still reach). Until a
    // window is attached, announcements are only kept.
    void attach(QWidget* window);

    void announce(const QString& text);
    const QString& lastAnnouncement() const { return last_; }

    // The label the alerts come from; null until attached.
    QLabel* voice() const { return voice_; }

signals:
    void announced(const QString& text);

private:
    QString last_;
    QPointer<QLabel> voice_;
};

} // namespace bytegarden
