/*
 * Lays out the settings as four cards and keeps them in step with AppModel. The card functions
 * fill in the widget pointers that refresh writes through, so the constructor builds the cards
 * before it first calls refresh. What the user changes goes to the model, whose signals schedule a
 * refresh that copies its state into the controls. Clearing local data is confirmed first:
 * askToClear opens the box, confirmationFinished starts the clear, and a refusal or failure
 * appears in a callout below the button.
 */
#include "BytegardenUI/Views/SettingsView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/AccessibleEvents.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenStyle.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace bytegarden {

namespace {

constexpr const char* title = "Settings";
constexpr const char* appearanceTitle = "Appearance";
constexpr const char* appearanceText = "Bytegarden follows the system appearance, text size, and contrast settings. "
                                       "The palette changes the map's colours and the accent only.";
constexpr const char* paletteLabel = "Palette";
// The desktop's switch for animations is what stands for less motion here.
constexpr const char* animationsText =
    "Animate selection changes (off automatically when the desktop's animations are off)";
constexpr const char* scanningTitle = "Scanning";
constexpr const char* scanningText =
    "Names matching these patterns are shown as excluded and not counted. Exclusions apply to the next scan.";
constexpr const char* patternPlaceholder = "Name pattern, e.g. node_modules or *.tmp";
constexpr const char* addTitle = "Add";
constexpr const char* removeTitle = "Remove";
constexpr const char* privacyTitle = "Privacy";
constexpr const char* diagnosticsText = "Share coarse, anonymous diagnostics";
constexpr const char* consentText =
    "Off by default. This build has no diagnostics service and sends nothing regardless of this setting; the choice "
    "is stored so a future build can honor it. Diagnostics can never include file names, paths, or contents.";
constexpr const char* permissionHeading = "Some folders need permission";
constexpr const char* permissionText =
    "Bytegarden only reads the folder you picked. Items it could not read are counted and labeled.";
constexpr const char* privacyButtonTitle = "Open Privacy Settings…";
constexpr const char* localDataTitle = "Local data";
constexpr const char* storedAt = "Snapshots are stored at:";
constexpr const char* clearTitle = "Clear local scan data…";
constexpr const char* clearingTitle = "Clearing…";
constexpr const char* confirmTitle = "Delete all snapshots and scan history on this computer?";
constexpr const char* confirmMessage = "Your files are not touched. Only Bytegarden's own records are removed.";
constexpr const char* deleteTitle = "Delete scan data";
constexpr const char* cancelTitle = "Cancel";
constexpr int cardSpacing = 8;
constexpr int headingTopPadding = 4;

// Both the width of the strip and the order in which it is drawn come from this list, so a
// category added here needs no other change to the swatches.
constexpr std::array<CategoryColor, 5> swatchCategories{CategoryColor::directory, CategoryColor::regular,
                                                        CategoryColor::package, CategoryColor::symlink,
                                                        CategoryColor::special};

Card* makeCard(const char* cardTitle) {
    auto* card = new Card;
    card->contentLayout()->setSpacing(cardSpacing);
    card->addWidget(makeLabel(QString::fromUtf8(cardTitle), TextStyle::headline, Tone::ink));
    return card;
}

QString qtext(const std::string& text) { return QString::fromStdString(text); }

} // namespace

// MARK: Swatches

PaletteSwatches::PaletteSwatches(QWidget* parent) : QWidget(parent) {
    // The fixed policy keeps layouts from stretching the strip, so paintEvent can draw at constant
    // offsets that match sizeHint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    followTheme(this);
}

QSize PaletteSwatches::sizeHint() const {
    const int count = static_cast<int>(swatchCategories.size());
    // Five swatches take five widths and the four gaps between them. The extra pixel each way
    // makes room for the outline, which reaches half a pixel beyond the swatches on each side.
    return {count * swatchWidth + (count - 1) * spacing + 1, swatchHeight + 1};
}

void PaletteSwatches::paintEvent(QPaintEvent*) {
    Theme theme = Theme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme.color(theme.palette.border), 1.0));
    // The half-pixel offset centres the 1-pixel pen on a pixel, so the antialiased outline stays
    // sharp instead of spreading over two.
    qreal x = 0.5;
    for (CategoryColor category : swatchCategories) {
        QPainterPath path;
        path.addRoundedRect(QRectF(x, 0.5, swatchWidth, swatchHeight), cornerRadius, cornerRadius);
        // The fill goes first, because it would otherwise cover the inner half of the outline.
        painter.fillPath(path, toQColor(categoryFill(category, theme.scheme, theme.style)));
        painter.drawPath(path);
        x += swatchWidth + spacing;
    }
}

// MARK: Screen

SettingsView::SettingsView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("SettingsView"));
    QVBoxLayout* column = makeScrollingColumn(this, maximumWidth);
    addToColumn(column, new ScreenHeader(QString::fromUtf8(title)));
    addToColumn(column, appearanceCard());
    addToColumn(column, scanningCard());
    addToColumn(column, privacyCard());
    addToColumn(column, localDataCard());

    followTheme(this, [this] { refreshThemeSheets(this); });
    connect(&model_, &AppModel::paletteStyleChanged, this, &SettingsView::scheduleRefresh);
    connect(&model_, &AppModel::animationsEnabledChanged, this, &SettingsView::scheduleRefresh);
    connect(&model_, &AppModel::diagnosticsOptInChanged, this, &SettingsView::scheduleRefresh);
    connect(&model_, &AppModel::exclusionRulesChanged, this, &SettingsView::scheduleRefresh);
    connect(&model_, &AppModel::errorMessageChanged, this, &SettingsView::scheduleRefresh);
    // This handles a clear that ends after confirmationFinished has returned. A refusal that is
    // there as soon as clearLocalData returns is picked up in confirmationFinished.
    connect(&model_, &AppModel::clearingLocalDataChanged, this, [this] {
        // A failed clear comes back as the model's sentence once the clearing ends.
        if (!model_.isClearingLocalData() && model_.errorMessage()) {
            refusal_->setText(qtext(*model_.errorMessage()));
            refusal_->show();
        }
        scheduleRefresh();
    });
    // Runs directly, so the controls show the model's values before any signal has come.
    refresh();
}

QString SettingsView::previewLabel(int styleIndex) {
    // The index has to be a valid position in allPaletteStyles, as it is not checked here.
    PaletteStyle style = allPaletteStyles[static_cast<std::size_t>(styleIndex)];
    return qtext(paletteStyleLabel(style) + " palette: " + paletteStyleBlurb(style));
}

// Only spaces and tabs count as blank: an empty text or one of spaces alone gives false, while "
// *.tmp" gives true at its asterisk.
bool SettingsView::canAdd(const QString& text) {
    for (QChar c : text)
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t')) return true;
    return false;
}

QWidget* SettingsView::appearanceCard() {
    Card* card = makeCard(appearanceTitle);
    card->addWidget(makeLabel(QString::fromUtf8(appearanceText), TextStyle::callout, Tone::muted, true));

    auto* picker = new QHBoxLayout;
    picker->addWidget(makeLabel(QString::fromUtf8(paletteLabel), TextStyle::body, Tone::ink));
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    segments->setContentsMargins(0, 0, 0, 0);
    segmentGroup_ = new QButtonGroup(this);
    segmentGroup_->setExclusive(true);
    for (std::size_t i = 0; i < allPaletteStyles.size(); ++i) {
        auto* segment = new QPushButton(actionText(qtext(paletteStyleLabel(allPaletteStyles[i]))));
        segment->setCheckable(true);
        // One of several: a radio button to assistive technologies.
        segment->setAutoExclusive(true);
        segment->setAutoDefault(false);
        // The id is the position in allPaletteStyles. The click handler uses it as an index, and
        // refresh finds the button by the enum's numeric value, so that array has to stay in the
        // enum's order.
        segmentGroup_->addButton(segment, static_cast<int>(i));
        segments->addWidget(segment);
        segments_.push_back(segment);
    }
    // A segmented control: one frame, the chosen segment filled with the accent.
    auto* segmentBox = new QWidget;
    segmentBox->setObjectName(QStringLiteral("PalettePicker"));
    // The group is named for what it chooses; each segment for its palette.
    segmentBox->setAccessibleName(QString::fromUtf8(paletteLabel));
    // Read as a group: the focus entering a segment speaks the group's name before the segment's.
    setAccessibleRole(segmentBox, QAccessible::Grouping);
    segmentBox->setLayout(segments);
    followThemeWithStyleSheet(segmentBox, [segmentBox] {
        Theme theme = Theme::of(segmentBox);
        // HexArgb writes the alpha as well, so a translucent palette colour stays translucent in
        // the style sheet.
        auto css = [](const RGBA& color) { return toQColor(color).name(QColor::HexArgb); };
        // The focus border is one pixel thicker and the padding one pixel smaller, so a segment
        // keeps its size when focused: 1 + 12 equals 2 + 11 across, and 1 + 3 equals 2 + 2 down.
        return QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3; padding: 3px 12px; }"
                              "QPushButton:checked { background-color: %4; color: %5; border-color: %4; }"
                              "QPushButton:focus { border: 2px solid %2; padding: 2px 11px; }")
            .arg(css(theme.palette.surfaceRaised), css(theme.palette.ink), controlBoundary(theme).name(QColor::HexArgb),
                 css(theme.palette.accent), textOn(toQColor(theme.palette.accent)).name(QColor::HexArgb));
    });
    // idClicked comes from a click and not from setChecked, so refresh can check a segment without
    // writing the style back to the model.
    connect(segmentGroup_, &QButtonGroup::idClicked, this,
            [this](int id) { model_.setPaletteStyle(allPaletteStyles[static_cast<std::size_t>(id)]); });
    picker->addWidget(segmentBox);
    picker->addStretch(1);
    card->addLayout(picker);

    // The swatches and the blurb share one parent widget, so refresh can give the whole preview a
    // single accessible name.
    preview_ = new QWidget;
    auto* preview = new QHBoxLayout(preview_);
    preview->setContentsMargins(0, 0, 0, 0);
    preview->setSpacing(PaletteSwatches::spacing);
    preview->addWidget(new PaletteSwatches);
    blurb_ = makeLabel(QString(), TextStyle::caption, Tone::muted);
    preview->addWidget(blurb_, 1);
    card->addWidget(preview_);

    animations_ = new QCheckBox(QString::fromUtf8(animationsText));
    tintText(animations_, Tone::ink);
    // toggled fires for setChecked as well as for clicks, so the comparison leaves out writes of a
    // value the model already holds.
    connect(animations_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != model_.animationsEnabled()) model_.setAnimationsEnabled(on);
    });
    card->addWidget(animations_);
    return card;
}

QWidget* SettingsView::scanningCard() {
    Card* card = makeCard(scanningTitle);
    card->addWidget(makeLabel(QString::fromUtf8(scanningText), TextStyle::callout, Tone::muted, true));
    rules_ = new RowListView(true);
    rules_->setAccessibleName(QStringLiteral("Exclusion rules"));
    // The row number is an index into the model's rules, because refresh builds the rows in the
    // same order. It is checked against the list as it is now, and the rule is then removed by its
    // id.
    connect(rules_, &RowListView::buttonClicked, this, [this](int row) {
        const auto& rules = model_.exclusionRules();
        if (row >= 0 && row < static_cast<int>(rules.size()))
            model_.removeExclusion(rules[static_cast<std::size_t>(row)].id);
    });
    card->addWidget(rules_);

    auto* entry = new QHBoxLayout;
    field_ = new QLineEdit;
    field_->setPlaceholderText(QString::fromUtf8(patternPlaceholder));
    // A prompt is no name: it is dropped once the field holds text.
    field_->setAccessibleName(QStringLiteral("Name pattern"));
    add_ = new QPushButton(QString::fromUtf8(addTitle));
    add_->setAutoDefault(false);
    // textChanged also fires when the field is cleared by code, so Add goes off again after a
    // pattern is submitted.
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) { add_->setEnabled(canAdd(text)); });
    // Return submits even while Add is disabled, so a blank pattern can reach submitPattern by
    // this way.
    connect(field_, &QLineEdit::returnPressed, this, &SettingsView::submitPattern);
    connect(add_, &QPushButton::clicked, this, &SettingsView::submitPattern);
    // The new field is already empty and no change signal has come, so the first state is set by
    // hand.
    add_->setEnabled(false);
    entry->addWidget(field_, 1);
    entry->addWidget(add_);
    card->addLayout(entry);
    return card;
}

QWidget* SettingsView::privacyCard() {
    Card* card = makeCard(privacyTitle);
    diagnostics_ = new QCheckBox(QString::fromUtf8(diagnosticsText));
    tintText(diagnostics_, Tone::ink);
    connect(diagnostics_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != model_.diagnosticsOptIn()) model_.setDiagnosticsOptIn(on);
    });
    card->addWidget(diagnostics_);
    card->addWidget(makeLabel(QString::fromUtf8(consentText), TextStyle::callout, Tone::muted, true));
    auto* heading = makeLabel(QString::fromUtf8(permissionHeading), TextStyle::subheadline, Tone::ink, false,
                              QFont::DemiBold);
    heading->setContentsMargins(0, headingTopPadding, 0, 0);
    card->addWidget(heading);
    card->addWidget(makeLabel(QString::fromUtf8(permissionText), TextStyle::callout, Tone::muted, true));
    // privacy_ is assigned only inside this branch, so code that uses it has to allow for
    // platforms where there is no button.
    if (SystemBridges::hasPrivacySettings) {
        privacy_ = new QPushButton(QString::fromUtf8(privacyButtonTitle));
        privacy_->setAutoDefault(false);
        connect(privacy_, &QPushButton::clicked, this, [] { SystemBridges::openPrivacySettings(); });
        card->addWidget(privacy_);
        card->contentLayout()->setAlignment(privacy_, Qt::AlignLeft);
    }
    return card;
}

QWidget* SettingsView::localDataCard() {
    Card* card = makeCard(localDataTitle);
    card->addWidget(makeLabel(QString::fromUtf8(storedAt), TextStyle::callout, Tone::muted));
    // Read once, when the card is built; refresh does not update it.
    location_ = makeLabel(qtext(model_.services()->databaseLocation()), TextStyle::caption, Tone::ink, true);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system's fixed font comes with a size of its own, so it is given the caption's size to
    // match the text around it.
    fixed.setPixelSize(pixelSize(TextStyle::caption));
    location_->setFont(fixed);
    // Lets the path be selected and copied with the mouse or the keyboard.
    location_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    card->addWidget(location_);
    clear_ = new QPushButton(QString::fromUtf8(clearTitle));
    clear_->setAutoDefault(false);
    tintButton(clear_, Tone::danger);
    connect(clear_, &QPushButton::clicked, this, &SettingsView::askToClear);
    card->addWidget(clear_);
    card->contentLayout()->setAlignment(clear_, Qt::AlignLeft);
    // Starts hidden and without text. The clearing signal and confirmationFinished fill and show
    // it, and refresh hides it once the model has no error message.
    refusal_ = new Callout(Callout::Kind::danger, QString());
    refusal_->hide();
    card->addWidget(refusal_);
    return card;
}

// MARK: State

void SettingsView::refresh() {
    const PaletteStyle style = model_.paletteStyle();
    // The enum's value serves as the button's id and as the index for previewLabel, which relies
    // on allPaletteStyles being in the enum's order.
    const int index = static_cast<int>(style);
    if (auto* segment = segmentGroup_->button(index)) segment->setChecked(true);
    setSpokenText(blurb_, qtext(paletteStyleBlurb(style)));
    preview_->setAccessibleName(previewLabel(index));
    {
        // Signals are blocked while the box takes the model's value, so the toggled handler runs
        // only for changes made in the box itself.
        QSignalBlocker quiet(animations_);
        animations_->setChecked(model_.animationsEnabled());
    }
    {
        QSignalBlocker quiet(diagnostics_);
        diagnostics_->setChecked(model_.diagnosticsOptIn());
    }

    std::vector<Row> rows;
    // The rows keep the model's order, because the remove handler turns a row number back into a
    // rule by position.
    for (const auto& rule : model_.exclusionRules()) {
        Row row;
        // Only the shown text is cleaned. Removal goes by the rule's id, so replaced characters
        // cannot make it miss the rule.
        QString value = ScreenText::safe(rule.pattern.value());
        RowText pattern{value, TextStyle::body, Tone::ink, true};
        row.texts.push_back(pattern);
        row.button = QString::fromUtf8(removeTitle);
        // The visible title is the same in each row, so the spoken name adds the pattern to tell
        // the buttons apart.
        row.buttonAccessibleName = QStringLiteral("Remove exclusion ") + value;
        row.buttonRemoves = true;
        row.accessibleText = value;
        rows.push_back(std::move(row));
    }
    rules_->setRows(std::move(rows));
    // With no rules the list is hidden, so no empty frame stands above the entry field.
    rules_->setVisible(!model_.exclusionRules().empty());

    // The clearing runs for seconds on a large database; the button says so meanwhile.
    const bool clearing = model_.isClearingLocalData();
    clear_->setText(QString::fromUtf8(clearing ? clearingTitle : clearTitle));
    // Disabled while clearing, so a second clear cannot be started from this button.
    clear_->setEnabled(!clearing);

    // The refusal stays beside the button for as long as the model's sentence stands.
    if (!model_.errorMessage()) refusal_->hide();
}

void SettingsView::submitPattern() {
    // The model trims and ignores an empty pattern; the field empties whatever it did.
    model_.addExclusion(field_->text().toStdString());
    // Clearing the field also emits textChanged, which disables Add.
    field_->clear();
}

void SettingsView::askToClear() {
    // One box at a time: asking again while a confirmation is open does nothing.
    if (confirmation_) return;
    auto* box = new QMessageBox(this);
    // The box deletes itself once closed, so the pointers kept to it and its button must not be
    // used after the answer.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("ClearDataConfirmation"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QString::fromUtf8(clearTitle));
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromUtf8(confirmTitle));
    box->setInformativeText(QString::fromUtf8(confirmMessage));
    // Kept so that confirmationFinished can tell this button from Cancel by its pointer.
    deleteChoice_ = box->addButton(QString::fromUtf8(deleteTitle), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QString::fromUtf8(cancelTitle), QMessageBox::RejectRole);
    // Cancel answers both Return and Escape, so deleting takes a deliberate choice of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::buttonClicked, this, &SettingsView::confirmationFinished);
    confirmation_ = box;
    // open returns at once, and the answer arrives later through buttonClicked. The pointer and
    // the connection are therefore set before it.
    box->open();
}

void SettingsView::confirmationFinished(QAbstractButton* clicked) {
    // Compared before the pointers are reset below. Whatever is not the delete button, null
    // included, counts as no.
    const bool clear = clicked && clicked == deleteChoice_;
    confirmation_ = nullptr;
    deleteChoice_ = nullptr;
    if (!clear) return;
    // A copy and not a reference, so it still holds the old sentence after clearLocalData has
    // changed the model's.
    const auto before = model_.errorMessage();
    model_.clearLocalData();
    // A refusal (a scan or a move is running) or a failure comes back as the model's sentence;
    // it is shown here too, since this window may not be the one its alert opens over.
    const auto& after = model_.errorMessage();
    // A sentence that stood before the call is not taken for an answer to this clear; only a new
    // or changed one is shown.
    if (after && after != before) {
        refusal_->setText(qtext(*after));
        refusal_->show();
    }
}

} // namespace bytegarden
