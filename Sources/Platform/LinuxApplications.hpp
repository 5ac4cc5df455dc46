#pragma once
// Applications as they live on Linux, found in a stored snapshot beside the ".app" bundles: one
// folder per application in opt, AppImage files in the user's Applications and .local/bin folders,
// Flatpak installations (one folder per application id) and snaps. Like the bundle catalogue this
// reads nodes only through the lookups its caller passes in; the places are relative to the
// scanned folder, so a scan of "/", of /opt or of the home folder each finds what lies inside it.
#include "Domain/FileNode.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden::LinuxApplications {

enum class Packaging {
    folder,   // a folder of its own (opt, or a bundle)
    appImage, // one self-contained file
    flatpak,  // kept by Flatpak; the folder name is the application id
    snap,     // kept by snapd; the folder name is the snap's name
};

// A folder below the scanned root whose children are applications of one packaging.
struct Place {
    std::string relativePath; // "" is the scanned folder itself
    Packaging packaging;
    bool operator==(const Place&) const = default;
};

// The application places inside `rootFolder` (absolute): its own opt folder, /opt; when the home
// folder lies inside it (its relative path given), Applications and .local/bin there; the user's
// Flatpak applications, flatpak/app in the user's data folder `dataFolder` (absolute, as UserFolders
// gives it); then /var/lib/flatpak/app and /snap. Each only when it lies inside the root, each
// relative path once.
std::vector<Place> places(const std::string& rootFolder, const std::optional<std::string>& homeRelativePath,
                          const std::string& dataFolder);

struct Found {
    FileNode node;
    Packaging packaging;
    std::string name;                      // as shown: the folder's name, an AppImage's without ".AppImage"
    std::optional<std::string> identifier; // a Flatpak application's id
};

using ChildrenLookup = std::function<std::vector<FileNode>(const NodeID&)>;
using PathLookup = std::function<std::optional<FileNode>(const std::string& relativePath)>;

// The applications in `places`, each node once, in the order of the places and then of `children`.
// Excluded or unreadable nodes are skipped; errors of the lookups propagate.
std::vector<Found> find(const std::vector<Place>& places, const PathLookup& node, const ChildrenLookup& children);

// How the application at `relativePath` is packaged, judged by the place that holds it (a folder
// when no place does), and its id or snap name when its package manager keeps it.
struct Placement {
    Packaging packaging = Packaging::folder;
    std::optional<std::string> identifier;
    bool operator==(const Placement&) const = default;
};
Placement placementOf(const std::string& relativePath, const std::vector<Place>& places);

// The command that removes an application its package manager keeps ("flatpak uninstall <id>",
// "snap remove <name>"); none for a folder or an AppImage, which move to the Trash.
std::optional<std::string> removalCommand(const Placement& placement);
// Why such an application stays and how to remove it, e.g. `installed by Flatpak; remove it with
// "flatpak uninstall org.example.App"` (the id keeps its case); none when it can move to the Trash.
std::optional<std::string> removalAdvice(const Placement& placement);

// The places in the home folder that hold only this application's own files, relative to the
// scanned root:
// - a Flatpak: .var/app/<id>, where its sandbox keeps its configuration, data and caches;
// - a snap: snap/<name>;
// - any other: .config, .cache, .local/share and .local/state named after its identifier, after the
//   name its file gives it (installedName of `relativePath`) and that name in lower case, and its
//   .desktop file in .local/share/applications.
// Never a folder named after what a desktop entry calls it: a native program of that name keeps its
// own files there. Never a folder of the desktop's or of every program (applications, autostart,
// flatpak, icons, fonts, mime, systemd, Trash, keyrings, …), whatever the application is called.
// Unsafe names are skipped; each path once, in this order.
std::vector<std::string> relatedFiles(const Placement& placement, const std::optional<std::string>& identifier,
                                      const std::string& relativePath, const std::string& homeRelativePath);

// The name `find` gives the application stored at `relativePath`: its last component, without an
// ".AppImage" or ".app" ending. Its related files are named after it, whatever a desktop entry calls it.
std::string installedName(const std::string& relativePath);

// Whether a folder may hold a program: false only when a walk of it (links not followed) met
// every entry and no regular file that may be executed; a folder too large to walk, or one that
// cannot be read, may. An /opt folder without one is no application to uninstall.
bool mayHoldProgram(const std::filesystem::path& folder);

// MARK: Desktop entries

// Where desktop entries are looked for; the caller says, so nothing else is read.
struct EntryPlaces {
    // Folders of installed entries by precedence: $XDG_DATA_HOME/applications, then those of $XDG_DATA_DIRS.
    std::vector<std::filesystem::path> applicationFolders;
    std::filesystem::path snapEntries; // where snapd exports the entries of snaps
    std::string locale;                // chooses Name[…]
    // The places of this session: the user's data folder and the shared ones (UserFolders, every one
    // of them, also one left out at the start), /var/lib/snapd/desktop/applications and the messages
    // locale.
    static EntryPlaces fromEnvironment();
};

// An installed application as its desktop entry lookup needs it.
struct Installed {
    std::filesystem::path path;            // absolute
    Packaging packaging;
    std::optional<std::string> identifier; // the Flatpak id or the snap's name
};

// What an application's desktop entry says about it.
struct Look {
    std::string name;                // Name, localised when the entry has it for the locale
    std::optional<std::string> icon; // an absolute path to a regular file, or an icon theme name
    bool operator==(const Look&) const = default;
};

// The entry of each application, in the order given; none where no entry is found.
// - Flatpak: the entry the application exports, <path>/current/active/export/share/applications/<id>.desktop,
//   and its icon from the same export when the entry names a theme icon found there.
// - Snap: <snapEntries>/<name>_*.desktop, else the snap's own <path>/current/meta/gui/*.desktop.
// - AppImage: an entry in the application folders whose Exec or TryExec runs that file.
// - Folder: an entry in the application folders whose Exec or TryExec runs a program inside it.
// Links inside an application's folder are followed only while they stay inside it; only regular
// files of bounded size are read.
std::vector<std::optional<Look>> looks(const std::vector<Installed>& apps, const EntryPlaces& places);

} // namespace bytegarden::LinuxApplications
