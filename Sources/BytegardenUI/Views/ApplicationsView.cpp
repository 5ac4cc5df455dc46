/*
 * Shows the applications of a scan with icon, badges, size and their Quit and Uninstall buttons,
 * and hands presses to the AppModel. Its signals lead to refresh(), which copies the catalogue
 * into the list model and decides which notices show; the delegate paints from that copy. One
 * function lays out a row, and painting, clicks, tooltips, keyboard and accessibility all use it,
 * so a button is pressed where it is drawn. The icon cache answers at once with what it has and
 * reads the rest on a background thread, whose results come back through a mailbox and cause a
 * repaint.
 */
#include "BytegardenUI/Views/ApplicationsView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/BundleInfo.hpp"
#include "BytegardenUI/ImageDecoding.hpp"
#include "BytegardenUI/Mailbox.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Theme/WrappingLabel.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "Domain/Saturating.hpp"
#include "Platform/ForeignFiles.hpp"
#include "Platform/UserFolders.hpp"
#include "Presentation/Format.hpp"

#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QLocale>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace bytegarden {

namespace {

// Used here for sizes, badges and blocker reasons; application names, identifiers and removal
// advice go through safe() instead.
QString plain(const std::string& text) { return QString::fromStdString(text); }
using ScreenText::safe;

constexpr const char* noApplicationsText = "No applications in this scan.";
// Where this screen looks, said in Linux words: bundles beside folders in /opt, AppImages and
// the applications Flatpak and snapd keep.
constexpr const char* checkingText = "Checking the usual places in your home folder for related files\u2026";
constexpr const char* emptyText =
    "Scan your whole computer, /opt, or your home folder from the sidebar to list the apps installed on this "
    "computer: folders in /opt, AppImages in ~/Applications and ~/.local/bin, and Flatpak and Snap apps.";
constexpr const char* homeWarningText =
    "This scan does not include your home folder, so an uninstall moves only the app itself. Scan the whole computer "
    "from the sidebar to include the files an app leaves in your home folder.";
// What the protected places are here: the key and password stores of the home folder.
constexpr const char* explanationText =
    "Uninstall moves the app, and the files it left in your home folder, to the Trash after the same review as any "
    "cleanup. Keys and passwords in ~/.ssh, ~/.gnupg and ~/.local/share/keyrings are protected and always stay. "
    "Related files are looked up by the app's identifier and name in the usual places only \u2014 nothing is "
    "searched. Flatpak and Snap apps stay with their package manager; only the files they left are reviewed. For a "
    "name and an icon, Bytegarden reads each app's desktop entry, or the description file inside its folder, and "
    "the icon it names, and opens nothing else.";
constexpr const char* ownedByOthersHelp =
    "Installed for all users; if the move is refused, remove it as its owner or with the package manager that "
    "installed it";
// Follows the advice text directly, hence the full stop at its start.
constexpr const char* managedHelpTail = ". Uninstall\u2026 reviews the files it left in your home folder";

// Bundle files are small; a larger one is not what it claims to be.
constexpr std::size_t largestBundleFile = 16 * 1024 * 1024;

// The generic icon of an application without one of its own.
constexpr const char* genericIcon = "application-x-executable";

// Keeps the proportions, so the result may be smaller than a square: 64 by 32 asked for at 32
// becomes 32 by 16. A smaller image is enlarged.
QImage sized(const QImage& image, int pixels) {
    return image.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// The image in an icon file, decoded from its bytes (none when it is empty, unreadable or not an
// image); a scalable one is drawn at the size it is shown at.
std::optional<QImage> imageIn(const std::filesystem::path& path, ForeignFiles::Links links, int pixels) {
    // The bytes are read first, under the size cap and the caller's rule for links, and the
    // decoder is given only those bytes, not the path.
    auto data = ForeignFiles::read(path, largestBundleFile, links);
    if (!data || data->empty()) return std::nullopt;
    // The ending says the format where the content alone may not (an XPM, a plain SVG).
    QByteArray format = QByteArray::fromStdString(path.extension().string()).mid(1).toLower();
    // The format is the ending without its dot and in lower case, so ".PNG" arrives as "png"; a
    // file without an ending passes an empty one.
    ImageDecoding::Reader decoding(QByteArray::fromStdString(*data), format);
    QImageReader* reader = decoding.reader();
    if (!reader) return std::nullopt;
    // Formats without this option come out at their own size and are brought to the wanted one by
    // sized() below.
    if (reader->supportsOption(QImageIOHandler::ScaledSize)) reader->setScaledSize(QSize(pixels, pixels));
    QImage image = reader->read();
    if (image.isNull()) return std::nullopt;
    return sized(image, pixels);
}

// The colour is a pointer to a palette member, not a colour value, so the same badge takes its
// colour from whichever palette the row is painted with.
struct Badge {
    std::string text;
    RGBA Palette::*color;
};

// The states are independent, so an application can carry several badges at once. Both the painted
// row and badges() take them from here.
std::vector<Badge> badgesOf(const InstalledApp& app) {
    std::vector<Badge> shown;
    if (app.isRemoved) shown.push_back({"In Trash", &Palette::muted});
    if (app.isRunning) shown.push_back({"Running", &Palette::accent});
    if (app.bundleIdentifier && app.bundleIdentifier->starts_with("com.apple.")) shown.push_back({"System", &Palette::muted});
    if (app.isOwnedByAnotherUser) shown.push_back({"Installed for all users", &Palette::warning});
    return shown;
}

// Where the parts of one row go.
struct RowGeometry {
    static constexpr int iconSize = 32;
    static constexpr int spacing = 12;
    static constexpr int margin = 8;
    static constexpr int buttonHeight = 26;
    QRect icon;
    QRect text;
    QRect size;
    QRect quit;
    QRect uninstall;
};

int buttonWidth(const QString& text, const QFontMetrics& metrics) { return metrics.horizontalAdvance(text) + 28; }

// Works from the right edge inwards: Uninstall, Quit if there is one, then the size column; the
// text gets what is left after the icon. In a row from 0 to 599 with a 100 wide Uninstall and no
// Quit, the button covers 492 to 591, the size 371 to 480, the icon 8 to 39 and the text 52 to
// 358. Without a Quit button its rectangle stays null, which callers test for.
RowGeometry rowGeometry(const QRect& row, const InstalledApp& app, const QFont& font) {
    RowGeometry parts;
    QFontMetrics metrics(font);
    int right = row.right() - RowGeometry::margin;
    int buttonTop = row.center().y() - RowGeometry::buttonHeight / 2;
    int width = buttonWidth(QStringLiteral("Uninstall\u2026"), metrics);
    // QRect::right() is the last pixel inside the rectangle, hence the + 1 when a box is placed by
    // its right edge.
    parts.uninstall = QRect(right - width + 1, buttonTop, width, RowGeometry::buttonHeight);
    right = parts.uninstall.left() - RowGeometry::spacing;
    // trigger() uses the same test to number the actions, so the buttons drawn and the indexes
    // pressed agree.
    if (ApplicationsView::hasQuit(app)) {
        width = buttonWidth(QStringLiteral("Quit"), metrics);
        parts.quit = QRect(right - width + 1, buttonTop, width, RowGeometry::buttonHeight);
        right = parts.quit.left() - RowGeometry::spacing;
    }
    parts.size = QRect(right - 110 + 1, row.top(), 110, row.height());
    parts.icon = QRect(row.left() + RowGeometry::margin, row.center().y() - RowGeometry::iconSize / 2,
                       RowGeometry::iconSize, RowGeometry::iconSize);
    int textLeft = parts.icon.right() + 1 + RowGeometry::spacing;
    // In a very narrow row the text width stops at 0 instead of turning negative.
    parts.text = QRect(textLeft, row.top(), std::max(0, parts.size.left() - RowGeometry::spacing - textLeft), row.height());
    return parts;
}

// Rows drawn from the model's data, their two buttons included: the list holds no widget per row.
class ApplicationRowDelegate final : public QStyledItemDelegate {
public:
    static constexpr int rowHeight = 48;

    ApplicationRowDelegate(ApplicationsView& screen, QObject* parent) : QStyledItemDelegate(parent), screen_(screen) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), rowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Model rows are indexes into apps(). A reference is enough here, since painting does not
        // replace the list, while the click in editorEvent needs a copy.
        const InstalledApp& app = screen_.rows()->apps()[static_cast<std::size_t>(index.row())];
        const QWidget* view = option.widget;
        Theme theme = Theme::of(view);
        RowGeometry parts = rowGeometry(option.rect, app, option.font);
        // The same painter goes on to other rows, so the opacity, fonts and hints set here have to
        // be undone by the restore at the end. The opacity dims the buttons of a removed
        // application too.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setOpacity(app.isRemoved ? 0.5 : 1.0);

        // On a miss this starts the background read. No value means there is no answer yet or
        // nothing to read, a null pixmap means the read found no image; both lead to the symbol
        // below.
        auto icon = screen_.icons().icon(app, screen_.model().iconPath(app));
        if (icon && !icon->isNull()) {
            painter->setRenderHint(QPainter::SmoothPixmapTransform);
            painter->drawPixmap(parts.icon, *icon);
        } else {
            // The symbol is drawn smaller than a real icon: 4 pixels off each side leave 24 of the
            // 32.
            QRect inset = parts.icon.adjusted(4, 4, -4, -4);
            painter->drawPixmap(inset, Symbols::pixmap("macwindow", inset.width(), toQColor(theme.palette.muted),
                                                       view ? view->devicePixelRatioF() : 1.0));
        }

        // Name line with its badges, then the identifier line, 2 apart.
        QFont nameFont = option.font;
        nameFont.setStrikeOut(app.isRemoved);
        QFont badgeFont = textFont(TextStyle::caption2, QFont::DemiBold);
        QFont idFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        idFont.setPixelSize(pixelSize(TextStyle::caption));
        QFontMetrics nameMetrics(nameFont);
        QFontMetrics badgeMetrics(badgeFont);
        QFontMetrics idMetrics(idFont);
        int badgeHeight = badgeMetrics.height() + 4;
        int lineHeight = std::max(nameMetrics.height(), badgeHeight);
        // Without an identifier line the name stands in the middle of the row.
        const QString identifier = screen_.identifierText(app);
        // With a name line of 20 and an identifier line of 14 the block is 36 high and starts 18
        // above the middle of the row; without an identifier it is 20 high and starts 10 above.
        int blockHeight = identifier.isEmpty() ? lineHeight : lineHeight + 2 + idMetrics.height();
        int top = option.rect.center().y() - blockHeight / 2;
        QRect nameLine(parts.text.left(), top, parts.text.width(), lineHeight);
        painter->setFont(nameFont);
        painter->setPen(toQColor(theme.palette.ink));
        // Shortened before the badges are placed, so that they follow the text really drawn. A
        // name that fills the line leaves them no room.
        QString name = nameMetrics.elidedText(safe(app.name), Qt::ElideRight, nameLine.width());
        painter->drawText(nameLine, Qt::AlignLeft | Qt::AlignVCenter, name);
        int x = nameLine.left() + nameMetrics.horizontalAdvance(name) + 6;
        painter->setFont(badgeFont);
        for (const Badge& badge : badgesOf(app)) {
            QString text = plain(badge.text);
            QRect box(x, nameLine.center().y() - badgeHeight / 2, badgeMetrics.horizontalAdvance(text) + 12, badgeHeight);
            // A badge that would pass the end of the line is left out, and all after it too, so
            // the order in badgesOf is also their rank in a narrow window.
            if (box.right() > nameLine.right()) break;
            QColor color = toQColor(theme.palette.*badge.color);
            QColor fill = color;
            fill.setAlphaF(color.alphaF() * 0.12);
            QPainterPath path;
            path.addRoundedRect(QRectF(box), 4, 4);
            painter->fillPath(path, fill);
            // The badge's colour, deepened where its own tint over the screen leaves it too faint.
            painter->setPen(strongerText(color, over(fill, toQColor(theme.palette.canvas)), 4.5));
            painter->drawText(box, Qt::AlignCenter, text);
            x = box.right() + 1 + 6;
        }
        // bottom() is the last pixel of the name line, so + 1 steps below it and + 2 is the gap
        // counted in blockHeight. Eliding in the middle keeps both ends of a long identifier.
        QRect idLine(parts.text.left(), nameLine.bottom() + 1 + 2, parts.text.width(), idMetrics.height());
        painter->setFont(idFont);
        painter->setPen(toQColor(theme.palette.muted));
        painter->drawText(idLine, Qt::AlignLeft | Qt::AlignVCenter, idMetrics.elidedText(identifier, Qt::ElideMiddle, idLine.width()));

        // Size, and the date under it when there is one.
        QFont sizeFont = monospacedDigits(option.font);
        QFont dateFont = textFont(TextStyle::caption);
        QFontMetrics sizeMetrics(sizeFont);
        QFontMetrics dateMetrics(dateFont);
        // The date adds to the height only when it is known, so a size alone stands in the middle
        // of the row.
        int sizeBlock = sizeMetrics.height() + (app.modifiedAt ? 2 + dateMetrics.height() : 0);
        int sizeTop = option.rect.center().y() - sizeBlock / 2;
        painter->setFont(sizeFont);
        painter->setPen(toQColor(theme.palette.ink));
        painter->drawText(QRect(parts.size.left(), sizeTop, parts.size.width(), sizeMetrics.height()),
                          Qt::AlignRight | Qt::AlignVCenter, plain(Format::bytes(app.allocatedBytes)));
        if (app.modifiedAt) {
            painter->setFont(dateFont);
            painter->setPen(toQColor(theme.palette.muted));
            // The stamp counts seconds in UTC and is shown as a local day: 23:30 UTC appears as
            // the next day in a zone one hour ahead.
            QDate day = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(unixSeconds(*app.modifiedAt)), Qt::UTC).toLocalTime().date();
            painter->drawText(QRect(parts.size.left(), sizeTop + sizeMetrics.height() + 2, parts.size.width(),
                                    dateMetrics.height()),
                              Qt::AlignRight | Qt::AlignVCenter, QLocale(QLocale::English, QLocale::UnitedStates).toString(day, QStringLiteral("MMM d, yyyy")));
        }

        // The keyboard's action of the row: Quit first when there is one, then Uninstall.
        auto* list = qobject_cast<const ActionListView*>(view);
        // The same numbering as in ApplicationsList::actions(). With Quit, Quit is 0 and Uninstall
        // 1; without it Uninstall is 0. The -1 for a missing Quit is not passed to showsFocus,
        // where it would mean the row itself.
        const int quitAction = parts.quit.isNull() ? -1 : 0;
        const int uninstallAction = quitAction + 1;
        auto focused = [&](int action) { return list && list->showsFocus(index.row(), action); };
        if (!parts.quit.isNull())
            drawButton(painter, option, parts.quit, QStringLiteral("Quit"), true, std::nullopt, focused(quitAction));
        drawButton(painter, option, parts.uninstall, QStringLiteral("Uninstall\u2026"), screen_.uninstallEnabled(app),
                   toQColor(theme.palette.danger), focused(uninstallAction));
        painter->restore();
    }

    // The buttons are only painted, so this is where a mouse click becomes a press. Item views
    // offer mouse events to the delegate even with editing switched off, and the release is
    // matched against the same geometry the row was painted with.
    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        if (event->type() != QEvent::MouseButtonRelease) return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        // A copy: the action may replace the catalogue under the row.
        InstalledApp app = screen_.rows()->apps()[static_cast<std::size_t>(index.row())];
        RowGeometry parts = rowGeometry(option.rect, app, option.font);
        QPoint at = mouse->position().toPoint();
        if (!parts.quit.isNull() && parts.quit.contains(at)) {
            screen_.model().quitApplication(app);
            return true;
        }
        // Nothing stops a click on a painted button that looks disabled, so the enabled state is
        // checked here. quitApplication needs no such check, as Quit is drawn enabled whenever it
        // is there.
        if (parts.uninstall.contains(at) && screen_.uninstallEnabled(app)) {
            screen_.model().beginUninstall(app);
            return true;
        }
        return false;
    }

    // Only the Uninstall button has a tip, and it shows whether or not the button is enabled.
    // Elsewhere in the row the tip is hidden, so one from the button does not linger, and
    // returning true keeps the base class from showing its own.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip || !index.isValid()) return false;
        const InstalledApp& app = screen_.rows()->apps()[static_cast<std::size_t>(index.row())];
        RowGeometry parts = rowGeometry(option.rect, app, option.font);
        if (parts.uninstall.contains(event->pos())) {
            QToolTip::showText(event->globalPos(), screen_.uninstallTooltip(app), view);
            return true;
        }
        QToolTip::hideText();
        return true;
    }

private:
    // Has the widget's style draw a push button with no widget behind it, which is why the
    // rectangle, text, palette and state it would normally supply are filled in by hand.
    void drawButton(QPainter* painter, const QStyleOptionViewItem& item, const QRect& rect, const QString& text,
                    bool enabled, std::optional<QColor> tint, bool focused) const {
        QStyleOptionButton button;
        button.rect = rect;
        button.text = text;
        button.fontMetrics = item.fontMetrics;
        button.palette = item.widget ? item.widget->palette() : QApplication::palette();
        // The tint only while enabled: a disabled button takes the palette's disabled text.
        if (tint)
            for (auto group : {QPalette::Active, QPalette::Inactive}) button.palette.setColor(group, QPalette::ButtonText, *tint);
        button.state = QStyle::State_Raised;
        if (enabled) button.state |= QStyle::State_Enabled;
        if (focused) button.state |= focusedButtonState;
        QStyle* style = item.widget ? item.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_PushButton, &button, painter, item.widget);
        // Drawn after the button so that the ring lies on top of it.
        if (focused) drawFocusRing(painter, rect, button.palette);
    }

    ApplicationsView& screen_;
};

// The list of the screen: its rows' Quit and Uninstall buttons reachable by keyboard and by
// assistive technologies.
class ApplicationsList final : public ActionListView {
public:
    ApplicationsList(ApplicationsView& screen, QWidget* parent) : ActionListView(parent), screen_(screen) {}

    // The rectangles come from where the row stands now, so the result is out of date after a
    // scroll and should be asked for again. The rows checked are those of the list model, and a
    // row outside them has no actions.
    std::vector<Action> actions(int row) const override {
        const auto* rows = screen_.rows();
        if (!rows || row < 0 || row >= rows->rowCount()) return {};
        const InstalledApp& app = rows->apps()[static_cast<std::size_t>(row)];
        std::vector<Action> shown;
        // Both end something: the focus comes into the row on the row itself.
        if (QRect quit = screen_.quitRect(row); !quit.isNull())
            shown.push_back({QStringLiteral("Quit"), {}, quit, true, true});
        // Listed even when disabled, so it stays within reach of the keyboard and its description
        // can tell why it is off. Each row therefore has at least one action, and the list is a
        // Tab stop whenever it has rows.
        shown.push_back({QStringLiteral("Uninstall\u2026"), screen_.uninstallHelp(app), screen_.uninstallRect(row),
                         screen_.uninstallEnabled(app), true});
        return shown;
    }

    void trigger(int row, int action) override {
        // A copy: the action may replace the catalogue under the row.
        InstalledApp app = screen_.rows()->apps()[static_cast<std::size_t>(row)];
        // Index 0 is Quit only where the application has one, otherwise it is Uninstall. press()
        // has already checked the index and the enabled state.
        if (ApplicationsView::hasQuit(app) && action == 0) screen_.model().quitApplication(app);
        else screen_.model().beginUninstall(app);
    }

private:
    ApplicationsView& screen_;
};

} // namespace

// MARK: Icons

// One thread at a time reads the icons asked for, in turn, and asks the one theme lookup. One stuck in a mount that stopped
// answering holds up only the icons after it; it holds its own copies and the cache's mailbox,
// closed when the cache goes, so it is simply left behind (a WorkerThread would be joined then).
struct IconCache::Reader {
    std::shared_ptr<Mailbox> mailbox;
    std::shared_ptr<IconThemeLookup> lookup;
    // Guards `jobs` and `running`; the jobs themselves run outside it.
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    // True from just before a thread is started until that thread finds the queue empty. Both
    // changes happen under the mutex together with the look at the queue, so a job cannot be left
    // with a thread that has just decided to end.
    bool running = false;

    // False when no thread could be started: the job is dropped.
    static bool enqueue(const std::shared_ptr<Reader>& reader, std::function<void()> job) {
        {
            std::lock_guard lock(reader->mutex);
            reader->jobs.push_back(std::move(job));
            if (reader->running) return true;
            reader->running = true;
        }
        try {
            // The thread keeps its own share of the Reader, so the queue and the lookup stay alive
            // while a read is under way, even after the cache has gone.
            std::thread([reader] {
                for (;;) {
                    std::function<void()> next;
                    {
                        std::lock_guard lock(reader->mutex);
                        if (reader->jobs.empty()) {
                            reader->running = false;
                            return;
                        }
                        next = std::move(reader->jobs.front());
                        reader->jobs.pop_front();
                    }
                    // Run without the lock, so that asking for another icon does not have to wait
                    // for a slow read.
                    next();
                }
            }).detach();
        } catch (const std::system_error&) {
            // std::thread throws when the system gives it no thread. Were `running` left true,
            // later jobs would queue up for a thread that does not exist.
            std::lock_guard lock(reader->mutex);
            reader->jobs.clear();
            reader->running = false;
            return false;
        }
        return true;
    }
};

// Without a fixed theme each read uses the desktop's icon theme of that moment; the constructor
// below can pin one instead.
IconCache::IconCache() : IconCache(IconThemeLookup::Places::of(UserFolders::session()), std::nullopt) {}

IconCache::IconCache(IconThemeLookup::Places places, std::optional<std::string> theme)
    : reader_(std::make_shared<Reader>()), theme_(std::move(theme)) {
    reader_->mailbox = Mailbox::make(this);
    reader_->lookup = std::make_shared<IconThemeLookup>(std::move(places));
}

IconCache::~IconCache() {
    // Closed first, because the result of a read still under way carries a bare pointer to this
    // cache. Clearing the queue then lets the thread end after its current job, which nobody waits
    // for.
    reader_->mailbox->close();
    std::lock_guard lock(reader_->mutex);
    reader_->jobs.clear();
}

// Runs on the reader thread and, like the two functions below, touches no member of the cache. The
// name the bundle gives is used only if safeComponent lets it through. It is tried as it stands
// and then with ".icns" added, so "App" tries "App" and "App.icns".
std::optional<QImage> IconCache::bundleImage(const std::filesystem::path& bundle, int pixels) {
    auto given = BundleInfo::iconFile(bundle);
    auto name = given ? RelatedFiles::safeComponent(*given) : std::nullopt;
    if (!name) return std::nullopt;
    std::filesystem::path resources = bundle / "Contents" / "Resources";
    for (const auto& candidate : {resources / *name, resources / (*name + ".icns")})
        if (auto image = imageIn(candidate, ForeignFiles::Links::refuse, pixels)) return image;
    return std::nullopt;
}

std::optional<QImage> IconCache::entryImage(const std::filesystem::path& file, int pixels) {
    return imageIn(file, ForeignFiles::Links::refuse, pixels);
}

std::optional<QImage> IconCache::themedImage(IconThemeLookup& lookup, const std::string& name, const std::string& theme,
                                             int pixels) {
    // Sizes in device pixels, at the themes' scale 1: the nearest folder gives the sharpest icon.
    auto file = lookup.find(name, theme, pixels, 1);
    // A theme's icons are often links into the theme or beside it: followed.
    return file ? imageIn(*file, ForeignFiles::Links::follow, pixels) : std::nullopt;
}

// Called while painting, so it reads no icon file itself. A stored image counts only while the
// application's icon entry is the one it was read for; when that differs, a new read starts. No
// value means not known yet or nothing to look up, a null pixmap means looked up and not found.
std::optional<QPixmap> IconCache::icon(const InstalledApp& app, const std::optional<std::filesystem::path>& url) {
    if (auto stored = icons_.find(app.id); stored != icons_.end() && stored->second.entryIcon == app.icon)
        return stored->second.image;
    const qreal scale = qApp ? qApp->devicePixelRatio() : 1.0;
    // In device pixels: at a scale of 2 an icon is read at twice iconSize, and store() marks it
    // with that scale so it keeps its shown size.
    const int pixels = static_cast<int>(iconSize * scale);
    if (!app.icon && !url) return std::nullopt;
    // Each paint of the row comes through here, so a read already waiting for the same icon entry
    // must not be queued again.
    if (auto pending = reading_.find(app.id); pending == reading_.end() || pending->second != app.icon)
        read(app, url, pixels, scale);
    return std::nullopt;
}

void IconCache::read(const InstalledApp& app, const std::optional<std::filesystem::path>& url, int pixels,
                     qreal scale) {
    // The icon entry stored here also tells results apart: one that arrives is taken only if the
    // same entry is still waiting under this id.
    reading_.insert_or_assign(app.id, app.icon);
    std::optional<std::filesystem::path> file;
    std::optional<std::string> themed;
    // An entry beginning with a slash is a file, anything else a name for the theme lookup:
    // "/opt/editor/icon.png" is read directly, "editor" is searched for.
    if (app.icon && app.icon->starts_with('/')) file = *app.icon;
    else if (app.icon) themed = *app.icon;
    // The desktop's theme as it is now; one chosen later is asked for by later rows.
    std::string theme = theme_ ? *theme_ : QIcon::themeName().toStdString();
    // The job owns copies of all it needs, as `app` and `url` are the caller's and may be gone
    // when it runs. `self` is not used on the reader thread, only passed on to the closure posted
    // below.
    auto job = [mailbox = reader_->mailbox, lookup = reader_->lookup, self = this, id = app.id, entryIcon = app.icon,
                file, themed, theme = std::move(theme), url, pixels, scale] {
        std::optional<QImage> image;
        if (file) image = entryImage(*file, pixels);
        else if (themed) image = themedImage(*lookup, *themed, theme, pixels);
        // The sources are tried in turn, each only while no image was found. This one and the
        // generic icon need a bundle, so a theme name that is not found without one ends with no
        // image.
        if (!image && url) image = bundleImage(*url, pixels);
        // Without an icon of its own the bundle shows the desktop's generic application icon;
        // with none in the themes either, the row draws its "macwindow" symbol (a null image).
        if (!image && url) image = themedImage(*lookup, genericIcon, theme, pixels);
        mailbox->post([self, id, entryIcon, hasURL = url.has_value(), image = std::move(image), scale] {
            auto pending = self->reading_.find(id);
            if (pending == self->reading_.end() || pending->second != entryIcon) return; // asked anew since
            self->reading_.erase(pending);
            // A QPixmap belongs to the GUI thread, which is why the reader delivers a QImage and
            // the conversion waits until here.
            QPixmap pixmap;
            if (image) pixmap = QPixmap::fromImage(*image);
            else if (!hasURL) return; // nothing stored: a later draw, maybe with a URL, tries again
            // An empty pixmap is stored as well: it records that the read was done and found
            // nothing, so later paints do not start it over.
            self->store(id, entryIcon, pixmap, scale);
            emit self->iconsChanged();
        });
    };
    // Without a thread no result will come, so the waiting mark has to go, or this icon would not
    // be asked for again.
    if (!Reader::enqueue(reader_, std::move(job))) reading_.erase(app.id);
}

// The ratio makes 64 real pixels count as 32 at a scale of 2. An image kept for an earlier icon
// entry of the same application is replaced.
void IconCache::store(const NodeID& id, const std::optional<std::string>& entryIcon, QPixmap image, qreal scale) {
    if (!image.isNull()) image.setDevicePixelRatio(scale);
    icons_.insert_or_assign(id, Stored{entryIcon, std::move(image)});
}

// MARK: Rows

void ApplicationsListModel::setApps(std::vector<InstalledApp> apps) {
    // A full reset, to which the list answers by dropping its accessibility elements and checking
    // its focus again.
    beginResetModel();
    apps_ = std::move(apps);
    endResetModel();
}

// What is read aloud for the whole row: name, size, then the states that apply. The buttons are
// left out, as they are elements of their own below the row.
QString ApplicationsListModel::accessibleLabel(const InstalledApp& app) {
    QString text = safe(app.name) + QStringLiteral(", ") + plain(Format::bytes(app.allocatedBytes));
    if (app.isRunning) text += QStringLiteral(", running");
    if (app.isRemoved) text += QStringLiteral(", in the Trash");
    return text;
}

int ApplicationsListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(apps_.size());
}

QVariant ApplicationsListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const InstalledApp& app = apps_[static_cast<std::size_t>(index.row())];
    // The delegate paints from apps(), so this text serves whoever asks the model, such as
    // ActionListView::rowName().
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return accessibleLabel(app);
    return {};
}

// MARK: Screen

ApplicationsView::ApplicationsView(AppModel& model, std::shared_ptr<IconCache> icons, QWidget* parent)
    : QWidget(parent), model_(model), icons_(icons ? std::move(icons) : std::make_shared<IconCache>()),
      header_(new ScreenHeader(QStringLiteral("Applications"), QString(), this)), checking_(new QWidget(this)),
      empty_(new Callout(Callout::Kind::info, QString::fromUtf8(emptyText), this)),
      homeWarning_(new Callout(Callout::Kind::warning, QString::fromUtf8(homeWarningText), this)),
      explanation_(new WrappingLabel(QString::fromUtf8(explanationText), this)), list_(new ApplicationsList(*this, this)),
      rows_(new ApplicationsListModel(this)) {
    setObjectName(QStringLiteral("ApplicationsView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(spacing);
    column->addWidget(header_);

    auto* checkingRow = new QHBoxLayout(checking_);
    checkingRow->setContentsMargins(0, 0, 0, 0);
    checkingRow->setSpacing(8);
    auto* spinner = new QProgressBar(checking_);
    // A range from 0 to 0 turns the bar into a busy indicator, since the length of the check is
    // not known.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(80, 10);
    auto* checkingLabel = new QLabel(QString::fromUtf8(checkingText), checking_);
    checkingLabel->setFont(textFont(TextStyle::callout));
    checkingRow->addWidget(spinner);
    checkingRow->addWidget(checkingLabel);
    checkingRow->addStretch(1);
    column->addWidget(checking_);
    column->addWidget(empty_);

    list_->setObjectName(QStringLiteral("ApplicationsList"));
    list_->setAccessibleName(QStringLiteral("Applications"));
    list_->setModel(rows_);
    list_->setItemDelegate(new ApplicationRowDelegate(*this, list_));
    // An icon read after the rows were drawn shows on the next paint.
    connect(icons_.get(), &IconCache::iconsChanged, list_->viewport(), qOverload<>(&QWidget::update));
    // Rows are not selected; the place of the keyboard is kept by ActionListView's own focus pair.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Holds because the delegate gives each row the same height, and spares the list from
    // measuring every one.
    list_->setUniformItemSizes(true);
    list_->setMouseTracking(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->viewport()->setAutoFillBackground(false);
    column->addWidget(list_, 1);
    column->addWidget(homeWarning_);
    explanation_->setFont(textFont(TextStyle::caption));
    explanation_->setTextFormat(Qt::PlainText);
    explanation_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(explanation_);
    // The empty state stands alone under the header.
    column->addStretch(0);

    // An uninstall waiting for the applications' facts shows as its target.
    for (auto signal : {&AppModel::applicationsChanged, &AppModel::scanChanged, &AppModel::intentChanged,
                        &AppModel::applicationsHomeRelativePathChanged, &AppModel::uninstallTargetChanged})
        connect(&model_, signal, this, &ApplicationsView::scheduleRefresh);
    // The two muted texts carry palettes of their own and have to be recoloured by hand. The rows
    // need only a repaint, as the delegate takes its colours from the theme while painting.
    followTheme(this, [this, checkingLabel] {
        Theme theme = Theme::of(this);
        for (QLabel* text : {checkingLabel, static_cast<QLabel*>(explanation_)}) {
            QPalette colors = text->palette();
            colors.setColor(QPalette::WindowText, toQColor(theme.palette.muted));
            text->setPalette(colors);
        }
        list_->viewport()->update();
    });
    // The signals above tell only of later changes, so the first fill is done directly.
    refresh();
}

// Gives the reason that lies in the application itself, or nothing. Passing reasons such as a
// running scan are added by uninstallEnabled().
std::optional<std::string> ApplicationsView::blocker(const InstalledApp& app) const {
    return app.uninstallBlocker(AppModel::ownBundleIdentifier());
}

// A scan or a check in progress belongs to the model, so it switches off the button in all rows at
// once. Removal advice does not switch it off, because the files such an application left can
// still be reviewed.
bool ApplicationsView::uninstallEnabled(const InstalledApp& app) const {
    // While an uninstall waits for the applications' facts, no second one starts.
    return !blocker(app) && !model_.scan().has_value() && !model_.isCheckingRelatedFiles();
}

// The first case that fits gives the text: a blocker, then the advice for a managed application,
// then the note on another owner, and the usual description last. An application that is both
// blocked and managed is explained by its blocker alone.
QString ApplicationsView::uninstallHelp(const InstalledApp& app) const {
    if (auto reason = blocker(app))
        return safe(app.name) + QStringLiteral(" cannot be uninstalled: ") + plain(*reason).toLower();
    if (auto advice = model_.removalAdvice(app))
        return safe(app.name) + QStringLiteral(" cannot be uninstalled: ") + safe(*advice) +
               QString::fromUtf8(managedHelpTail);
    if (app.isOwnedByAnotherUser) return QString::fromUtf8(ownedByOthersHelp);
    return QStringLiteral("Review, then move ") + safe(app.name) + QStringLiteral(" and its related files to the Trash");
}

// Prefers the bundle's identifier, then the package's name. An empty answer is meant for the rest,
// and the delegate then centres the name alone in the row.
QString ApplicationsView::identifierText(const InstalledApp& app) const {
    if (app.bundleIdentifier) return safe(*app.bundleIdentifier);
    if (auto name = model_.packageName(app)) return safe(*name);
    // Only a bundle has an identifier of its own to read.
    if (app.relativePath.ends_with(".app")) return QStringLiteral("identifier not readable");
    return {};
}

std::vector<std::string> ApplicationsView::badges(const InstalledApp& app) {
    std::vector<std::string> texts;
    for (const auto& badge : badgesOf(app)) texts.push_back(badge.text);
    return texts;
}

QString ApplicationsView::subtitle() const {
    const auto& catalog = model_.applications();
    // No catalogue yet and a catalogue without applications read the same.
    if (!catalog || catalog->apps.empty()) return QString::fromUtf8(noApplicationsText);
    long long present = 0;
    std::int64_t total = 0;
    for (const auto& app : catalog->apps) {
        // Removed applications stay in the list, struck through, but count in neither number:
        // three listed with one in the Trash read as "2 apps".
        if (app.isRemoved) continue;
        ++present;
        // A total too large for the type stays at its limit instead of wrapping round to a
        // negative size.
        total = saturatingAdd(total, app.allocatedBytes);
    }
    return ScreenText::count(present) + QStringLiteral(" app") + (present == 1 ? QString() : QStringLiteral("s")) +
           QStringLiteral(" \u00B7 ") + plain(Format::bytes(total)) + QStringLiteral(" on disk");
}

// Empty for a row out of range and for an application without Quit, which is how
// ApplicationsList::actions() knows whether to offer it. The button widths depend on the font, so
// this uses the list's, the one the delegate receives in its option.
QRect ApplicationsView::quitRect(int row) const {
    if (row < 0 || row >= rows_->rowCount()) return {};
    const InstalledApp& app = rows_->apps()[static_cast<std::size_t>(row)];
    return rowGeometry(list_->visualRect(rows_->index(row)), app, list_->font()).quit;
}

QRect ApplicationsView::iconRect(int row) const {
    if (row < 0 || row >= rows_->rowCount()) return {};
    const InstalledApp& app = rows_->apps()[static_cast<std::size_t>(row)];
    return rowGeometry(list_->visualRect(rows_->index(row)), app, list_->font()).icon;
}

// In viewport coordinates like the others, so it moves as the list scrolls. It is given for a
// disabled button too; whether it can be pressed is a separate question for uninstallEnabled().
QRect ApplicationsView::uninstallRect(int row) const {
    if (row < 0 || row >= rows_->rowCount()) return {};
    const InstalledApp& app = rows_->apps()[static_cast<std::size_t>(row)];
    return rowGeometry(list_->visualRect(rows_->index(row)), app, list_->font()).uninstall;
}

// Derives everything shown from the model's present state and keeps nothing from earlier calls, so
// it can run after whichever signal came, in any order.
void ApplicationsView::refresh() {
    header_->setSubtitle(subtitle());
    checking_->setVisible(model_.isCheckingRelatedFiles());
    const auto& catalog = model_.applications();
    std::vector<InstalledApp> apps = catalog ? catalog->apps : std::vector<InstalledApp>{};
    // Taken before the list is moved into the model below, after which `apps` can no longer be
    // asked.
    const bool empty = apps.empty();
    // A reset throws away the accessibility elements and the view's own state, so it is made only
    // when the applications really differ.
    if (rows_->apps() != apps) rows_->setApps(std::move(apps));
    else list_->viewport()->update(); // the scan or the running state may change the buttons
    empty_->setVisible(empty);
    list_->setVisible(!empty);
    // Shown only beside a list, as the warning is about what an uninstall from it would leave
    // behind.
    homeWarning_->setVisible(!empty && !model_.uninstallChecksLibrary());
    explanation_->setVisible(!empty);
    // With nothing listed, the callout stays at the top instead of the list taking the height.
    static_cast<QVBoxLayout*>(layout())->setStretch(static_cast<QVBoxLayout*>(layout())->count() - 1, empty ? 1 : 0);
}

} // namespace bytegarden
