#pragma once
// How a thread that nobody waits for (one asking a file system that may never answer) hands its
// result to an object on the GUI thread: the step is posted to the owner's thread only while the
// owner lives. The owner closes the mailbox as it goes, under the lock every post takes, so a
// thread that returns late never reaches a freed object.
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace bytegarden {

class Mailbox final : public std::enable_shared_from_this<Mailbox> {
public:
    static std::shared_ptr<Mailbox> make(QObject* owner) { return std::shared_ptr<Mailbox>(new Mailbox(owner)); }
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // From any thread: runs `step` on the owner's thread by a queued call, unless the mailbox is
    // closed by then. Returns false (dropping the step) when it is closed already.
    bool post(std::function<void()> step);
    // By the owner, on its own thread, as it goes (its destructor): no step runs afterwards.
    void close();
    bool isClosed() const;

private:
    explicit Mailbox(QObject* owner) : owner_(owner) {}

    mutable std::mutex mutex_;
    QObject* owner_;
};

} // namespace bytegarden
