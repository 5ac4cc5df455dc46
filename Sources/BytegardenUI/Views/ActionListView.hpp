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
// Right between the row itself and its actions, Home and End to the first and last row, Space and
// Return press the focused action, which the delegate draws with the focus frame (the row itself
// is ringed by the list). The focus comes into the list on the row's first action, or on the row
// itself where that action uninstalls, removes or moves something, so that a Return right after
// the focus came acts on nothing. Assistive technologies see each row as a list item whose
// actions are push buttons named by their titles, with a press action.
class ActionListView : public QListView {
    Q_OBJECT
public:
    struct Action {
        QString name;
        QString description; // read after the name; empty: none
        QRect rect;          // in viewport coordinates
        bool enabled = true;
        bool destructive = false; // uninstalls, removes or moves: the focus never comes in on it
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
    // The focused action of the focused row; -1 while the row itself has the focus.
    int focusedAction() const { return focusAction_; }
    // True when the list has keyboard focus on this action (-1: on the row itself): the delegate
    // draws its focus frame.
    bool showsFocus(int row, int action) const;
    // Moves the keyboard focus to an action, or to the row itself with -1 (the list keeps it while
    // it has focus itself).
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
    void paintEvent(QPaintEvent* event) override;

private:
    void rowsChanged();
    void dropInterfaces();
    int actionCount(int row) const;
    // The next row after `row` in `step` direction that has an action, or -1.
    int nextRowWithActions(int row, int step) const;
    // Where the focus comes into a row: its first action, or the row itself when that one is destructive.
    int entryAction(int row) const;
    void revealFocus();

    int focusRow_ = -1;
    int focusAction_ = 0;
    // Accessibility ids by row and action (-1: the row itself).
    mutable std::map<std::pair<int, int>, QAccessible::Id> interfaces_;
};

} // namespace bytegarden
