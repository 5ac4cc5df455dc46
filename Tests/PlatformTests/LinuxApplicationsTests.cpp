#include "Platform/LinuxApplications.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace bytegarden;
using namespace bytegarden::LinuxApplications;

namespace {

// A stored tree as the lookups see it: nodes by relative path, children in insertion order.
class Tree {
public:
    // The root has the empty path and no parent. It must exist before anything else is added,
    // because add() climbs towards it.
    Tree() { add("", FileKind::directory); }

    // Adds a node and returns the tree so that calls can be chained. Missing parents are made as
    // directories, so a parent that needs flags or another kind has to be added before its
    // children. Add each path once: a repeat would leave the first node in place but list a second
    // child.
    Tree& add(const std::string& path, FileKind kind, FileNodeFlags flags = {}) {
        const auto slash = path.rfind('/');
        std::optional<NodeID> parentID;
        std::string parent;
        if (!path.empty()) {
            // "home/me" has the parent "home", while "opt", with no slash, belongs to the root.
            parent = slash == std::string::npos ? "" : path.substr(0, slash);
            // Calls itself one level up each time and ends at the root at the latest.
            if (!nodes_.contains(parent)) add(parent, FileKind::directory);
            parentID = nodes_.at(parent).id;
        }
        FileNode node(NodeID(), SnapshotID(), parentID, std::nullopt, path,
                      slash == std::string::npos ? path : path.substr(slash + 1), kind, 0, 0, std::nullopt, 0, flags,
                      std::nullopt);
        // The child lists hold copies in the order of adding, which is the order find() sees them
        // in.
        if (parentID) children_[*parentID].push_back(node);
        nodes_.emplace(path, node);
        return *this;
    }

    // The returned function points back at this tree, so the tree must outlive it. It matches
    // whole paths and gives nothing for an unknown one.
    PathLookup node() const {
        return [this](const std::string& path) -> std::optional<FileNode> {
            auto found = nodes_.find(path);
            return found == nodes_.end() ? std::nullopt : std::optional<FileNode>(found->second);
        };
    }
    ChildrenLookup children() const {
        return [this](const NodeID& id) {
            // A node without children has no entry in the map, and an empty list stands for it.
            auto found = children_.find(id);
            return found == children_.end() ? std::vector<FileNode>{} : found->second;
        };
    }

private:
    std::map<std::string, FileNode> nodes_;
    std::map<NodeID, std::vector<FileNode>> children_;
};

// Keeps the order of the places, so the comparisons below check the order as well as the paths.
std::vector<std::string> pathsOf(const std::vector<Place>& places) {
    std::vector<std::string> out;
    for (const auto& place : places) out.push_back(place.relativePath);
    return out;
}

} // namespace

namespace {
// The usual data folder inside the home folder, used wherever a test is not about moving it.
constexpr const char* dataFolder = "/home/me/.local/share";
}

TEST(LinuxApplicationsTests, ThePlacesInsideTheScannedFolder) {
    struct Case {
        const char* root;
        // The home folder relative to the root: empty when the root is the home folder itself, and
        // no value when the scan is not given one.
        std::optional<std::string> home;
        std::vector<std::string> places;
    };
    // A place is its absolute path less the root: /var/lib/flatpak/app becomes flatpak/app in a
    // scan of /var/lib. "opt" is listed for every root here, and a scan of /opt adds the empty
    // path, meaning the root itself.
    const Case cases[] = {
        {"/", "home/me",
         {"opt", "home/me/Applications", "home/me/.local/bin", "home/me/.local/share/flatpak/app",
          "var/lib/flatpak/app", "snap"}},
        {"/opt", std::nullopt, {"opt", ""}},  // the folder chosen is /opt itself
        {"/opt/", std::nullopt, {"opt", ""}},
        {"/home/me", "", {"opt", "Applications", ".local/bin", ".local/share/flatpak/app"}},
        {"/mnt/disk", std::nullopt, {"opt"}}, // another system's disk keeps its own opt
        {"/var/lib", std::nullopt, {"opt", "flatpak/app"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(pathsOf(places(c.root, c.home, dataFolder)), c.places);
    }
    auto home = places("/home/me", "", dataFolder);
    // The indexes follow the order checked above for /home/me: opt, Applications, .local/bin, then
    // the Flatpak folder.
    EXPECT_EQ(home[1], (Place{"Applications", Packaging::appImage}));
    EXPECT_EQ(home[3], (Place{".local/share/flatpak/app", Packaging::flatpak}));
    EXPECT_EQ(places("/", std::nullopt, dataFolder).back(), (Place{"snap", Packaging::snap}));
}

// Flatpak installs the user's applications in the data folder ($XDG_DATA_HOME/flatpak), as the home
// Trash lies there: one named elsewhere is the one looked in, and .local/share in the home is not.
TEST(LinuxApplicationsTests, TheUsersFlatpaksLieInTheDataFolder) {
    struct Case {
        const char* root;
        std::optional<std::string> home;
        const char* data;
        std::vector<std::string> places;
    };
    // The data folder counts by its own position, not by that of the home folder:
    // /data/me/flatpak/app in a scan of /data is me/flatpak/app, even with no home given. A
    // trailing slash changes nothing.
    const Case cases[] = {
        {"/", "home/me", "/data/me", {"opt", "home/me/Applications", "home/me/.local/bin", "data/me/flatpak/app",
                                      "var/lib/flatpak/app", "snap"}},
        {"/", "home/me", "/data/me/", {"opt", "home/me/Applications", "home/me/.local/bin", "data/me/flatpak/app",
                                       "var/lib/flatpak/app", "snap"}},
        {"/home/me", "", "/data/me", {"opt", "Applications", ".local/bin"}}, // outside the scanned folder
        {"/data", std::nullopt, "/data/me", {"opt", "me/flatpak/app"}},     // inside it, the home folder not
        {"/home/me", "", "/home/me/files/share", {"opt", "Applications", ".local/bin", "files/share/flatpak/app"}},
        {"/home/me", "", "", {"opt", "Applications", ".local/bin"}}, // no data folder known
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " with data in " + c.data);
        EXPECT_EQ(pathsOf(places(c.root, c.home, c.data)), c.places);
    }

    Tree tree;
    // The first application lies where the data folder would be by default, the second where it is
    // said to be. Only the second may be found.
    tree.add("home/me/.local/share/flatpak/app/org.example.Stale", FileKind::directory)
        .add("data/me/flatpak/app/org.example.Paint", FileKind::directory);
    const auto all = places("/", "home/me", "/data/me");
    // The other places, such as opt and snap, are not in this tree at all; they simply yield
    // nothing.
    auto found = find(all, tree.node(), tree.children());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].node.relativePath, "data/me/flatpak/app/org.example.Paint");
    EXPECT_EQ(found[0].packaging, Packaging::flatpak);
    EXPECT_EQ(found[0].identifier, "org.example.Paint");
    EXPECT_EQ(placementOf("data/me/flatpak/app/org.example.Paint", all),
              (Placement{Packaging::flatpak, "org.example.Paint"}));
    // The path looks like a Flatpak's, but no place covers it, so the placement stays empty.
    EXPECT_EQ(placementOf("home/me/.local/share/flatpak/app/org.example.Stale", all), Placement{});
}

TEST(LinuxApplicationsTests, FindsFoldersAppImagesFlatpaksAndSnapsAndNothingElse) {
    Tree tree;
    // Each entry that must be passed over breaks one rule: a file where a folder is wanted, a
    // folder where a file is wanted, an excluded folder, an ending with no name before it, or a
    // path outside the places. snap/bin is skipped although it is a folder like snap/chess.
    tree.add("opt/google", FileKind::directory)
        .add("opt/readme.txt", FileKind::regular)
        .add("opt/hidden-rule", FileKind::directory, FileNodeFlags::excluded)
        .add("home/me/Applications/Editor-2.1-x86_64.AppImage", FileKind::regular)
        .add("home/me/Applications/tool.appimage", FileKind::regular)
        .add("home/me/Applications/.AppImage", FileKind::regular)       // the ending alone
        .add("home/me/Applications/Folder.AppImage", FileKind::directory) // not a file
        .add("home/me/Applications/notes.txt", FileKind::regular)
        .add("home/me/.local/bin/script", FileKind::regular)
        .add("home/me/.local/bin/Viewer.AppImage", FileKind::regular)
        .add("home/me/.local/share/flatpak/app/org.example.Paint", FileKind::directory)
        .add("home/me/.local/share/flatpak/app/org.example.Paint/current/active", FileKind::directory)
        .add("var/lib/flatpak/app/org.example.Mail", FileKind::directory)
        .add("snap/bin", FileKind::directory)
        .add("snap/chess", FileKind::directory)
        .add("snap/README", FileKind::regular)
        .add("usr/share/applications/x.desktop", FileKind::regular);

    auto found = find(places("/", "home/me", dataFolder), tree.node(), tree.children());
    std::vector<std::tuple<std::string, Packaging, std::string, std::optional<std::string>>> seen;
    // Gathered into tuples so that one comparison covers path, packaging, name and identifier,
    // along with the order.
    for (const auto& app : found) seen.emplace_back(app.node.relativePath, app.packaging, app.name, app.identifier);
    using P = Packaging;
    // Results follow the order of the places and, within a place, the order of adding. The
    // AppImage ending is removed in either case of letters, so tool.appimage is named "tool". Only
    // Flatpaks carry an identifier here; what lies deeper inside one, such as current/active, is
    // not listed.
    const decltype(seen) expected{
        {"opt/google", P::folder, "google", std::nullopt},
        {"home/me/Applications/Editor-2.1-x86_64.AppImage", P::appImage, "Editor-2.1-x86_64", std::nullopt},
        {"home/me/Applications/tool.appimage", P::appImage, "tool", std::nullopt},
        {"home/me/.local/bin/Viewer.AppImage", P::appImage, "Viewer", std::nullopt},
        {"home/me/.local/share/flatpak/app/org.example.Paint", P::flatpak, "org.example.Paint", "org.example.Paint"},
        {"var/lib/flatpak/app/org.example.Mail", P::flatpak, "org.example.Mail", "org.example.Mail"},
        {"snap/chess", P::snap, "chess", std::nullopt},
    };
    EXPECT_EQ(seen, expected);

    // A scan of /opt lists the folders in it.
    Tree opt;
    opt.add("google", FileKind::directory).add("zoom", FileKind::directory);
    // The places are "opt" and the root. This tree has no "opt", so both results come from the
    // root's own children.
    auto inOpt = find(places("/opt", std::nullopt, dataFolder), opt.node(), opt.children());
    ASSERT_EQ(inOpt.size(), 2u);
    EXPECT_EQ(inOpt[0].name, "google");
    EXPECT_EQ(inOpt[1].packaging, Packaging::folder);
}

TEST(LinuxApplicationsTests, PlacementRemovalAndRelatedFiles) {
    // No tree is needed in this test: the functions below work on paths alone and do not ask
    // whether anything exists there.
    const auto all = places("/", "home/me", dataFolder);
    struct Case {
        const char* path;
        Placement placement;
        std::optional<std::string> advice;
    };
    // An application lies directly in its place, so opt/google matches but opt/google/chrome is
    // too deep. Advice is given only for Flatpak and Snap, whose command takes the identifier from
    // the placement; for a snap that is the folder's name, "chess".
    const Case cases[] = {
        {"opt/google", {Packaging::folder, std::nullopt}, std::nullopt},
        {"home/me/.local/bin/Viewer.AppImage", {Packaging::appImage, std::nullopt}, std::nullopt},
        {"home/me/.local/share/flatpak/app/org.example.Paint",
         {Packaging::flatpak, "org.example.Paint"},
         "installed by Flatpak; remove it with \"flatpak uninstall org.example.Paint\""},
        {"var/lib/flatpak/app/org.example.Mail",
         {Packaging::flatpak, "org.example.Mail"},
         "installed by Flatpak; remove it with \"flatpak uninstall org.example.Mail\""},
        {"snap/chess", {Packaging::snap, "chess"}, "installed by Snap; remove it with \"snap remove chess\""},
        {"Applications/Alpha.app", {}, std::nullopt},
        {"opt/google/chrome", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(placementOf(c.path, all), c.placement);
        EXPECT_EQ(removalAdvice(c.placement), c.advice);
    }

    // Each application's own files only: a sandboxed one's single folder, any other's places named
    // after its identifier and the name its file gives it, never after what a desktop entry calls it.
    struct Related {
        const char* what;
        Placement placement;
        std::optional<std::string> identifier;
        std::string relativePath;
        // Relative to the scanned root like the paths, so an empty string means that the home
        // folder was scanned.
        std::string home;
        std::vector<std::string> expected;
    };
    // For an unsandboxed application the names tried are the identifier, the name from the path
    // without its ending, and that name in lower case, with repeats dropped. Each is tried in four
    // folders and as a desktop entry: Editor gives 2 names and 10 paths, Alpha with an identifier
    // 3 names and 15 paths, and "tool", already in lower case, 5. The paths are grouped by folder,
    // not by name. A name or home containing ".." yields nothing at all.
    const Related related[] = {
        {"a Flatpak", {Packaging::flatpak, "org.example.Paint"}, "org.example.Paint",
         "home/me/.local/share/flatpak/app/org.example.Paint", "home/me", {"home/me/.var/app/org.example.Paint"}},
        {"a snap", {Packaging::snap, "chess"}, std::nullopt, "snap/chess", "home/me", {"home/me/snap/chess"}},
        {"a snap in a scan of the home folder", {Packaging::snap, "chess"}, std::nullopt, "snap/chess", "",
         {"snap/chess"}},
        {"an AppImage", {Packaging::appImage, std::nullopt}, std::nullopt, "home/me/Applications/Editor.AppImage",
         "home/me",
         {"home/me/.config/Editor", "home/me/.config/editor", "home/me/.cache/Editor", "home/me/.cache/editor",
          "home/me/.local/share/Editor", "home/me/.local/share/editor", "home/me/.local/state/Editor",
          "home/me/.local/state/editor", "home/me/.local/share/applications/Editor.desktop",
          "home/me/.local/share/applications/editor.desktop"}},
        {"a bundle with an identifier", {Packaging::folder, std::nullopt}, "org.example.alpha", "Applications/Alpha.app",
         "",
         {".config/org.example.alpha", ".config/Alpha", ".config/alpha", ".cache/org.example.alpha", ".cache/Alpha",
          ".cache/alpha", ".local/share/org.example.alpha", ".local/share/Alpha", ".local/share/alpha",
          ".local/state/org.example.alpha", ".local/state/Alpha", ".local/state/alpha",
          ".local/share/applications/org.example.alpha.desktop", ".local/share/applications/Alpha.desktop",
          ".local/share/applications/alpha.desktop"}},
        {"an opt folder in lower case", {Packaging::folder, std::nullopt}, std::nullopt, "opt/tool", "",
         {".config/tool", ".cache/tool", ".local/share/tool", ".local/state/tool",
          ".local/share/applications/tool.desktop"}},
        // Named like a folder of the desktop or of every program: only its own entry file.
        {"an AppImage named flatpak", {Packaging::appImage, std::nullopt}, std::nullopt,
         "home/me/Applications/flatpak.AppImage", "home/me", {"home/me/.local/share/applications/flatpak.desktop"}},
        {"an AppImage named applications", {Packaging::appImage, std::nullopt}, std::nullopt,
         "home/me/.local/bin/applications.AppImage", "home/me",
         {"home/me/.local/share/applications/applications.desktop"}},
        {"an opt folder named Autostart", {Packaging::folder, std::nullopt}, "autostart", "opt/Autostart", "",
         {".local/share/applications/autostart.desktop", ".local/share/applications/Autostart.desktop"}},
        {"unsafe names", {Packaging::flatpak, ".."}, "..", "opt/..", "home/me", {}},
        {"an unsafe home", {Packaging::folder, std::nullopt}, "a", "opt/b", "../escape", {}},
    };
    // The description is streamed into the failure message, as it is the only thing that tells
    // similar cases apart.
    for (const auto& c : related)
        EXPECT_EQ(relatedFiles(c.placement, c.identifier, c.relativePath, c.home), c.expected) << c.what;
}
