#pragma once
// The applications screen: the applications of the open snapshot with their icons, sizes and
// badges, quit while running, and uninstall through the related-files check and the review.
#include "BytegardenUI/Views/CoalescedRefresh.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "Platform/IconThemeLookup.hpp"
#include "Presentation/AppCatalog.hpp"

#include <QAbstractListModel>
#include <QImage>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>

class QLabel;
class QListView;

namespace bytegarden {

class AppModel;
class Callout;
class ScreenHeader;

// Application icons by package node, each looked up once for the life of the screen that holds
// the cache. A Linux application's icon is the one its desktop entry names (a file, or an icon of
// the desktop's theme, found by IconThemeLookup); a bundle's is its own (.icns); else the
// desktop's generic application icon. Every icon file is read through ForeignFiles and decoded
// from its bytes: the toolkit is never handed a path to open. Icon files lie where the scan found
// them, maybe on a mount that stopped answering, so they are read on a thread of their own, never
// while painting.
class IconCache final : public QObject {
    Q_OBJECT
public:
    static constexpr int iconSize = 32;

    // Icons of the desktop's current theme, looked for in the session's folders.
    IconCache();
    // Icons of `theme` (none: the desktop's current one) looked for in `places`.
    IconCache(IconThemeLookup::Places places, std::optional<std::string> theme);
    ~IconCache() override;
    IconCache(const IconCache&) = delete;
    IconCache& operator=(const IconCache&) = delete;

    // The icon stored for the application's current entry icon. Else none for now: with an entry
    // icon (a file or a theme icon's name) or a URL to read, the reading starts and `iconsChanged`
    // follows once its icon is stored (the entry's image; else the package's; else, with a URL, the
    // generic one). Without either nothing is stored or read.
    std::optional<QPixmap> icon(const InstalledApp& app, const std::optional<std::filesystem::path>& url);
    std::size_t count() const { return icons_.size(); }
    bool isReading() const { return !reading_.empty(); }

    // The bundle's icon file named in its Info.plist, when there is a readable one. Reads files:
    // never on the GUI thread.
    static std::optional<QImage> bundleImage(const std::filesystem::path& bundle, int pixels);
    // The image file a desktop entry names by its absolute path. Reads files as above.
    static std::optional<QImage> entryImage(const std::filesystem::path& file, int pixels);
    // The icon `name` of `theme` (or of the themes after it) as `lookup` finds it. Reads files as above.
    static std::optional<QImage> themedImage(IconThemeLookup& lookup, const std::string& name, const std::string& theme,
                                             int pixels);

signals:
    void iconsChanged();

private:
    struct Stored {
        std::optional<std::string> entryIcon; // what it was made from; another one is looked up anew
        QPixmap image;
    };
    struct Reader;
    void read(const InstalledApp& app, const std::optional<std::filesystem::path>& url, int pixels, qreal scale);
    void store(const NodeID& id, const std::optional<std::string>& entryIcon, QPixmap image, qreal scale);

    std::unordered_map<NodeID, Stored> icons_;
    std::unordered_map<NodeID, std::optional<std::string>> reading_; // by the entry icon being read for
    std::shared_ptr<Reader> reader_;
    std::optional<std::string> theme_;
};

// The catalogue's applications as list rows.
class ApplicationsListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    void setApps(std::vector<InstalledApp> apps);
    const std::vector<InstalledApp>& apps() const { return apps_; }

    // "Name, size[, running][, in the Trash]".
    static QString accessibleLabel(const InstalledApp& app);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<InstalledApp> apps_;
};

class ApplicationsView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 24;
    static constexpr int spacing = 16;

    ApplicationsView(AppModel& model, std::shared_ptr<IconCache> icons, QWidget* parent = nullptr);

    AppModel& model() const { return model_; }
    IconCache& icons() const { return *icons_; }

    // The header's second line for the model's catalogue now.
    QString subtitle() const;
    // The help of a row's "Uninstall…".
    QString uninstallHelp(const InstalledApp& app) const;
    // A row's second line: a bundle's identifier, or the name its package manager knows it by
    // (a Flatpak's id, a snap's name); empty for a folder or an AppImage, which have neither.
    QString identifierText(const InstalledApp& app) const;
    // The same as the tooltip that shows it: the name in it is never read as markup.
    QString uninstallTooltip(const InstalledApp& app) const { return ScreenText::tooltip(uninstallHelp(app)); }
    std::optional<std::string> blocker(const InstalledApp& app) const;
    bool uninstallEnabled(const InstalledApp& app) const;
    static bool hasQuit(const InstalledApp& app) { return app.isRunning && !app.isRemoved; }
    // The badges of a row, in order.
    static std::vector<std::string> badges(const InstalledApp& app);

    ScreenHeader* header() const { return header_; }
    QWidget* checkingLine() const { return checking_; }
    Callout* emptyCallout() const { return empty_; }
    Callout* homeWarning() const { return homeWarning_; }
    QLabel* explanation() const { return explanation_; }
    QListView* list() const { return list_; }
    ApplicationsListModel* rows() const { return rows_; }
    // Where a row's buttons are drawn, in the list's viewport (an empty rect: no such button).
    QRect quitRect(int row) const;
    QRect uninstallRect(int row) const;
    // Where a row's icon is drawn, in the list's viewport.
    QRect iconRect(int row) const;

private:
    void scheduleRefresh() { refreshes_.schedule(); }
    void refresh();

    AppModel& model_;
    std::shared_ptr<IconCache> icons_;
    ScreenHeader* header_;
    QWidget* checking_;
    Callout* empty_;
    Callout* homeWarning_;
    QLabel* explanation_;
    QListView* list_;
    ApplicationsListModel* rows_;
    CoalescedRefresh refreshes_{this, model_, [this] { refresh(); }};
};

} // namespace bytegarden
