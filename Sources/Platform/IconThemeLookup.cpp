/*
 * Finds an icon's file by walking themes and testing names on disk. find answers from found_ when
 * it can; else inTheme goes from a theme to its parents, inOneTheme ranks the folders of one
 * theme, and index hands both the parsed index.theme. find holds mutex_ for the whole search, file
 * reads included, and the private methods rely on that, as they take no lock themselves. Nothing
 * is dropped from either map, so an answer, none included, stands for the object's life.
 */
#include "Platform/IconThemeLookup.hpp"

#include "Domain/PathPolicy.hpp"
#include "Platform/ForeignFiles.hpp"
#include "Platform/UserFolders.hpp"

#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <cstdlib>

namespace bytegarden {

namespace {

// An index.theme lists a few hundred folders; a far larger file is not one.
constexpr std::size_t largestIndex = 1024 * 1024;
// Themes inheriting from themes: a deeper chain is a loop or not a theme.
constexpr std::size_t deepestInheritance = 16;
constexpr const char* endings[] = {".png", ".svg", ".xpm"};
constexpr const char* fallbackTheme = "hicolor";

// The view still points into the caller's text. A '\r' is cut at the end, so a file with CRLF
// lines gives "48" for a size, not "48\r", which number would refuse.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::vector<std::string> list(std::string_view value) {
    std::vector<std::string> items;
    while (!value.empty()) {
        const auto comma = value.find(',');
        const auto item = trimmed(value.substr(0, comma));
        if (!item.empty()) items.emplace_back(item);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return items;
}

std::optional<int> number(const std::map<std::string, std::string>& group, const char* key) {
    const auto found = group.find(key);
    if (found == group.end()) return std::nullopt;
    int value = 0;
    const auto& text = found->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole value must be a number: "48x" stops early and an overflow sets the error, so both
    // are none. A minus sign passes, so ranges are left to the caller.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isRegularFile(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

// The scale must match exactly, even where the device pixels would come out equal. With size 48
// and threshold 2, 46 to 50 fit.
bool IconThemeLookup::Directory::fits(int iconSize, int iconScale) const {
    if (scale != iconScale) return false;
    switch (type) {
    case Type::fixed: return size == iconSize;
    case Type::scalable: return minSize <= iconSize && iconSize <= maxSize;
    case Type::threshold: return size - threshold <= iconSize && iconSize <= size + threshold;
    }
    return false;
}

// Both sides are multiplied by their scale, so a fixed folder of 24 at scale 2 is 0 away from 48
// at scale 1, though it does not fit. For a range the nearer edge counts: size 32 with threshold 2
// reaches 34, so 48 is 14 away.
int IconThemeLookup::Directory::distance(int iconSize, int iconScale) const {
    const int wanted = iconSize * iconScale;
    switch (type) {
    case Type::fixed: return std::abs(size * scale - wanted);
    case Type::scalable:
        if (wanted < minSize * scale) return minSize * scale - wanted;
        if (wanted > maxSize * scale) return wanted - maxSize * scale;
        return 0;
    case Type::threshold:
        if (wanted < (size - threshold) * scale) return (size - threshold) * scale - wanted;
        if (wanted > (size + threshold) * scale) return wanted - (size + threshold) * scale;
        return 0;
    }
    return INT_MAX;
}

IconThemeLookup::Index IconThemeLookup::parseIndex(std::string_view text) {
    std::map<std::string, std::map<std::string, std::string>> groups;
    std::map<std::string, std::string>* group = nullptr;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        // Without its closing bracket a header sets no group, and the keys below it are skipped
        // rather than added to the group before.
        if (line.front() == '[') {
            // A group named twice keeps its first keys, as a key named twice does.
            group = line.back() == ']' ? &groups[std::string(line.substr(1, line.size() - 2))] : nullptr;
            continue;
        }
        const auto equals = line.find('=');
        if (!group || equals == std::string_view::npos) continue;
        group->emplace(std::string(trimmed(line.substr(0, equals))), std::string(trimmed(line.substr(equals + 1))));
    }

    Index index;
    // Adds an empty group when the text has none: the index then comes out empty, not missing.
    const auto& theme = groups["Icon Theme"];
    const auto value = [&](const char* key) {
        const auto found = theme.find(key);
        return found == theme.end() ? std::string() : found->second;
    };
    index.inherits = list(value("Inherits"));
    auto names = list(value("Directories"));
    for (auto& name : list(value("ScaledDirectories"))) names.push_back(std::move(name));
    std::set<std::string> seen;
    for (const auto& name : names) {
        const auto found = groups.find(name);
        // A name without a group of its own is skipped, and one listed twice, say in both keys,
        // counts once, at its first place.
        if (found == groups.end() || !seen.insert(name).second) continue;
        const auto& keys = found->second;
        const auto size = number(keys, "Size");
        if (!size || *size <= 0) continue;
        Directory directory;
        directory.path = name;
        directory.size = *size;
        directory.scale = std::max(1, number(keys, "Scale").value_or(1));
        // Without MinSize and MaxSize the range shrinks to Size itself, so a scalable folder of 48
        // fits 48 alone.
        directory.minSize = number(keys, "MinSize").value_or(*size);
        directory.maxSize = number(keys, "MaxSize").value_or(*size);
        directory.threshold = number(keys, "Threshold").value_or(2);
        const auto type = keys.find("Type");
        // Another Type, or none, keeps the threshold the struct starts with.
        if (type != keys.end() && type->second == "Fixed") directory.type = Directory::Type::fixed;
        else if (type != keys.end() && type->second == "Scalable") directory.type = Directory::Type::scalable;
        index.directories.push_back(std::move(directory));
    }
    return index;
}

IconThemeLookup::Places IconThemeLookup::Places::of(const UserFolders& folders) {
    Places places;
    places.iconFolders.push_back(std::filesystem::path(folders.home()) / ".icons");
    places.iconFolders.push_back(std::filesystem::path(folders.dataHome()) / "icons");
    for (const auto& dir : folders.dataDirs()) {
        places.iconFolders.push_back(std::filesystem::path(dir) / "icons");
        places.pixmapFolders.push_back(std::filesystem::path(dir) / "pixmaps");
    }
    return places;
}

IconThemeLookup::IconThemeLookup(Places places) : places_(std::move(places)) {}

const IconThemeLookup::Index* IconThemeLookup::index(const std::string& theme) {
    // The entry is made before the search, so a theme found nowhere stays null and is not looked
    // for again. The pointer given out stays good: entries are never erased, and the unique_ptr
    // keeps the Index in place.
    auto [at, added] = indexes_.try_emplace(theme);
    if (!added) return at->second.get();
    // The first icon folder that has the theme's index describes it.
    for (const auto& folder : places_.iconFolders) {
        const auto text = ForeignFiles::read(folder / theme / "index.theme", largestIndex, ForeignFiles::Links::follow);
        if (!text) continue;
        at->second = std::make_unique<Index>(parseIndex(*text));
        break;
    }
    return at->second.get();
}

std::optional<std::filesystem::path> IconThemeLookup::inOneTheme(const std::string& name, const std::string& theme,
                                                                 int size, int scale) {
    const Index* described = index(theme);
    if (!described) return std::nullopt;
    // The first of its files in the icon folders, by ending.
    const auto fileIn = [&](const Directory& directory) -> std::optional<std::filesystem::path> {
        for (const auto& folder : places_.iconFolders)
            for (const char* ending : endings)
                if (auto file = folder / theme / directory.path / (name + ending); isRegularFile(file)) return file;
        return std::nullopt;
    };
    std::optional<std::filesystem::path> nearest;
    // With 48 wanted and fixed folders of 32, 64 and 40, all at scale 1: 32 gives 16, 64 is no
    // nearer and is skipped without a look at the disk, 40 gives 8 and wins if it holds the file.
    int nearestDistance = INT_MAX;
    for (const auto& directory : described->directories) {
        // Kept apart from the distance: a folder that fits is looked into even after one at
        // distance 0 gave a file, and its own file ends the search.
        const bool fits = directory.fits(size, scale);
        const int distance = fits ? 0 : directory.distance(size, scale);
        // Nothing in this folder can be nearer than what was found.
        if (!fits && distance >= nearestDistance) continue;
        auto file = fileIn(directory);
        // The distance is noted only once a file is found, or a near folder without the icon would
        // hide a farther one that has it.
        if (!file) continue;
        if (fits) return file;
        nearest = std::move(file);
        nearestDistance = distance;
    }
    return nearest;
}

std::optional<std::filesystem::path> IconThemeLookup::inTheme(const std::string& name, const std::string& theme,
                                                              int size, int scale, std::set<std::string>& visited) {
    // visited serves the whole walk, not one branch: it stops loops and holds the themes tried to
    // 16 altogether. The insert comes last, so a refused name takes no place.
    if (visited.size() >= deepestInheritance || !PathPolicy::isSafeComponent(theme) || !visited.insert(theme).second)
        return std::nullopt;
    if (auto file = inOneTheme(name, theme, size, scale)) return file;
    const Index* described = index(theme);
    if (!described) return std::nullopt;
    // Copied: looking into a parent may add indexes, never change this one, but stays clear of that.
    const auto parents = described->inherits;
    for (const auto& parent : parents)
        if (auto file = inTheme(name, parent, size, scale, visited)) return file;
    return std::nullopt;
}

std::optional<std::filesystem::path> IconThemeLookup::find(const std::string& name, const std::string& theme, int size,
                                                           int scale) {
    if (!PathPolicy::isSafeComponent(name) || size <= 0 || scale <= 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto key = std::make_tuple(name, theme, size, scale);
    // A kept none is an answer too, which spares a second walk for an icon found nowhere.
    if (const auto known = found_.find(key); known != found_.end()) return known->second;
    std::optional<std::filesystem::path> file;
    std::set<std::string> visited;
    if (!theme.empty()) file = inTheme(name, theme, size, scale, visited);
    // Skipped when the walk already reached hicolor. The set is a fresh one, as visited may hold
    // 16 themes by now and would refuse it at once.
    if (!file && !visited.contains(fallbackTheme)) {
        std::set<std::string> fresh;
        file = inTheme(name, fallbackTheme, size, scale, fresh);
    }
    // Loose icons are matched by name alone; the size plays no part.
    for (const auto& folder : places_.pixmapFolders) {
        if (file) break;
        for (const char* ending : endings)
            if (auto loose = folder / (name + ending); isRegularFile(loose)) {
                file = std::move(loose);
                break;
            }
    }
    found_.emplace(key, file);
    return file;
}

} // namespace bytegarden
