#include "BytegardenUI/Views/ContentView.hpp"

#include "BytegardenUI/AppCommands.hpp"
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/AccessibleEvents.hpp"
#include "BytegardenUI/Views/ControlNames.hpp"
#include "BytegardenUI/Views/KeyboardConventions.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "BytegardenUI/Views/Screens.hpp"
#include "BytegardenUI/Views/WindowPlacement.hpp"
#include "Domain/PathPolicy.hpp"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QSpacerItem>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <utility>

namespace bytegarden {

namespace {

constexpr const char* titlePrefix = "Bytegarden — ";
constexpr const char* alertTitle = "Something went wrong";

// The box sizes itself to its words, and a short sentence would leave it too narrow for the
// window manager to show its title whole: it is held as wide as the title in a large bold face,
// with room for the title bar's icon and buttons. Longer sentences wrap in that width.
void keepTitleWhole(QMessageBox* box) {
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid) return;
    QFont titleFont = box->font();
    titleFont.setBold(true);
    if (titleFont.pointSizeF() > 0) titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    else titleFont.setPixelSize(titleFont.pixelSize() * 3 / 2);
    const QFontMetrics metrics(titleFont);
    const int wide = std::max(metrics.horizontalAdvance(box->windowTitle()) + 8 * metrics.height(),
                              36 * box->fontMetrics().averageCharWidth());
    // A new sentence lays the box out anew, without it: put in again then, once.
    for (int i = 0; i < grid->count(); ++i)
        if (QSpacerItem* spacer = grid->itemAt(i)->spacerItem(); spacer && spacer->sizeHint() == QSize(wide, 0)) return;
    grid->addItem(new QSpacerItem(wide, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

// The review sheet. Every way the window system closes it (the title bar, Escape) asks the model,
// which ends the review as its own buttons do and refuses while items are moving; the sheet then
// closes because the model says so, or stays.
class ReviewSheet final : public QDialog {
public:
    ReviewSheet(AppModel& model, QWidget* parent) : QDialog(parent), model_(model) {}
    void reject() override { model_.dismissCleanup(); }

protected:
    void showEvent(QShowEvent* event) override {
        QDialog::showEvent(event);
        // A window of its own starts without the keyboard's focus rings; where the keyboard has
        // been at work in the main window, the sheet's first control shows its focus as one there would.
        if (parentWidget() && parentWidget()->window()->testAttribute(Qt::WA_KeyboardFocusChange))
            setAttribute(Qt::WA_KeyboardFocusChange);
    }

private:
    AppModel& model_;
};

// The detail column stands on the palette's canvas, edge to edge.
class DetailColumn final : public QWidget {
public:
    DetailColumn() {
        setObjectName(QStringLiteral("DetailColumn"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        followTheme(this);
    }

    void show(QWidget* screen) {
        auto* box = static_cast<QVBoxLayout*>(layout());
        if (Screens::isCentred(screen)) box->addWidget(screen, 1, Qt::AlignCenter);
        else box->addWidget(screen, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::of(this).color(Theme::of(this).palette.canvas));
    }
};

QString titleText(const std::string& text) {
    // "[*]" is the window-modified placeholder; doubled it shows as written.
    return QString::fromStdString(text).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

} // namespace

ContentView::ContentView(AppModel& model, QWidget* parent) : QMainWindow(parent), model_(model) {
    setObjectName(QStringLiteral("MainWindow"));
    KeyboardConventions::install();
    installControlNames();
    setMinimumSize(minimumWidth, minimumHeight);
    resize(WindowPlacement::fitted(this, nullptr, QSize(defaultWidth, defaultHeight)));

    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setChildrenCollapsible(true);
    sidebar_ = Screens::makeSidebar(model_);
    sidebar_->setMinimumWidth(sidebarMinimumWidth);
    sidebar_->setMaximumWidth(sidebarMaximumWidth);
    auto* detail = new DetailColumn;
    detail_ = detail;
    split_->addWidget(sidebar_);
    split_->addWidget(detail_);
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({sidebarIdealWidth, width() - sidebarIdealWidth});
    // The notice of a wait stands above the columns, in the window, and takes no click from them.
    auto* central = new QWidget(this);
    auto* stack = new QVBoxLayout(central);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    heldNotice_ = new Callout(Callout::Kind::info, QString(), central);
    heldNotice_->setObjectName(QStringLiteral("HeldNotice"));
    setAccessibleRole(heldNotice_, QAccessible::Notification);
    heldNoticeBox_ = new QWidget(central);
    auto* box = new QVBoxLayout(heldNoticeBox_);
    box->setContentsMargins(12, 8, 12, 8);
    box->addWidget(heldNotice_);
    stack->addWidget(heldNoticeBox_);
    stack->addWidget(split_, 1);
    setCentralWidget(central);

    buildToolbar();
    followGoCommands();

    // A screen that makes its content anew (a list reloaded, a card redrawn) takes the focus away
    // with the part that had it, which leaves the window without any: Tab would start over from
    // the sidebar and a screen reader find nothing. The focus goes to what the screen shows now.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        if (now || !old) return;
        QTimer::singleShot(0, this, [this, old = QPointer<QWidget>(old)] {
            // Only for a part that went: a focus cleared on purpose stays cleared.
            if (!old && !QApplication::focusWidget() && isActiveWindow() && screen_ && screen_->isVisible())
                focusContent(Qt::OtherFocusReason);
        });
    });
    connect(&model_, &AppModel::routeChanged, this, [this] {
        updateRoute();
        updateTitle();
    });
    connect(&model_, &AppModel::exploreChanged, this, &ContentView::updateTitle);
    connect(&model_, &AppModel::scanChanged, this, &ContentView::updateToolbar);
    connect(&model_, &AppModel::scanChanged, this, &ContentView::prepareExploreScreen);
    connect(&model_, &AppModel::queueChanged, this, &ContentView::updateToolbar);
    connect(&model_, &AppModel::searchTextChanged, this, &ContentView::updateSearchField);
    connect(&model_, &AppModel::errorMessageChanged, this, &ContentView::updateAlert);
    connect(&model_, &AppModel::heldNoticeChanged, this, &ContentView::updateHeldNotice);
    connect(&model_, &AppModel::showCleanupSheetChanged, this, &ContentView::updateSheet);
    connect(&model_, &AppModel::paletteStyleChanged, this,
            [this] { bytegarden::setPaletteStyle(this, model_.paletteStyle()); });

    bytegarden::setPaletteStyle(this, model_.paletteStyle());
    updateRoute();
    updateTitle();
    updateToolbar();
    updateSearchField();
    updateAlert();
    updateHeldNotice();
    updateSheet();
}

ContentView::~ContentView() = default;

std::string ContentView::titleFor(const AppModel& model) {
    if (model.route().is<AppRoute::Explore>()) {
        if (!model.explore()) return "Bytegarden";
        return titlePrefix + PathPolicy::displaySafeLine(model.explore()->current().displayName);
    }
    return titlePrefix + model.route().title();
}

// MARK: Toolbar

void ContentView::buildToolbar() {
    auto* toolbar = addToolBar(QStringLiteral("Toolbar"));
    toolbar->setObjectName(QStringLiteral("Toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->toggleViewAction()->setEnabled(false);
    // The toolkit's button for the actions a narrow window leaves out comes without a name.
    if (auto* more = toolbar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button")))
        more->setAccessibleName(QStringLiteral("More actions"));

    // The menu commands own the shortcuts; these buttons have none.
    scanAction_ = toolbar->addAction(Symbols::icon("folder.badge.plus"), QStringLiteral("Scan a folder…"));
    scanAction_->setToolTip(QStringLiteral("Choose a folder or volume to scan (Ctrl+O)"));
    connect(scanAction_, &QAction::triggered, this, [this] { model_.chooseAndScan(std::nullopt); });

    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);

    queueAction_ = toolbar->addAction(Symbols::icon("tray.full"), QString());
    queueAction_->setToolTip(QStringLiteral("Items staged for one review (Ctrl+5)"));
    connect(queueAction_, &QAction::triggered, this, [this] { model_.showQueue(); });

    historyAction_ = toolbar->addAction(Symbols::icon("clock"), QStringLiteral("History"));
    historyAction_->setToolTip(QStringLiteral("Past scans and the cleanup log (Ctrl+2)"));
    connect(historyAction_, &QAction::triggered, this, [this] { model_.showHistory(); });

    searchField_ = new QLineEdit(toolbar);
    searchField_->setObjectName(QStringLiteral("SearchField"));
    searchField_->setPlaceholderText(QStringLiteral("Search names and paths"));
    // A prompt is no name: assistive technologies drop it once the field holds text.
    searchField_->setAccessibleName(QStringLiteral("Search"));
    searchField_->setClearButtonEnabled(true);
    nameClearButton(searchField_, QStringLiteral("Clear search"));
    searchField_->setFixedWidth(240);
    QAction* magnifier = searchField_->addAction(Symbols::icon("magnifyingglass"), QLineEdit::LeadingPosition);
    toolbar->addWidget(searchField_);
    // The toolbar's symbols take the text colour of the appearance, so they read in dark too.
    followTheme(toolbar, [this, toolbar, magnifier] {
        QColor ink = toolbar->palette().color(QPalette::ButtonText);
        scanAction_->setIcon(Symbols::tinted("folder.badge.plus", ink));
        queueAction_->setIcon(Symbols::tinted("tray.full", ink));
        historyAction_->setIcon(Symbols::tinted("clock", ink));
        magnifier->setIcon(Symbols::tinted("magnifyingglass", searchField_->palette().color(QPalette::PlaceholderText)));
    });
    // Typing changes only the text; Return searches.
    connect(searchField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setSearchText(text.toStdString()); });
    connect(searchField_, &QLineEdit::returnPressed, this, &ContentView::submitSearch);
}

void ContentView::updateToolbar() {
    scanAction_->setEnabled(!model_.scan().has_value());
    const auto& queue = model_.queue();
    queueAction_->setVisible(!queue.isEmpty());
    queueAction_->setText(QStringLiteral("Cleanup queue: %1").arg(ScreenText::count(std::int64_t(queue.count()))));
}

void ContentView::updateSearchField() {
    QString text = QString::fromStdString(model_.searchText());
    if (searchField_->text() != text) searchField_->setText(text);
}

void ContentView::submitSearch() {
    if (!model_.snapshot()) return;
    model_.showSearch();
    model_.runSearch();
}

// MARK: Route switch and title

void ContentView::updateRoute() {
    std::size_t routeCase = model_.route().value.index();
    // Another payload of the same case keeps the screen and its local state.
    if (screen_ && routeCase == screenCase_) return;
    QWidget* old = screen_;
    const bool switched = old != nullptr;
    const bool prepared = preparedExplore_ && model_.route().is<AppRoute::Explore>();
    if (prepared) {
        screen_ = preparedExplore_;
        preparedExplore_ = nullptr;
    } else {
        screen_ = Screens::make(model_.route(), model_);
    }
    screenCase_ = routeCase;
    static_cast<DetailColumn*>(detail_)->show(screen_);
    // Shown now (the prepared screen was hidden on purpose), before the old screen goes: the focus
    // it holds then moves to this one's content (focusNextPrevChild), not through the sidebar.
    screen_->show();
    if (old) {
        // It waits for its deletion hidden inside the column: a window of its own would outlive
        // this one, and the model its parts read.
        old->hide();
        detail_->layout()->removeWidget(old);
        old->deleteLater();
    }
    // A scan that ended elsewhere (an applications list, an uninstall check) needs none.
    if (preparedExplore_ && !(model_.scan() && model_.scan()->isCommitting)) {
        preparedExplore_->deleteLater();
        preparedExplore_ = nullptr;
    }
    // Once the new screen has settled (it may place the focus itself), the focus follows the user
    // there: hiding the old screen handed it to the next stop, which may be a sidebar row that the
    // next Return would press unasked.
    stopAwaitingContent();
    if (switched)
        QTimer::singleShot(0, this, [this, screen = QPointer<QWidget>(screen_)] {
            if (screen) focusScreen(screen);
        });
}

void ContentView::focusScreen(QWidget* screen) {
    if (screen != screen_ || !screen->isVisible()) return;
    if (QWidget* focus = focusWidget(); focus && focus != screen && focus->isVisible() && screen->isAncestorOf(focus))
        return;
    if (QWidget* content = Screens::mainContent(screen)) {
        content->setFocus(switchReason_);
        return;
    }
    awaitContent(screen, switchReason_);
}

void ContentView::awaitContent(QWidget* screen, Qt::FocusReason reason) {
    // A screen whose content comes later holds the focus itself meanwhile: on no control, which
    // Return would press by accident, and not nowhere, where a screen reader finds nothing and Tab
    // starts from the sidebar. Its content takes the focus as it comes.
    if (screen->accessibleName().isEmpty()) screen->setAccessibleName(QString::fromStdString(model_.route().title()));
    screen->setFocus(reason);
    awaitedReason_ = reason;
    awaitedScreen_ = screen;
    // Installed again, it is still there once.
    qApp->installEventFilter(this);
}

void ContentView::focusContent(Qt::FocusReason reason) {
    QWidget* screen = screen_;
    if (!screen || !screen->isVisible()) return;
    stopAwaitingContent();
    QWidget* content = Screens::mainContent(screen);
    if (!content) {
        awaitContent(screen, reason);
        return;
    }
    // Focus given again for the same reason changes nothing: a keyboard move to what had the focus
    // by a click shows the ring only once the focus comes anew.
    const bool keyboard = reason == Qt::ShortcutFocusReason || reason == Qt::TabFocusReason;
    if (content->hasFocus() && keyboard && !testAttribute(Qt::WA_KeyboardFocusChange)) content->clearFocus();
    content->setFocus(reason);
}

bool ContentView::focusNextPrevChild(bool next) {
    QWidget* focus = QApplication::focusWidget();
    const bool goingAway = focus && isAncestorOf(focus) && (!focus->isVisible() || !focus->isEnabled());
    QWidget* screen = screen_;
    if (!goingAway || !screen || !screen->isVisible()) return QMainWindow::focusNextPrevChild(next);
    // A Go shortcut being handled shows the ring where the focus lands.
    const Qt::FocusReason reason = commandReason_ != Qt::OtherFocusReason ? commandReason_ : switchReason_;
    QWidget* content = Screens::mainContent(screen);
    if (content && content != focus) {
        content->setFocus(reason);
        return true;
    }
    awaitContent(screen, reason);
    return true;
}

void ContentView::followGoCommands() {
    AppCommands* commands = AppCommands::of(model_);
    if (!commands) return;
    goCommands_ = {commands->explore(),      commands->search(),       commands->largeFiles(), commands->insights(),
                   commands->cleanupQueue(), commands->applications(), commands->history()};
    for (QAction* command : goCommands_) {
        // Its shortcut comes to the command as an event before it triggers.
        command->installEventFilter(this);
        // After the model's own handling, which has shown the screen by now, or will once the
        // snapshot is open.
        connect(command, &QAction::triggered, this, [this] {
            const Qt::FocusReason reason = std::exchange(commandReason_, Qt::OtherFocusReason);
            switchReason_ = reason;
            QTimer::singleShot(0, this, [this, reason] {
                switchReason_ = Qt::OtherFocusReason;
                focusContent(reason);
            });
        });
    }
}

void ContentView::stopAwaitingContent() {
    if (!awaitedScreen_) return;
    awaitedScreen_ = nullptr;
    qApp->removeEventFilter(this);
}

void ContentView::contentMayHaveCome() {
    QWidget* screen = awaitedScreen_;
    if (!screen || screen != screen_) {
        stopAwaitingContent();
        return;
    }
    // The user moved the focus meanwhile: it stays where they put it.
    if (focusWidget() != screen) {
        stopAwaitingContent();
        return;
    }
    if (QWidget* content = Screens::mainContent(screen)) {
        stopAwaitingContent();
        content->setFocus(awaitedReason_);
    }
}

void ContentView::prepareExploreScreen() {
    if (!model_.scan() && preparedExplore_) {
        // The scan's end opens its snapshot right after it says it ended; one that showed no
        // explore screen (an applications list, an uninstall check) leaves the prepared one unused.
        QTimer::singleShot(0, this, [this] {
            if (!preparedExplore_ || model_.scan()) return;
            preparedExplore_->deleteLater();
            preparedExplore_ = nullptr;
        });
        return;
    }
    if (preparedExplore_ || !model_.scan() || !model_.scan()->isCommitting) return;
    if (model_.route().is<AppRoute::Explore>()) return;
    QWidget* screen = Screens::make(AppRoute(AppRoute::Explore{}), model_);
    screen->hide();
    screen->setParent(detail_);
    screen->resize(detail_->size());
    // Styles, fonts and palettes are worked out now rather than when the screen is first shown.
    screen->ensurePolished();
    preparedExplore_ = screen;
}

void ContentView::updateTitle() {
    setWindowTitle(titleText(titleFor(model_)));
}

// MARK: Alert and sheet

void ContentView::updateAlert() {
    const auto& sentence = model_.errorMessage();
    if (!sentence) {
        if (alert_) alert_->done(QMessageBox::Ok);
        return;
    }
    if (!alert_) {
        auto* box = new QMessageBox(this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setObjectName(QStringLiteral("ErrorAlert"));
        box->setIcon(QMessageBox::Warning);
        box->setWindowTitle(QString::fromUtf8(alertTitle));
        box->setTextFormat(Qt::PlainText);
        box->setText(QString::fromUtf8(alertTitle));
        box->setStandardButtons(QMessageBox::Ok);
        box->setWindowModality(Qt::WindowModal);
        connect(box, &QMessageBox::finished, this, &ContentView::alertClosed);
        alert_ = box;
        box->setInformativeText(QStringLiteral(" "));
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
        box->setInformativeText(QString::fromStdString(*sentence));
        keepTitleWhole(box);
        presentAlert();
        return;
    }
    alert_->setInformativeText(QString::fromStdString(*sentence));
    keepTitleWhole(alert_);
}

void ContentView::updateHeldNotice() {
    const auto& sentence = model_.heldNotice();
    heldNoticeBox_->setVisible(sentence.has_value());
    // Gone: a later hold is told again as it comes.
    if (!sentence) {
        heldNotice_->setText(QString());
        return;
    }
    const QString text = QString::fromStdString(*sentence);
    if (heldNotice_->text() == text) return;
    heldNotice_->setText(text);
    // Said once as it comes; the notice stays readable in the window until the file is free.
    postAccessibleEvent(heldNotice_, QAccessible::NameChanged);
    postAccessibleEvent(heldNotice_, QAccessible::Alert);
}

void ContentView::presentAlert() {
    // A notice at launch comes before the window manager has placed the window: opened then, the
    // alert would be centred over where the window was not yet, not over it.
    alertWaitsForWindow_ = !isVisible() || !windowHandle() || !windowHandle()->isExposed();
    if (!alertWaitsForWindow_ && alert_ && !alert_->isVisible()) alert_->open();
}

void ContentView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (windowHandle()) windowHandle()->installEventFilter(this);
}

bool ContentView::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    // Never narrower than the screen shown needs beside the sidebar (the explorer's panes have
    // minimums of their own): squeezed below it, its panes would be drawn over one another.
    if (event->type() == QEvent::LayoutRequest)
        setMinimumSize(layout()->totalMinimumSize().expandedTo(QSize(minimumWidth, minimumHeight)));
    return handled;
}

bool ContentView::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type == QEvent::Shortcut && std::find(goCommands_.begin(), goCommands_.end(), watched) != goCommands_.end()) {
        commandReason_ = Qt::ShortcutFocusReason;
        // A shortcut that triggered nothing (an ambiguous one) leaves no reason for a later pick in the menu.
        QTimer::singleShot(0, this, [this] { commandReason_ = Qt::OtherFocusReason; });
    }
    // A part of the awaited screen came or changed: once it has settled, its content may take the focus.
    if ((type == QEvent::Show || type == QEvent::ChildAdded || type == QEvent::LayoutRequest) && awaitedScreen_ &&
        watched->isWidgetType() && awaitedScreen_->isAncestorOf(static_cast<QWidget*>(watched)) && !contentCheckPosted_) {
        contentCheckPosted_ = true;
        QTimer::singleShot(0, this, [this] {
            contentCheckPosted_ = false;
            contentMayHaveCome();
        });
    }
    // Once the window is on the screen, after the expose has been handled.
    if (event->type() == QEvent::Expose && watched == windowHandle() && alertWaitsForWindow_)
        QTimer::singleShot(0, this, &ContentView::presentAlert);
    return QMainWindow::eventFilter(watched, event);
}

void ContentView::alertClosed() {
    alert_ = nullptr;
    model_.dismissError();
}

void ContentView::updateSheet() {
    if (!model_.showCleanupSheet()) {
        if (sheet_) sheet_->done(QDialog::Accepted);
        return;
    }
    if (sheet_) return;
    auto* dialog = new ReviewSheet(model_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("CleanupSheet"));
    dialog->setWindowTitle(QStringLiteral("Review cleanup"));
    dialog->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Screens::makeCleanupReview(model_));
    connect(dialog, &QDialog::finished, this, &ContentView::sheetClosed);
    sheet_ = dialog;
    dialog->open();
}

void ContentView::sheetClosed() {
    sheet_ = nullptr;
    // Closed by the model only; a sheet that went some other way ends the review the same way.
    if (model_.showCleanupSheet()) model_.dismissCleanup();
    // The control that had the focus before the review may be gone with the items it moved: the
    // focus goes to what the screen shows now, not to the window's first stop (a folder picker).
    QTimer::singleShot(0, this, [this, screen = QPointer<QWidget>(screen_)] {
        if (screen) focusScreen(screen);
    });
}

} // namespace bytegarden
