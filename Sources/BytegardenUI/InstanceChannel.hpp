#pragma once
// One running Bytegarden per session: the first instance owns a name on the session bus, and a
// later launch hands its folders to it (as if opened with the running application) and ends.
// Without a session bus every launch runs on its own.
#include <QObject>
#include <QStringList>

namespace bytegarden {

class BytegardenApp;

class InstanceChannel final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.bytegarden.Bytegarden")

public:
    static constexpr const char* serviceName = "org.bytegarden.Bytegarden";
    static constexpr const char* objectPath = "/org/bytegarden/Bytegarden";

    // True when a running instance took the folders (and raised its window): this launch ends.
    static bool handOver(const QStringList& folders);

    // Claims the name for `app`; false when the bus or the name is not available.
    bool listen();
    // Gives the name up (quitting): a later launch then starts on its own instead of handing over.
    void release();

    explicit InstanceChannel(BytegardenApp& app);

public slots:
    // Called over the bus by a later launch.
    void Open(const QStringList& folders);

private:
    BytegardenApp& app_;
    bool listening_ = false;
};

} // namespace bytegarden
