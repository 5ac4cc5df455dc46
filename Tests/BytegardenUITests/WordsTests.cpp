// No text the application shows names the other desktop platform: every screen, the menus, the
// context menus, the review sheet and the settings window are drawn offscreen, and each string is
// gathered from the widget tree (texts, tool tips, window titles, actions, item models, accessible
// names and descriptions) and from the text the screens actually paint.
#include "BytegardenUI/AppCommands.hpp"
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Views/ApplicationsView.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/LargeFilesView.hpp"
#include "BytegardenUI/Views/NodeTableView.hpp"
#include "BytegardenUI/Views/ScanView.hpp"
#include "BytegardenUI/Views/SettingsWindow.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUITests/AppWindowFixture.hpp"
#include "BytegardenUITests/ApplicationsTestSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "BytegardenUITests/TextRecording.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QHelpEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTextEdit>
#include <QTextDocumentFragment>
#include <QToolTip>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// "Mac" in its own case ("machine" is fine); the others in any case, as a sentence may lower them.
struct Word {
    const char* text;
    Qt::CaseSensitivity sensitivity;
};
constexpr Word otherPlatformWords[] = {{"Mac", Qt::CaseSensitive},
                                       {"macOS", Qt::CaseInsensitive},
                                       {"Finder", Qt::CaseInsensitive},
                                       {"System Settings", Qt::CaseInsensitive},
                                       {"Quick Look", Qt::CaseInsensitive},
                                       {"\u2318", Qt::CaseSensitive}};

// Every string shown anywhere, with where it was found (for the failure message).
class ShownTexts {
public:
    void add(const QString& text, const QString& where) {
        if (!text.isEmpty()) texts_.emplace(text.toStdString(), where.toStdString());
    }

    // All top-level windows and menus open now, in the state the step named `step` left them.
    void collectTopLevels(const QString& step) {
        QApplication::processEvents();
        QApplication::processEvents();
        for (QWidget* window : QApplication::topLevelWidgets()) {
            collectTree(window, step);
            if (window->isVisible()) collectPainted(window, step);
        }
    }

    void collectMenu(QMenu* menu, const QString& where) {
        add(menu->title(), where + " menu");
        for (QAction* action : menu->actions()) collectAction(action, where + " menu");
    }

    // The strings that name the other platform, each with where it was seen.
    // The texts shown that contain `text`, each with where it was seen.
    std::vector<std::string> containing(const QString& text) const {
        std::vector<std::string> out;
        for (const auto& [shown, where] : texts_)
            if (QString::fromStdString(shown).contains(text)) out.push_back("\"" + shown + "\" (" + where + ")");
        return out;
    }

    std::vector<std::string> offending() const {
        std::vector<std::string> out;
        for (const auto& [text, where] : texts_)
            for (const Word& word : otherPlatformWords)
                if (QString::fromStdString(text).contains(QString::fromUtf8(word.text), word.sensitivity)) {
                    out.push_back("\"" + text + "\" (" + where + ")");
                    break;
                }
        return out;
    }

    bool contains(const std::string& text) const { return texts_.contains(text); }
    std::size_t size() const { return texts_.size(); }

private:
    void collectTree(QWidget* root, const QString& step) {
        std::vector<QWidget*> widgets{root};
        for (QWidget* child : root->findChildren<QWidget*>()) widgets.push_back(child);
        for (QWidget* widget : widgets) {
            QString where = step + " " + QString::fromUtf8(widget->metaObject()->className()) + " " +
                            widget->objectName();
            add(widget->windowTitle(), where);
            add(widget->toolTip(), where);
            add(widget->statusTip(), where);
            add(widget->whatsThis(), where);
            add(widget->accessibleName(), where);
            add(widget->accessibleDescription(), where);
            if (auto* label = qobject_cast<QLabel*>(widget)) add(label->text(), where);
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) add(button->text(), where);
            if (auto* field = qobject_cast<QLineEdit*>(widget)) {
                add(field->text(), where);
                add(field->placeholderText(), where);
            }
            if (auto* box = qobject_cast<QComboBox*>(widget))
                for (int i = 0; i < box->count(); ++i) add(box->itemText(i), where);
            if (auto* group = qobject_cast<QGroupBox*>(widget)) add(group->title(), where);
            if (auto* tabs = qobject_cast<QTabBar*>(widget))
                for (int i = 0; i < tabs->count(); ++i) {
                    add(tabs->tabText(i), where);
                    add(tabs->tabToolTip(i), where);
                }
            if (auto* edit = qobject_cast<QTextEdit*>(widget)) add(edit->toPlainText(), where);
            if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) add(edit->toPlainText(), where);
            if (auto* callout = dynamic_cast<Callout*>(widget)) add(callout->text(), where);
            if (auto* menu = qobject_cast<QMenu*>(widget)) add(menu->title(), where);
            if (auto* view = qobject_cast<QAbstractItemView*>(widget)) collectItems(*view, where);
            for (QAction* action : widget->actions()) collectAction(action, where);
            collectAccessible(QAccessible::queryAccessibleInterface(widget), where, 0);
        }
    }

    void collectAction(QAction* action, const QString& where) {
        add(action->text(), where + " action");
        add(action->iconText(), where + " action");
        add(action->toolTip(), where + " action");
        add(action->statusTip(), where + " action");
        add(action->whatsThis(), where + " action");
        if (QMenu* menu = action->menu()) collectMenu(menu, where);
    }

    void collectItems(const QAbstractItemView& view, const QString& where) {
        const QAbstractItemModel* model = view.model();
        if (!model) return;
        static constexpr int roles[] = {Qt::DisplayRole,       Qt::ToolTipRole,        Qt::StatusTipRole,
                                        Qt::WhatsThisRole,     Qt::AccessibleTextRole, Qt::AccessibleDescriptionRole};
        for (int column = 0; column < model->columnCount(); ++column)
            for (int role : roles) add(model->headerData(column, Qt::Horizontal, role).toString(), where + " header");
        for (int row = 0; row < std::min(model->rowCount(), 200); ++row)
            for (int column = 0; column < model->columnCount(); ++column)
                for (int role : roles) add(model->index(row, column).data(role).toString(), where + " item");
    }

    // Children that are not widgets themselves (cells of the map, rows of a table) speak here.
    void collectAccessible(QAccessibleInterface* item, const QString& where, int depth) {
        if (!item || !item->isValid()) return;
        for (auto role : {QAccessible::Name, QAccessible::Description, QAccessible::Help, QAccessible::Value})
            add(item->text(role), where + " accessible");
        if (depth >= 3) return;
        for (int i = 0; i < std::min(item->childCount(), 300); ++i) {
            QAccessibleInterface* child = item->child(i);
            if (child && !qobject_cast<QWidget*>(child->object())) collectAccessible(child, where, depth + 1);
        }
    }

    void collectPainted(QWidget* window, const QString& step) {
        TextRecordingDevice device(window->size());
        window->render(&device);
        for (const QString& text : device.texts()) add(text, step + " painted " + window->metaObject()->className());
    }

    std::map<std::string, std::string> texts_;
};

// The application over a real snapshot of a small tree that gives every screen something to show.
class WordsTests : public AppWindowFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        writeFile("project/node_modules/pkg/index.js", 4000);
        writeFile("project/.git/HEAD", 20);
        writeFile("project/notes.txt", 300);
        writeFile("Media/film.mov", 2'000'000);
        writeFile("Downloads/setup.iso", 1'500'000);
        writeFile(".cache/thumbnails/a.png", 9000);
        writeFile(".local/share/Trash/files/old.txt", 700);
        writeFile("Photos.photoslibrary/database/photos.db", 50'000);
        writeInfoPlist(tree() / "Applications" / "Tool.app", "org.example.tool", PlistFormat::xml);
        // One of the system's own: its badge and its blocker are words of their own.
        writeInfoPlist(tree() / "Applications" / "Notes.app", "com.apple.Notes", PlistFormat::xml);
        // A Linux application, which has no bundle identifier to read.
        writeProgram("opt/tool/bin/tool", 3000);
        startApp();
    }

    // Opens the context menus a widget offers on its first row, then gathers and closes them.
    void collectContextMenus(const QString& step) {
        for (auto* view : window().findChildren<QAbstractItemView*>()) {
            if (!view->isVisible() || view->contextMenuPolicy() != Qt::CustomContextMenu || !view->model() ||
                view->model()->rowCount() == 0)
                continue;
            QPoint point = view->visualRect(view->model()->index(0, 0)).center();
            emit view->customContextMenuRequested(point);
        }
        QApplication::processEvents();
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<QMenu*>(top); menu && menu->isVisible()) {
                shown_.collectMenu(menu, step + " context");
                menu->close();
            }
        QApplication::processEvents();
    }

    // The tool tips item delegates show on hover: every 20 points along the first rows of each list.
    void collectHoverTips(const QString& step) {
        for (auto* view : window().findChildren<QAbstractItemView*>()) {
            if (!view->isVisible() || !view->model()) continue;
            for (int row = 0; row < std::min(view->model()->rowCount(), 5); ++row) {
                int y = view->visualRect(view->model()->index(row, 0)).center().y();
                for (int x = 2; x < view->viewport()->width(); x += 20) {
                    QPoint point(x, y);
                    QHelpEvent event(QEvent::ToolTip, point, view->viewport()->mapToGlobal(point));
                    QApplication::sendEvent(view->viewport(), &event);
                    // As shown: a tip that Qt reads as rich text is gathered as its plain text.
                    QString tip = QToolTip::text();
                    if (Qt::mightBeRichText(tip)) tip = QTextDocumentFragment::fromHtml(tip).toPlainText();
                    shown_.add(tip, step + " hover " + view->metaObject()->className());
                }
            }
        }
        QToolTip::hideText();
    }

    ShownTexts shown_;
};

} // namespace

TEST_F(WordsTests, NoShownTextNamesAnotherPlatform) {
    // The menu bar and the welcome screen, first without and then with recent scans.
    for (QAction* action : window().menuBar()->actions()) shown_.collectMenu(action->menu(), "menu bar");
    shown_.collectTopLevels("welcome");

    // A scan in progress, held at its start, with a note; it then fails and adds nothing.
    scanGate().hold();
    appModel().startScan(volumeScopeForSelectedURL(tree().string(), "Projects", false));
    ASSERT_TRUE(waitFor([&] { return scanHasStarted(appModel()); }));
    appModel().handle(ScanEvent::warning(ScanWarning::inaccessible("Projects/locked", 13)));
    ASSERT_TRUE(waitFor([&] { return qobject_cast<ScanView*>(window().screen()) != nullptr; }));
    shown_.collectTopLevels("scan");
    scanGate().letGo(true);
    ASSERT_TRUE(waitFor([&] { return !appModel().scan().has_value(); }));
    appModel().dismissError();
    scanGate().letGo();

    // The explorer: map with a folder selected (its details), then the list.
    ASSERT_TRUE(openAndWait(appModel(), scanToEnd(services(), tree())));
    ASSERT_TRUE(waitFor([&] { return appModel().explore().has_value(); }));
    ASSERT_TRUE(waitForMonitoring(appModel()));
    ASSERT_TRUE(showVolume(appModel(), VolumeCapacity(500'000'000'000, 40'000'000'000, 25'000'000'000)));
    ASSERT_TRUE(waitForMonitoring(appModel()));
    ASSERT_TRUE(reportChanges(appModel(), 3));
    const FileNode* picked = child("Photos.photoslibrary");
    ASSERT_NE(picked, nullptr);
    appModel().select(picked->id, false);
    shown_.collectTopLevels("map");
    for (auto* canvas : window().findChildren<MapCanvas*>()) {
        std::unique_ptr<QMenu> menu(canvas->contextMenu(std::nullopt));
        shown_.collectMenu(menu.get(), "map context");
    }
    commands().list()->trigger();
    shown_.collectTopLevels("list");
    collectHoverTips("list");
    for (auto* table : window().findChildren<NodeTableView*>()) {
        std::unique_ptr<QMenu> menu(table->contextMenu({picked->id}));
        shown_.collectMenu(menu.get(), "list context");
    }
    collectContextMenus("list");
    commands().map()->trigger();

    // Search with results, large files, insights.
    commands().search()->trigger();
    appModel().setSearchText("film");
    appModel().runSearch();
    ASSERT_TRUE(waitFor([&] { return !appModel().searchResults().empty(); }));
    shown_.collectTopLevels("search");
    collectHoverTips("search");
    collectContextMenus("search");

    commands().largeFiles()->trigger();
    QApplication::processEvents();
    ASSERT_NE(qobject_cast<LargeFilesView*>(window().screen()), nullptr);
    emit qobject_cast<LargeFilesView*>(window().screen())->sizePicker()->activated(0); // the smallest threshold
    ASSERT_TRUE(waitFor([&] { return !appModel().largeFiles().empty(); }));
    shown_.collectTopLevels("large files");
    collectHoverTips("large files");
    collectContextMenus("large files");
    if (auto* screen = qobject_cast<LargeFilesView*>(window().screen())) {
        QObject owner;
        for (QAction* action : screen->menuActions(screen->clickedIdentifiers(0), &owner))
            shown_.add(action->text(), "large files row menu");
    }

    commands().insights()->trigger();
    ASSERT_TRUE(waitFor([&] { return appModel().insightsReport().has_value(); }, std::chrono::seconds(60)));
    shown_.collectTopLevels("insights");
    collectHoverTips("insights");

    // The queue, then the review sheet over the window.
    const FileNode* media = child("Media");
    ASSERT_NE(media, nullptr);
    appModel().enqueue(std::vector<NodeID>{media->id});
    commands().cleanupQueue()->trigger();
    shown_.collectTopLevels("queue");
    collectHoverTips("queue");
    appModel().beginCleanup({media->id});
    ASSERT_TRUE(waitFor([&] { return window().sheet() != nullptr; }));
    shown_.collectTopLevels("review");
    appModel().dismissCleanup();
    ASSERT_TRUE(waitFor([&] { return window().sheet() == nullptr; }));

    // Applications, with one found and with none.
    ASSERT_TRUE(commands().applications()->isEnabled());
    commands().applications()->trigger();
    ASSERT_NE(qobject_cast<ApplicationsView*>(window().screen()), nullptr);
    shown_.collectTopLevels("applications");
    collectHoverTips("applications");
    {
        // The empty screen, on the fixture's own model, which has found no applications (an
        // opened scan without any keeps the catalog found before).
        ApplicationsView empty(model(), std::make_shared<IconCache>());
        empty.resize(1000, 700);
        empty.show();
        shown_.collectTopLevels("applications empty");
    }

    // History, about, settings (in the window and in its own window), and welcome with recent scans.
    for (void (AppModel::*show)() : {&AppModel::showHistory, &AppModel::showAbout, &AppModel::showSettings,
                                      &AppModel::showWelcome}) {
        (appModel().*show)();
        shown_.collectTopLevels(QString::fromUtf8(toText(appModel().route().diagnosticRoute()).data()));
    }
    app_->showSettings();
    shown_.collectTopLevels("settings window");
    app_->settingsWindow().close();

    // The texts were really gathered: a few the screens are known to show.
    for (const char* known : {"Whole computer\u2026", "Show in File Manager", "Photos.photoslibrary",
                              "What stays on this computer", "Scan Folder or Volume\u2026"})
        EXPECT_TRUE(shown_.contains(known)) << known;
    EXPECT_GT(shown_.size(), 300u);

    const std::vector<std::string> offending = shown_.offending();
    std::string list;
    for (const auto& text : offending) list += "\n  " + text;
    EXPECT_TRUE(offending.empty()) << offending.size() << " texts name another platform:" << list;

    // Nor say what is true only there: a setting of its own, a file a Linux app does not have, a
    // sandbox switched off for development, an identifier a Linux app never has, a picker that grants
    // access, places that are protected only there.
    for (const char* untrue : {"Reduce Motion", "Info.plist", "development build", "identifier not readable",
                               "is the permission", "Preferences and cookies are protected",
                               "only place Bytegarden can read", "Name.app", "property list"}) {
        std::string seen;
        for (const auto& text : shown_.containing(QString::fromUtf8(untrue))) seen += "\n  " + text;
        EXPECT_TRUE(seen.empty()) << untrue << ":" << seen;
    }
}
