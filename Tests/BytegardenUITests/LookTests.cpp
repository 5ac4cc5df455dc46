// The application's look: one palette from the theme for every standard widget, readable text on
// every screen in light and dark and every palette style, the live switch of the appearance, and
// the painted row buttons within reach of the keyboard and assistive technologies.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Theme/ApplicationLook.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/DetailsPanel.hpp"
#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/QueueView.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "BytegardenUI/Views/SettingsWindow.hpp"
#include "BytegardenUITests/ApplicationsTestSupport.hpp"
#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/PixelContrast.hpp"
#include "Storage/SQLiteLocalStore.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <unordered_map>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// The appearance as the desktop portal reports it, for the length of a scope.
class PortalScheme {
public:
    explicit PortalScheme(ColorScheme scheme) { set(scheme); }
    ~PortalScheme() { Appearance::shared().setPortalScheme(std::nullopt); }
    void set(ColorScheme scheme) {
        Appearance::shared().settingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                                            QVariant::fromValue(uint(scheme == ColorScheme::dark ? 1 : 2)));
    }
};

// The tests' own session bus, one for the process and ended with it. A connection closed, or a bus
// ended, while the process goes on leaves Qt's D-Bus thread work for what it closed; so each test
// takes connections of its own names and gives back what it published, and nothing is closed.
class PrivateBus {
public:
    static PrivateBus& shared() {
        static PrivateBus* bus = new PrivateBus;  // never destroyed: its daemon ends with the process
        return *bus;
    }
    bool running() const { return !address_.isEmpty(); }
    // A connection of its own to the bus, under a name unique in the process.
    QDBusConnection connect(const QString& name) { return QDBusConnection::connectToBus(address_, name); }

private:
    PrivateBus() {
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        daemon_.start();
        if (!daemon_.waitForStarted(5000)) return;
        while (address_.isEmpty() && daemon_.state() == QProcess::Running && daemon_.waitForReadyRead(5000))
            address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }

    QProcess daemon_;
    QString address_;
};

// The application's appearance following the portal on a connection, until this ends.
class FollowedPortal {
public:
    explicit FollowedPortal(QDBusConnection bus) : bus_(std::move(bus)) {
        following_ = Appearance::shared().followPortal(bus_);
    }
    ~FollowedPortal() {
        bus_.disconnect(QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
                        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"),
                        QStringLiteral("ssv"), &Appearance::shared(), SLOT(portalSignal(QDBusMessage)));
    }
    FollowedPortal(const FollowedPortal&) = delete;
    FollowedPortal& operator=(const FollowedPortal&) = delete;
    bool following() const { return following_; }

private:
    QDBusConnection bus_;
    bool following_ = false;
};

} // namespace

// Stands in for the desktop portal's settings on a private bus, as xdg-desktop-portal speaks:
// Read answers a variant in a variant, or an error for a setting it does not hold; SettingChanged
// carries the value in a variant.
class StandInPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit StandInPortal(QDBusConnection bus) : bus_(std::move(bus)) {
        values_[{QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme")}] = QVariant::fromValue(2u);
    }
    ~StandInPortal() override {
        bus_.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    bool publish() {
        return bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop")) &&
               bus_.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this, QDBusConnection::ExportAllSlots);
    }
    // Stores the colour scheme and sends the portal's signal for it.
    bool change(uint colorScheme) {
        return change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                      QVariant::fromValue(colorScheme));
    }
    // Stores any setting and sends the portal's signal for it.
    bool change(const QString& nameSpace, const QString& key, const QVariant& value) {
        values_[{nameSpace, key}] = value;
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << nameSpace << key << QVariant::fromValue(QDBusVariant(value));
        return bus_.send(signal);
    }
    // Holds a setting without telling anyone, as it stands before the application starts.
    void hold(const QString& nameSpace, const QString& key, const QVariant& value) { values_[{nameSpace, key}] = value; }

public slots:
    QDBusVariant Read(const QString& nameSpace, const QString& key) {
        const auto found = values_.find({nameSpace, key});
        if (found == values_.end()) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("Requested setting not found"));
            return {};
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(found->second)));
    }

private:
    QDBusConnection bus_;
    std::map<std::pair<QString, QString>, QVariant> values_;
};

namespace {

void settle() {
    for (int turn = 0; turn < 3; ++turn) QApplication::processEvents();
}

TEST(ApplicationPaletteTests, EveryTextRoleReadsOnItsBackgroundAndDisabledTextIsFainterButReadable) {
    for (ColorScheme scheme : allColorSchemes)
        for (PaletteStyle style : allPaletteStyles) {
            SCOPED_TRACE(std::string(toText(scheme)) + " " + std::string(toText(style)));
            const QPalette palette = applicationPalette(Theme(scheme, style));
            const std::pair<QPalette::ColorRole, QPalette::ColorRole> pairs[] = {
                {QPalette::WindowText, QPalette::Window},      {QPalette::Text, QPalette::Base},
                {QPalette::Text, QPalette::AlternateBase},     {QPalette::ButtonText, QPalette::Button},
                {QPalette::HighlightedText, QPalette::Highlight}, {QPalette::ToolTipText, QPalette::ToolTipBase},
                {QPalette::PlaceholderText, QPalette::Base},   {QPalette::Link, QPalette::Base},
                {QPalette::Link, QPalette::Window}};
            for (auto [text, background] : pairs) {
                EXPECT_GE(contrast(palette.color(QPalette::Active, text), palette.color(QPalette::Active, background)), 4.5)
                    << text << " on " << background;
                EXPECT_EQ(palette.color(QPalette::Inactive, text), palette.color(QPalette::Active, text));
            }
            for (auto text : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
                const QColor disabled = palette.color(QPalette::Disabled, text);
                EXPECT_NE(disabled, palette.color(QPalette::Active, text));
                EXPECT_NE(disabled, palette.color(QPalette::Active, QPalette::PlaceholderText));
                for (auto background : {QPalette::Window, QPalette::Base, QPalette::Button})
                    EXPECT_GE(contrast(disabled, palette.color(QPalette::Disabled, background)), 3.0) << text;
            }
            // The dark look is dark and the light one light, so the appearance read back from the
            // palette is the one it was made for.
            EXPECT_EQ(palette.color(QPalette::Window).lightness() < 128, scheme == ColorScheme::dark);
        }
}

// MARK: Contrast on every screen

// Every text is read from the image as it was painted: its colour is the strongest of the box it
// is drawn in, so a faded or painted text shows its true contrast whatever its palette says.
class ContrastCheck {
public:
    ContrastCheck(QWidget& window, const QImage& image, std::string where)
        : window_(window), image_(image), where_(std::move(where)) {}

    void run() {
        for (QWidget* widget : window_.findChildren<QWidget*>()) {
            if (!widget->isVisible() || widget->window() != &window_ || widget->visibleRegion().isEmpty()) continue;
            if (auto* label = qobject_cast<QLabel*>(widget)) checkText(widget, label->text(), label->contentsRect());
            else if (auto* button = qobject_cast<QAbstractButton*>(widget)) checkText(widget, button->text(), textBox(button));
            else if (auto* field = qobject_cast<QLineEdit*>(widget)) checkText(widget, field->text(), field->rect().adjusted(3, 3, -3, -3));
            else if (auto* header = qobject_cast<QHeaderView*>(widget)) checkHeader(header);
            if (auto* list = qobject_cast<ActionListView*>(widget)) checkPaintedRows(list);
            else if (auto* view = qobject_cast<QAbstractItemView*>(widget)) checkFirstRows(view);
            checkOutline(widget);
        }
    }

    const std::vector<std::string>& failures() const { return failures_; }
    int checked() const { return checked_; }

private:
    QRect inWindow(const QWidget* widget, const QRect& rect) const {
        QRect visible = rect.intersected(widget->visibleRegion().boundingRect());
        return QRect(widget->mapTo(&window_, visible.topLeft()), visible.size());
    }

    // Where a button draws its title: beside a check box's indicator and a legend item's swatch.
    static QRect textBox(QAbstractButton* button) {
        QStyleOptionButton option;
        option.initFrom(button);
        if (qobject_cast<QCheckBox*>(button))
            return button->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, button);
        if (qobject_cast<QRadioButton*>(button))
            return button->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, button);
        if (qobject_cast<LegendItem*>(button)) return button->rect().adjusted(LegendItem::swatch + LegendItem::gap, 0, 0, 0);
        return button->rect().adjusted(3, 3, -3, -3);
    }

    void checkText(QWidget* widget, const QString& text, const QRect& box) {
        if (text.trimmed().isEmpty()) return;
        const QRect area = inWindow(widget, widget->rect());
        const QRect textArea = inWindow(widget, box);
        if (area.width() < 4 || area.height() < 4 || textArea.width() < 2 || textArea.height() < 2) return;
        const QColor background = backgroundIn(image_, area);
        const bool enabled = widget->isEnabled();
        const QColor colour = strongestIn(image_, textArea, background);
        const bool large = QFontInfo(widget->font()).pixelSize() >= 18;
        expect(describe(widget, text, area), colour, background, enabled ? (large ? 3.0 : 4.5) : 3.0);
        if (!enabled && widget->palette().color(QPalette::Disabled, widget->foregroundRole()) ==
                            widget->palette().color(QPalette::Active, widget->foregroundRole()))
            fail(describe(widget, text, area) + ": disabled text in its enabled colour");
    }

    void checkHeader(QHeaderView* header) {
        for (int section = 0; section < header->count() && section < 8; ++section) {
            if (header->isSectionHidden(section)) continue;
            QString text = header->model() ? header->model()->headerData(section, header->orientation()).toString() : QString();
            if (text.isEmpty()) continue;
            int at = header->sectionViewportPosition(section);
            QRect rect = header->orientation() == Qt::Horizontal ? QRect(at, 0, header->sectionSize(section), header->height())
                                                                 : QRect(0, at, header->width(), header->sectionSize(section));
            QRect area = inWindow(header->viewport(), rect);
            if (area.width() < 4 || area.height() < 4) continue;
            const QColor background = backgroundIn(image_, area);
            expect(describe(header, text, area), strongestIn(image_, area.adjusted(3, 3, -3, -3), background),
                   background, 4.5);
        }
    }

    void checkFirstRows(QAbstractItemView* view) {
        auto* model = view->model();
        if (!model) return;
        for (int row = 0; row < std::min(3, model->rowCount()); ++row)
            for (int column = 0; column < model->columnCount(); ++column) {
                QModelIndex index = model->index(row, column);
                QString text = index.data(Qt::DisplayRole).toString();
                QRect rect = view->visualRect(index);
                if (text.trimmed().isEmpty() || rect.isEmpty()) continue;
                QRect area = inWindow(view->viewport(), rect);
                if (area.width() < 4 || area.height() < 4) continue;
                // The text stands after the item's symbol, when it has one.
                QRect textArea = area;
                if (index.data(Qt::DecorationRole).isValid())
                    textArea.setLeft(textArea.left() + view->style()->pixelMetric(QStyle::PM_SmallIconSize) + 6);
                const QColor background = backgroundIn(image_, area);
                expect(describe(view, text, area), strongestIn(image_, textArea, background), background, 4.5);
            }
    }

    // Rows their delegate paints: each button on its face, and every other mark of the row (a
    // text, a capsule, a symbol) on what stands behind it.
    void checkPaintedRows(ActionListView* list) {
        auto* model = list->model();
        if (!model) return;
        for (int row = 0; row < std::min(3, model->rowCount()); ++row) {
            const QString name = list->rowName(row);
            const QRect rowArea = inWindow(list->viewport(), list->visualRect(model->index(row, 0)));
            if (rowArea.width() < 4 || rowArea.height() < 4) continue;
            std::vector<QRect> buttons;
            for (const auto& action : list->actions(row)) {
                const QRect button = inWindow(list->viewport(), action.rect);
                if (button.width() < 8 || button.height() < 8) continue;
                buttons.push_back(button);
                const QColor face = backgroundIn(image_, button);
                expect(describe(list, action.name, button), strongestIn(image_, button.adjusted(3, 3, -3, -3), face),
                       face, action.enabled ? 4.5 : 3.0);
            }
            for (const PaintedMark& mark : paintedMarks(image_, rowArea)) {
                if (std::any_of(buttons.begin(), buttons.end(), [&](const QRect& b) { return b.intersects(mark.box); }))
                    continue;
                expect(describe(list, name, mark.box), mark.colour, mark.background, 4.5);
            }
        }
    }

    // A control found by its outline (a check box, a radio button, a text field, a segmented picker,
    // a slider's or a scroll bar's handle) stands out 3:1 from what lies around it while enabled.
    void checkOutline(QWidget* widget) {
        if (!widget->isEnabled()) return;
        const auto outline = controlOutline(widget);
        if (!outline) return;
        const auto& [box, name] = *outline;
        // Only an outline wholly in view can be read.
        if (!widget->visibleRegion().boundingRect().contains(box)) return;
        const QRect area(widget->mapTo(&window_, box.topLeft()), box.size());
        const QRect whole(widget->mapTo(&window_, QPoint(0, 0)), widget->size());
        const QColor behind = aroundOf(image_, area, 3, box == widget->rect() ? QRect() : whole);
        const double ratio = boundaryContrast(image_, paintedBox(image_, area, behind), behind);
        ++checked_;
        if (ratio + 1e-6 < 3.0) {
            std::ostringstream line;
            line << describe(widget, name, area) << ": its outline on " << behind.name().toStdString() << " is "
                 << ratio << ":1, wants 3:1";
            fail(line.str());
        }
    }

    std::string describe(const QWidget* widget, const QString& text, const QRect& area) const {
        std::string name = widget->objectName().isEmpty() ? widget->metaObject()->className()
                                                          : widget->objectName().toStdString();
        std::ostringstream line;
        line << where_ << " " << name << " \"" << text.left(40).toStdString() << "\" at " << area.x() << "," << area.y()
             << " " << area.width() << "x" << area.height();
        return line.str();
    }

    void expect(const std::string& what, const QColor& text, const QColor& background, double least) {
        ++checked_;
        const double ratio = contrast(text, background);
        if (ratio + 1e-6 < least) {
            std::ostringstream line;
            line << what << ": " << text.name().toStdString() << " on " << background.name().toStdString() << " is "
                 << ratio << ":1, wants " << least << ":1";
            fail(line.str());
        }
    }

    void fail(std::string line) { failures_.push_back(std::move(line)); }

    QWidget& window_;
    const QImage& image_;
    std::string where_;
    std::vector<std::string> failures_;
    int checked_ = 0;
};

class LookScreensTests : public OpenTreeFixture {
protected:
    void SetUp() override {
        OpenTreeFixture::SetUp();
        writeFile("Documents/report.txt", 2'000);
        writeFile("Documents/notes.md", 300);
        writeFile("Media/clip.mov", 40'000);
        writeFile("Library/Caches/app/cache.db", 12'000);
        writeInfoPlist(tree() / "Applications" / "Alpha.app", "org.example.alpha", PlistFormat::xml);
        writeFile("Applications/Alpha.app/Contents/MacOS/alpha", 50'000);
        scanAndOpen();
    }
};

struct Screen {
    const char* name;
    std::function<void(AppModel&, const ScanSnapshot&)> show;
    // The palette styles differ only in the accent: the screens that show it are checked in each.
    bool showsAccent = false;
};

TEST_F(LookScreensTests, EveryScreenReadsInLightAndDarkInEveryPaletteStyle) {
    ApplicationLook look;
    ContentView window(model());
    window.resize(1280, 800);
    window.show();
    const SnapshotID id = snapshot().id;
    const std::vector<Screen> screens = {
        {"welcome", [](AppModel& m, const ScanSnapshot&) { m.showWelcome(); }, true},
        {"explore-details",
         [this](AppModel& m, const ScanSnapshot&) {
             m.backToExplore();
             m.select(this->id("Documents"), false);
         },
         true},
        {"explore-several",
         [this](AppModel& m, const ScanSnapshot&) {
             m.select(this->id("Documents"), false);
             m.select(this->id("Media"), true);
         }},
        {"explore-filtered",
         [](AppModel& m, const ScanSnapshot&) {
             // Files faded out of the map: the legend's toggle and the sidebar's rows say so.
             m.setKindFilter(CategoryColor::regular, false);
         }},
        {"large-files",
         [id](AppModel& m, const ScanSnapshot&) {
             m.clearFilters();
             m.showLargeFiles();
         }},
        {"insights", [id](AppModel& m, const ScanSnapshot&) { m.showInsights(); }},
        {"search", [id](AppModel& m, const ScanSnapshot&) { m.showSearch(); }},
        {"applications", [](AppModel& m, const ScanSnapshot&) { m.showApplications(); }},
        {"queue",
         [this](AppModel& m, const ScanSnapshot&) {
             m.enqueue(std::vector<NodeID>{this->id("Media/clip.mov")});
             m.showQueue();
         }},
        {"history",
         [this](AppModel& m, const ScanSnapshot&) {
             // The scan ran through the services: the scope joins the recent ones as after a restart.
             m.loadPersisted();
             m.loadHistory();
             m.showHistory();
             EXPECT_TRUE(waitFor([&] {
                 QApplication::processEvents();
                 return !m.history().empty();
             }));
         }},
        {"review",
         [this](AppModel& m, const ScanSnapshot&) {
             // The review sheet over the window, its Move button not yet allowed.
             m.beginCleanup(std::vector<NodeID>{this->id("Documents/report.txt")});
             EXPECT_TRUE(waitFor([&] {
                 QApplication::processEvents();
                 return m.showCleanupSheet();
             }));
         }},
        {"settings",
         [](AppModel& m, const ScanSnapshot&) {
             if (m.cleanupFlow()) m.dismissCleanup();
             m.showSettings();
         },
         true},
        {"about", [](AppModel& m, const ScanSnapshot&) { m.showAbout(); }},
    };
    const char* keep = std::getenv("BG_UI_SNAPSHOT_DIR");
    int checked = 0;
    std::vector<std::string> failures;
    PaletteStyle style = PaletteStyle::classic;
    ColorScheme scheme = ColorScheme::light;
    auto checkWindow = [&](QWidget& target, const std::string& name, const std::string& where) {
        QImage image = target.grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(image.size(), target.size()) << "the checks read the image at one pixel per point";
        if (keep && style == PaletteStyle::classic)
            image.save(QString("%1/look-%2-%3.png").arg(keep, QString::fromStdString(name), toText(scheme).data()));
        ContrastCheck check(target, image, where);
        check.run();
        checked += check.checked();
        failures.insert(failures.end(), check.failures().begin(), check.failures().end());
    };
    // The windows beside the main one: settings and a message box.
    SettingsWindow settings(model());
    settings.resize(720, 640);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Clear local scan data?"),
                    QStringLiteral("Every snapshot is deleted from this computer."), QMessageBox::Ok | QMessageBox::Cancel);
    for (PaletteStyle eachStyle : allPaletteStyles) {
        style = eachStyle;
        model().setPaletteStyle(style);
        look.setPaletteStyle(style);
        for (ColorScheme eachScheme : allColorSchemes) {
            scheme = eachScheme;
            PortalScheme portal(scheme);
            for (QWidget* other : {static_cast<QWidget*>(&settings), static_cast<QWidget*>(&box)}) {
                other->show();
                settle();
                checkWindow(*other, other == &box ? "message-box" : "settings-window",
                            std::string(toText(scheme)) + " " + std::string(toText(style)));
                other->hide();
            }
            for (const Screen& screen : screens) {
                if (style != PaletteStyle::classic && !screen.showsAccent) continue;
                screen.show(model(), snapshot());
                settle();
                const std::string where = std::string(screen.name) + " " + std::string(toText(scheme)) + " " +
                                          std::string(toText(style));
                // The window and any sheet open over it.
                checkWindow(window, screen.name, where);
                for (auto* sheet : window.findChildren<QDialog*>())
                    if (sheet->isVisible()) checkWindow(*sheet, std::string(screen.name) + "-sheet", where);
            }
        }
    }
    EXPECT_GT(checked, 1000) << "the check found the screens' texts";
    std::string all;
    for (const auto& line : failures) all += line + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " texts do not read:\n" << all;
    model().setPaletteStyle(PaletteStyle::classic);
}

// MARK: Live switch

TEST_F(LookScreensTests, ThePortalsSettingSwitchesTheOpenWindowWithoutARestart) {
    ApplicationLook look;
    ContentView window(model());
    window.resize(1000, 700);
    window.show();
    model().backToExplore();
    model().select(id("Documents"), false);
    settle();
    auto* details = window.findChild<DetailsPanel*>();
    ASSERT_NE(details, nullptr);
    const QColor lightCanvas = toQColor(Palette::forScheme(ColorScheme::light, PaletteStyle::classic).canvas);
    const QColor darkCanvas = toQColor(Palette::forScheme(ColorScheme::dark, PaletteStyle::classic).canvas);
    const QColor darkInk = toQColor(Palette::forScheme(ColorScheme::dark, PaletteStyle::classic).ink);
    {
        PortalScheme portal(ColorScheme::light);
        settle();
        EXPECT_EQ(window.palette().color(QPalette::Window), lightCanvas);
        portal.set(ColorScheme::dark);
        settle();
        EXPECT_EQ(window.palette().color(QPalette::Window), darkCanvas);
        EXPECT_EQ(window.menuBar()->palette().color(QPalette::Window), darkCanvas);
        EXPECT_EQ(Theme::of(details).scheme, ColorScheme::dark);
        auto* name = details->findChild<QLabel*>(QStringLiteral("ItemName"));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->palette().color(QPalette::WindowText), darkInk);
        // Another namespace or key of the portal changes nothing.
        Appearance::shared().settingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"),
                                            QVariant::fromValue(uint(0)));
        settle();
        EXPECT_EQ(window.palette().color(QPalette::Window), darkCanvas);
        portal.set(ColorScheme::light);
        settle();
        EXPECT_EQ(window.palette().color(QPalette::Window), lightCanvas);
    }
    // Without a portal a dark desktop palette turns the look dark, and the palette style stays.
    model().setPaletteStyle(PaletteStyle::ember);
    look.setPaletteStyle(PaletteStyle::ember);
    QPalette desktop = QApplication::palette();
    desktop.setColor(QPalette::Window, QColor("#202020"));
    QApplication::setPalette(desktop);
    settle();
    EXPECT_EQ(window.palette().color(QPalette::Window), darkCanvas);
    EXPECT_EQ(window.palette().color(QPalette::Highlight),
              toQColor(Palette::forScheme(ColorScheme::dark, PaletteStyle::ember).accent));
    desktop.setColor(QPalette::Window, QColor("#f0f0f0"));
    QApplication::setPalette(desktop);
    settle();
    EXPECT_EQ(window.palette().color(QPalette::Window), lightCanvas);
    model().setPaletteStyle(PaletteStyle::classic);
}

// The portal's own signal, through D-Bus, switches the open window; "no preference" hands the
// choice back to the desktop's palette.
TEST_F(LookScreensTests, ThePortalsSignalOverDBusSwitchesTheWindow) {
    PrivateBus& bus = PrivateBus::shared();
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not installed";
    StandInPortal portal(bus.connect(QStringLiteral("bytegarden-test-portal")));
    ASSERT_TRUE(portal.publish());

    // A dark desktop, and a portal that prefers light.
    const QPalette original = QApplication::palette();
    QPalette desktop = original;
    desktop.setColor(QPalette::Window, QColor("#202020"));
    QApplication::setPalette(desktop);
    {
        ApplicationLook look;
        ContentView window(model());
        window.resize(1000, 700);
        window.show();
        model().backToExplore();
        settle();
        const QColor lightCanvas = toQColor(Palette::forScheme(ColorScheme::light, PaletteStyle::classic).canvas);
        const QColor darkCanvas = toQColor(Palette::forScheme(ColorScheme::dark, PaletteStyle::classic).canvas);
        auto shows = [&](const QColor& canvas) {
            return waitFor([&] {
                settle();
                return window.palette().color(QPalette::Window) == canvas;
            });
        };
        EXPECT_TRUE(shows(darkCanvas)) << "no portal yet: the desktop's palette decides";

        FollowedPortal followed(bus.connect(QStringLiteral("bytegarden-test-app")));
        ASSERT_TRUE(followed.following());
        EXPECT_TRUE(shows(lightCanvas)) << "the portal's value, read at once";
        ASSERT_TRUE(portal.change(1));
        EXPECT_TRUE(shows(darkCanvas));
        ASSERT_TRUE(portal.change(2));
        EXPECT_TRUE(shows(lightCanvas));
        ASSERT_TRUE(portal.change(0));
        EXPECT_TRUE(shows(darkCanvas)) << "no preference: the dark desktop decides";
        EXPECT_EQ(Appearance::shared().portalScheme(), std::nullopt);
    }
    Appearance::shared().setPortalScheme(std::nullopt);
    QApplication::setPalette(original);
}

// The desktop's wish for less motion comes through the same portal, read at once and followed
// live: its "reduced-motion", or the desktop's own switch for animations.
TEST_F(LookScreensTests, ThePortalTellsWhenTheDesktopWantsLessMotion) {
    PrivateBus& bus = PrivateBus::shared();
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not installed";
    StandInPortal portal(bus.connect(QStringLiteral("bytegarden-test-motion-portal")));
    ASSERT_TRUE(portal.publish());
    const QString appearance = QStringLiteral("org.freedesktop.appearance");
    const QString desktop = QStringLiteral("org.gnome.desktop.interface");
    portal.hold(desktop, QStringLiteral("enable-animations"), QVariant(false));
    Appearance& look = Appearance::shared();
    ASSERT_FALSE(look.reducedMotion());
    QSignalSpy changes(&look, &Appearance::motionChanged);

    FollowedPortal followed(bus.connect(QStringLiteral("bytegarden-test-motion-app")));
    ASSERT_TRUE(followed.following());
    EXPECT_TRUE(waitFor([&] { return look.reducedMotion(); })) << "the desktop's animations are off, read at once";
    ASSERT_TRUE(portal.change(desktop, QStringLiteral("enable-animations"), QVariant(true)));
    EXPECT_TRUE(waitFor([&] { return !look.reducedMotion(); }));
    ASSERT_TRUE(portal.change(appearance, QStringLiteral("reduced-motion"), QVariant::fromValue(1u)));
    EXPECT_TRUE(waitFor([&] { return look.reducedMotion(); }));
    ASSERT_TRUE(portal.change(appearance, QStringLiteral("reduced-motion"), QVariant::fromValue(0u)));
    EXPECT_TRUE(waitFor([&] { return !look.reducedMotion(); }));
    EXPECT_EQ(changes.count(), 4);
    // A value of another type changes nothing.
    ASSERT_TRUE(portal.change(desktop, QStringLiteral("enable-animations"), QVariant(QStringLiteral("false"))));
    ASSERT_TRUE(portal.change(appearance, QStringLiteral("color-scheme"), QVariant::fromValue(2u)));
    EXPECT_TRUE(waitFor([&] { return look.portalScheme() == ColorScheme::light; }));
    EXPECT_FALSE(look.reducedMotion());
    EXPECT_EQ(changes.count(), 4);

    look.setPortalScheme(std::nullopt);
}

TEST_F(LookScreensTests, ADisabledDestructiveButtonLosesItsRed) {
    ApplicationLook look;
    ContentView window(model());
    window.resize(1280, 800);
    window.show();
    // The scanned folder itself cannot be moved: its Trash button is there, disabled.
    model().backToExplore();
    model().select(std::nullopt, false);
    for (ColorScheme scheme : allColorSchemes) {
        SCOPED_TRACE(std::string(toText(scheme)));
        PortalScheme portal(scheme);
        settle();
        QPushButton* trash = nullptr;
        for (auto* candidate : window.findChildren<QPushButton*>(QStringLiteral("TrashButton")))
            if (candidate->isVisible()) trash = candidate;
        ASSERT_NE(trash, nullptr);
        ASSERT_FALSE(trash->isEnabled());
        const QPalette app = QApplication::palette();
        EXPECT_EQ(trash->palette().color(QPalette::Disabled, QPalette::ButtonText),
                  app.color(QPalette::Disabled, QPalette::ButtonText));
        // What is painted is grey, not a faded red.
        QImage image = trash->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QColor behind = backgroundIn(image, image.rect());
        const QColor title = strongestIn(image, image.rect().adjusted(3, 3, -3, -3), behind);
        EXPECT_LT(title.hsvSaturationF(), 0.3f) << title.name().toStdString();
    }
}

// MARK: Row actions

TEST_F(LookScreensTests, PaintedRowButtonsArePushButtonsForAssistiveTechnologiesAndTheKeyboard) {
    model().enqueue(ids({"Media/clip.mov", "Documents/report.txt", "Documents/notes.md"}));
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    auto* before = new QPushButton(QStringLiteral("Before"));
    column->addWidget(before);
    auto* view = new QueueView(model());
    column->addWidget(view);
    host.resize(900, 600);
    host.show();
    // Keys go to the active window's focus: under a window manager the window is active only once
    // it says so.
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host, 30000)) << "the window never became active";
    settle();
    auto* list = view->findChild<RowListView*>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->rows().size(), 3u);

    QAccessibleInterface* listInterface = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(listInterface, nullptr);
    EXPECT_EQ(listInterface->role(), QAccessible::List);
    ASSERT_EQ(listInterface->childCount(), 3);
    for (int row = 0; row < 3; ++row) {
        QAccessibleInterface* rowInterface = listInterface->child(row);
        ASSERT_NE(rowInterface, nullptr);
        EXPECT_EQ(rowInterface->role(), QAccessible::ListItem);
        EXPECT_EQ(rowInterface->text(QAccessible::Name), list->rows()[std::size_t(row)].accessibleText);
        EXPECT_EQ(rowInterface->parent(), listInterface);
        EXPECT_EQ(listInterface->indexOfChild(rowInterface), row);
        ASSERT_EQ(rowInterface->childCount(), 1);
        QAccessibleInterface* remove = rowInterface->child(0);
        ASSERT_NE(remove, nullptr);
        EXPECT_EQ(remove->role(), QAccessible::Button);
        EXPECT_EQ(remove->text(QAccessible::Name), "Remove");
        EXPECT_TRUE(remove->text(QAccessible::Description).startsWith("Remove "));
        EXPECT_TRUE(remove->state().focusable);
        EXPECT_EQ(remove->rect(), QRect(list->viewport()->mapToGlobal(list->buttonRect(row).topLeft()),
                                        list->buttonRect(row).size()));
        ASSERT_NE(remove->actionInterface(), nullptr);
        EXPECT_TRUE(remove->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    }

    // Tab goes from the button before into the list, onto the first row itself: its button removes
    // the item, and a Return right after Tab must not. Right goes on to the button.
    before->setFocus();
    settle();
    ASSERT_EQ(QApplication::focusWidget(), before) << "the button before has no focus to Tab from";
    QTest::keyClick(before, Qt::Key_Tab);
    settle();
    EXPECT_EQ(QApplication::focusWidget(), list);
    EXPECT_EQ(list->focusedRow(), 0);
    EXPECT_TRUE(list->showsFocus(0, -1));
    EXPECT_EQ(listInterface->focusChild(), listInterface->child(0));
    EXPECT_TRUE(listInterface->child(0)->state().focused);
    QTest::keyClick(list, Qt::Key_Return);
    settle();
    EXPECT_EQ(model().queue().count(), 3u) << "Return on the row removed an item";
    QTest::keyClick(list, Qt::Key_Right);
    EXPECT_TRUE(list->showsFocus(0, 0));
    EXPECT_EQ(listInterface->focusChild(), listInterface->child(0)->child(0));
    EXPECT_TRUE(listInterface->child(0)->child(0)->state().focused);

    // Down moves to the next row; Space presses its button, which removes that item.
    const QString second = list->rows()[1].accessibleText;
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(list->focusedRow(), 1);
    QTest::keyClick(list, Qt::Key_Space);
    settle();
    ASSERT_EQ(model().queue().count(), 2u);
    ASSERT_EQ(list->rows().size(), 2u);
    for (const auto& row : list->rows()) EXPECT_NE(row.accessibleText, second);
    // The focus stays in the list, on a row that is still there; the tree follows the new rows.
    EXPECT_TRUE(list->focusedRow() >= 0 && list->focusedRow() < 2);
    listInterface = QAccessible::queryAccessibleInterface(list);
    EXPECT_EQ(listInterface->childCount(), 2);

    // The accessible press action does what a click does.
    listInterface->child(0)->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(model().queue().count(), 1u);
    // Return presses too.
    QTest::keyClick(list, Qt::Key_Return);
    settle();
    EXPECT_EQ(model().queue().count(), 0u);
}

TEST_F(LookScreensTests, ApplicationRowsOfferTheirButtonsAndADisabledOneSaysSo) {
    ApplicationLook look;
    ContentView window(model());
    window.resize(1100, 700);
    window.show();
    model().showApplications();
    ASSERT_TRUE(waitFor([&] {
        settle();
        auto* list = window.findChild<ActionListView*>(QStringLiteral("ApplicationsList"));
        return list && list->model() && list->model()->rowCount() == 1;
    }));
    auto* list = window.findChild<ActionListView*>(QStringLiteral("ApplicationsList"));
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(list)->child(0);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->text(QAccessible::Name).startsWith("Alpha, "));
    ASSERT_EQ(row->childCount(), 1) << "Alpha does not run, so it has no Quit";
    QAccessibleInterface* uninstall = row->child(0);
    EXPECT_EQ(uninstall->text(QAccessible::Name), "Uninstall\u2026");
    EXPECT_EQ(uninstall->text(QAccessible::Description), "Review, then move Alpha and its related files to the Trash");
    EXPECT_FALSE(uninstall->state().disabled);

    list->setFocus(Qt::TabFocusReason);
    settle();
    // The focus comes onto the row, never onto a button that uninstalls; Right goes on to it.
    EXPECT_TRUE(list->showsFocus(0, -1));
    QTest::keyClick(list, Qt::Key_Right);
    EXPECT_TRUE(list->showsFocus(0, 0));
    // The focused button is drawn with the focus frame: the picture differs from the unfocused one.
    const QRect button = list->actions(0).front().rect;
    const QImage focused = list->viewport()->grab(button.adjusted(-3, -3, 3, 3)).toImage();
    window.findChild<QLineEdit*>(QStringLiteral("SearchField"))->setFocus();
    settle();
    EXPECT_FALSE(list->showsFocus(0, 0));
    const QImage plain = list->viewport()->grab(button.adjusted(-3, -3, 3, 3)).toImage();
    EXPECT_NE(focused, plain);
}

} // namespace

#include "LookTests.moc"
