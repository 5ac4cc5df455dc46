#pragma once
// The rows of the review, the receipt, the queue, the history and the settings' rules: data in a
// list model, drawn by one delegate, with at most one push button at a row's trailing edge that
// the delegate draws and clicks itself, so a long list never becomes a widget per row.
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/ActionListView.hpp"

#include <QAbstractListModel>
#include <QListView>
#include <QPersistentModelIndex>
#include <QStyle>
#include <QStyledItemDelegate>

#include <string>
#include <vector>

namespace bytegarden {

struct RowText {
    QString text;
    TextStyle style = TextStyle::body;
    Tone tone = Tone::ink;
    bool monospaced = false;       // the fixed-width face
    bool monospacedDigits = false; // figures of one width
    bool struckThrough = false;
    bool faded = false; // drawn at `fadedOpacity`: what the row names is not offered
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
    bool buttonRemoves = false; // the button takes the row's item away: the keyboard never lands on it first
    QString accessibleText; // the row read as one element
    QString toolTip;        // plain text, shown as it is; empty: none
    QString accessibleDescription; // read after the row's text; empty: none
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
    static constexpr double fadedOpacity = 0.5;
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
