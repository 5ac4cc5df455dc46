/*
 * Each scene builds its screen first and passes it to the shared base constructor, which fills the
 * wrapper with it and, if asked, applies the model's palette style. The base also paints the
 * canvas colour behind the screen.
 */
#include "BytegardenUI/SettingsScene.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/Screens.hpp"
#include "BytegardenUI/Views/SettingsView.hpp"

#include <QPainter>
#include <QVBoxLayout>

namespace bytegarden {

SceneWrapper::SceneWrapper(AppModel& model, QWidget* content, bool carriesPaletteStyle, QWidget* parent)
    : QWidget(parent), model_(model), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Adding the screen also makes the wrapper its parent, so it is deleted with the wrapper.
    layout->addWidget(content_);
    if (carriesPaletteStyle) {
        bytegarden::setPaletteStyle(this, model_.paletteStyle());
        // The signal reports only later changes, hence the call above; with the wrapper as
        // context, the connection ends when it is destroyed.
        connect(&model_, &AppModel::paletteStyleChanged, this,
                [this] { bytegarden::setPaletteStyle(this, model_.paletteStyle()); });
    }
    followTheme(this);
}

void SceneWrapper::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Looked up on every paint, so no stale colour is kept.
    Theme theme = Theme::of(this);
    painter.fillRect(rect(), theme.color(theme.palette.canvas));
}

SettingsSceneView::SettingsSceneView(AppModel& model, QWidget* parent)
    : SceneWrapper(model, new SettingsView(model), true, parent) {
    setObjectName(QStringLiteral("SettingsSceneView"));
    setFixedSize(sceneWidth, sceneHeight);
}

CleanupReviewSceneView::CleanupReviewSceneView(AppModel& model, QWidget* parent)
    : SceneWrapper(model, new CleanupReviewView(model), false, parent) {
    setObjectName(QStringLiteral("CleanupReviewSceneView"));
}

SidebarSceneView::SidebarSceneView(AppModel& model, QWidget* parent)
    : SceneWrapper(model, Screens::makeSidebar(model), true, parent) {
    setObjectName(QStringLiteral("SidebarSceneView"));
    // Only the width is fixed; the height can follow the window.
    setFixedWidth(sceneWidth);
}

ApplicationsSceneView::ApplicationsSceneView(AppModel& model, QWidget* parent)
    : SceneWrapper(model, Screens::make(AppRoute(AppRoute::Apps{}), model), true, parent) {
    setObjectName(QStringLiteral("ApplicationsSceneView"));
}

} // namespace bytegarden
