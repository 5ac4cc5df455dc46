#pragma once
// The main window's sidebar: the scan actions, the volume gauge, the open snapshot's screens,
// live changes, the map filters, the cleanup queue and the footer. It reads the model on every
// refresh and changes it only through its operations (or the route and view mode, for pure
// navigation). Its one piece of state is whether the detector filters are expanded.
#include "BytegardenUI/Views/CoalescedRefresh.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace bytegarden {

class AppModel;
struct VolumeCapacity;

// One row of the sidebar that starts something or leads to a screen: the symbol and the title in
// ink across the row's full width. A row that leads to a screen marks the active one with an
// accent background (and the selected state for assistive technologies), never with a selection.
class SidebarRow final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int height = 28;
    static constexpr int iconSize = 16;
    static constexpr int horizontalPadding = 8;
    static constexpr int iconSpacing = 8;
    static constexpr double activeOpacity = 0.14;

    SidebarRow(const QString& title, std::string_view symbol, QWidget* parent = nullptr);

    void setActive(bool active);
    bool isActive() const { return active_; }
    void setTitle(const QString& title);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::string symbol_;
    bool active_ = false;
    bool hovered_ = false;
};

// A sidebar section: a plain header (none for the footer) over its rows.
class SidebarSection final : public QWidget {
    Q_OBJECT
public:
    explicit SidebarSection(const QString& title, QWidget* parent = nullptr);

    void addWidget(QWidget* widget);
    void addLayout(QLayout* layout);
    QLabel* header() const { return header_; }

private:
    QVBoxLayout* rows_;
    QLabel* header_ = nullptr;
};

// The circular capacity gauge: the used share as a ring, the percentage in its middle.
class CapacityGauge final : public QWidget {
    Q_OBJECT
public:
    static constexpr int side = 46;
    static constexpr qreal lineWidth = 5;

    explicit CapacityGauge(QWidget* parent = nullptr);

    void setReading(double fraction, const QString& percent, bool low);
    double fraction() const { return fraction_; }
    const QString& percent() const { return percent_; }
    bool isLow() const { return low_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_ = 0;
    QString percent_;
    bool low_ = false;
};

// A checkbox whose title stays on one line and ends in an ellipsis when the row is too narrow.
class ElidingCheckBox final : public QCheckBox {
    Q_OBJECT
public:
    explicit ElidingCheckBox(const QString& title, QWidget* parent = nullptr);
    const QString& fullTitle() const { return title_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString title_;
};

class Sidebar final : public QWidget {
    Q_OBJECT
public:
    static constexpr int sectionSpacing = 14;
    static constexpr int margin = 10;
    static constexpr int swatchSize = 10;
    static constexpr int gaugeSpacing = 12;
    static constexpr int statSpacing = 2;
    static constexpr int liveSpacing = 6;

    explicit Sidebar(AppModel& model, QWidget* parent = nullptr);

    // The route test of a navigation row: the current route's screen name is the row's identifier.
    static bool isActive(const AppModel& model, std::string_view identifier);
    // "N change notification(s) since this scan." or the quiet sentence for 0.
    static QString changesText(std::int64_t count);
    // The sentence assistive technologies read for the volume row.
    static QString volumeLabel(const VolumeCapacity& capacity);

    bool showDetectors() const { return showDetectors_; }

    SidebarSection* scanSection() const { return scanSection_; }
    SidebarSection* volumeSection() const { return volumeSection_; }
    SidebarSection* thisScanSection() const { return thisScanSection_; }
    SidebarSection* liveSection() const { return liveSection_; }
    SidebarSection* filterSection() const { return filterSection_; }
    SidebarSection* cleanupSection() const { return cleanupSection_; }
    SidebarSection* footerSection() const { return footerSection_; }

    const std::array<SidebarRow*, 5>& scanRows() const { return scanRows_; }
    SidebarRow* mapRow() const { return mapRow_; }
    SidebarRow* listRow() const { return listRow_; }
    SidebarRow* searchRow() const { return searchRow_; }
    SidebarRow* largeFilesRow() const { return largeFilesRow_; }
    SidebarRow* insightsRow() const { return insightsRow_; }
    SidebarRow* appsRow() const { return appsRow_; }
    SidebarRow* queueRow() const { return queueRow_; }
    SidebarRow* historyRow() const { return historyRow_; }
    SidebarRow* settingsRow() const { return settingsRow_; }
    SidebarRow* aboutRow() const { return aboutRow_; }

    // The scrolling part above the footer.
    QScrollArea* scrollArea() const { return scroll_; }
    // The navigation row of the screen shown, or null when none marks it.
    SidebarRow* activeRow() const;

    CapacityGauge* gauge() const { return gauge_; }
    QWidget* volumeStack() const { return volumeStack_; }
    QLabel* totalValue() const { return totalValue_; }
    QLabel* usedValue() const { return usedValue_; }
    QLabel* availableValue() const { return availableValue_; }
    QLabel* liveText() const { return liveText_; }
    QPushButton* rescanButton() const { return rescanButton_; }

    const std::array<QCheckBox*, 5>& kindBoxes() const { return kindBoxes_; }
    QToolButton* detectorsToggle() const { return detectorsToggle_; }
    const std::vector<ElidingCheckBox*>& detectorBoxes() const { return detectorBoxes_; }
    QPushButton* showEverythingButton() const { return showEverything_; }
    QLabel* filterCaption() const { return filterCaption_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildScan();
    void buildVolume();
    void buildThisScan();
    void buildLive();
    void buildFilter();
    void buildCleanup();
    void buildFooter();
    SidebarRow* navRow(SidebarSection* section, const QString& title, std::string_view symbol,
                       std::function<void()> action);
    SidebarRow* actionRow(SidebarSection* section, const QString& title, std::string_view symbol,
                          std::function<void()> action);
    QLabel* helpText(SidebarSection* section, const QString& text, bool caption2);

    void scheduleRefresh() { refreshes_.schedule(); }
    void refresh();
    void refreshVolume();
    void refreshLive();
    void refreshFilters();
    void refreshColors();
    // Scrolls the active row into view once the sections have their new heights: on a short
    // screen the queue's or the applications' row would lie below the fold.
    void revealActiveRow();

    AppModel& model_;
    QScrollArea* scroll_ = nullptr;
    std::size_t shownRouteCase_ = std::size_t(-1);
    bool showDetectors_ = false;
    CoalescedRefresh refreshes_{this, model_, [this] { refresh(); }};
    bool scanning_ = false;

    SidebarSection* scanSection_;
    SidebarSection* volumeSection_;
    SidebarSection* thisScanSection_;
    SidebarSection* liveSection_;
    SidebarSection* filterSection_;
    SidebarSection* cleanupSection_;
    SidebarSection* footerSection_;

    std::array<SidebarRow*, 5> scanRows_{};
    SidebarRow* mapRow_ = nullptr;
    SidebarRow* listRow_ = nullptr;
    SidebarRow* searchRow_ = nullptr;
    SidebarRow* largeFilesRow_ = nullptr;
    SidebarRow* insightsRow_ = nullptr;
    SidebarRow* appsRow_ = nullptr;
    SidebarRow* queueRow_ = nullptr;
    SidebarRow* historyRow_ = nullptr;
    SidebarRow* settingsRow_ = nullptr;
    SidebarRow* aboutRow_ = nullptr;
    std::vector<SidebarRow*> rows_;

    CapacityGauge* gauge_ = nullptr;
    QWidget* volumeStack_ = nullptr;
    std::array<QLabel*, 3> statTitles_{};
    QLabel* totalValue_ = nullptr;
    QLabel* usedValue_ = nullptr;
    QLabel* availableValue_ = nullptr;
    QLabel* liveIcon_ = nullptr;
    QLabel* liveText_ = nullptr;
    QPushButton* rescanButton_ = nullptr;

    std::array<QCheckBox*, 5> kindBoxes_{};
    QToolButton* detectorsToggle_ = nullptr;
    QWidget* detectorsBox_ = nullptr;
    std::vector<ElidingCheckBox*> detectorBoxes_;
    QPushButton* showEverything_ = nullptr;
    QLabel* filterCaption_ = nullptr;

    std::vector<QLabel*> helpTexts_;
};

} // namespace bytegarden
