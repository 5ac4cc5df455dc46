#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QDBusConnection;
class QWidget;

namespace bytegarden {

// The platform services the application reaches, all on the GUI thread. The panels are Qt's own
// file dialogs, opened window-modal without a nested event loop: the answer comes to `done` later
// (nullopt when cancelled), so nothing changes under a running panel's caller.
namespace SystemBridges {

using PathChoice = std::function<void(std::optional<QString> path)>;

// Folder panel: folders only, one of them, confirm button "Scan", `message` shown in the panel.
// Without a starting folder it opens in the user's home folder. The chosen path is given as the
// panel has it, a link to a folder as the link.
void chooseFolder(QWidget* parent, const std::optional<QString>& startingAt, const QString& message,
                  PathChoice done);

// Save panel titled "Export report" holding `suggestedName`; any typed name is taken unchanged.
void chooseExportDestination(QWidget* parent, const QString& suggestedName, PathChoice done);

// Why a write was not made: the error's text, or that the place is one of the database's files.
struct WriteFailure {
    QString error;
    bool databaseFile = false;
};

// Writes the whole of `data` at `path` or leaves the file as it was (AtomicWrite: the folder opened
// once, a link at the name replaced, never written through). A place that is one of the database's
// files (its file, log or the log's index, under whatever name or link leads there, made yet or
// not) is refused: a save there would put the data in the history's place.
std::optional<WriteFailure> writeAtomically(const QString& path, const QByteArray& data);

// The starting folders of the scan actions: the root folder, and the folder where this desktop
// mounts removable volumes for the user (/media/<user> or /run/media/<user>, whichever exists, else
// /mnt, the user being the account the process runs as), looked up each time, since it appears with
// the first volume mounted.
const QString& startupDisk();
QString volumesDirectory();
// The same below `root` for the account the process runs as.
QString volumesDirectory(const QString& root);
// The same below `root` ("/" for the real one) for the user named `user`.
QString volumesDirectory(const QString& root, const QString& user);

// The current user's processes whose executable lies inside a bundle folder, oldest process first.
struct RunningApplication {
    pid_t pid = 0;                 // the first of them
    std::vector<pid_t> processes;  // all of them, ascending
    std::string executable;        // the first one's executable
};
std::optional<RunningApplication> runningApplication(const std::string& bundlePath);
// Asks every process of the application to quit (SIGTERM), after checking that each still runs
// an executable inside the same bundle; true when at least one was asked.
bool terminate(const RunningApplication& application, const std::string& bundlePath);

// An application as its processes show it: a process of the current user belongs to it when its
// executable lies inside `path` or is `path` (an AppImage's runtime), when `path` is an AppImage
// that its environment names as APPIMAGE, or when it runs in the Flatpak sandbox of `flatpakID`
// (FLATPAK_ID in its environment). Environments are read only for those two.
struct ApplicationMatch {
    std::string path;
    bool appImage = false;
    std::optional<std::string> flatpakID;
};
std::optional<RunningApplication> runningApplication(const ApplicationMatch& match);
bool terminate(const RunningApplication& application, const ApplicationMatch& match);

// Full Disk Access has no counterpart here: nothing to open.
void openPrivacySettings();
// So no screen offers a button for it.
inline constexpr bool hasPrivacySettings = false;

// Why no folder program showed an item: none is set for folders, only this application is (by its
// entry's id, by the program its entry runs, or by handing the folder back), or those set could not
// be started.
enum class FolderPrograms { none, onlyThisApplication, noneStarted };
// What the user is told for each: what to set or install so that an item can be shown.
const char* whyNotShown(FolderPrograms why);
using RevealFailed = std::function<void(FolderPrograms)>;

// Shows the item in the file manager (FileManager1.ShowItems over D-Bus); without one, opens the
// folder that holds it with the program the desktop lists for folders, never this one: a program
// started that hands the folder back (see takeBackRevealed) makes way for the next. `path` is raw
// bytes, and goes out as them: percent-encoded in the URI, as they are to a program. `failed` runs,
// later, when neither could be done (no file manager, and no other program to open a folder with).
// Nothing here waits on the GUI thread.
void revealInFileManager(const std::string& path, RevealFailed failed = {});
void revealInFileManager(const std::string& path, const QDBusConnection& bus, RevealFailed failed = {});

// The environment variable a program started to show a folder inherits, naming the reveal: this
// application started by it, through whatever wraps it, hands the folder back instead of scanning it.
inline constexpr const char* revealMark = "BYTEGARDEN_REVEAL";
// How long after its program started a reveal takes back its folder handed to this instance by a
// launch that lost the mark. A launch with the mark hands back the reveal's folder however late (a
// wrapper may wait for a key, or start slowly); the mark is inherited by all that the program shown
// starts in turn, so any other folder opened with Bytegarden from that file manager is the user's
// own choice.
inline constexpr std::chrono::seconds revealComesBackWithin{60};
// The clock that time is read from: the steady clock, or one a test sets (empty: the steady clock
// again). GUI thread only.
using RevealClock = std::function<std::chrono::steady_clock::time_point()>;
void setRevealClock(RevealClock clock);

// Of the items (paths or file URLs) a later launch handed to this instance, those that came back
// from one of this instance's reveals are taken back and never opened: the folder of the reveal the
// launch's `mark` names, or without it the folder a reveal began showing within
// revealComesBackWithin (the folder as shown, or with its links resolved). That reveal goes on with
// the next folder program, or fails as onlyThisApplication when none is left. Returns the items to
// open. GUI thread only.
QStringList takeBackRevealed(const QStringList& items, const QString& mark);

// What a launch started by a reveal says as it ends without reaching the Bytegarden that made it.
inline constexpr const char* handedBackSentence =
    "Bytegarden: the folder came back from Bytegarden's own Show in File Manager and is not scanned: Bytegarden "
    "itself is set to open folders. Set a file manager to open folders in your desktop's settings.";
// Whether the process that made the reveal named by `mark` still runs (and is not this one).
bool revealerRuns(const std::string& mark);

// A file URI for raw path bytes, every byte outside the URI's unreserved set percent-encoded.
QString fileUri(const std::string& path);

} // namespace SystemBridges
} // namespace bytegarden
