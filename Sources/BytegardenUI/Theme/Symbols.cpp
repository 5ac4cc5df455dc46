#include "BytegardenUI/Theme/Symbols.hpp"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <unordered_map>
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

namespace {

// Drawn symbols are kept for the life of the process: a window asks for the same few dozen shapes,
// sizes and colours again and again (every paint of a sidebar row, every button of every screen),
// and drawing one means reading its SVG. The key holds the colour, so a change of look draws anew.
// The GUI thread is the only caller.
struct ShapeKey {
    std::string_view symbol;
    int pixels;
    bool operator==(const ShapeKey&) const = default;
};
struct PixmapKey {
    std::string_view symbol;
    int size;
    qreal ratio;
    QRgba64 tint;
    bool operator==(const PixmapKey&) const = default;
};
struct IconKey {
    std::string_view symbol;
    QRgba64 tint;
    QRgba64 faded;
    bool operator==(const IconKey&) const = default;
};

template <class... Parts>
std::size_t hashOf(const Parts&... parts) {
    std::size_t seed = 0;
    ((seed ^= std::hash<Parts>{}(parts) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)), ...);
    return seed;
}
struct KeyHash {
    std::size_t operator()(const ShapeKey& k) const { return hashOf(k.symbol, k.pixels); }
    std::size_t operator()(const PixmapKey& k) const { return hashOf(k.symbol, k.size, k.ratio, quint64(k.tint)); }
    std::size_t operator()(const IconKey& k) const { return hashOf(k.symbol, quint64(k.tint), quint64(k.faded)); }
};

// Far more than a session asks for; past it the caches start again rather than grow.
constexpr std::size_t cacheLimit = 4096;

struct Caches {
    QString themeName;
    // The source of each symbol, and for a bundled drawing its parsed SVG, each made once.
    std::unordered_map<std::string_view, QIcon> icons;
    std::unordered_map<std::string_view, std::unique_ptr<QSvgRenderer>> drawings;
    std::unordered_map<ShapeKey, QImage, KeyHash> shapes;
    std::unordered_map<PixmapKey, QPixmap, KeyHash> pixmaps;
    std::unordered_map<IconKey, QIcon, KeyHash> tintedIcons;
};

Caches& caches() {
    static Caches held;
    // Another icon theme finds other icons: what was drawn from the old one goes.
    const QString theme = QIcon::themeName();
    if (theme != held.themeName) {
        held = Caches{};
        held.themeName = theme;
    }
    return held;
}

template <class Map>
void bound(Map& map) {
    if (map.size() >= cacheLimit) map.clear();
}

QString bundledPath(std::string_view symbol) {
    return QStringLiteral(":/symbols/%1.svg").arg(QString::fromUtf8(symbol.data(), qsizetype(symbol.size())));
}

// The shape at a size in pixels: its alpha is what counts.
const QImage& shape(const Entry& entry, int pixels) {
    Caches& held = caches();
    const ShapeKey key{entry.symbol, pixels};
    if (auto found = held.shapes.find(key); found != held.shapes.end()) return found->second;
    bound(held.shapes);
    QImage drawn;
    QIcon source = icon(entry.symbol);
    if (source.isNull()) {
    } else if (source.name().isEmpty()) {
        // The bundled drawing: its SVG parsed once, drawn at every size asked for.
        auto& renderer = held.drawings[entry.symbol];
        if (!renderer) renderer = std::make_unique<QSvgRenderer>(bundledPath(entry.symbol));
        drawn = QImage(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        QPainter painter(&drawn);
        renderer->render(&painter, QRectF(0, 0, pixels, pixels));
    } else {
        drawn = source.pixmap(QSize(pixels, pixels), 1.0).toImage();
    }
    return held.shapes.emplace(key, std::move(drawn)).first->second;
}

// Tints on demand, each size and state once, through the caches above. Disabled, the shape takes
// the faded colour.
class TintedEngine final : public QIconEngine {
public:
    TintedEngine(std::string_view symbol, QColor tint, QColor faded) : symbol_(symbol), tint_(tint), faded_(faded) {}

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        const int side = std::min(size.width(), size.height());
        if (side <= 0) return {};
        // Sizes reach an engine in device pixels; the pixmap says which ratio it was drawn for.
        const qreal ratio = scale > 0 ? scale : 1.0;
        const int logical = std::max(1, int(std::lround(side / ratio)));
        return Symbols::pixmap(symbol_, logical, mode == QIcon::Disabled ? faded_ : tint_, ratio);
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int side = std::min(rect.width(), rect.height());
        QPixmap drawn = Symbols::pixmap(symbol_, side, mode == QIcon::Disabled ? faded_ : tint_, ratio);
        painter->drawPixmap(QRect(rect.topLeft() + QPoint((rect.width() - side) / 2, (rect.height() - side) / 2),
                                  QSize(side, side)),
                            drawn);
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        return {QSize(12, 12), QSize(16, 16), QSize(20, 20), QSize(24, 24), QSize(32, 32), QSize(48, 48)};
    }
    QString key() const override { return QStringLiteral("bytegarden.tinted"); }
    QIconEngine* clone() const override { return new TintedEngine(*this); }

private:
    std::string_view symbol_;
    QColor tint_;
    QColor faded_;
};

} // namespace

QIcon icon(std::string_view symbol) {
    const Entry* entry = find(symbol);
    if (!entry) return {};
    Caches& held = caches();
    if (auto found = held.icons.find(entry->symbol); found != held.icons.end()) return found->second;
    QIcon made;
    QString themed = QString::fromLatin1(entry->freedesktop);
    if (!themed.isEmpty()) {
        // Left to the toolkit, unlike an application's icon: these are fixed standard names that
        // only the system's icon themes and the user's own provide, never a name a desktop entry or
        // a scanned folder chooses, and a missing one is drawn from our resources.
        // Symbolic icons are drawn for one colour, so they tint cleanly.
        if (QIcon::hasThemeIcon(themed + "-symbolic")) made = QIcon::fromTheme(themed + "-symbolic");
        else if (QIcon::hasThemeIcon(themed)) made = QIcon::fromTheme(themed);
    }
    if (made.isNull()) {
        static const bool resources = (initSymbolResources(), true);
        (void)resources;
        made = QIcon(bundledPath(entry->symbol));
    }
    return held.icons.emplace(entry->symbol, made).first->second;
}

QPixmap pixmap(std::string_view symbol, int size, const QColor& tint, qreal devicePixelRatio) {
    const Entry* entry = find(symbol);
    if (!entry || size <= 0) return {};
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    Caches& held = caches();
    const PixmapKey key{entry->symbol, size, ratio, tint.rgba64()};
    if (auto found = held.pixmaps.find(key); found != held.pixmaps.end()) return found->second;
    const QImage& source = shape(*entry, std::max(1, int(std::lround(size * ratio))));
    if (source.isNull()) return {};
    QImage tinted(source.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    {
        QPainter painter(&tinted);
        painter.drawImage(0, 0, source);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(tinted.rect(), tint);
    }
    QPixmap result = QPixmap::fromImage(std::move(tinted));
    result.setDevicePixelRatio(ratio);
    bound(held.pixmaps);
    return held.pixmaps.emplace(key, std::move(result)).first->second;
}

QIcon tinted(std::string_view symbol, const QColor& tint) {
    // Disabled, the shape takes the application palette's disabled text colour, so it fades like
    // the button's title instead of keeping a colour that reads as active.
    return tinted(symbol, tint, QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText));
}

QIcon tinted(std::string_view symbol, const QColor& tint, const QColor& disabled) {
    const Entry* entry = find(symbol);
    if (!entry) return {};
    Caches& held = caches();
    const IconKey key{entry->symbol, tint.rgba64(), disabled.rgba64()};
    if (auto found = held.tintedIcons.find(key); found != held.tintedIcons.end()) return found->second;
    bound(held.tintedIcons);
    return held.tintedIcons.emplace(key, QIcon(new TintedEngine(entry->symbol, tint, disabled))).first->second;
}

} // namespace bytegarden::Symbols
