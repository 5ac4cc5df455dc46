#pragma once
// The list tables of the feature screens: rows from a model on a rounded `surface` box, with a
// centred muted sentence while the model has no rows.
#include <QTableView>

namespace bytegarden {

class SurfaceTable : public QTableView {
    Q_OBJECT
public:
    static constexpr qreal cornerRadius = 16;
    // Room left around the rows so that the rounded corners show.
    static constexpr int inset = 6;

    explicit SurfaceTable(QWidget* parent = nullptr);

    // Shown centred while the model has no rows; nothing when empty.
    void setEmptyText(const QString& text);
    const QString& emptyText() const { return emptyText_; }
    // The sentence shown now: the empty text while there are no rows, else nothing.
    QString overlayText() const;

    // A column that takes what the flexible columns leave, or one of a given ideal width.
    void setFlexibleColumn(int column);
    void setColumnWidths(int column, int minimum, int ideal);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refreshColors();
    void fitFlexibleColumns();

    QString emptyText_;
    QList<int> flexible_;
    QHash<int, int> minimumWidths_;
};

} // namespace bytegarden
