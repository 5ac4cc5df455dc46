#pragma once
// Settings: the palette with its preview and the animations toggle, the exclusion patterns of
// future scans, the diagnostics consent and the privacy note, the database location and clearing
// local scan data after a confirmation. Every change goes through the model; the screen keeps
// only its new-pattern field and whether the confirmation is shown.
#include "BytegardenUI/Views/CoalescedRefresh.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <array>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace bytegarden {

class AppModel;
class Callout;
class RowListView;

// The five kind colours of the palette style the widget draws in.
class PaletteSwatches final : public QWidget {
    Q_OBJECT
public:
    static constexpr int swatchWidth = 30;
    static constexpr int swatchHeight = 16;
    static constexpr qreal cornerRadius = 4;
    static constexpr int spacing = 8;

    explicit PaletteSwatches(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class SettingsView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int maximumWidth = 760;

    explicit SettingsView(AppModel& model, QWidget* parent = nullptr);

    // "Classic palette: Indigo folders, teal files. The original."
    static QString previewLabel(int styleIndex);
    // Whether "Add" is enabled for the field's text: spaces and tabs trimmed, line breaks kept.
    static bool canAdd(const QString& text);

    // The controls, for tests.
    const std::vector<QAbstractButton*>& paletteSegments() const { return segments_; }
    QWidget* palettePreview() const { return preview_; }
    QLabel* blurbLabel() const { return blurb_; }
    QCheckBox* animationsToggle() const { return animations_; }
    RowListView* ruleList() const { return rules_; }
    QLineEdit* patternField() const { return field_; }
    QPushButton* addButton() const { return add_; }
    QCheckBox* diagnosticsToggle() const { return diagnostics_; }
    // None where the system has no privacy settings to open (SystemBridges::hasPrivacySettings).
    QPushButton* privacyButton() const { return privacy_; }
    QLabel* locationLabel() const { return location_; }
    QPushButton* clearButton() const { return clear_; }
    // The confirmation while it is shown (confirmClear).
    QMessageBox* confirmation() const { return confirmation_; }
    // What the model answered when clearing was refused or failed, while its sentence stands.
    Callout* clearRefusal() const { return refusal_; }

private:
    QWidget* appearanceCard();
    QWidget* scanningCard();
    QWidget* privacyCard();
    QWidget* localDataCard();
    void scheduleRefresh() { refreshes_.schedule(); }
    void refresh();
    void submitPattern();
    void askToClear();
    void confirmationFinished(QAbstractButton* clicked);

    AppModel& model_;
    CoalescedRefresh refreshes_{this, model_, [this] { refresh(); }};

    std::vector<QAbstractButton*> segments_;
    QButtonGroup* segmentGroup_ = nullptr;
    QWidget* preview_ = nullptr;
    QLabel* blurb_ = nullptr;
    QCheckBox* animations_ = nullptr;
    RowListView* rules_ = nullptr;
    QLineEdit* field_ = nullptr;
    QPushButton* add_ = nullptr;
    QCheckBox* diagnostics_ = nullptr;
    QPushButton* privacy_ = nullptr;
    QLabel* location_ = nullptr;
    QPushButton* clear_ = nullptr;
    Callout* refusal_ = nullptr;
    QPointer<QMessageBox> confirmation_;
    QPushButton* deleteChoice_ = nullptr;
};

} // namespace bytegarden
