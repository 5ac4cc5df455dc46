#pragma once
// The explorer screen: the open snapshot one folder at a time, with its location bar and pickers,
// the snapshot's totals, the map with its legend or the list, and the details of the selection.
// The header lives in ExploreHeader.cpp, the legend in ExploreLegend.cpp, the list in
// NodeTableView.cpp.
#include "BytegardenUI/Theme/StatTile.hpp"
#include "BytegardenUI/Views/CoalescedRefresh.hpp"
#include "Domain/Identifiers.hpp"
#include "Presentation/Palette.hpp"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <array>
#include <optional>
#include <vector>

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QLayout;
class QScrollArea;
class QSplitter;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace bytegarden {

class AppModel;
class DetailsPanel;
class ExploreModel;
class PlaceholderView;

// A row of exclusive, checkable segments; its title is for assistive technologies only.
class SegmentedPicker : public QWidget {
    Q_OBJECT
public:
    SegmentedPicker(const QString& title, const QStringList& labels, int width, const QString& help,
                    QWidget* parent = nullptr);
    int selected() const;
    void setSelected(int index);
    QAbstractButton* segment(int index) const;

signals:
    void chosen(int index);

protected:
    // The track the segments lie on, and the dividers between them.
    void paintEvent(QPaintEvent* event) override;

private:
    QButtonGroup* group_;
};

// The location bar (up button and breadcrumbs) and the Measure, Color and View pickers.
class ExploreHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 8;
    static constexpr int crumbSpacing = 4;

    explicit ExploreHeader(AppModel& model, QWidget* parent = nullptr);
    void refresh();

    QToolButton* upButton() const { return up_; }
    QScrollArea* breadcrumbs() const { return crumbs_; }
    SegmentedPicker* measurePicker() const { return measure_; }
    SegmentedPicker* colorPicker() const { return color_; }
    SegmentedPicker* viewPicker() const { return view_; }

private:
    void rebuildCrumbs();
    void recolour();

    AppModel& model_;
    QToolButton* up_;
    QScrollArea* crumbs_;
    QWidget* crumbRow_;
    std::vector<std::pair<NodeID, std::string>> shownCrumbs_;
    SegmentedPicker* measure_;
    SegmentedPicker* color_;
    SegmentedPicker* view_;
};

// One swatch of the legend: a 12-point rounded square and its label; as a kind toggle it fades.
class LegendItem : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int swatch = 12;
    static constexpr int gap = 4;

    LegendItem(QColor colour, const QString& label, QWidget* parent = nullptr);
    void setColour(const QColor& colour);
    void setFaded(bool faded);
    bool isFaded() const { return faded_; }
    QSize sizeHint() const override;
    // A label is never cut: the row gives way in its hint instead.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
    bool faded_ = false;
};

// The row under the map: the colours of the current colouring, the kind toggles, the usage hint
// and how many items are listed but not drawn.
class ExploreLegend : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 12;
    static constexpr double fadedOpacity = 0.38;
    // A faded kind's label on the legend's surface: paler, still readable. Its pen is kept above
    // 4.5:1, since the thin strokes of a caption paint lighter than the pen.
    static constexpr double fadedLabelContrast = 5.5;

    explicit ExploreLegend(AppModel& model, QWidget* parent = nullptr);
    void refresh();

    const std::vector<LegendItem*>& items() const { return items_; }
    QAbstractButton* showAllButton() const { return showAll_; }
    // The hint's phrases, each an item of the row so that a dot joins two on one line only; the
    // filtered hint shows the first alone.
    const std::array<QLabel*, 3>& hintParts() const { return hintParts_; }
    // The hint as it reads: the phrases shown, joined by dots.
    QString hintText() const;
    QLabel* notDrawn() const { return notDrawn_; }
    // Where the dots stand: one before each phrase or count that follows another item on its line.
    std::vector<QRect> separators() const;

    static QString categoryLabel(CategoryColor category);

protected:
    // The dots between the row's items.
    void paintEvent(QPaintEvent* event) override;

private:
    // Puts the swatches, "Show all", the hint and the not-drawn count into the row, in order.
    void placeItems();

    AppModel& model_;
    // The screen may outlive the model until its deferred deletion; a theme change then stops here.
    QPointer<AppModel> alive_;
    // Wraps onto more lines when the row is narrow.
    QLayout* flow_;
    std::vector<LegendItem*> items_;
    std::optional<int> shownMode_;
    QAbstractButton* showAll_;
    std::array<QLabel*, 3> hintParts_{};
    QLabel* notDrawn_;
};

class ExploreView : public QWidget {
    Q_OBJECT
public:
    static constexpr int margin = 16;
    static constexpr int rowSpacing = 12;
    static constexpr int contentSpacing = 8;
    static constexpr int contentMinWidth = 480;
    static constexpr int detailsMinWidth = 280;
    static constexpr int detailsIdealWidth = 320;
    static constexpr int detailsMaxWidth = 420;
    static constexpr qreal workAreaRadius = 16;

    explicit ExploreView(AppModel& model, QWidget* parent = nullptr);
    ~ExploreView() override;

    // Whether the screen shows its content (an explore state and a summary) or the placeholder.
    bool showsContent() const;
    PlaceholderView* placeholder() const { return placeholder_; }
    ExploreHeader* header() const { return header_; }
    const std::array<StatTile*, 4>& tiles() const { return tiles_; }
    // The map or the list, whichever the view mode shows.
    QWidget* contentView() const { return content_; }
    ExploreLegend* legend() const { return legend_; }
    DetailsPanel* details() const { return details_; }

    // The seven explore keys; true when the key is one of them (it is then consumed).
    bool handleKey(int key);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // While shown, the screen tells the model that it will paint the open folder.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void scheduleRefresh() { refreshes_.schedule(); }
    void refresh();
    void showContentFor(int mode);

    AppModel& model_;
    // A queued refresh may come after the model is gone.
    QPointer<AppModel> alive_;
    CoalescedRefresh refreshes_{this, model_, [this] { refresh(); }};
    QStackedLayout* stack_;
    PlaceholderView* placeholder_;
    QWidget* screen_;
    ExploreHeader* header_;
    std::array<StatTile*, 4> tiles_{};
    QWidget* contentPane_;
    QVBoxLayout* contentColumn_;
    QWidget* content_ = nullptr;
    ExploreLegend* legend_ = nullptr;
    std::optional<int> contentMode_;
    DetailsPanel* details_;
    bool toldShown_ = false;
    void tellShown(bool shown);
    // The map or list painted the open folder: told to the model once that paint is done.
    void contentPainted(QObject* painted);
};

} // namespace bytegarden
