/*
 * Builds the whole About page in the constructor: a scrolling column with a header, a card of
 * version rows and one card for each entry of a constant table of texts. The values are read once
 * at that moment and nothing here listens to the model, so the page shows the state at its
 * creation.
 */
#include "BytegardenUI/Views/AboutView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Views/KeyboardConventions.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenStyle.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace bytegarden {

namespace {

constexpr const char* title = "About Bytegarden";
constexpr const char* subtitle = "Storage clarity for your computer, on your computer.";
// Written out here, while the application and engine versions come from their own classes, so this
// text has to be changed by hand.
constexpr const char* accountingVersion = "accounting-1";
constexpr const char* sandboxOn = "On";
// Linux runs the application with its user's rights; there is no sandbox to switch on.
constexpr const char* sandboxOff = "Off (runs with your user account's permissions)";

struct TextCard {
    const char* title;
    const char* text;
};
// One card is made per entry, in this order, so a new text needs no other change. The curly quotes
// are not ASCII, which is why the texts go through fromUtf8.
constexpr TextCard textCards[] = {
    {"How to check our privacy claim",
     "Turn Wi-Fi off and scan. Everything works. Bytegarden has no account system and this build contains no "
     "network code at all."},
    {"Honest numbers",
     "“Size” is the nominal size of files. “On disk” is the space actually used, so compressed and sparse files "
     "show less, and files with several names (hard links) are counted once. Folders that could not be read are "
     "counted and labeled, never treated as empty."},
    {"Acknowledgements",
     "Snapshots are kept with SQLite, the public-domain database engine, through a small access layer of our own "
     "over its open-source C interface. Bytegarden is a working name and is not a registered trademark."},
};

} // namespace

AboutView::AboutView(AppModel& model, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("AboutView"));
    QVBoxLayout* column = makeScrollingColumn(this, maximumWidth);
    // Nothing here takes the focus: the page does, so the keys scroll it, and it shows so.
    if (auto* page = findChild<QScrollArea*>()) {
        // StrongFocus lets both Tab and a click give the page the focus.
        page->setFocusPolicy(Qt::StrongFocus);
        KeyboardConventions::showFocusRing(page, page);
    }
    addToColumn(column, new ScreenHeader(QString::fromUtf8(title), QString::fromUtf8(subtitle)));

    auto* versions = new Card;
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(columnSpacing);
    grid->setVerticalSpacing(rowSpacing);
    // Kept in a member besides its place in the grid, as sandboxLabel hands it out.
    sandbox_ = makeLabel(sandboxText(model.services()->isSandboxed()), TextStyle::callout, Tone::ink);
    // The order here is the order on screen, as the loop below numbers the rows while it goes.
    const std::pair<const char*, QLabel*> rows[] = {
        {"Version", makeLabel(QString::fromUtf8(AppServices::appVersion), TextStyle::callout, Tone::ink)},
        {"Scan engine", makeLabel(QString::fromStdString(std::string(ScanCoordinator::engineVersion)),
                                  TextStyle::callout, Tone::ink)},
        {"Accounting rules", makeLabel(QString::fromUtf8(accountingVersion), TextStyle::callout, Tone::ink)},
        {"Sandbox", sandbox_},
    };
    int line = 0;
    for (const auto& [label, value] : rows) {
        grid->addWidget(makeLabel(QString::fromUtf8(label), TextStyle::callout, Tone::muted), line, 0);
        grid->addWidget(value, line, 1);
        ++line;
    }
    // The empty third column takes all the spare width. Without it the grid would spread that
    // width over the two filled columns and pull the values away from their labels.
    grid->setColumnStretch(2, 1);
    versions->addLayout(grid);
    addToColumn(column, versions);

    for (const auto& text : textCards) {
        auto* card = new Card;
        card->contentLayout()->setSpacing(textSpacing);
        card->addWidget(makeLabel(QString::fromUtf8(text.title), TextStyle::headline, Tone::ink));
        card->addWidget(makeLabel(QString::fromUtf8(text.text), TextStyle::callout, Tone::muted, true));
        addToColumn(column, card);
    }
}

// Depends on the flag alone, so the wording for either case can be had without building a view.
QString AboutView::sandboxText(bool sandboxed) { return QString::fromUtf8(sandboxed ? sandboxOn : sandboxOff); }

} // namespace bytegarden
