#pragma once
// The settings window: the settings scene on the one model, in the user's palette style.
#include <QWidget>

namespace bytegarden {

class AppModel;

class SettingsWindow final : public QWidget {
    Q_OBJECT

public:
    explicit SettingsWindow(AppModel& model, QWidget* parent = nullptr);

    QWidget* content() const { return content_; }

private:
    AppModel& model_;
    QWidget* content_;
};

} // namespace bytegarden
