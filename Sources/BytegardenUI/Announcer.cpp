#include "BytegardenUI/Announcer.hpp"

#include <QAccessible>
#include <QLabel>

namespace bytegarden {

Announcer::Announcer(QObject* parent) : QObject(parent) {}

void Announcer::attach(QWidget* window) {
    delete voice_;
    voice_ = new QLabel(window);
    voice_->setObjectName(QStringLiteral("announcementVoice"));
    voice_->setTextFormat(Qt::PlainText);
    // Of no size but not hidden: screen readers ignore alerts from hidden objects.
    voice_->setFixedSize(0, 0);
    voice_->setText(last_);
    voice_->setAccessibleName(last_);
}

void Announcer::announce(const QString& text) {
    last_ = text;
    if (voice_) {
        voice_->setText(text);
        voice_->setAccessibleName(text);
        QAccessibleEvent alert(voice_.data(), QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
    emit announced(text);
}

} // namespace bytegarden
