#pragma once
// Finding the file dialog a test's action opened, as a user sees it on screen.
#include <QApplication>
#include <QFileDialog>

namespace bytegarden::testing {

// The visible file dialog among the top-level windows, or null.
inline QFileDialog* shownFileDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) return dialog;
    return nullptr;
}

// The visible file dialog that saves, or null.
inline QFileDialog* savePanel() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<QFileDialog*>(widget);
            panel && panel->isVisible() && panel->acceptMode() == QFileDialog::AcceptSave)
            return panel;
    return nullptr;
}

} // namespace bytegarden::testing
