#include "BytegardenUI/Mailbox.hpp"

#include <QMetaObject>

namespace bytegarden {

bool Mailbox::post(std::function<void()> step) {
    std::lock_guard lock(mutex_);
    if (!owner_) return false;
    // Posting to a live object is safe from any thread; its pending calls go with it.
    QMetaObject::invokeMethod(
        owner_,
        [self = shared_from_this(), step = std::move(step)] {
            if (!self->isClosed()) step();
        },
        Qt::QueuedConnection);
    return true;
}

void Mailbox::close() {
    std::lock_guard lock(mutex_);
    owner_ = nullptr;
}

bool Mailbox::isClosed() const {
    std::lock_guard lock(mutex_);
    return owner_ == nullptr;
}

} // namespace bytegarden
