#pragma once
// The application: the one model, the main window and the settings window, and the menu
// commands they share. Everything works on the one model, which lives as long as this object.
#include "BytegardenUI/AppServices.hpp"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden {

class Announcer;
class AppCommands;
class AppModel;
class AppServices;
class ApplicationLook;
class ContentView;
class SettingsWindow;

class BytegardenApp final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* fallbackSentence = AppServices::fallbackSentence;

    using ServicesMaker = std::function<std::shared_ptr<AppServices>()>;

    // The model on the live service graph; when that cannot be built, on an in-memory graph with
    // the fallback sentence as the model's error. When the user's data folder did not answer as the
    // application started (`silentDataFolder`), the live graph is not tried: its database there
    // would hold the first window for as long as the folder hangs. The in-memory graph then says
    // which folder does not answer. Throws when the in-memory graph fails too.
    static std::unique_ptr<AppModel> makeModel(const ServicesMaker& live,
                                               const std::optional<std::string>& silentDataFolder = std::nullopt);
    // The same on the process's own live graph, made on a thread of its own and waited for while the
    // database's folder answers: one that stops answering meanwhile is named as the silent folder.
    static std::unique_ptr<AppModel> makeModel(const std::optional<std::string>& silentDataFolder = std::nullopt);

    explicit BytegardenApp(std::unique_ptr<AppModel> model);
    ~BytegardenApp() override;

    AppModel& model() const { return *model_; }
    AppCommands& commands() const { return *commands_; }
    Announcer& announcer() const { return *announcer_; }
    ApplicationLook& look() const { return *look_; }
    ContentView& mainWindow() const { return *mainWindow_; }
    // Made on first use; the settings command shows and raises it.
    SettingsWindow& settingsWindow();

    void showMainWindow();
    void showSettings();
    // What the platform hands the application to open: each path or local file URL goes to
    // scanIfDirectory, which scans a folder and gives an error sentence for anything else. A URL
    // that names no local folder exactly (see FileURL::named) gets the same sentence and starts no
    // scan. A file URL's percent escapes are the path's bytes, also where they are not UTF-8.
    void open(const QStringList& items) { open(*model_, items); }
    static void open(AppModel& model, const QStringList& items);
    // Takes what later launches hand over on the session bus (InstanceChannel): the main window comes
    // forward and their folders are opened, except those that came back from a reveal of ours
    // (by the launch's reveal `mark`, or being the folder a reveal is showing), which never are.
    void listenForLaterLaunches();
    void openHandedOver(const QStringList& items, const QString& mark = {});
    // The folder arguments of a command line (the arguments after the program, options left
    // out, all after "--") as file URLs of absolute paths, byte for byte: a name that is not
    // UTF-8 survives the way to open() and to a running instance. An argument that is a local
    // file URL names its path; any other URL is refused: it is named on standard error with the
    // reason and handed on as it is, so that it is refused where it is opened too. Any other
    // argument is a path, relative ones in `workingDirectory`.
    static QStringList commandLineItems(const std::vector<std::string>& arguments,
                                        const std::string& workingDirectory);

    // Stops the model's work; runs when the application is about to quit and at destruction.
    void shutdown();

private:
    std::unique_ptr<AppModel> model_;
    AppCommands* commands_;
    Announcer* announcer_;
    // Made before any window, so every window opens in the application's look.
    ApplicationLook* look_;
    std::unique_ptr<ContentView> mainWindow_;
    std::unique_ptr<SettingsWindow> settingsWindow_;
};

} // namespace bytegarden
