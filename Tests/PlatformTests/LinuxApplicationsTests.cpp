#include "Platform/LinuxApplications.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace bytegarden;
using namespace bytegarden::LinuxApplications;

namespace {

// A stored tree as the lookups see it: nodes by relative path, children in insertion order.
class Tree {
public:
    Tree() { add("", FileKind::directory); }

    Tree& add(const std::string& path, FileKind kind, FileNodeFlags flags = {}) {
        const auto slash = path.rfind('/');
        std::optional<NodeID> parentID;
        std::string parent;
        if (!path.empty()) {
            parent = slash == std::string::npos ? "" : path.substr(0, slash);
            if (!nodes_.contains(parent)) add(parent, FileKind::directory);
            parentID = nodes_.at(parent).id;
        }
        FileNode node(NodeID(), SnapshotID(), parentID, std::nullopt, path,
                      slash == std::string::npos ? path : path.substr(slash + 1), kind, 0, 0, std::nullopt, 0, flags,
                      std::nullopt);
        if (parentID) children_[*parentID].push_back(node);
        nodes_.emplace(path, node);
        return *this;
    }

    PathLookup node() const {
        return [this](const std::string& path) -> std::optional<FileNode> {
            auto found = nodes_.find(path);
            return found == nodes_.end() ? std::nullopt : std::optional<FileNode>(found->second);
        };
    }
    ChildrenLookup children() const {
        return [this](const NodeID& id) {
            auto found = children_.find(id);
            return found == children_.end() ? std::vector<FileNode>{} : found->second;
        };
    }

private:
    std::map<std::string, FileNode> nodes_;
    std::map<NodeID, std::vector<FileNode>> children_;
};

std::vector<std::string> pathsOf(const std::vector<Place>& places) {
    std::vector<std::string> out;
    for (const auto& place : places) out.push_back(place.relativePath);
    return out;
}

} // namespace

TEST(LinuxApplicationsTests, ThePlacesInsideTheScannedFolder) {
    struct Case {
        const char* root;
        std::optional<std::string> home;
        std::vector<std::string> places;
    };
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
        EXPECT_EQ(pathsOf(places(c.root, c.home)), c.places);
    }
    auto home = places("/home/me", "");
    EXPECT_EQ(home[1], (Place{"Applications", Packaging::appImage}));
    EXPECT_EQ(home[3], (Place{".local/share/flatpak/app", Packaging::flatpak}));
    EXPECT_EQ(places("/", std::nullopt).back(), (Place{"snap", Packaging::snap}));
}

TEST(LinuxApplicationsTests, FindsFoldersAppImagesFlatpaksAndSnapsAndNothingElse) {
    Tree tree;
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

    auto found = find(places("/", "home/me"), tree.node(), tree.children());
    std::vector<std::tuple<std::string, Packaging, std::string, std::optional<std::string>>> seen;
    for (const auto& app : found) seen.emplace_back(app.node.relativePath, app.packaging, app.name, app.identifier);
    using P = Packaging;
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
    auto inOpt = find(places("/opt", std::nullopt), opt.node(), opt.children());
    ASSERT_EQ(inOpt.size(), 2u);
    EXPECT_EQ(inOpt[0].name, "google");
    EXPECT_EQ(inOpt[1].packaging, Packaging::folder);
}

TEST(LinuxApplicationsTests, PlacementRemovalAndRelatedFiles) {
    const auto all = places("/", "home/me");
    struct Case {
        const char* path;
        Placement placement;
        std::optional<std::string> advice;
    };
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

    EXPECT_EQ(relatedFiles("org.example.Paint", "Paint", "home/me"),
              (std::vector<std::string>{
                  "home/me/.var/app/org.example.Paint",
                  "home/me/.config/org.example.Paint", "home/me/.config/Paint", "home/me/.config/paint",
                  "home/me/.cache/org.example.Paint", "home/me/.cache/Paint", "home/me/.cache/paint",
                  "home/me/.local/share/org.example.Paint", "home/me/.local/share/Paint", "home/me/.local/share/paint",
                  "home/me/.local/state/org.example.Paint", "home/me/.local/state/Paint", "home/me/.local/state/paint",
                  "home/me/.local/share/applications/org.example.Paint.desktop",
                  "home/me/.local/share/applications/Paint.desktop",
                  "home/me/.local/share/applications/paint.desktop",
              }));
    // No identifier, a lower-case name, unsafe names and an unsafe home.
    EXPECT_EQ(relatedFiles(std::nullopt, "editor", ""),
              (std::vector<std::string>{".config/editor", ".cache/editor", ".local/share/editor", ".local/state/editor",
                                        ".local/share/applications/editor.desktop"}));
    EXPECT_EQ(relatedFiles("../x", "..", "home/me").size(), 0u);
    EXPECT_TRUE(relatedFiles("a", "b", "../escape").empty());
}
