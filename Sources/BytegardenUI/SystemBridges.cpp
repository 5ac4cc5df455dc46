#include "BytegardenUI/SystemBridges.hpp"

#include "BytegardenUI/Theme/WrappingLabel.hpp"
#include "BytegardenUI/ToolkitSettings.hpp"
#include "Domain/PathPolicy.hpp"
#include "Platform/MimeApplications.hpp"
#include "Platform/ProtectedFiles.hpp"
#include "Platform/UserFolders.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QSaveFile>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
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

void openDialog(QFileDialog* dialog, std::function<QString(const QString&)> finish, PathChoice done) {
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, finish = std::move(finish), done](int result) {
        std::optional<QString> chosen;
        QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty())
            chosen = finish(files.first());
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

// Starts the program `arguments` name (by its absolute path, then its arguments) with exactly
// `environment`, in a session of its own and not as our child, so that nothing here waits for it or
// has to reap it. Every word goes as its bytes: a name that is not UTF-8 reaches the program as it
// is on disk. True once the program runs.
bool startDetached(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) {
    if (arguments.empty() || !arguments.front().starts_with('/')) return false;
    std::vector<char*> argv;
    for (const auto& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    // The program's own end of the pipe closes as it starts; a failed start writes its errno first.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        // Forked from a process with many threads: only async-signal-safe calls from here on.
        ::close(report[0]);
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        // What we block or ignore is ours, not the program's.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaction(number, &standard, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {}
    ::close(report[0]);
    // The middle process ends at once; it failed only when it could not fork.
    return n == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opens the folder that holds `path` with the first program other than ours that the desktop lists
// for folders (ours being our entry's id, or any entry that runs the program this process runs);
// `failed` runs on the GUI thread when none could be started. The lists and entries may lie in a
// folder that does not answer, and a program takes its time to start: both are done on a thread of
// its own, which nothing waits for. The program gets the session's environment as given, not the
// stand-ins the toolkit was started with, and its words as they are: no shell reads them.
void openEnclosingFolder(const std::string& path, RevealFailed failed) {
    fs::path parent = fs::path(path).lexically_normal().parent_path();
    if (parent.empty()) parent = "/";
    auto job = [folder = parent.string(), environment = UserFolders::sessionEnvironment(), failed] {
        const std::string uri = fileUri(folder).toStdString();
        const auto places = MimeApplications::Places::of(environment);
        const auto openers = MimeApplications::openers("inode/directory", folder, uri, places, ownDesktopID,
                                                       executableOf(::getpid()));
        for (const auto& opener : openers)
            if (startDetached(opener.arguments, environment)) return;
        if (!failed) return;
        FolderPrograms programs = FolderPrograms::noneStarted;
        if (openers.empty())
            programs = MimeApplications::openers("inode/directory", folder, uri, places, {}).empty()
                           ? FolderPrograms::none
                           : FolderPrograms::onlyThisApplication;
        if (QCoreApplication* application = QCoreApplication::instance())
            QMetaObject::invokeMethod(application, [failed, programs] { failed(programs); }, Qt::QueuedConnection);
    };
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
        if (failed) failed(FolderPrograms::noneStarted);
    }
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
    // The save file follows links and renames a new file over the one they lead to. Asked again
    // just before that rename, for a place that changed meanwhile.
    const auto onTheDatabase = [&] { return ProtectedFiles::isProtected(QFile::encodeName(path).toStdString()); };
    if (onTheDatabase()) return WriteFailure{{}, true};
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return WriteFailure{file.errorString()};
    if (file.write(data) != data.size()) {
        QString error = file.errorString();
        file.cancelWriting();
        return WriteFailure{error};
    }
    if (onTheDatabase()) {
        file.cancelWriting();
        return WriteFailure{{}, true};
    }
    if (!file.commit()) return WriteFailure{file.errorString()};
    return std::nullopt;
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
