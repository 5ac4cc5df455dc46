#pragma once
// About: the versions that run, whether the application is sandboxed, and three short texts on
// the privacy claim, the numbers and the acknowledgements. No controls.
#include <QWidget>

class QLabel;

namespace bytegarden {

class AppModel;

class AboutView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int maximumWidth = 760;
    static constexpr int columnSpacing = 16;
    static constexpr int rowSpacing = 4;
    static constexpr int textSpacing = 8;

    explicit AboutView(AppModel& model, QWidget* parent = nullptr);

    // The value of the "Sandbox" row.
    static QString sandboxText(bool sandboxed);

    QLabel* sandboxLabel() const { return sandbox_; }

private:
    QLabel* sandbox_ = nullptr;
};

} // namespace bytegarden
