#pragma once
// The menu commands: one QAction per command, each key sequence bound exactly once in the
// application. Screens that offer the same command trigger these actions (AppCommands::of).
#include <QObject>

class QAction;
class QMenuBar;

namespace bytegarden {

class AppModel;

class AppCommands final : public QObject {
    Q_OBJECT

public:
    // Parented to the model, so that every view holding the model can reach the commands.
    explicit AppCommands(AppModel& model);

    // The commands of a model, or none before they were made.
    static AppCommands* of(const AppModel& model);

    // File menu
    QAction* scanFolder() const { return scanFolder_; }
    QAction* settings() const { return settings_; }
    QAction* quit() const { return quit_; }
    // Go menu
    QAction* explore() const { return explore_; }
    QAction* search() const { return search_; }
    QAction* largeFiles() const { return largeFiles_; }
    QAction* insights() const { return insights_; }
    QAction* cleanupQueue() const { return cleanupQueue_; }
    QAction* applications() const { return applications_; }
    QAction* history() const { return history_; }
    QAction* enclosingFolder() const { return enclosingFolder_; }
    QAction* map() const { return map_; }
    QAction* list() const { return list_; }

    // Fills a window's menu bar with the File and Go menus.
    void populate(QMenuBar& bar) const;

signals:
    // The settings window is the application's; the command only asks for it.
    void settingsRequested();

private:
    void updateEnabling();

    AppModel& model_;
    QAction* scanFolder_;
    QAction* settings_;
    QAction* quit_;
    QAction* explore_;
    QAction* search_;
    QAction* largeFiles_;
    QAction* insights_;
    QAction* cleanupQueue_;
    QAction* applications_;
    QAction* history_;
    QAction* enclosingFolder_;
    QAction* map_;
    QAction* list_;
};

} // namespace bytegarden
