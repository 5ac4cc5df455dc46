#include "BytegardenUI/BytegardenApp.hpp"

#include <QLabel> // Announcer.hpp hands out a QPointer<QLabel>

#include "BytegardenUI/Announcer.hpp"
#include "BytegardenUI/AppCommands.hpp"
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/Theme/ApplicationLook.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/SettingsWindow.hpp"
#include "BytegardenUI/InstanceChannel.hpp"
#include "BytegardenUI/QuickLookController.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "Domain/FileURL.hpp"
#include "Domain/PathPolicy.hpp"
#include "Domain/ProtectedPaths.hpp"
#include "Domain/UserActivity.hpp"
#include "Platform/FolderAnswers.hpp"
#include "Platform/UserFolders.hpp"
#include "Scan/ScanCoordinator.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QMenuBar>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

namespace bytegarden {

namespace {

// Notes each press, key and wheel turn the application receives, whatever window it goes to.
class UserInputNote final : public QObject {
public:
    UserInputNote(std::shared_ptr<UserActivity> activity, QObject* parent)
        : QObject(parent), activity_(std::move(activity)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
            activity_->noteInput();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const std::shared_ptr<UserActivity> activity_;
};

} // namespace

std::unique_ptr<AppModel> BytegardenApp::makeModel(const std::optional<std::string>& silentDataFolder) {
    AppServices::settleSession();
    if (silentDataFolder) return makeModel(ServicesMaker{}, silentDataFolder);
    // The data folder may stop answering after it was looked at as the application started, and
    // opening the database there would then hold the first window: it is opened on a thread of its
    // own, waited for while its folder answers, and left behind (what it makes dropped) once not.
    struct Made {
        std::shared_ptr<AppServices> services;
        std::exception_ptr error;
    };
    auto made = std::make_shared<Made>();
    const std::string file = UserFolders::session().databaseFolder() + "/local.sqlite";
    const bool ended = FolderAnswers::whileAnswering(file, std::chrono::seconds(1), [made] {
        try {
            made->services = AppServices::live();
        } catch (...) {
            made->error = std::current_exception();
        }
    });
    if (!ended) {
        const std::string folder = std::filesystem::path(file).parent_path().string();
        std::fprintf(stderr, "Bytegarden: the data folder %s does not answer; scans will not be kept after quitting.\n",
                     PathPolicy::displaySafe(folder).c_str());
        return makeModel(ServicesMaker{}, folder);
    }
    return makeModel(
        [made] {
            if (made->error) std::rethrow_exception(made->error);
            return made->services;
        },
        std::nullopt);
}

std::unique_ptr<AppModel> BytegardenApp::makeModel(const ServicesMaker& live,
                                                   const std::optional<std::string>& silentDataFolder) {
    std::shared_ptr<AppServices> services;
    std::optional<DatabaseUnavailable> unavailable;
    if (!silentDataFolder) {
        try {
            services = live();
        } catch (const DatabaseUnavailable& error) {
            unavailable = error;
        } catch (...) {
            // No reason to give: the sentence below says what the user needs to know.
        }
    }
    if (services) {
        const bool readOnly = services->database()->isReadOnly();
        auto model = std::make_unique<AppModel>(std::move(services));
        if (readOnly) model->reportReadOnlyDatabase();
        return model;
    }
    // Made of paths alone: nothing here asks the data folder, which may be the one that hangs.
    auto model = std::make_unique<AppModel>(
        AppServices::inMemory(AppServices::cleanupPolicy(AppServices::defaultDatabaseFolder()), realHomeFolder()));
    if (silentDataFolder) {
        model->reportSilentDataFolder(*silentDataFolder);
    } else if (unavailable) {
        model->reportInMemoryFallback(unavailable->folder(), unavailable->what());
        std::fprintf(stderr, "Bytegarden: %s\n", model->errorMessage().value_or("").c_str());
    } else {
        model->reportInMemoryFallback();
    }
    return model;
}

BytegardenApp::BytegardenApp(std::unique_ptr<AppModel> model)
    : model_(std::move(model)), commands_(new AppCommands(*model_)), announcer_(new Announcer(this)),
      look_(new ApplicationLook(this)), mainWindow_(std::make_unique<ContentView>(*model_)) {
    look_->setPaletteStyle(model_->paletteStyle());
    connect(model_.get(), &AppModel::paletteStyleChanged, look_,
            [this] { look_->setPaletteStyle(model_->paletteStyle()); });
    commands_->populate(*mainWindow_->menuBar());
    QuickLookController::shared().setHost(mainWindow_.get());
    announcer_->attach(mainWindow_.get());
    connect(model_.get(), &AppModel::announcementPosted, announcer_, &Announcer::announce);
    connect(commands_, &AppCommands::settingsRequested, this, &BytegardenApp::showSettings);
    if (auto* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, &BytegardenApp::shutdown);
        app->installEventFilter(new UserInputNote(model_->services()->userActivity(), this));
    }
}

BytegardenApp::~BytegardenApp() {
    shutdown();
    // The windows go before the model they read, the model before the service graph it owns.
    settingsWindow_.reset();
    mainWindow_.reset();
    model_.reset();
}

SettingsWindow& BytegardenApp::settingsWindow() {
    // A child window of the main one, which it opens over; this object still deletes it first.
    if (!settingsWindow_) settingsWindow_ = std::make_unique<SettingsWindow>(*model_, mainWindow_.get());
    return *settingsWindow_;
}

void BytegardenApp::showMainWindow() {
    bool first = !mainWindow_->isVisible();
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->activateWindow();
    // The screen's content, on the welcome screen the first scan choice; never the search field,
    // where typing is a choice, nor the split handle.
    if (first) mainWindow_->focusContent(Qt::OtherFocusReason);
}

void BytegardenApp::showSettings() { settingsWindow().present(); }

void BytegardenApp::open(AppModel& model, const QStringList& items) {
    for (const QString& item : items) {
        const FileURL::Named name = FileURL::named(item.toUtf8().toStdString());
        QByteArray bytes;
        switch (name.kind) {
        case FileURL::Named::Kind::localFile:
            bytes = QByteArray::fromStdString(name.path);
            break;
        case FileURL::Named::Kind::refusedURL:
            model.reportUnreadableLocation();
            continue;
        case FileURL::Named::Kind::path:
            if (item.isEmpty()) continue;
            // File names are bytes: the local encoding gives them back as the file system has them.
            bytes = QFile::encodeName(QFileInfo(item).absoluteFilePath());
            break;
        }
        if (bytes.isEmpty()) continue;
        model.scanIfDirectory(std::filesystem::path(bytes.toStdString()));
    }
}

void BytegardenApp::listenForLaterLaunches() {
    (new InstanceChannel(
         this, [this](const QStringList& items) { openHandedOver(items); },
         [this](const QStringList& items, const QString& mark) { openHandedOver(items, mark); }))
        ->listen();
}

void BytegardenApp::openHandedOver(const QStringList& items, const QString& mark) {
    const QStringList opened = SystemBridges::takeBackRevealed(items, mark);
    if (opened.isEmpty() && !items.isEmpty()) return;
    showMainWindow();
    open(opened);
}

QStringList BytegardenApp::commandLineItems(const std::vector<std::string>& arguments,
                                            const std::string& workingDirectory) {
    QStringList items;
    bool optionsEnded = false;
    for (const std::string& argument : arguments) {
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument.empty() || (!optionsEnded && argument.front() == '-')) continue;
        // A file manager or a terminal may give a folder as its URL; any other text is a path.
        const FileURL::Named name = FileURL::named(argument);
        if (name.kind == FileURL::Named::Kind::refusedURL) {
            std::fprintf(stderr, "Bytegarden: %s is not opened: %s.\n", PathPolicy::displaySafe(argument).c_str(),
                         name.refusal.c_str());
            items << QString::fromUtf8(argument);
            continue;
        }
        std::filesystem::path path(name.path);
        if (path.is_relative()) path = std::filesystem::path(workingDirectory) / path;
        QByteArray bytes = QByteArray::fromStdString(path.lexically_normal().string());
        items << QStringLiteral("file://") + QString::fromLatin1(bytes.toPercentEncoding("/"));
    }
    return items;
}

void BytegardenApp::shutdown() {
    if (!model_ || model_->isShutDown()) return;
    // Saving a cancelled scan's partial snapshot can take many seconds: the windows go and the
    // single-instance name is given up first, so a new launch starts at once beside this one.
    if (settingsWindow_) settingsWindow_->hide();
    mainWindow_->hide();
    const bool gui = qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
    if (gui)
        for (QWidget* window : QApplication::topLevelWidgets()) window->hide();
    if (auto* channel = findChild<InstanceChannel*>()) channel->release();
    if (gui) QGuiApplication::sync();
    const auto& database = *model_->services()->database();
    // Read before the shutdown ends the wait for the file: kept in memory until then, lost now.
    const std::int64_t keptInMemory = database.changesKeptUntilTheFileOpens();
    const auto sayWhatWasNotKept = [&] {
        if (keptInMemory == 0) return;
        std::fprintf(stderr,
                     "Bytegarden: %lld change(s) to settings, exclusions or Trash records made while another program "
                     "held the database were not saved.\n",
                     static_cast<long long>(keptInMemory));
        std::fflush(stderr);
    };
    const auto scan = model_->scan();
    if (!scan) {
        model_->shutdown();
        sayWhatWasNotKept();
        return;
    }
    const std::string name = PathPolicy::displaySafe(scan->scopeName);
    // The quit waits for no other process's write lock, nor for a file another program holds: a
    // save that waits for one now is given up, which is known at once; one that meets it later is
    // known once it has ended.
    SQLiteQueue& queue = database.queue();
    const bool heldBefore = queue.writeWaitsForAnotherProcess() || database.waitsForAnotherProgram();
    if (!heldBefore) {
        std::fprintf(stderr, "Bytegarden: saving what the scan of %s found so far before quitting…\n", name.c_str());
        std::fflush(stderr);
    }
    model_->shutdown();
    const bool held = heldBefore || queue.writeGaveUpForAnotherProcess() || database.gaveUpWaitingForAnotherProgram();
    auto job = model_->services()->coordinator()->job(scan->jobID);
    if (!job && model_->activeScope()) {
        // Quit before the run's first event: the model never learnt the job, the scope's newest
        // stored one is the scan's.
        try {
            for (auto& stored : model_->services()->store()->jobs(model_->activeScope()->id))
                if (!job || stored.startedAt > job->startedAt) job = std::move(stored);
        } catch (const std::exception&) {
            // Unread: said as not saved.
        }
    }
    const bool saved =
        !held && job && (job->status() == ScanStatus::cancelled || job->status() == ScanStatus::completed);
    if (saved)
        std::fprintf(stderr, "Bytegarden: the scan of %s was saved.\n", name.c_str());
    else if (held)
        std::fprintf(stderr, "Bytegarden: the scan of %s was not saved: another program holds the database.\n",
                     name.c_str());
    else
        std::fprintf(stderr, "Bytegarden: the scan of %s was not saved.\n", name.c_str());
    std::fflush(stderr);
    sayWhatWasNotKept();
}

} // namespace bytegarden
