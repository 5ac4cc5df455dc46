#include "BytegardenUI/Views/SettingsWindow.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/SettingsScene.hpp"
#include "BytegardenUI/Views/KeyboardConventions.hpp"
#include "BytegardenUI/Views/Screens.hpp"
#include "BytegardenUI/Views/WindowPlacement.hpp"

#include <QVBoxLayout>

namespace bytegarden {

SettingsWindow::SettingsWindow(AppModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model), content_(Screens::makeSettingsScene(model)) {
    setObjectName(QStringLiteral("SettingsWindow"));
    KeyboardConventions::install();
    setWindowTitle(QStringLiteral("Settings"));
    // Closing the main window quits the application, even while this one is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The scene has its own size and carries the model's palette style itself.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content_);
    WindowPlacement::closeWithKeys(this);
}

void SettingsWindow::present() {
    if (!isVisible()) {
        const QSize scene(SettingsSceneView::sceneWidth, SettingsSceneView::sceneHeight);
        content_->setFixedSize(WindowPlacement::fitted(this, parentWidget(), scene));
        adjustSize();
        WindowPlacement::centre(this, parentWidget());
    }
    show();
    raise();
    activateWindow();
}

} // namespace bytegarden
