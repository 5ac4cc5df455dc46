/*
 * Keeps the last status sentence and speaks it through a label inside the attached window. The
 * window carries a pointer back to its announcer as a dynamic property, which of() reads.
 */
#include "BytegardenUI/Announcer.hpp"

#include "BytegardenUI/Views/AccessibleEvents.hpp"

#include <QAccessible>
#include <QLabel>
#include <QVariant>

namespace bytegarden {

namespace {
constexpr const char* windowProperty = "bytegardenAnnouncer";
} // namespace

Announcer::Announcer(QObject* parent) : QObject(parent) {}

Announcer::~Announcer() {
    // The window may outlive this object, and of() would then return a dangling pointer.
    if (voice_ && voice_->parentWidget()) voice_->parentWidget()->setProperty(windowProperty, QVariant());
}

Announcer* Announcer::of(const QWidget* widget) {
    if (!widget) return nullptr;
    return qobject_cast<Announcer*>(widget->window()->property(windowProperty).value<QObject*>());
}

void Announcer::attach(QWidget* window) {
    // Cleared before the new property is set, so attaching the same window again does not erase
    // it.
    if (voice_ && voice_->parentWidget()) voice_->parentWidget()->setProperty(windowProperty, QVariant());
    window->setProperty(windowProperty, QVariant::fromValue(static_cast<QObject*>(this)));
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
        // Raised last, so a reader that responds by querying the label finds the new sentence.
        postAccessibleEvent(voice_.data(), QAccessible::Alert);
    }
    emit announced(text);
}

} // namespace bytegarden
