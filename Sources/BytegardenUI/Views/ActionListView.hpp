#pragma once
// A list whose rows carry push buttons that its delegate paints, with their keyboard focus and
// their accessibility elements, so a long list never becomes a widget per row.
#include <QAccessible>
#include <QListView>
#include <QRect>
#include <QString>

#include <map>
#include <utility>
#include <vector>

namespace bytegarden {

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

} // namespace bytegarden
