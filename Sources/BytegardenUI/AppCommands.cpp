/*
 * Builds the set of menu actions, wires each to a model operation and keeps it enabled only while
 * the model has something for it to act on. A trigger from a menu, a shortcut or another screen
 * takes the same path: the QAction fires and a connection calls the model, except that settings is
 * passed on as a signal and quit goes to the application. The model's change signals flow back
 * into updateEnabling, which recomputes the states from scratch. Menu bars only reference the
 * actions, so a change made here shows in every window.
 */
#include "BytegardenUI/AppCommands.hpp"

#include "BytegardenUI/AppModel.hpp"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

namespace bytegarden {

namespace {

// The text is decoded as UTF-8 because some labels hold a non-ASCII ellipsis. The owner becomes
// the action's parent and deletes it.
QAction* makeAction(QObject* owner, const char* text, const QKeySequence& shortcut) {
    auto* action = new QAction(QString::fromUtf8(text), owner);
    action->setShortcut(shortcut);
    // The windows share these actions: their shortcuts work in whichever one is active.
    action->setShortcutContext(Qt::ApplicationShortcut);
    return action;
}

} // namespace

AppCommands::AppCommands(AppModel& model)
    : QObject(&model), model_(model),
      scanFolder_(makeAction(this, "Scan Folder or Volume…", QKeySequence(Qt::CTRL | Qt::Key_O))),
      settings_(makeAction(this, "Settings…", QKeySequence(Qt::CTRL | Qt::Key_Comma))),
      quit_(makeAction(this, "Quit", QKeySequence(Qt::CTRL | Qt::Key_Q))),
      explore_(makeAction(this, "Explore", QKeySequence(Qt::CTRL | Qt::Key_1))),
      search_(makeAction(this, "Search", QKeySequence(Qt::CTRL | Qt::Key_F))),
      largeFiles_(makeAction(this, "Large Files", QKeySequence(Qt::CTRL | Qt::Key_3))),
      insights_(makeAction(this, "Insights", QKeySequence(Qt::CTRL | Qt::Key_4))),
      cleanupQueue_(makeAction(this, "Cleanup Queue", QKeySequence(Qt::CTRL | Qt::Key_5))),
      applications_(makeAction(this, "Applications", QKeySequence(Qt::CTRL | Qt::Key_6))),
      history_(makeAction(this, "History", QKeySequence(Qt::CTRL | Qt::Key_2))),
      enclosingFolder_(makeAction(this, "Enclosing Folder", QKeySequence(Qt::CTRL | Qt::Key_Up))),
      map_(makeAction(this, "Map", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M))),
      list_(makeAction(this, "List", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L))) {
    // of() finds this object by exactly this name, so the two strings must change together.
    setObjectName("AppCommands");
    settings_->setMenuRole(QAction::PreferencesRole);
    quit_->setMenuRole(QAction::QuitRole);

    connect(scanFolder_, &QAction::triggered, this, [this] { model_.chooseAndScan(std::nullopt); });
    connect(settings_, &QAction::triggered, this, &AppCommands::settingsRequested);
    // Queued, so the quit runs from the event loop after the menu or shortcut handling that
    // triggered it has returned.
    connect(quit_, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
    connect(explore_, &QAction::triggered, this, [this] { model_.backToExplore(); });
    connect(search_, &QAction::triggered, this, [this] { model_.showSearch(); });
    connect(largeFiles_, &QAction::triggered, this, [this] { model_.showLargeFiles(); });
    connect(insights_, &QAction::triggered, this, [this] { model_.showInsights(); });
    connect(cleanupQueue_, &QAction::triggered, this, [this] { model_.showQueue(); });
    connect(applications_, &QAction::triggered, this, [this] { model_.showApplications(); });
    connect(history_, &QAction::triggered, this, [this] { model_.showHistory(); });
    connect(enclosingFolder_, &QAction::triggered, this, [this] { model_.drillUp(); });
    connect(map_, &QAction::triggered, this, [this] { model_.setViewMode(ExploreViewMode::treemap); });
    connect(list_, &QAction::triggered, this, [this] { model_.setViewMode(ExploreViewMode::table); });

    // These four signals cover the state updateEnabling reads; a condition on other state needs
    // its signal connected here too.
    connect(&model_, &AppModel::snapshotChanged, this, &AppCommands::updateEnabling);
    connect(&model_, &AppModel::applicationsChanged, this, &AppCommands::updateEnabling);
    connect(&model_, &AppModel::exploreChanged, this, &AppCommands::updateEnabling);
    connect(&model_, &AppModel::scanChanged, this, &AppCommands::updateEnabling);
    // The signals report only later changes, so the state the model already holds is applied once
    // here.
    updateEnabling();
}

AppCommands* AppCommands::of(const AppModel& model) {
    return model.findChild<AppCommands*>("AppCommands", Qt::FindDirectChildrenOnly);
}

// Disabling an action also silences its shortcut. During a first scan with no snapshot open,
// Explore is enabled while Search and Large Files are not. Actions not named here, such as History
// and Map, stay enabled.
void AppCommands::updateEnabling() {
    bool hasSnapshot = model_.snapshot().has_value();
    for (QAction* action : {search_, largeFiles_, insights_, cleanupQueue_}) action->setEnabled(hasSnapshot);
    // "Explore" also leads back to a running scan, from whichever screen was chosen meanwhile.
    explore_->setEnabled(hasSnapshot || model_.scan().has_value());
    applications_->setEnabled(model_.applications().has_value());
    // The presence check must come first, since canDrillUp is called through the optional.
    enclosingFolder_->setEnabled(model_.explore().has_value() && model_.explore()->canDrillUp());
}

// The bar owns the menus it creates, but adding an action does not transfer it, so destroying one
// window's bar leaves the actions intact for the others.
void AppCommands::populate(QMenuBar& bar) const {
    QMenu* file = bar.addMenu(QStringLiteral("&File"));
    file->addAction(scanFolder_);
    file->addSeparator();
    file->addAction(settings_);
    file->addSeparator();
    file->addAction(quit_);

    QMenu* go = bar.addMenu(QStringLiteral("&Go"));
    // The list order is the menu order; it does not follow the shortcut digits, as History has
    // Ctrl+2 yet comes last.
    for (QAction* action : {explore_, search_, largeFiles_, insights_, cleanupQueue_, applications_, history_})
        go->addAction(action);
    go->addSeparator();
    for (QAction* action : {enclosingFolder_, map_, list_}) go->addAction(action);
}

} // namespace bytegarden
