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

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace bytegarden {

std::unique_ptr<AppModel> BytegardenApp::makeModel(const std::optional<std::string>& silentDataFolder) {
    return makeModel([] { return AppServices::live(); }, silentDataFolder);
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
        QByteArray bytes;
        if (auto path = localFilePath(item.toUtf8().toStdString())) {
            bytes = QByteArray::fromStdString(*path);
        } else {
            if (item.isEmpty()) continue;
            // File names are bytes: the local encoding gives them back as the file system has them.
            // Anything else that reads as a URL is no local folder, and the scan refuses it.
            bytes = QFile::encodeName(QFileInfo(item).absoluteFilePath());
        }
        if (bytes.isEmpty()) continue;
        model.scanIfDirectory(std::filesystem::path(bytes.toStdString()));
    }
}

std::optional<std::string> BytegardenApp::localFilePath(std::string_view text) {
    constexpr std::string_view scheme = "file:";
    if (text.size() < scheme.size()) return std::nullopt;
    for (std::size_t at = 0; at < scheme.size(); ++at)
        if (std::tolower(static_cast<unsigned char>(text[at])) != scheme[at]) return std::nullopt;
    std::string_view rest = text.substr(scheme.size());
    if (rest.starts_with("//")) {
        // The host: none, or this machine by the name every machine has for itself.
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        constexpr std::string_view localhost = "localhost";
        const bool local = host.empty() || (host.size() == localhost.size() &&
                                            std::equal(host.begin(), host.end(), localhost.begin(), [](char a, char b) {
                                                return std::tolower(static_cast<unsigned char>(a)) == b;
                                            }));
        if (!local) return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    // A query or fragment is no part of the path; a name holding "?" or "#" has it escaped.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const QByteArray decoded = QByteArray::fromPercentEncoding(QByteArray(rest.data(), qsizetype(rest.size())));
    return decoded.toStdString();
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
        std::filesystem::path path(localFilePath(argument).value_or(argument));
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
