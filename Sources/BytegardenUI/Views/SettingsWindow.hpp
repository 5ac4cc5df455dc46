#pragma once
// The settings window: the settings scene on the one model, in the user's palette style. Made with
// the main window as its parent, it is transient for it and opens over it.
#include <QWidget>

namespace bytegarden {

class AppModel;

class SettingsWindow final : public QWidget {
    Q_OBJECT

public:
    explicit SettingsWindow(AppModel& model, QWidget* parent = nullptr);

    QWidget* content() const { return content_; }

    // Shows the window, raised and active. A window not open yet first takes the scene's size, or
    // as much of it as its screen has room for (the scene then scrolls), and opens centred over its
    // parent.
    void present();

private:
    AppModel& model_;
    QWidget* content_;
};

} // namespace bytegarden
