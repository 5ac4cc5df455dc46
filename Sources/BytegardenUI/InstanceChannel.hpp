#pragma once
// One running Bytegarden per session: the first launch claims a name on the session bus before it
// builds anything, and a later launch hands its folders to it (as if opened with the running
// application) and ends. Without a session bus every launch runs on its own.
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>

namespace bytegarden {

class InstanceChannel final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bytegarden.Bytegarden")

public:
    static constexpr const char* serviceName = "org.bytegarden.Bytegarden";
    static constexpr const char* objectPath = "/org/bytegarden/Bytegarden";

    // How long a launch waits for the running instance to take its folders: it is still starting
    // (its window is not built yet) or busy.
    static constexpr std::chrono::seconds handOverPatience{30};
    // The patience a launch uses: handOverPatience, or a shorter one in milliseconds from the
    // environment variable named here, so that the tests of an instance that does not answer
    // wait for a moment instead of half a minute.
    static constexpr const char* patienceVariable = "BYTEGARDEN_HAND_OVER_PATIENCE_MS";
    static std::chrono::milliseconds launchPatience();

    enum class Launch {
        // This launch owns the name, or there is no session bus: it runs.
        runs,
        // The running instance took the folders (and raised its window): this launch ends.
        handedOver,
        // The instance owning the name did not take them within the patience: this launch ends too,
        // since a second window on the one database is what the name keeps away.
        unanswered,
    };
    // What an unanswered launch says as it ends: its call is still queued, so the instance may
    // open the folders once it answers, and launching again would open them twice.
    static constexpr const char* unansweredSentence =
        "Bytegarden is already running but has not answered yet (its window may be busy); it may still open "
        "the folders when it does.";

    // Claims the name, first of all. A launch that finds it taken hands its folders over: the owner
    // takes them once its window is up, and the call waits for that; a call the owner refuses as
    // not there yet is made again, and should the owner end meanwhile the name is claimed again.
    // Of launches at the same moment, exactly one runs.
    // A launch carrying a reveal's `mark` (started to show a folder) hands its folders back instead,
    // for the reveal to go on: they are never opened.
    static Launch claimOrHandOver(const QStringList& folders, std::chrono::milliseconds patience = handOverPatience,
                                  const QString& mark = {});

    // Takes the calls of later launches on the name this launch claimed; false when the
    // bus is not available.
    bool listen();
    // Gives the name up (quitting): a later launch then starts on its own instead of handing over.
    void release();

    // Owned by `owner`; `open` takes the folders a later launch hands over, `handBack` those a launch
    // started by a reveal hands back, with its mark (dropped without one).
    InstanceChannel(QObject* owner, std::function<void(const QStringList&)> open,
                    std::function<void(const QStringList&, const QString&)> handBack = {});

public slots:
    // Called over the bus by a later launch.
    void Open(const QStringList& folders);
    // Called by a later launch that a reveal of ours started.
    void HandBack(const QStringList& folders, const QString& mark);

private:
    std::function<void(const QStringList&)> open_;
    std::function<void(const QStringList&, const QString&)> handBack_;
    bool released_ = false;
};

} // namespace bytegarden
