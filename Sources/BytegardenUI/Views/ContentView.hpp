#pragma once
// The main window: the sidebar column and the detail column with the screen of the model's
// route, the title, the toolbar with its search field, the cleanup review sheet and the alert.
#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include <cstddef>
#include <string>
#include <vector>

class QAction;
class QLineEdit;
class QSplitter;

namespace bytegarden {

class Callout;

class AppModel;
class AppRoute;

class ContentView final : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int minimumWidth = 960;
    static constexpr int minimumHeight = 640;
    // Fits a 1366 × 768 screen with a desktop panel, the window's borders and its title bar, and
    // there gives the list its figures, a long note and a name; a smaller screen bounds it.
    static constexpr int defaultWidth = 1360;
    static constexpr int defaultHeight = 690;
    static constexpr int sidebarMinimumWidth = 220;
    static constexpr int sidebarIdealWidth = 252;
    static constexpr int sidebarMaximumWidth = 320;

    explicit ContentView(AppModel& model, QWidget* parent = nullptr);
    ~ContentView() override;

    // "Bytegarden — " and the route's title, or the open folder's display-safe name on the
    // explorer; "Bytegarden" alone on the explorer before it has a state.
    static std::string titleFor(const AppModel& model);

    // The explore screen made ahead of its route, while a scan commits; none otherwise.
    QWidget* preparedExploreScreen() const { return preparedExplore_; }
    // The detail column's screen and the route case it was made for.
    QWidget* screen() const { return screen_; }
    std::size_t screenCase() const { return screenCase_; }
    QWidget* sidebar() const { return sidebar_; }
    QWidget* detailColumn() const { return detail_; }
    QSplitter* splitView() const { return split_; }
    QLineEdit* searchField() const { return searchField_; }
    QAction* scanAction() const { return scanAction_; }
    QAction* queueAction() const { return queueAction_; }
    QAction* historyAction() const { return historyAction_; }
    // The alert while one is presented.
    QMessageBox* alert() const { return alert_; }
    // The line that says another program holds the database file; shown only while it does.
    Callout* heldNotice() const { return heldNotice_; }
    bool heldNoticeShown() const { return !heldNoticeBox_->isHidden(); }
    // The review sheet while it is presented.
    QDialog* sheet() const { return sheet_; }

    // Return in the search field: the open snapshot's search screen, then a search.
    void submitSearch();
    // Gives the focus to the shown screen's content, also where the focus is elsewhere in the
    // screen, or to the screen until its content comes. A keyboard reason (a shortcut, Tab) shows
    // the focus ring.
    void focusContent(Qt::FocusReason reason);

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Asked by every widget of the window whose focus moves on, also by one that is hidden or
    // disabled while it has the focus: that focus goes to the screen's content, never on to the
    // next stop, which may be a sidebar row that a screen reader would speak on the way.
    bool focusNextPrevChild(bool next) override;

private:
    void buildToolbar();
    void updateRoute();
    // Gives the focus to the main content of `screen`, unless it holds the focus already; a screen
    // without content yet takes it itself until its content comes.
    void focusScreen(QWidget* screen);
    // The screen takes the focus until its content comes, which then takes it for `reason`.
    void awaitContent(QWidget* screen, Qt::FocusReason reason);
    // The Go menu's commands bring the focus to their screen's content, also to the one shown.
    void followGoCommands();
    void contentMayHaveCome();
    void stopAwaitingContent();
    // While a scan commits the GUI thread has nothing to do: the explore screen is made then,
    // hidden, so that the opened snapshot only fills it.
    void prepareExploreScreen();
    void updateTitle();
    void updateToolbar();
    void updateSearchField();
    void updateAlert();
    void updateHeldNotice();
    // Opens the alert once the window is on the screen.
    void presentAlert();
    void updateSheet();
    void alertClosed();
    void sheetClosed();

    AppModel& model_;
    QSplitter* split_;
    QWidget* sidebar_;
    QWidget* detail_;
    QWidget* screen_ = nullptr;
    QPointer<QWidget> preparedExplore_;
    std::size_t screenCase_ = 0;
    QLineEdit* searchField_ = nullptr;
    QAction* scanAction_ = nullptr;
    QAction* queueAction_ = nullptr;
    QAction* historyAction_ = nullptr;
    QPointer<QMessageBox> alert_;
    Callout* heldNotice_ = nullptr;
    QWidget* heldNoticeBox_ = nullptr;
    // The alert came before the window was on the screen, and opens once it is.
    bool alertWaitsForWindow_ = false;
    QPointer<QDialog> sheet_;
    // The screen that holds the focus until its content comes, while it does.
    QPointer<QWidget> awaitedScreen_;
    Qt::FocusReason awaitedReason_ = Qt::OtherFocusReason;
    bool contentCheckPosted_ = false;
    // Why the screen shown by the command being handled takes the focus: a shortcut is a keyboard
    // move, which shows the focus ring; a pick in the menu is not.
    Qt::FocusReason commandReason_ = Qt::OtherFocusReason;
    Qt::FocusReason switchReason_ = Qt::OtherFocusReason;
    std::vector<QAction*> goCommands_;
};

} // namespace bytegarden
