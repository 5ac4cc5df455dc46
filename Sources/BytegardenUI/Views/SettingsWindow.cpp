#include "BytegardenUI/Views/SettingsWindow.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/Screens.hpp"

#include <QVBoxLayout>

namespace bytegarden {

SettingsWindow::SettingsWindow(AppModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model), content_(Screens::makeSettingsScene(model)) {
    setObjectName(QStringLiteral("SettingsWindow"));
    setWindowTitle(QStringLiteral("Settings"));
    // Closing the main window quits the application, even while this one is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (Screens::isCentred(content_)) layout->addWidget(content_, 1, Qt::AlignCenter);
    else layout->addWidget(content_, 1);
    resize(640, 520);
    connect(&model_, &AppModel::paletteStyleChanged, this,
            [this] { bytegarden::setPaletteStyle(this, model_.paletteStyle()); });
    bytegarden::setPaletteStyle(this, model_.paletteStyle());
}

} // namespace bytegarden
