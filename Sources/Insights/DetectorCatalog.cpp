/*
 * Builds the list of storage detectors, each a set of texts for the user plus the path clauses
 * that find its files, and keeps one copy for the whole run. The first call that reaches the
 * shared list fixes it, whether through settle(), all() or usualSuspects(), and a download folder
 * passed later has no effect. So settle() has to come before the other two when the desktop names
 * a download folder of its own. The sidebar's list is a filtered copy in the same order.
 */
#include "Insights/DetectorCatalog.hpp"

#include "Domain/PathPolicy.hpp"
#include "Platform/UserFolders.hpp"

#include <unistd.h>

#include <algorithm>

namespace bytegarden {
namespace {

// Decimal megabytes, not multiples of 1,048,576. The engine compares with >=, so a file of exactly
// 50,000,000 bytes already counts.
constexpr std::int64_t fiftyMB = 50'000'000;
constexpr std::int64_t hundredMB = 100'000'000;
constexpr std::int64_t fiveHundredMB = 500'000'000;

// Matches a directory by its exact name at any depth, case included: "Build" is not found by
// folderNamed("build"), and a regular file named build is not either.
PathClause folderNamed(std::string name) { return PathClause::nameEquals(std::move(name), FileKind::directory); }
// Matches whole path components at the end of a path: ".cache" finds "work/.cache" but not
// "work/x.cache". Unlike folderNamed it does not look at the kind of the item. Suffixes have no
// leading "/", so that "var/lib/docker" also equals the relative path in a scan of the root
// folder.
PathClause suffix(std::string path) { return PathClause::pathSuffix(std::move(path)); }

} // namespace

// The entries are filled by position: id, texts, risk, clauses, then the flag that tells the
// engine to collapse nested matches, then the text describing the rule. The flag matters for
// folder clauses, where one match can lie inside another and its bytes would be added twice.
std::vector<StorageDetector> DetectorCatalog::build(const std::optional<std::string>& downloadFolder) {
    std::vector<StorageDetector> list;
    list.reserve(16);
    // With "app/node_modules" and "app/node_modules/x/node_modules" both matched, the collapse
    // keeps just the first, whose size already includes the second.
    list.push_back({
        "node_modules",
        "JavaScript dependencies (node_modules)",
        "Packages installed for a JavaScript or TypeScript project.",
        "Every project keeps its own copy, and build tools add native binaries.",
        "Remove for projects you are not working on; `npm install` or `pnpm install` recreates them.",
        RiskLevel::low,
        {folderNamed("node_modules")},
        true,
        "Folders named node_modules; nested copies are counted once.",
    });
    // This id and those of the next three entries are repeated in hasPlaceOnThisSystem(); renaming
    // one here alone would bring it back into the sidebar.
    list.push_back({
        "xcode-deriveddata",
        "Xcode DerivedData",
        "Intermediate build products, indexes, and logs Xcode keeps per project.",
        "Every scheme and configuration you build leaves its own artifacts.",
        "Safe to remove; Xcode rebuilds on the next build (the first build is slower).",
        RiskLevel::low,
        {suffix("Library/Developer/Xcode/DerivedData")},
        true,
        "The DerivedData folder under Library/Developer/Xcode.",
    });
    list.push_back({
        "xcode-archives",
        "Xcode Archives",
        "Builds you archived for distribution, with their debug symbols.",
        "Each archive keeps a full app plus dSYMs.",
        "Keep archives for versions you shipped; they are needed to symbolicate crash reports. Remove the rest.",
        RiskLevel::medium,
        {suffix("Library/Developer/Xcode/Archives")},
        true,
        "The Archives folder under Library/Developer/Xcode.",
    });
    list.push_back({
        "ios-devicesupport",
        "iOS device support files",
        "Symbols Xcode downloads for each iOS version you have debugged on a device.",
        "Several gigabytes per iOS version accumulate over the years.",
        "Remove versions you no longer test on; Xcode downloads them again when needed.",
        RiskLevel::low,
        {suffix("Library/Developer/Xcode/iOS DeviceSupport"),
         suffix("Library/Developer/Xcode/watchOS DeviceSupport"),
         suffix("Library/Developer/Xcode/tvOS DeviceSupport")},
        true,
        "DeviceSupport folders under Library/Developer/Xcode.",
    });
    list.push_back({
        "simulators",
        "Simulator devices and caches",
        "Simulated iPhones, iPads, and watches, with the apps and data installed on them.",
        "Every simulator runtime and device keeps its own file system.",
        "Delete unused devices from Xcode's Devices window, or run `xcrun simctl delete unavailable`.",
        RiskLevel::medium,
        {suffix("Library/Developer/CoreSimulator/Devices"), suffix("Library/Developer/CoreSimulator/Caches")},
        true,
        "CoreSimulator Devices and Caches folders.",
    });
    // Overlaps with the two detectors for Homebrew and package managers, whose folders partly lie
    // inside these. Collapsing works within one detector, so the same bytes can appear under
    // several, and the totals of different detectors must not be added up.
    list.push_back({
        "library-caches",
        "Application caches",
        "Files apps keep to start faster or avoid re-downloading.",
        "Browsers, media apps, and developer tools cache aggressively and rarely trim.",
        "Usually safe; apps rebuild caches. Quit the app first so it does not hold files open.",
        RiskLevel::low,
        {suffix("Library/Caches"), suffix(".cache")},
        true,
        "Folders named Caches directly inside a Library folder, and .cache folders.",
    });
    // A Docker.raw found inside one of the matched folders is dropped by the collapse and counted
    // as part of that folder; found elsewhere, it counts by itself.
    list.push_back({
        "docker",
        "Docker Desktop data",
        "The virtual disk holding all Docker images, containers, and volumes.",
        "The disk image grows as images accumulate and does not shrink on its own.",
        "Do not trash this file directly. Run `docker system prune` (or `podman system prune`) or reduce the disk "
        "size in Docker Desktop settings.",
        RiskLevel::high,
        {PathClause::nameEquals("Docker.raw", FileKind::regular), suffix("Library/Containers/com.docker.docker/Data/vms"),
         suffix(".local/share/docker"), suffix("var/lib/docker"), suffix("var/lib/containers"),
         suffix(".local/share/containers")},
        true,
        "Docker.raw, the Docker Desktop VM data folder, and the Docker and Podman data folders.",
    });
    list.push_back({
        "homebrew-cache",
        "Homebrew downloads cache",
        "Installer bottles and source tarballs Homebrew downloaded.",
        "Old versions are kept after upgrades.",
        "Safe to remove; `brew cleanup` does the same.",
        RiskLevel::low,
        {suffix("Library/Caches/Homebrew"), suffix(".cache/Homebrew")},
        true,
        "The Homebrew folder inside Library/Caches or .cache.",
    });
    // The suffixes name the cache part of a tool's folder, such as ".cargo/registry", so the rest
    // of .cargo is not matched. For .npm the whole folder counts.
    list.push_back({
        "package-caches",
        "Package manager caches",
        "Download caches for npm, pnpm, Yarn, pip, Cargo, Go, Gradle, Maven, CocoaPods, and apt.",
        "Every version of every dependency you ever installed is kept for reuse.",
        "Safe to remove; the next install downloads again. `pip cache purge`, `go clean -modcache`, and "
        "`sudo apt-get clean` do the same.",
        RiskLevel::low,
        {folderNamed(".npm"), suffix(".yarn/cache"), suffix(".cache/pip"), suffix(".cargo/registry"),
         suffix(".gradle/caches"), suffix(".m2/repository"), suffix("Library/pnpm/store"),
         suffix("Library/Caches/CocoaPods"), suffix(".cache/yarn"),
         // .npm/_cacache lies inside the .npm match above.
         suffix("go/pkg/mod"), suffix(".cache/go-build"), suffix("var/cache/apt/archives")},
        true,
        "Well-known cache folders by name.",
    });
    // The names are common words, so a match is no proof of build output; hence the medium risk
    // and the request to verify. A dist inside a matched build folder is counted with build.
    list.push_back({
        "build-output",
        "Build output folders",
        "Compiled output of projects: build, .build, target, dist, .next.",
        "Debug builds keep every intermediate object file.",
        "Rebuildable for projects you still have the source of. Confirm the folder is not a source folder that happens to be named build.",
        RiskLevel::medium,
        {folderNamed("build"), folderNamed(".build"), folderNamed("target"), folderNamed("dist"), folderNamed(".next")},
        true,
        "Folders with common build-output names; verify each one.",
    });
    list.push_back({
        "git",
        "Git repositories (.git)",
        "The full history of a project.",
        "History keeps every version of every file, including large binaries.",
        "Keep unless the repository is fully pushed to a remote you trust. Consider `git gc` instead.",
        RiskLevel::high,
        {folderNamed(".git")},
        true,
        "Folders named .git.",
    });
    // The size floor belongs to each clause, so both lists need it. Extension clauses match
    // regular files alone, and those cannot contain one another, which is why nothing has to be
    // collapsed.
    list.push_back({
        "installers",
        "Installers and archives",
        "Disk images, packages, and archives larger than 50 MB.",
        "Installers stay in Downloads long after the app is installed.",
        "Remove after installing if you can download them again.",
        RiskLevel::low,
        {PathClause::extensionIn({"dmg", "pkg", "iso", "zip", "xip", "tar", "gz", "tgz", "7z", "rar"}, fiftyMB),
         PathClause::extensionIn({"deb", "rpm", "flatpak", "snap", "run"}, fiftyMB)},
        false,
        "Files by extension, 50 MB or larger.",
    });
    // The 100 MB floor holds for the extension clause, while the three folders match at any size.
    // A 20 GB disk.vdi inside "VirtualBox VMs" matches by its extension and its folder matches by
    // name; the collapse then keeps the folder.
    list.push_back({
        "vm-images",
        "Virtual machine disks",
        "Disk images for VMware, VirtualBox, Parallels, UTM, or QEMU.",
        "A virtual machine holds an entire operating system.",
        "Manage from the virtualization app; deleting the file destroys the machine.",
        RiskLevel::high,
        {PathClause::extensionIn({"vmdk", "vdi", "vhd", "vhdx", "qcow2", "utm", "pvm", "vmwarevm", "hdd"}, hundredMB),
         suffix(".local/share/gnome-boxes/images"), folderNamed("VirtualBox VMs"), suffix("var/lib/libvirt/images")},
        // The image folders hold disk files of their own: each byte counts once.
        true,
        "Files by extension, 100 MB or larger, and the VirtualBox, GNOME Boxes, and libvirt image folders.",
    });
    list.push_back({
        "large-media",
        "Large video files",
        "Videos larger than 500 MB.",
        "Screen recordings and camera footage are often left after export.",
        "Archive to an external drive if you might need them; delete exports you can regenerate.",
        RiskLevel::medium,
        {PathClause::extensionIn({"mov", "mp4", "mkv", "avi", "m4v", "mxf", "webm", "mts"}, fiveHundredMB)},
        false,
        "Files by extension, 500 MB or larger.",
    });
    // Must stay the fifteenth entry: the end of this function adds the second download folder to
    // list[14]. Inserting or moving a detector above it means changing that index. The path counts
    // from the scanned folder, so "Downloads" is found at its top and not deeper down.
    list.push_back({
        "downloads",
        "Large items in Downloads",
        "Files in the Downloads folder larger than 100 MB.",
        "Downloads is where things land and are forgotten.",
        "Review one by one; move what you want to keep somewhere deliberate.",
        RiskLevel::medium,
        {PathClause::largeFilesUnder("Downloads", hundredMB)},
        false,
        "Files under Downloads, 100 MB or larger (only when Downloads is inside the scanned folder).",
    });
    // For user id 1000 the volume folder is ".Trash-1000". The folderAt clause holds an absolute
    // path and takes part just when the engine can express it relative to the scanned folder; when
    // it names the same folder as the .local/share/Trash suffix, the row is still reported once.
    list.push_back({
        "trash",
        "Trash",
        "Items already moved to the Trash but not yet emptied.",
        "The Trash keeps everything until you empty it.",
        "Empty the Trash from your file manager when you are sure.",
        RiskLevel::low,
        // A volume's own trash folder is named after the user it belongs to. The user's home Trash
        // lies in the data folder, wherever the session puts it; the usual place stays, for the
        // other users' home Trash folders found beside this one's.
        {folderNamed(".Trash"), suffix(".local/share/Trash"), folderNamed(".Trash-" + std::to_string(::getuid())),
         PathClause::folderAt(UserFolders::session().homeTrash())},
        true,
        "The .Trash folder, the home Trash in the data folder (.local/share/Trash unless $XDG_DATA_HOME names "
        "another), and the .Trash-<uid> folder at a volume's top.",
    });
    // The desktop may name the download folder otherwise (a translated name, or one of the user's).
    if (downloadFolder && !PathPolicy::equalIgnoringASCIICase(*downloadFolder, "Downloads"))
        list[14].clauses.push_back(PathClause::largeFilesUnder(*downloadFolder, hundredMB));
    // A download folder named "Transfers" leaves "downloads" with two clauses, one for Downloads
    // and one for Transfers, both at 100 MB. Without a name, or with "Downloads" in either case,
    // the list stays as built.
    return list;
}

// The argument is used by the call that builds the catalogue and ignored by later ones. Should
// build() throw, the static stays unset and the next call tries again with its own argument.
const std::vector<StorageDetector>& DetectorCatalog::settle(const std::optional<std::string>& downloadFolder) {
    // A function-local static: built once, thread-safe on first use.
    static const std::vector<StorageDetector> catalog = build(downloadFolder);
    return catalog;
}

// Builds the catalogue without an extra download folder if nobody has settled it yet, and that
// choice then lasts for the run.
const std::vector<StorageDetector>& DetectorCatalog::all() {
    // A constant rather than a temporary: GCC 12 takes the destruction of a temporary empty optional
    // inlined after the build for a string's, and warns that it may be uninitialized.
    static constexpr std::optional<std::string> noDownloadFolder;
    return settle(noDownloadFolder);
}

// Compares ids, so an id that is not in the table, even an unknown one, counts as having a place
// here.
bool DetectorCatalog::hasPlaceOnThisSystem(const StorageDetector& detector) {
    // Xcode and its simulators keep these folders only on the other platform.
    static constexpr std::string_view elsewhere[] = {"xcode-deriveddata", "xcode-archives", "ios-devicesupport",
                                                     "simulators"};
    return std::find(std::begin(elsewhere), std::end(elsewhere), detector.id) == std::end(elsewhere);
}

const std::vector<StorageDetector>& DetectorCatalog::usualSuspects() {
    // Filtered once and kept as copies. The call of all() settles the catalogue too, so this must
    // not run before settle() has been given the download folder.
    static const std::vector<StorageDetector> suspects = [] {
        std::vector<StorageDetector> list;
        for (const auto& detector : all())
            if (hasPlaceOnThisSystem(detector)) list.push_back(detector);
        return list;
    }();
    return suspects;
}

} // namespace bytegarden
