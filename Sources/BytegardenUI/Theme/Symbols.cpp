#include "BytegardenUI/Theme/Symbols.hpp"

#include <QApplication>
#include <QPainter>
#include <QPalette>

#include <algorithm>
#include <array>
#include <utility>

// A static library's resources are kept only when something names them.
static void initSymbolResources() { Q_INIT_RESOURCE(Symbols); }

namespace bytegarden::Symbols {

namespace {
struct Entry {
    std::string_view symbol;
    const char* freedesktop;
};

// Sorted by symbol name. Names from the freedesktop Icon Naming Specification where one fits,
// else names the common themes (Adwaita, Breeze) share; empty where none fits.
constexpr std::array<Entry, 40> table{{
    {"arrow.down.right.and.arrow.up.left", "zoom-original"},
    {"arrow.down.right.square", "document-open"},
    {"arrow.triangle.2.circlepath", "view-refresh"},
    {"arrow.up", "go-up"},
    {"checkmark.circle", "emblem-ok"},
    {"chevron.right", "go-next"},
    {"circle.dotted", ""},
    {"clock", "document-open-recent"},
    {"doc", "text-x-generic"},
    {"doc.on.doc", "edit-copy"},
    {"doc.text.magnifyingglass", ""},
    {"exclamationmark.triangle", "dialog-warning"},
    {"externaldrive", "drive-removable-media"},
    {"eye", "view-reveal"},
    {"eye.slash", "view-conceal"},
    {"folder", "folder"},
    {"folder.badge.plus", "folder-new"},
    {"folder.fill", "folder"},
    {"gearshape", "preferences-system"},
    {"house", "go-home"},
    {"info.circle", "dialog-information"},
    {"internaldrive", "drive-harddisk"},
    {"link", "emblem-symbolic-link"},
    {"list.bullet", "view-list"},
    {"lock", "changes-prevent"},
    {"macwindow", "application-x-executable"},
    {"magnifyingglass", "edit-find"},
    {"map", ""},
    {"minus.magnifyingglass", "zoom-out"},
    {"plus.magnifyingglass", "zoom-in"},
    {"questionmark", "dialog-question"},
    {"shippingbox", "package-x-generic"},
    {"sparkles", ""},
    {"square.and.arrow.up", "document-send"},
    {"square.grid.2x2", "view-grid"},
    {"trash", "user-trash"},
    {"tray.and.arrow.down", ""},
    {"tray.full", ""},
    {"xmark.circle", "dialog-error"},
    {"xmark.octagon", "dialog-error"},
}};

const std::array<std::string_view, table.size()> symbolNames = [] {
    std::array<std::string_view, table.size()> names{};
    std::transform(table.begin(), table.end(), names.begin(), [](const Entry& e) { return e.symbol; });
    return names;
}();

const Entry* find(std::string_view symbol) {
    auto it = std::lower_bound(table.begin(), table.end(), symbol,
                               [](const Entry& e, std::string_view s) { return e.symbol < s; });
    return it != table.end() && it->symbol == symbol ? &*it : nullptr;
}
} // namespace

std::span<const std::string_view> names() { return symbolNames; }

QString freedesktopName(std::string_view symbol) {
    const Entry* entry = find(symbol);
    return entry ? QString::fromLatin1(entry->freedesktop) : QString();
}

QIcon icon(std::string_view symbol) {
    const Entry* entry = find(symbol);
    if (!entry) return {};
    QString themed = QString::fromLatin1(entry->freedesktop);
    if (!themed.isEmpty()) {
        // Symbolic icons are drawn for one colour, so they tint cleanly.
        if (QIcon::hasThemeIcon(themed + "-symbolic")) return QIcon::fromTheme(themed + "-symbolic");
        if (QIcon::hasThemeIcon(themed)) return QIcon::fromTheme(themed);
    }
    static const bool resources = (initSymbolResources(), true);
    (void)resources;
    return QIcon(QStringLiteral(":/symbols/%1.svg").arg(QString::fromUtf8(symbol.data(), qsizetype(symbol.size()))));
}

QPixmap pixmap(std::string_view symbol, int size, const QColor& tint, qreal devicePixelRatio) {
    QIcon source = icon(symbol);
    if (source.isNull() || size <= 0) return {};
    QPixmap shape = source.pixmap(QSize(size, size), devicePixelRatio);
    QPixmap result(shape.size());
    result.setDevicePixelRatio(shape.devicePixelRatio());
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.drawPixmap(0, 0, shape);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), shape.size()), tint);
    return result;
}

QIcon tinted(std::string_view symbol, const QColor& tint) {
    QIcon result;
    // Disabled, the shape takes the application palette's disabled text colour, so it fades like
    // the button's title instead of keeping a colour that reads as active.
    const QColor faded = QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText);
    for (int size : {12, 16, 20, 24, 32, 48})
        for (qreal ratio : {1.0, 2.0}) {
            QPixmap p = pixmap(symbol, size, tint, ratio);
            if (p.isNull()) continue;
            result.addPixmap(p);
            result.addPixmap(pixmap(symbol, size, faded, ratio), QIcon::Disabled);
        }
    return result;
}

} // namespace bytegarden::Symbols
