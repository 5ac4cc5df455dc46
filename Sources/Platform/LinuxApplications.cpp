#include "Platform/LinuxApplications.hpp"

#include "Platform/UserFolders.hpp"
#include "Domain/PathPolicy.hpp"
#include "Domain/ProtectedPaths.hpp"
#include "Platform/DesktopEntry.hpp"
#include "Platform/Files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <unordered_set>

namespace bytegarden::LinuxApplications {

namespace {

constexpr std::string_view appImageExtension = ".AppImage";

std::string join(const std::string& base, const std::string& path) {
    return base.empty() ? path : path.empty() ? base : base + "/" + path;
}

// The path of the absolute `place` relative to `root`, or none when it lies outside it.
std::optional<std::string> inside(const std::string& root, const std::string& place) {
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return PathPolicy::pathBelow(place, base.empty() ? "/" : base);
}

// The name ends in ".AppImage", in any case, after at least one character.
bool hasAppImageExtension(const std::string& name) {
    return name.size() > appImageExtension.size() &&
           PathPolicy::equalIgnoringASCIICase(std::string_view(name).substr(name.size() - appImageExtension.size()),
                                              appImageExtension);
}

// What the XDG base folders hold for the desktop or for every program, never for one application
// alone (compared without regard to ASCII case): an application named like one is not given it.
constexpr std::string_view sharedFolders[] = {
    "applications",     "autostart",      "backgrounds",    "color-schemes",      "containers",
    "dbus-1",           "dconf",          "desktop-directories", "enchant",       "environment.d",
    "flatpak",          "fontconfig",     "fonts",          "gnome-shell",        "gstreamer-1.0",
    "gtk-2.0",          "gtk-3.0",        "gtk-4.0",        "gvfs-metadata",      "ibus",
    "icons",            "keyrings",       "menus",          "mesa_shader_cache",  "mime",
    "mimeapps.list",    "pipewire",       "pulse",          "recently-used.xbel", "session",
    "sounds",           "systemd",        "themes",         "thumbnails",         "tracker",
    "tracker3",         "trash",          "user-dirs.dirs", "user-dirs.locale",   "wireplumber",
    "xdg-desktop-portal", "xorg",
};

bool isSharedFolder(std::string_view name) {
    return std::any_of(std::begin(sharedFolders), std::end(sharedFolders),
                       [&](std::string_view shared) { return PathPolicy::equalIgnoringASCIICase(name, shared); });
}

bool isAppImage(const FileNode& node) { return node.kind == FileKind::regular && hasAppImageExtension(node.displayName); }

std::optional<Found> application(const FileNode& child, Packaging packaging) {
    if (!child.isUsable()) return std::nullopt;
    const bool folder = child.kind == FileKind::directory || child.kind == FileKind::package;
    switch (packaging) {
    case Packaging::appImage:
        if (!isAppImage(child)) return std::nullopt;
        return Found{child, packaging, child.displayName.substr(0, child.displayName.size() - appImageExtension.size()),
                     std::nullopt};
    case Packaging::flatpak:
        if (!folder) return std::nullopt;
        return Found{child, packaging, child.displayName, child.displayName};
    case Packaging::snap:
        // /snap/bin holds the commands of every snap, not one of them.
        if (!folder || child.displayName == "bin") return std::nullopt;
        return Found{child, packaging, child.displayName, std::nullopt};
    case Packaging::folder:
        if (!folder) return std::nullopt;
        return Found{child, packaging, child.displayName, std::nullopt};
    }
    return std::nullopt;
}

} // namespace

std::vector<Place> places(const std::string& rootFolder, const std::optional<std::string>& homeRelativePath,
                          const std::string& dataFolder) {
    std::vector<Place> out;
    auto offer = [&](std::optional<std::string> path, Packaging packaging) {
        if (!path || (!path->empty() && !PathPolicy::isSafeRelativePath(*path))) return;
        if (std::none_of(out.begin(), out.end(), [&](const Place& p) { return p.relativePath == *path; }))
            out.push_back({std::move(*path), packaging});
    };
    offer("opt", Packaging::folder);
    offer(inside(rootFolder, "/opt"), Packaging::folder);
    if (homeRelativePath && (homeRelativePath->empty() || PathPolicy::isSafeRelativePath(*homeRelativePath))) {
        offer(join(*homeRelativePath, "Applications"), Packaging::appImage);
        offer(join(*homeRelativePath, ".local/bin"), Packaging::appImage);
    }
    // Flatpak keeps the user's installation in the data folder, wherever $XDG_DATA_HOME puts it.
    if (dataFolder.starts_with('/'))
        offer(inside(rootFolder, standardizedPath(dataFolder + "/flatpak/app")), Packaging::flatpak);
    offer(inside(rootFolder, "/var/lib/flatpak/app"), Packaging::flatpak);
    offer(inside(rootFolder, "/snap"), Packaging::snap);
    return out;
}

std::vector<Found> find(const std::vector<Place>& places, const PathLookup& node, const ChildrenLookup& children) {
    std::vector<Found> out;
    std::unordered_set<NodeID> seen;
    for (const Place& place : places) {
        auto folder = node(place.relativePath);
        if (!folder || folder->kind != FileKind::directory || !folder->isUsable()) continue;
        for (const FileNode& child : children(folder->id)) {
            auto found = application(child, place.packaging);
            if (found && seen.insert(child.id).second) out.push_back(std::move(*found));
        }
    }
    return out;
}

Placement placementOf(const std::string& relativePath, const std::vector<Place>& places) {
    const auto slash = relativePath.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
    const std::string name = slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
    for (const Place& place : places) {
        if (place.relativePath != parent) continue;
        if (place.packaging == Packaging::flatpak || place.packaging == Packaging::snap) return {place.packaging, name};
        return {place.packaging, std::nullopt};
    }
    return {};
}

std::optional<std::string> removalCommand(const Placement& placement) {
    if (!placement.identifier) return std::nullopt;
    if (placement.packaging == Packaging::flatpak) return "flatpak uninstall " + *placement.identifier;
    if (placement.packaging == Packaging::snap) return "snap remove " + *placement.identifier;
    return std::nullopt;
}

std::optional<std::string> removalAdvice(const Placement& placement) {
    auto command = removalCommand(placement);
    if (!command) return std::nullopt;
    const char* manager = placement.packaging == Packaging::flatpak ? "Flatpak" : "Snap";
    return std::string("installed by ") + manager + "; remove it with \"" + *command + "\"";
}

std::vector<std::string> relatedFiles(const Placement& placement, const std::optional<std::string>& identifier,
                                      const std::string& relativePath, const std::string& homeRelativePath) {
    std::vector<std::string> out;
    if (!homeRelativePath.empty() && !PathPolicy::isSafeRelativePath(homeRelativePath)) return out;
    auto offer = [&](const std::string& path) {
        std::string full = join(homeRelativePath, path);
        if (PathPolicy::isSafeRelativePath(full) && std::find(out.begin(), out.end(), full) == out.end())
            out.push_back(std::move(full));
    };
    // A sandboxed application keeps everything of its own in one folder its package manager names.
    if (placement.packaging == Packaging::flatpak || placement.packaging == Packaging::snap) {
        if (placement.identifier && PathPolicy::isSafeComponent(*placement.identifier))
            offer((placement.packaging == Packaging::flatpak ? ".var/app/" : "snap/") + *placement.identifier);
        return out;
    }
    const std::string name = installedName(relativePath);
    std::vector<std::string> names;
    for (const auto& candidate : {identifier.value_or(std::string()), name, PathPolicy::lowercasedASCII(name)})
        if (PathPolicy::isSafeComponent(candidate) && std::find(names.begin(), names.end(), candidate) == names.end())
            names.push_back(candidate);
    for (const char* folder : {".config/", ".cache/", ".local/share/", ".local/state/"})
        for (const auto& component : names)
            if (!isSharedFolder(component)) offer(folder + component);
    for (const auto& component : names) offer(".local/share/applications/" + component + ".desktop");
    return out;
}

std::string installedName(const std::string& relativePath) {
    const auto slash = relativePath.rfind('/');
    std::string name = slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
    if (hasAppImageExtension(name)) return name.substr(0, name.size() - appImageExtension.size());
    if (name.size() > 4 && name.ends_with(".app")) return name.substr(0, name.size() - 4);
    return name;
}

bool mayHoldProgram(const std::filesystem::path& folder) {
    // Programs of /opt folders lie near the top; a folder this large is not walked to its end.
    constexpr std::size_t mostEntries = 20000;
    constexpr auto executable =
        std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, error), end;
    if (error) return true;
    for (std::size_t seen = 0; it != end; it.increment(error), ++seen) {
        if (error || seen >= mostEntries) return true;
        auto status = it->symlink_status(error);
        if (error) return true;
        if (status.type() == std::filesystem::file_type::regular &&
            (status.permissions() & executable) != std::filesystem::perms::none)
            return true;
    }
    return error.value() != 0;
}

// MARK: Desktop entries

namespace {

// Folders of entries hold a few hundred files; more is not such a folder.
constexpr std::size_t mostEntriesPerFolder = 4096;
// Theme icon sizes, the sharpest first, as the hicolor theme lays them out.
constexpr const char* iconSizes[] = {"scalable", "512x512", "256x256", "128x128", "96x96", "64x64", "48x48", "32x32"};

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// `path` with its links resolved, when it stays inside the application's own folder (resolved too).
std::optional<std::string> resolvedInside(const std::filesystem::path& path, const std::string& realFolder) {
    auto real = Files::canonicalPath(path);
    if (!real || !PathPolicy::isBelow(*real, realFolder)) return std::nullopt;
    return real;
}

// The files of `folder` whose names pass `wanted`, in name order, at most a bounded number.
std::vector<std::string> fileNames(const std::filesystem::path& folder, const std::function<bool(const std::string&)>& wanted) {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error), end;
    for (std::size_t seen = 0; !error && it != end && seen < mostEntriesPerFolder; it.increment(error), ++seen) {
        std::string name = it->path().filename().string();
        if (wanted(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool isEntryFile(const std::string& name) { return name.size() > 8 && name.ends_with(".desktop"); }

bool hasParentPiece(const std::string& path) {
    return path == ".." || path.starts_with("../") || path.ends_with("/..") || path.find("/../") != std::string::npos;
}

// The entry's icon as something the screen can show: an absolute path to a regular file, or a theme
// icon name (a path-less name; a file ending is dropped as theme lookups expect none).
std::optional<std::string> usableIcon(const std::optional<std::string>& icon) {
    if (!icon) return std::nullopt;
    if (icon->starts_with('/')) return isRegularFile(*icon) ? icon : std::nullopt;
    std::string name = *icon;
    for (const char* ending : {".png", ".svg", ".xpm"})
        if (name.size() > 4 && name.ends_with(ending)) name.resize(name.size() - 4);
    return PathPolicy::isSafeComponent(name) ? std::optional<std::string>(name) : std::nullopt;
}

std::optional<Look> lookOf(const DesktopEntry::Entry& entry) {
    return Look{entry.name, usableIcon(entry.icon)};
}

std::optional<Look> flatpakLook(const Installed& app, const EntryPlaces& places) {
    if (!app.identifier || !PathPolicy::isSafeComponent(*app.identifier + ".desktop")) return std::nullopt;
    auto folder = Files::canonicalPath(app.path);
    if (!folder) return std::nullopt;
    // "current" and "active" are links to the installed branch and commit, inside the same folder.
    const std::filesystem::path exported = app.path / "current" / "active" / "export" / "share";
    auto file = resolvedInside(exported / "applications" / (*app.identifier + ".desktop"), *folder);
    if (!file) return std::nullopt;
    auto entry = DesktopEntry::read(*file, places.locale);
    if (!entry) return std::nullopt;
    auto look = lookOf(*entry);
    // The icon a Flatpak exports lives beside its entry; the desktop's theme may not search there.
    if (look->icon && !look->icon->starts_with('/')) {
        for (const char* size : iconSizes)
            for (const char* ending : {".svg", ".png"}) {
                auto icon = resolvedInside(exported / "icons" / "hicolor" / size / "apps" / (*look->icon + ending), *folder);
                if (icon && isRegularFile(*icon)) {
                    look->icon = *icon;
                    return look;
                }
            }
    }
    return look;
}

std::optional<Look> snapLook(const Installed& app, const EntryPlaces& places) {
    if (!app.identifier || !PathPolicy::isSafeComponent(*app.identifier)) return std::nullopt;
    const std::string prefix = *app.identifier + "_";
    auto exported = fileNames(places.snapEntries, [&](const std::string& name) {
        return name.size() > prefix.size() && name.starts_with(prefix) && isEntryFile(name);
    });
    // The entry named after the snap's own application comes first.
    std::stable_partition(exported.begin(), exported.end(),
                          [&](const std::string& name) { return name == prefix + *app.identifier + ".desktop"; });
    for (const auto& name : exported)
        if (auto entry = DesktopEntry::read(places.snapEntries / name, places.locale)) return lookOf(*entry);

    // Not exported (snapd not running here): the entry the snap carries, whose paths start at $SNAP.
    auto folder = Files::canonicalPath(app.path);
    if (!folder) return std::nullopt;
    const std::filesystem::path gui = app.path / "current" / "meta" / "gui";
    for (const auto& name : fileNames(gui, isEntryFile)) {
        auto file = resolvedInside(gui / name, *folder);
        if (!file) continue;
        auto entry = DesktopEntry::read(*file, places.locale);
        if (!entry) continue;
        if (entry->icon && entry->icon->starts_with("${SNAP}/")) {
            auto icon = resolvedInside(app.path / "current" / entry->icon->substr(8), *folder);
            entry->icon = icon ? icon : std::nullopt;
        }
        return lookOf(*entry);
    }
    return std::nullopt;
}

// The entries of the application folders, each desktop file id once: an entry of an earlier
// folder hides one of the same name in a later folder.
struct Listed {
    DesktopEntry::Entry entry;
    std::vector<std::string> programs; // absolute, as written and resolved
};

std::vector<Listed> listedEntries(const EntryPlaces& places) {
    std::vector<Listed> listed;
    std::set<std::string> ids;
    for (const auto& folder : places.applicationFolders) {
        for (const auto& name : fileNames(folder, isEntryFile)) {
            if (!ids.insert(name).second) continue;
            auto entry = DesktopEntry::read(folder / name, places.locale);
            if (!entry) continue;
            Listed item{*entry, {}};
            for (const auto& program : {entry->exec ? DesktopEntry::program(*entry->exec) : std::nullopt, entry->tryExec}) {
                if (!program || !program->starts_with('/')) continue;
                // A ".." after a link leads where the link's target is, not where the text says: such a
                // path is known only as the file system resolves it.
                if (!hasParentPiece(*program)) item.programs.push_back(standardizedPath(*program));
                if (auto real = Files::canonicalPath(*program);
                    real && std::find(item.programs.begin(), item.programs.end(), *real) == item.programs.end())
                    item.programs.push_back(*real);
            }
            if (!item.programs.empty()) listed.push_back(std::move(item));
        }
    }
    return listed;
}

std::optional<Look> runnerLook(const Installed& app, const std::vector<Listed>& listed) {
    std::vector<std::string> paths{app.path.string()};
    if (auto real = Files::canonicalPath(app.path); real && *real != paths.front()) paths.push_back(*real);
    for (const auto& item : listed)
        for (const auto& program : item.programs)
            for (const auto& path : paths) {
                const bool runs = app.packaging == Packaging::appImage ? program == path : PathPolicy::isBelow(program, path);
                if (runs) return lookOf(item.entry);
            }
    return std::nullopt;
}

} // namespace

EntryPlaces EntryPlaces::fromEnvironment() {
    EntryPlaces places;
    const UserFolders folders = UserFolders::session();
    places.applicationFolders.push_back(std::filesystem::path(folders.dataHome()) / "applications");
    for (const auto& dir : folders.dataDirs()) places.applicationFolders.push_back(std::filesystem::path(dir) / "applications");
    places.snapEntries = "/var/lib/snapd/desktop/applications";
    places.locale = DesktopEntry::messagesLocale();
    return places;
}

std::vector<std::optional<Look>> looks(const std::vector<Installed>& apps, const EntryPlaces& places) {
    std::vector<std::optional<Look>> out;
    out.reserve(apps.size());
    std::optional<std::vector<Listed>> listed; // read once, and only when an application needs it
    for (const auto& app : apps) {
        switch (app.packaging) {
        case Packaging::flatpak: out.push_back(flatpakLook(app, places)); break;
        case Packaging::snap: out.push_back(snapLook(app, places)); break;
        case Packaging::appImage:
        case Packaging::folder:
            if (!listed) listed = listedEntries(places);
            out.push_back(runnerLook(app, *listed));
            break;
        }
    }
    return out;
}

} // namespace bytegarden::LinuxApplications
