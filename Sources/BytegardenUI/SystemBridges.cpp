#include "BytegardenUI/SystemBridges.hpp"

#include "BytegardenUI/Theme/WrappingLabel.hpp"
#include "BytegardenUI/ToolkitSettings.hpp"
#include "Domain/PathPolicy.hpp"
#include "Domain/FileURL.hpp"
#include "Platform/DesktopLaunch.hpp"
#include "Platform/AtomicWrite.hpp"
#include "Platform/Files.hpp"
#include "Platform/MimeApplications.hpp"
#include "Platform/UserFolders.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QAbstractItemView>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QLineEdit>
#include <QPointer>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <system_error>
#include <thread>

namespace bytegarden::SystemBridges {

namespace {
namespace fs = std::filesystem;

// Names an item's type and icon by whether it is a folder, never by the shared MIME database: that
// looks into the session's data folders (each one's "mime" folder) on the GUI thread, again every few
// seconds, and one on a mount that stopped answering would hold the panel and the window with it.
class PlainIconProvider final : public QFileIconProvider {
public:
    using QFileIconProvider::icon;
    QIcon icon(const QFileInfo& info) const override { return icon(info.isDir() ? Folder : File); }
    QString type(const QFileInfo& info) const override {
        return info.isDir() ? QStringLiteral("Folder") : QStringLiteral("File");
    }
};

// Qt's own dialog, so that the confirm text and the message show on every desktop.
QFileDialog* makeDialog(QWidget* parent, const QString& message) {
    // The dialog reads and writes the toolkit's settings file: never where the database is.
    ToolkitSettings::keepOffTheDatabase();
    auto* dialog = new QFileDialog(parent);
    // Outlives every dialog, which does not own it.
    static PlainIconProvider icons;
    dialog->setIconProvider(&icons);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    if (!message.isEmpty()) {
        if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
            auto* label = new WrappingLabel(message, dialog);
            label->setObjectName(QStringLiteral("panelMessage"));
            grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    return dialog;
}

// A closed panel gives the keyboard back to the window it belongs to. Its completer's list is a
// window of its own that holds every key while it is open, and that the completer opens again when
// a folder it was reading arrives late: closed and let go first. A window manager may give the focus
// to no window at all once the panel goes (and no application window is then active, so no key
// reaches one until a click), so the owner asks for it itself; it keeps its own focus, or, where a
// screen change took that away, its screen gives it to its content.
void giveTheKeyboardBack(QFileDialog* dialog, QWidget* owner) {
    for (QLineEdit* edit : dialog->findChildren<QLineEdit*>()) {
        QCompleter* completer = edit->completer();
        if (!completer) continue;
        if (QAbstractItemView* list = completer->popup()) list->hide();
        edit->setCompleter(nullptr);
    }
    if (owner && owner->isVisible()) owner->activateWindow();
}

void openDialog(QFileDialog* dialog, std::function<QString(const QString&)> finish, PathChoice done) {
    QPointer<QWidget> owner = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, owner, finish = std::move(finish), done](int result) {
        std::optional<QString> chosen;
        QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty())
            chosen = finish(files.first());
        giveTheKeyboardBack(dialog, owner);
        if (done) done(chosen);
    });
    dialog->open();
}

// The executable a process runs, or empty when it cannot be read (another user's, or gone).
std::string executableOf(pid_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || n == ssize_t(sizeof buffer)) return {};
    std::string target(buffer, std::size_t(n));
    // A replaced or removed executable still names where it was.
    static constexpr std::string_view deleted = " (deleted)";
    if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return target;
}

// The places a bundle path stands for: as written (dots resolved) and with its links resolved.
std::vector<std::string> bundlePrefixes(const std::string& bundlePath) {
    std::vector<std::string> prefixes;
    fs::path lexical = fs::path(bundlePath).lexically_normal();
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(lexical, error);
    for (const fs::path& p : {lexical, canonical}) {
        if (p.empty()) continue;
        std::string text = p.string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        if (text != "/" && std::find(prefixes.begin(), prefixes.end(), text) == prefixes.end())
            prefixes.push_back(text);
    }
    return prefixes;
}

bool inside(const std::string& executable, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return PathPolicy::isBelow(executable, prefix); });
}

// The value of `name` in a process's environment as it was started; none when it is not set or
// cannot be read (another user's process, or gone).
std::optional<std::string> environmentValue(pid_t pid, std::string_view name) {
    std::string file = "/proc/" + std::to_string(pid) + "/environ";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[8192];
    // An environment beyond a megabyte is not read further.
    for (ssize_t n; text.size() < (1u << 20) && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    ::close(fd);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        std::string_view entry(text.data() + at, end - at);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        at = end + 1;
    }
    return std::nullopt;
}

bool belongsTo(pid_t pid, const std::string& executable, const std::vector<std::string>& prefixes,
               const ApplicationMatch& match) {
    if (!executable.empty() && (inside(executable, prefixes) ||
                                std::find(prefixes.begin(), prefixes.end(), executable) != prefixes.end()))
        return true;
    if (match.appImage) {
        auto image = environmentValue(pid, "APPIMAGE");
        if (image && !image->empty() && bundlePrefixes(*image) == prefixes) return true;
    }
    if (match.flatpakID) {
        auto id = environmentValue(pid, "FLATPAK_ID");
        if (id && *id == *match.flatpakID) return true;
    }
    return false;
}

std::vector<pid_t> ownProcesses() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    uid_t uid = ::getuid();
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        struct stat info {};
        if (::fstatat(::dirfd(proc), entry->d_name, &info, 0) == 0 && info.st_uid == uid)
            pids.push_back(pid_t(pid));
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Our own desktop entry opens a folder by scanning it: it is never the program that shows one.
constexpr const char* ownDesktopID = "org.bytegarden.Bytegarden.desktop";

// A folder being shown by a program the desktop lists for folders. Our own program may be among
// them under any wrapper (env, a shell, a copy of the binary): it then hands the folder back, and
// the reveal goes on with the next program.
struct Reveal {
    std::string mark;
    std::string folder;
    // The folder with its links resolved, found off the GUI thread before its first program starts;
    // empty until then, or when it cannot be resolved.
    std::string canonicalFolder;
    std::map<std::string, std::string> environment;
    RevealFailed failed;
    bool listed = false;
    std::vector<MimeApplications::Opener> openers;
    std::size_t next = 0;
    bool oursListed = false;  // our own entry, or one running our program, is listed and left out
    bool notStarted = false;  // a program listed could not be started
    bool cameBack = false;    // a program started handed the folder back to us
    // Its next program is being started; a folder handed back meanwhile waits for that.
    bool starting = false;
    bool handedBack = false;
    std::chrono::steady_clock::time_point startedAt;
    // The order reveals began in: a folder shown twice comes back to the newer one.
    std::uint64_t begun = 0;
};

// The reveals whose program is starting or has started and may still hand their folder back, by
// mark; used on the GUI thread only. A reveal stays until it fails, its folder is shown again, or
// it is among the oldest past revealsKept: a wrapper may hand its folder back however late.
std::map<std::string, Reveal>& revealsInFlight() {
    static std::map<std::string, Reveal> reveals;
    return reveals;
}

RevealClock& revealClock() {
    static RevealClock clock;
    return clock;
}

std::chrono::steady_clock::time_point revealNow() {
    return revealClock() ? revealClock()() : std::chrono::steady_clock::now();
}

// The most reveals kept once their folder could come back without the launch's mark.
constexpr std::size_t revealsKept = 64;

// Whether a launch without the reveal's mark that names its folder is still the reveal's: its
// program is starting or started within revealComesBackWithin. After that it is the user's own.
bool takesBackByFolder(const Reveal& reveal, std::chrono::steady_clock::time_point now) {
    return reveal.starting || now - reveal.startedAt <= revealComesBackWithin;
}

// Whether `path` (absolute, normal, no trailing separator) names the reveal's folder, as written or
// with its links resolved.
bool shows(const Reveal& reveal, const std::string& path) {
    return path == reveal.folder || (!reveal.canonicalFolder.empty() && path == reveal.canonicalFolder);
}

// Keeps the newest reveals of those past their minute, by the order they began.
void forgetOldReveals(std::chrono::steady_clock::time_point now) {
    auto& reveals = revealsInFlight();
    std::vector<std::uint64_t> over;
    for (const auto& [mark, reveal] : reveals)
        if (!takesBackByFolder(reveal, now)) over.push_back(reveal.begun);
    if (over.size() <= revealsKept) return;
    std::nth_element(over.begin(), over.end() - revealsKept, over.end());
    const std::uint64_t oldestKept = *(over.end() - revealsKept);
    std::erase_if(reveals, [&](const auto& entry) { return !takesBackByFolder(entry.second, now) && entry.second.begun < oldestKept; });
}

std::string newMark() {
    std::random_device random;
    std::uniform_int_distribution<std::uint64_t> bits;
    char nonce[17];
    std::snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(bits(random)));
    return std::to_string(::getpid()) + ":" + nonce;
}

void revealFailed(const Reveal& reveal) {
    if (!reveal.failed) return;
    reveal.failed(reveal.notStarted                          ? FolderPrograms::noneStarted
                  : reveal.oursListed || reveal.cameBack ? FolderPrograms::onlyThisApplication
                                                         : FolderPrograms::none);
}

// Starts the reveal's next program that starts, on a thread of its own, which nothing waits for:
// the lists and entries may lie in a folder that does not answer, and a program takes its time to
// start. The outcome comes back to the GUI thread. The program gets the session's environment as
// given, not the stand-ins the toolkit was started with, and the reveal's mark.
void startNextProgram(Reveal reveal);

// The outcome of a start, on the GUI thread. A folder handed back while the program was starting
// (the reveal known since it began) goes on at once.
void programStarted(Reveal reveal, bool started) {
    auto& reveals = revealsInFlight();
    if (auto known = reveals.find(reveal.mark); known != reveals.end()) {
        reveal.handedBack = known->second.handedBack;
        reveals.erase(known);
    }
    if (!started) return revealFailed(reveal);
    if (reveal.handedBack) {
        reveal.cameBack = true;
        return startNextProgram(std::move(reveal));
    }
    reveal.starting = false;
    reveal.startedAt = revealNow();
    reveals.emplace(reveal.mark, std::move(reveal));
}

void startNextProgram(Reveal reveal) {
    reveal.starting = true;
    reveal.handedBack = false;
    revealsInFlight().insert_or_assign(reveal.mark, reveal);
    auto job = [reveal]() mutable {
        // Known on the GUI thread before the program starts, and so before it can hand anything back.
        if (reveal.canonicalFolder.empty()) {
            reveal.canonicalFolder = Files::canonicalPath(reveal.folder).value_or(std::string());
            if (QCoreApplication* application = QCoreApplication::instance(); application && !reveal.canonicalFolder.empty())
                QMetaObject::invokeMethod(
                    application,
                    [mark = reveal.mark, canonical = reveal.canonicalFolder] {
                        if (auto known = revealsInFlight().find(mark); known != revealsInFlight().end())
                            known->second.canonicalFolder = canonical;
                    },
                    Qt::QueuedConnection);
        }
        if (!reveal.listed) {
            const auto places = MimeApplications::Places::of(reveal.environment);
            reveal.openers = MimeApplications::openers("inode/directory", places, ownDesktopID, executableOf(::getpid()));
            reveal.oursListed = MimeApplications::openers("inode/directory", places, {}).size() > reveal.openers.size();
            reveal.listed = true;
        }
        auto environment = reveal.environment;
        environment[revealMark] = reveal.mark;
        bool started = false;
        while (!started && reveal.next < reveal.openers.size()) {
            started = !DesktopLaunch::start(reveal.openers[reveal.next++].file, reveal.folder, environment);
            if (!started) reveal.notStarted = true;
        }
        if (QCoreApplication* application = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                application, [reveal = std::move(reveal), started]() mutable { programStarted(std::move(reveal), started); },
                Qt::QueuedConnection);
    };
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
        revealsInFlight().erase(reveal.mark);
        if (reveal.failed) reveal.failed(FolderPrograms::noneStarted);
    }
}

// Opens the folder that holds `path` with the first program other than ours that the desktop lists
// for folders (ours being our entry's id, any entry that runs the program this process runs, or
// one that hands the folder back); `failed` runs on the GUI thread when none could show it.
void openEnclosingFolder(const std::string& path, RevealFailed failed) {
    fs::path parent = fs::path(path).lexically_normal().parent_path();
    if (parent.empty()) parent = "/";
    Reveal reveal;
    reveal.mark = newMark();
    reveal.folder = parent.string();
    reveal.environment = UserFolders::sessionEnvironment();
    reveal.failed = std::move(failed);
    static std::uint64_t reveals = 0;
    reveal.begun = ++reveals;
    forgetOldReveals(revealNow());
    // A folder shown again is that reveal's from now on.
    std::erase_if(revealsInFlight(),
                  [&](const auto& entry) { return !entry.second.starting && entry.second.folder == reveal.folder; });
    startNextProgram(std::move(reveal));
}

// The path an item handed to this instance names, without a trailing separator; none for a URL
// that names no local file.
std::optional<std::string> handedPath(const QString& item) {
    const FileURL::Named name = FileURL::named(item.toUtf8().toStdString());
    std::string path;
    switch (name.kind) {
    case FileURL::Named::Kind::localFile: path = name.path; break;
    case FileURL::Named::Kind::path: path = QFile::encodeName(QFileInfo(item).absoluteFilePath()).toStdString(); break;
    case FileURL::Named::Kind::refusedURL: return std::nullopt;
    }
    path = fs::path(path).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}
} // namespace

void chooseFolder(QWidget* parent, const std::optional<QString>& startingAt, const QString& message,
                  PathChoice done) {
    QFileDialog* dialog = makeDialog(parent, message);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Scan"));
    // The toolkit's own title for a folder panel ("Find Directory") says nothing of what it is for.
    dialog->setWindowTitle(QStringLiteral("Choose a folder to scan"));
    // Not the process's working folder, which is wherever the desktop started it.
    dialog->setDirectory(startingAt ? *startingAt : QFile::decodeName(QByteArray::fromStdString(realHomeFolder())));
    // The chosen path as the panel has it: where a link leads is asked off the GUI thread by
    // whoever scans it, since the folder may lie on a mount that does not answer.
    openDialog(dialog, [](const QString& chosen) { return chosen; }, std::move(done));
}

void chooseExportDestination(QWidget* parent, const QString& suggestedName, PathChoice done) {
    QFileDialog* dialog = makeDialog(parent, QStringLiteral("The report contains names, paths, and sizes from this "
                                                            "snapshot. It is written only where you choose."));
    dialog->setWindowTitle(QStringLiteral("Export report"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectFile(suggestedName);
    openDialog(dialog, [](const QString& chosen) { return chosen; }, std::move(done));
}

std::optional<WriteFailure> writeAtomically(const QString& path, const QByteArray& data) {
    const AtomicWrite::Outcome outcome =
        AtomicWrite::write(QFile::encodeName(path).toStdString(), std::string_view(data.constData(), std::size_t(data.size())));
    switch (outcome.kind) {
    case AtomicWrite::Outcome::Kind::written: return std::nullopt;
    case AtomicWrite::Outcome::Kind::protectedFile: return WriteFailure{{}, true};
    case AtomicWrite::Outcome::Kind::failed: break;
    }
    const char* description = ::strerrordesc_np(outcome.error);
    return WriteFailure{QString::fromUtf8(description ? description : "unknown error")};
}

const QString& startupDisk() {
    static const QString root = QStringLiteral("/");
    return root;
}

QString volumesDirectory() { return volumesDirectory(QStringLiteral("/")); }

QString volumesDirectory(const QString& root) {
    // The account's name, as the user database gives it: $USER may name another user (su).
    return volumesDirectory(root, QString::fromStdString(UserFolders::accountName()));
}

QString volumesDirectory(const QString& root, const QString& user) {
    const QDir top(root);
    // udisks mounts a user's volumes in /media/<user> (Debian, Ubuntu) or /run/media/<user> (Fedora, Arch).
    if (!user.isEmpty() && !user.contains(QLatin1Char('/')))
        for (const QString& candidate : {"media/" + user, "run/media/" + user})
            if (QFileInfo(top.filePath(candidate)).isDir()) return QDir::cleanPath(top.filePath(candidate));
    return QDir::cleanPath(top.filePath(QStringLiteral("mnt")));
}

std::optional<RunningApplication> runningApplication(const std::string& bundlePath) {
    std::vector<std::string> prefixes = bundlePrefixes(bundlePath);
    if (prefixes.empty()) return std::nullopt;
    std::optional<RunningApplication> found;
    for (pid_t pid : ownProcesses()) {
        std::string executable = executableOf(pid);
        if (executable.empty() || !inside(executable, prefixes)) continue;
        if (!found) found = RunningApplication{pid, {}, executable};
        found->processes.push_back(pid);
    }
    return found;
}

std::optional<RunningApplication> runningApplication(const ApplicationMatch& match) {
    std::vector<std::string> prefixes = bundlePrefixes(match.path);
    if (prefixes.empty()) return std::nullopt;
    std::optional<RunningApplication> found;
    for (pid_t pid : ownProcesses()) {
        std::string executable = executableOf(pid);
        if (!belongsTo(pid, executable, prefixes, match)) continue;
        if (!found) found = RunningApplication{pid, {}, executable};
        found->processes.push_back(pid);
    }
    return found;
}

bool terminate(const RunningApplication& application, const ApplicationMatch& match) {
    std::vector<std::string> prefixes = bundlePrefixes(match.path);
    bool asked = false;
    for (pid_t pid : application.processes) {
        // A reused process id belongs to another program by now: ask only one that still matches.
        if (!belongsTo(pid, executableOf(pid), prefixes, match)) continue;
        if (::kill(pid, SIGTERM) == 0) asked = true;
    }
    return asked;
}

bool terminate(const RunningApplication& application, const std::string& bundlePath) {
    std::vector<std::string> prefixes = bundlePrefixes(bundlePath);
    bool asked = false;
    for (pid_t pid : application.processes) {
        // A process id can be reused once its process ends: ask only a process that still runs
        // from inside the bundle.
        if (!inside(executableOf(pid), prefixes)) continue;
        if (::kill(pid, SIGTERM) == 0) asked = true;
    }
    return asked;
}

void openPrivacySettings() {}

QString fileUri(const std::string& path) {
    QByteArray raw(path.data(), qsizetype(path.size()));
    return QStringLiteral("file://") + QString::fromLatin1(raw.toPercentEncoding("/"));
}

QStringList takeBackRevealed(const QStringList& items, const QString& mark) {
    const auto now = revealNow();
    forgetOldReveals(now);
    auto& reveals = revealsInFlight();
    const std::string markText = mark.toStdString();
    std::vector<Reveal*> cameBack;
    QStringList remaining;
    for (const QString& item : items) {
        const auto path = handedPath(item);
        // The reveal the launch's mark names, where the item is that reveal's folder: anything else
        // the program it showed opens with us later on is the user's own choice.
        auto found = reveals.find(markText);
        if (found != reveals.end() && !(path && shows(found->second, *path))) found = reveals.end();
        if (found == reveals.end()) {
            // Without the mark, the reveal showing this folder, for a minute. Of two reveals of one
            // folder, the older may still be starting as the newer begins: the launch is the newer one's.
            for (auto entry = reveals.begin(); path && entry != reveals.end(); ++entry)
                if (shows(entry->second, *path) && takesBackByFolder(entry->second, now) &&
                    (found == reveals.end() || entry->second.begun > found->second.begun))
                    found = entry;
        }
        if (found == reveals.end()) {
            remaining << item;
            continue;
        }
        if (std::find(cameBack.begin(), cameBack.end(), &found->second) == cameBack.end())
            cameBack.push_back(&found->second);
    }
    std::vector<Reveal> goOn;
    for (Reveal* reveal : cameBack) {
        if (reveal->starting) {
            reveal->handedBack = true;
            continue;
        }
        goOn.push_back(std::move(*reveal));
        reveals.erase(goOn.back().mark);
    }
    for (auto& reveal : goOn) {
        reveal.cameBack = true;
        startNextProgram(std::move(reveal));
    }
    return remaining;
}

void setRevealClock(RevealClock clock) { revealClock() = std::move(clock); }

bool revealerRuns(const std::string& mark) {
    const auto colon = mark.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    char* end = nullptr;
    const long pid = std::strtol(mark.c_str(), &end, 10);
    if (end != mark.c_str() + colon || pid <= 0 || pid == ::getpid()) return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

const char* whyNotShown(FolderPrograms why) {
    switch (why) {
    case FolderPrograms::none:
        return "No file manager could be reached to show this item, and no program is set to open folders. "
               "Install a file manager, or set one to open folders in your desktop's settings.";
    case FolderPrograms::onlyThisApplication:
        return "No file manager could be reached to show this item, and Bytegarden itself is the only program set "
               "to open folders. Set a file manager to open folders in your desktop's settings.";
    case FolderPrograms::noneStarted: break;
    }
    return "No file manager could be reached to show this item, and the program set to open folders could not be "
           "started. Set another file manager to open folders in your desktop's settings.";
}

void revealInFileManager(const std::string& path, RevealFailed failed) {
    revealInFileManager(path, QDBusConnection::sessionBus(), std::move(failed));
}

void revealInFileManager(const std::string& path, const QDBusConnection& bus, RevealFailed failed) {
    if (!bus.isConnected()) {
        openEnclosingFolder(path, failed);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{fileUri(path)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection(bus).asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [path, failed](QDBusPendingCallWatcher* w) {
        if (w->isError()) openEnclosingFolder(path, failed);
        w->deleteLater();
    });
}

} // namespace bytegarden::SystemBridges
