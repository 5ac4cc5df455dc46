#include "BytegardenUI/BytegardenApp.hpp"

#include <QLabel> // Announcer.hpp hands out a QPointer<QLabel>

#include "BytegardenUI/Announcer.hpp"
#include "BytegardenUI/AppCommands.hpp"
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/Theme/ApplicationLook.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/SettingsWindow.hpp"
#include "Domain/HomeFolder.hpp"
#include "BytegardenUI/InstanceChannel.hpp"
#include "BytegardenUI/QuickLookController.hpp"
#include "Domain/PathPolicy.hpp"
#include "Domain/ProtectedPaths.hpp"
#include "Storage/LocalDatabase.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMenuBar>
#include <QUrl>

#include <cstdio>

namespace bytegarden {

std::unique_ptr<AppModel> BytegardenApp::makeModel() {
    return makeModel([] { return AppServices::live(); });
}

std::unique_ptr<AppModel> BytegardenApp::makeModel(const ServicesMaker& live) {
    std::shared_ptr<AppServices> services;
    try {
        services = live();
    } catch (...) {
        // The reason is not shown: the sentence below says what the user needs to know.
    }
    if (services) {
        const bool readOnly = services->database()->isReadOnly();
        auto model = std::make_unique<AppModel>(std::move(services));
        if (readOnly) model->reportReadOnlyDatabase();
        return model;
    }
    auto model = std::make_unique<AppModel>(
        AppServices::inMemory(AppServices::cleanupPolicy(AppServices::defaultDatabaseFolder()), realHomeFolder()));
    model->reportInMemoryFallback();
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
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &BytegardenApp::shutdown);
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
    // Nothing starts in the search field: typing there is a choice.
    if (first) mainWindow_->centralWidget()->setFocus();
}

void BytegardenApp::showSettings() { settingsWindow().present(); }

void BytegardenApp::open(AppModel& model, const QStringList& items) {
    for (const QString& item : items) {
        QUrl url(item);
        QByteArray bytes;
        if (url.isLocalFile()) {
            // Decoded to bytes, never to text: an escape that is not UTF-8 stays the byte it names.
            bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
        } else {
            if (item.isEmpty()) continue;
            // File names are bytes: the local encoding gives them back as the file system has them.
            bytes = QFile::encodeName(QFileInfo(item).absoluteFilePath());
        }
        if (bytes.isEmpty()) continue;
        model.scanIfDirectory(std::filesystem::path(bytes.toStdString()));
    }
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
        std::filesystem::path path(argument);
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
    if (const auto& scan = model_->scan()) {
        std::fprintf(stderr, "Bytegarden: saving what the scan of %s found so far before quitting…\n",
                     PathPolicy::displaySafe(scan->scopeName).c_str());
        std::fflush(stderr);
    }
    model_->shutdown();
}

} // namespace bytegarden
