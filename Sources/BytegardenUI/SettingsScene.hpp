#pragma once
// Wrappers that host one screen at the top of a window of its own and give it what the main
// window would: the model and, where the screen draws in it, the model's palette style, kept in
// step with the model. Only the settings window uses one; the others host the review, the sidebar
// and the applications screen for a window of their own.
#include <QWidget>

namespace bytegarden {

class AppModel;

class SceneWrapper : public QWidget {
    Q_OBJECT
public:
    QWidget* content() const { return content_; }

protected:
    // `content` fills the wrapper; with `carriesPaletteStyle` the wrapper sets the model's style
    // on itself for everything inside it.
    SceneWrapper(AppModel& model, QWidget* content, bool carriesPaletteStyle, QWidget* parent);
    void paintEvent(QPaintEvent* event) override;

    AppModel& model_;
    QWidget* content_;
};

// The settings screen, exactly 720 × 640.
class SettingsSceneView final : public SceneWrapper {
    Q_OBJECT
public:
    static constexpr int sceneWidth = 720;
    static constexpr int sceneHeight = 640;
    explicit SettingsSceneView(AppModel& model, QWidget* parent = nullptr);
};

// The cleanup review, with no frame of its own; the palette style comes from where it is hosted.
class CleanupReviewSceneView final : public SceneWrapper {
    Q_OBJECT
public:
    explicit CleanupReviewSceneView(AppModel& model, QWidget* parent = nullptr);
};

// The main window's sidebar, 260 wide.
class SidebarSceneView final : public SceneWrapper {
    Q_OBJECT
public:
    static constexpr int sceneWidth = 260;
    explicit SidebarSceneView(AppModel& model, QWidget* parent = nullptr);
};

// The applications screen, with a new, empty icon cache.
class ApplicationsSceneView final : public SceneWrapper {
    Q_OBJECT
public:
    explicit ApplicationsSceneView(AppModel& model, QWidget* parent = nullptr);
};

} // namespace bytegarden
