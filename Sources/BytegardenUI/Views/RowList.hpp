#pragma once
// The rows of the review, the receipt, the queue, the history and the settings' rules: data in a
// list model, drawn by one delegate, with at most one push button at a row's trailing edge that
// the delegate draws and clicks itself, so a long list never becomes a widget per row.
#include "BytegardenUI/Theme/TextStyles.hpp"

#include <QAbstractListModel>
#include <QAccessible>
#include <QListView>
#include <QPersistentModelIndex>
#include <QStyle>
#include <QStyledItemDelegate>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bytegarden {

struct Theme;

// A palette role by name, resolved at paint time so rows follow the appearance.
enum class Tone { ink, muted, info, warning, danger };
QColor toneColor(const Theme& theme, Tone tone);

// The keyboard focus on a button a delegate paints: the style's focused button state, and a ring
// in the palette's highlight around it that reads in both looks.
constexpr auto focusedButtonState = QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
void drawFocusRing(QPainter* painter, const QRect& button, const QPalette& palette);

struct RowText {
    QString text;
    TextStyle style = TextStyle::body;
    Tone tone = Tone::ink;
    bool monospaced = false;       // the fixed-width face
    bool monospacedDigits = false; // figures of one width
    bool struckThrough = false;
    Qt::TextElideMode elide = Qt::ElideRight;
    int width = 0; // fixed width in a horizontal row; 0: its own width (the last text takes the rest)
};

struct Row {
    bool isHeader = false; // a section title: `texts` holds the one title
    std::string symbol;    // empty: no symbol
    Tone symbolTone = Tone::muted;
    std::vector<RowText> texts; // stacked top to bottom, or left to right when `horizontal`
    bool horizontal = false;
    QString badge; // a capsule after the texts; empty: none
    Tone badgeTone = Tone::info;
    RowText trailing; // at the trailing edge, before the button; empty text: none
    QString button;   // empty: no button
    QString buttonAccessibleName;
    QString accessibleText; // the row read as one element
};

class RowListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int RowRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;

    void setRows(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<Row> rows_;
};

class RowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int verticalPadding = 4;
    static constexpr int lineSpacing = 2;
    static constexpr int spacing = 12;
    static constexpr int symbolSize = 16;
    static constexpr int headerHeight = 26;

    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    static int rowHeight(const Row& row);
    // Where a row's button is drawn inside the row's rectangle; empty when it has none.
    static QRect buttonRect(const Row& row, const QRect& rect, const QWidget* widget);

signals:
    void buttonClicked(int row);

private:
    QPersistentModelIndex pressed_;
};

// A list whose rows carry push buttons that its delegate paints ("actions"). The list is one stop
// of the Tab chain when any row has an action: Up and Down move between rows with actions, Left and
// Right between a row's actions, Home and End to the first and last, Space and Return press the
// focused one, which the delegate draws with the focus frame. Assistive technologies see each row
// as a list item whose actions are push buttons named by their titles, with a press action.
class ActionListView : public QListView {
    Q_OBJECT
public:
    struct Action {
        QString name;
        QString description; // read after the name; empty: none
        QRect rect;          // in viewport coordinates
        bool enabled = true;
    };

    explicit ActionListView(QWidget* parent = nullptr);
    ~ActionListView() override;

    void setModel(QAbstractItemModel* model) override;

    // The actions of a row, leading to trailing.
    virtual std::vector<Action> actions(int row) const = 0;
    // Presses an action; the list checks that it exists and is enabled first.
    virtual void trigger(int row, int action) = 0;
    // The row read as one element: the model's accessible text.
    virtual QString rowName(int row) const;

    int focusedRow() const { return focusRow_; }
    int focusedAction() const { return focusAction_; }
    // True when the list has keyboard focus on this action: the delegate draws its focus frame.
    bool showsFocus(int row, int action) const;
    // Moves the keyboard focus to an action (the list keeps it while it has focus itself).
    void focusAction(int row, int action);
    // Presses the action if it exists and is enabled.
    bool press(int row, int action);

    // The accessibility elements of a row and of its actions (made once, until the rows change).
    QAccessibleInterface* rowInterface(int row) const;
    QAccessibleInterface* actionInterface(int row, int action) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void rowsChanged();
    void dropInterfaces();
    int actionCount(int row) const;
    // The next row after `row` in `step` direction that has an action, or -1.
    int nextRowWithActions(int row, int step) const;
    void revealFocus();

    int focusRow_ = -1;
    int focusAction_ = 0;
    // Accessibility ids by row and action (-1: the row itself).
    mutable std::map<std::pair<int, int>, QAccessible::Id> interfaces_;
};

// A list of rows on the palette's surface, without selection. With `fitToRows` it is exactly as
// tall as its rows (for lists inside cards, which scroll with their screen).
class RowListView final : public ActionListView {
    Q_OBJECT
public:
    explicit RowListView(bool fitToRows = false, QWidget* parent = nullptr);

    std::vector<Action> actions(int row) const override;
    void trigger(int row, int action) override;

    void setRows(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return model_->rows(); }
    RowListModel* rowModel() const { return model_; }
    // The button of a row in viewport coordinates, for tests and accessibility.
    QRect buttonRect(int row) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void buttonClicked(int row);

private:
    void refreshColors();
    int rowsHeight() const;

    RowListModel* model_;
    RowDelegate* delegate_;
    bool fitToRows_;
};

} // namespace bytegarden
