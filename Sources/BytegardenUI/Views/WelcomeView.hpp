#pragma once
// The first screen: choose or drop a folder to scan, scan a recent scope again, and what stays on
// this computer. It starts scans only through the model and never changes the route itself.
#include "BytegardenUI/Views/CoalescedRefresh.hpp"

#include <QAbstractListModel>
#include <QListView>
#include <QWidget>

class QLabel;
class QPushButton;

namespace bytegarden {

class AppModel;
class Card;

// The card that takes a folder dragged from a file manager (text/uri-list) and hands the dropped
// URLs to the model. Its one piece of state is the drop highlight.
class DropCard final : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 16;
    static constexpr int spacing = 12;
    static constexpr qreal cornerRadius = 10;
    static constexpr qreal dash = 6;
    static constexpr qreal gap = 4;
    static constexpr double highlightOpacity = 0.12;

    DropCard(AppModel& model, QWidget* chooseButton, QWidget* parent = nullptr);

    bool isDropTarget() const { return isDropTarget_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setDropTarget(bool value);

    AppModel& model_;
    bool isDropTarget_ = false;
};

// The recent scopes, one row each: drive symbol, display-safe name, file system, "Scan".
class RecentScopesModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { FilesystemRole = Qt::UserRole + 1, ScanLabelRole };

    explicit RecentScopesModel(AppModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    void reload();

private:
    AppModel& model_;
};

// Shows every row at once (the screen scrolls, not the list); a row's "Scan" button is drawn by
// the delegate and pressed by the mouse or by Return/Space on the current row.
class RecentScopesView final : public QListView {
    Q_OBJECT
public:
    static constexpr int rowHeight = 36;

    RecentScopesView(AppModel& model, RecentScopesModel* rows, QWidget* parent = nullptr);

    // The button's rectangle in the row's rectangle.
    static QRect buttonRect(const QRect& row, const QFont& font);
    void scanRow(int row);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    void fitRows();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    AppModel& model_;
    int pressedRow_ = -1;
};

class WelcomeView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 32;
    static constexpr int spacing = 24;
    static constexpr int maximumWidth = 760;
    static constexpr int headingSpacing = 8;
    static constexpr int cardSpacing = 8;

    explicit WelcomeView(AppModel& model, QWidget* parent = nullptr);

    QPushButton* chooseButton() const { return chooseButton_; }
    DropCard* dropCard() const { return dropCard_; }
    Card* recentCard() const { return recentCard_; }
    RecentScopesView* recentList() const { return recentList_; }
    // None where the system has no privacy settings to open (SystemBridges::hasPrivacySettings).
    QPushButton* privacyButton() const { return privacyButton_; }

    // The choose button's action: the one "Scan Folder or Volume…" command.
    void choose();

private:
    void scheduleRefresh() { refreshes_.schedule(); }
    void refresh();
    void refreshColors();
    QWidget* bullet(const QString& text);

    AppModel& model_;
    QPushButton* chooseButton_;
    DropCard* dropCard_;
    Card* recentCard_;
    RecentScopesModel* recentRows_;
    RecentScopesView* recentList_;
    QPushButton* privacyButton_ = nullptr;
    QList<QLabel*> inkLabels_;
    QList<QLabel*> mutedLabels_;
    QList<QLabel*> bulletIcons_;
    CoalescedRefresh refreshes_{this, model_, [this] { refresh(); }};
    bool scopesStale_ = true;
    bool shownScanning_ = false;
};

} // namespace bytegarden
