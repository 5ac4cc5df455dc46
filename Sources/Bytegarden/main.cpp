#include "Bytegarden/CommandLine.hpp"
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUI/InstanceChannel.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "BytegardenUI/TerminationSignals.hpp"
#include "Domain/PathPolicy.hpp"
#include "Platform/StartFolders.hpp"
#include "Platform/Memory.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QIcon>
#include <QSocketNotifier>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The first SIGINT or SIGTERM quits through the event loop, so the running scan is cancelled like
// after Quit, instead of the process ending under a worker; a later one ends the process at once.
void quitOnTerminationSignals(QApplication& app) {
    const int ready = bytegarden::TerminationSignals::install();
    if (ready < 0) return;
    auto* notifier = new QSocketNotifier(ready, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [ready] {
        char byte;
        [[maybe_unused]] auto got = ::read(ready, &byte, 1);
        QApplication::quit();
    });
}

} // namespace

int main(int argc, char** argv) {
    // Read before the toolkit, which needs a display to start: the help and the version are asked
    // for over ssh and in scripts too, and a mistyped option opens nothing.
    const auto reading = bytegarden::CommandLine::read(std::vector<std::string>(argv + 1, argv + argc));
    if (reading.request != bytegarden::CommandLine::Request::run) return bytegarden::CommandLine::answer(reading);
    // Started by a reveal of a running Bytegarden, through whatever wraps us: the folders go back to
    // it. Taken out of our environment first, so that nothing we start carries it on.
    std::string revealMark;
    if (const char* mark = std::getenv(bytegarden::SystemBridges::revealMark)) revealMark = mark;
    ::unsetenv(bytegarden::SystemBridges::revealMark);
    // A disk-space tool runs when memory is short too: what a scan frees goes back to the system.
    bytegarden::returnFreedMemoryPromptly();
    // The toolkit reads the data, configuration, cache and runtime folders and the home folder on
    // this thread as it starts and keeps what it found (the icon themes' folders, the font configuration, the logging
    // rules): one on a mount that stopped answering would hold the window for as long as it hangs,
    // so those that do not answer at once are left out of its start, and of the application's own
    // reads (UserFolders), for the run.
    std::unique_ptr<QApplication> started;
    const auto silent = bytegarden::StartFolders::whileToolkitStarts(std::chrono::seconds(1), [&] {
        started = std::make_unique<QApplication>(argc, argv);
        QIcon::themeSearchPaths();
        QIcon::fallbackSearchPaths();
        QFontDatabase::families();
        // The single-instance claim comes next, on this thread: a bus whose socket does not answer
        // is left out now, and the toolkit keeps that for the run.
        QDBusConnection::sessionBus();
    });
    QApplication& app = *started;
    // Each folder left out is named on standard error with what the run goes without.
    const auto tell = [](const std::optional<std::string>& folder, const char* format) {
        if (folder) std::fprintf(stderr, format, bytegarden::PathPolicy::displaySafe(*folder).c_str());
    };
    for (const auto& folder : silent.dataDirs)
        tell(folder, "Bytegarden: the data folder %s does not answer; its icons and fonts are left out.\n");
    tell(silent.configHome, "Bytegarden: the configuration folder %s does not answer; its logging rules, font "
                            "settings and user folders are left out.\n");
    tell(silent.cacheHome, "Bytegarden: the cache folder %s does not answer; its font cache is left out.\n");
    tell(silent.home, "Bytegarden: the home folder %s does not answer; the icons and fonts there are left out.\n");
    tell(silent.runtimeDir, "Bytegarden: the runtime folder %s does not answer; the toolkit starts without it.\n");
    tell(silent.sessionBus, "Bytegarden: the session bus %s does not answer; this instance runs without it, and a "
                            "later launch opens a window of its own.\n");
    tell(silent.dataHome, "Bytegarden: the data folder %s does not answer; scans will not be kept after quitting.\n");
    // The name is the class of the windows on X11 (WM_CLASS), which the desktop entry's
    // StartupWMClass names; the application's id is its name on the session bus, and names the
    // desktop entry (the window's app id on Wayland) and the icon.
    QApplication::setApplicationName(QStringLiteral("Bytegarden"));
    QApplication::setApplicationVersion(QString::fromLatin1(bytegarden::AppServices::appVersion));
    const QString id = QString::fromLatin1(bytegarden::InstanceChannel::serviceName);
    QApplication::setDesktopFileName(id);
    // An icon theme that has one of its own wins; a run from the build folder has the bundled one.
    QApplication::setWindowIcon(QIcon::fromTheme(id, QIcon(QStringLiteral(":/icons/") + id + QStringLiteral(".svg"))));

    // The folders as the command line has them, bytes and all: decoding them to text would turn
    // a name that is not UTF-8 into another one.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string workingDirectory = QFile::encodeName(QDir::currentPath()).toStdString();
    if (char* here = ::getcwd(nullptr, 0)) {
        workingDirectory = here;
        std::free(here);
    }
    QStringList folders = bytegarden::BytegardenApp::commandLineItems(arguments, workingDirectory);
    // The single-instance name is claimed before the database and the window: of two launches at
    // once, one runs and the other hands its folders over, and no second database is opened.
    using Launch = bytegarden::InstanceChannel::Launch;
    switch (bytegarden::InstanceChannel::claimOrHandOver(folders, bytegarden::InstanceChannel::launchPatience(),
                                                         QString::fromStdString(revealMark))) {
    case Launch::runs:
        // The Bytegarden that showed the folder runs where we cannot reach it: never scanned here.
        if (!folders.isEmpty() && !revealMark.empty() && bytegarden::SystemBridges::revealerRuns(revealMark)) {
            std::fprintf(stderr, "%s\n", bytegarden::SystemBridges::handedBackSentence);
            return 1;
        }
        break;
    case Launch::handedOver: return 0;
    case Launch::unanswered:
        std::fprintf(stderr, "%s\n", bytegarden::InstanceChannel::unansweredSentence);
        return 1;
    }

    std::unique_ptr<bytegarden::AppModel> model;
    try {
        model = bytegarden::BytegardenApp::makeModel(silent.dataHome);
    } catch (const std::exception& error) {
        // Not even an in-memory database: nothing can work, so stop before any window shows.
        std::fprintf(stderr, "Bytegarden cannot start: %s\n", error.what());
        return 1;
    }

    // Folders handed over at launch (the command line, or the desktop entry's %F) are opened
    // before the window is built, which then shows their scan from the start: the folder is
    // prepared meanwhile, and the walk starts in the event loop's first turn, before the first paint.
    if (!folders.isEmpty()) bytegarden::BytegardenApp::open(*model, folders);
    bytegarden::BytegardenApp bytegarden(std::move(model));
    bytegarden.listenForLaterLaunches();
    quitOnTerminationSignals(app);
    bytegarden.showMainWindow();
    return app.exec();
}
