#include "Platform/MimeApplications.hpp"

#include "Support/ScanRunTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace bytegarden {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using MimeApplications::Opener;
using MimeApplications::Places;

constexpr const char* folderType = "inode/directory";
constexpr const char* ownID = "org.bytegarden.Bytegarden.desktop";

// A session's folders below one temporary folder, with programs in its own bin.
class FolderOpenersTests : public ::testing::Test {
protected:
    FolderOpenersTests() {
        for (const char* program : {"bytegarden", "files", "dolphin"}) {
            auto file = root.writeFile(std::string("bin/") + program, "#!/bin/sh\n");
            fs::permissions(file, fs::perms::owner_all);
        }
        root.writeFile("bin/not-executable", "#!/bin/sh\n");
        entry("share/applications/org.bytegarden.Bytegarden.desktop", "Bytegarden", "bytegarden %F");
        entry("share/applications/files.desktop", "Files", "files --select %U");
        entry("share/applications/kde/dolphin.desktop", "Dolphin", "dolphin %u"); // id kde-dolphin.desktop
        entry("share/applications/ghost.desktop", "Ghost", "not-there %f");
        entry("local/share/applications/custom-opener.desktop", "Custom", "dolphin --new-window %f");
    }

    void entry(const std::string& relative, const std::string& name, const std::string& exec,
               const std::string& more = "") {
        root.writeFile(relative, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + more);
    }

    std::map<std::string, std::string> environment(const std::string& desktop = "") const {
        std::map<std::string, std::string> variables{
            {"HOME", root.string() + "/home"},
            {"XDG_CONFIG_HOME", root.string() + "/config"},
            {"XDG_CONFIG_DIRS", root.string() + "/etc/xdg"},
            {"XDG_DATA_HOME", root.string() + "/local/share"},
            {"XDG_DATA_DIRS", root.string() + "/usr/local/share:" + root.string() + "/share"},
            {"PATH", root.string() + "/bin"},
        };
        if (!desktop.empty()) variables["XDG_CURRENT_DESKTOP"] = desktop;
        return variables;
    }

    std::vector<std::string> openerIDs(const std::string& desktop = "") const {
        std::vector<std::string> ids;
        for (const auto& opener : MimeApplications::openers(folderType, "/srv/a b", "file:///srv/a%20b",
                                                            Places::of(environment(desktop)), ownID))
            ids.push_back(opener.id);
        return ids;
    }

    TempFolder root;
};

std::string cache(const std::string& ids) { return "[MIME Cache]\ninode/directory=" + ids + "\ntext/plain=files.desktop;\n"; }

TEST_F(FolderOpenersTests, TheFolderOpenersAreTheDesktopsListInOrderWithoutOurOwn) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files; // relative to the root
        const char* desktop;
        std::vector<std::string> expected;
    };
    const std::string systemCache = "share/applications/mimeinfo.cache";
    const std::vector<Case> cases{
        {"no list and no cache: none", {}, "", {}},
        {"only our own entry opens folders: none", {{systemCache, cache("org.bytegarden.Bytegarden.desktop;")}}, "", {}},
        {"the cache's order, our own skipped",
         {{systemCache, cache("org.bytegarden.Bytegarden.desktop;files.desktop;kde-dolphin.desktop;")}},
         "",
         {"files.desktop", "kde-dolphin.desktop"}},
        {"our own entry as the default is skipped for the next",
         {{"config/mimeapps.list", "[Default Applications]\ninode/directory=org.bytegarden.Bytegarden.desktop\n"},
          {systemCache, cache("org.bytegarden.Bytegarden.desktop;files.desktop;")}},
         "",
         {"files.desktop"}},
        {"the user's default comes first",
         {{"config/mimeapps.list", "[Default Applications]\ninode/directory=kde-dolphin.desktop;\n"},
          {systemCache, cache("files.desktop;kde-dolphin.desktop;")}},
         "",
         {"kde-dolphin.desktop", "files.desktop"}},
        {"a default of the system's configuration",
         {{"etc/xdg/mimeapps.list", "[Default Applications]\ninode/directory=kde-dolphin.desktop\n"},
          {systemCache, cache("files.desktop;kde-dolphin.desktop;")}},
         "",
         {"kde-dolphin.desktop", "files.desktop"}},
        {"the desktop's own list before the shared one",
         {{"config/mimeapps.list", "[Default Applications]\ninode/directory=kde-dolphin.desktop\n"},
          {"config/xfce-mimeapps.list", "[Default Applications]\ninode/directory=files.desktop\n"}},
         "XFCE:GNOME",
         {"files.desktop", "kde-dolphin.desktop"}},
        {"another desktop's list is not read",
         {{"config/kde-mimeapps.list", "[Default Applications]\ninode/directory=kde-dolphin.desktop\n"},
          {systemCache, cache("files.desktop;")}},
         "XFCE",
         {"files.desktop"}},
        {"a removed association is not offered",
         {{"config/mimeapps.list", "[Removed Associations]\ninode/directory=files.desktop;\n"},
          {systemCache, cache("files.desktop;kde-dolphin.desktop;")}},
         "",
         {"kde-dolphin.desktop"}},
        {"a removal in a later list leaves an earlier addition",
         {{"config/mimeapps.list", "[Added Associations]\ninode/directory=files.desktop;\n"},
          {"share/applications/mimeapps.list", "[Removed Associations]\ninode/directory=files.desktop;\n"},
          {systemCache, cache("files.desktop;kde-dolphin.desktop;")}},
         "",
         {"files.desktop", "kde-dolphin.desktop"}},
        {"an added association comes before the cache's",
         {{"local/share/applications/mimeapps.list", "[Added Associations]\ninode/directory=custom-opener.desktop;\n"},
          {systemCache, cache("files.desktop;")}},
         "",
         {"custom-opener.desktop", "files.desktop"}},
        {"a default not installed is passed over",
         {{"config/mimeapps.list", "[Default Applications]\ninode/directory=absent.desktop;kde-dolphin.desktop\n"},
          {systemCache, cache("files.desktop;")}},
         "",
         {"kde-dolphin.desktop", "files.desktop"}},
        {"an entry hidden by the user hides the system's",
         {{"local/share/applications/files.desktop", "[Desktop Entry]\nType=Application\nName=Files\nHidden=true\n"},
          {systemCache, cache("files.desktop;kde-dolphin.desktop;")}},
         "",
         {"kde-dolphin.desktop"}},
        {"an entry whose program is not found is passed over",
         {{systemCache, cache("ghost.desktop;files.desktop;")}},
         "",
         {"files.desktop"}},
        {"an entry whose TryExec is not found is passed over",
         {{"local/share/applications/files.desktop",
           "[Desktop Entry]\nType=Application\nName=Files\nExec=files %U\nTryExec=not-executable\n"},
          {systemCache, cache("files.desktop;kde-dolphin.desktop;")}},
         "",
         {"kde-dolphin.desktop"}},
        {"ids that would leave the folder are no ids",
         {{systemCache, cache("../share/applications/files.desktop;.hidden.desktop;files;kde-dolphin.desktop;")}},
         "",
         {"kde-dolphin.desktop"}},
        {"lists of other types are not read",
         {{systemCache, "[MIME Cache]\ntext/plain=files.desktop;\ninode/directory-x=kde-dolphin.desktop;\n"}},
         "",
         {}},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> written;
        for (const auto& [relative, text] : c.files) {
            if (fs::exists(root.path() / relative)) fs::rename(root.path() / relative, root.path() / (relative + ".kept"));
            written.push_back(root.writeFile(relative, text));
        }
        EXPECT_EQ(openerIDs(c.desktop), c.expected) << c.what;
        for (const auto& file : written) {
            fs::remove(file);
            if (fs::exists(file.string() + ".kept")) fs::rename(file.string() + ".kept", file);
        }
    }
}

TEST_F(FolderOpenersTests, TheOpenerRunsTheEntrysProgramWithTheFolder) {
    root.writeFile("share/applications/mimeinfo.cache", cache("files.desktop;kde-dolphin.desktop;custom-opener.desktop;"));
    const auto openers = MimeApplications::openers(folderType, "/srv/a b", "file:///srv/a%20b",
                                                   Places::of(environment()), ownID);
    const std::string bin = root.string() + "/bin/";
    EXPECT_EQ(openers, (std::vector<Opener>{
                           {"files.desktop", {bin + "files", "--select", "file:///srv/a%20b"}},
                           {"kde-dolphin.desktop", {bin + "dolphin", "file:///srv/a%20b"}},
                           {"custom-opener.desktop", {bin + "dolphin", "--new-window", "/srv/a b"}},
                       }));
}

// Our own entry copied under another name, or pointing at a link to our program, runs this program
// all the same: it is left out as our own id is.
TEST_F(FolderOpenersTests, AnEntryRunningOurProgramIsLeftOutWhateverItsName) {
    fs::create_symlink(root.path() / "bin" / "bytegarden", root.path() / "bin" / "bg-link");
    entry("share/applications/bytegarden.desktop", "Bytegarden", "bytegarden %F");
    entry("local/share/applications/bg.desktop", "Bytegarden", "\"" + root.string() + "/bin/bg-link\" %F");
    root.writeFile("share/applications/mimeinfo.cache", cache("bytegarden.desktop;bg.desktop;files.desktop;"));
    const auto ids = [&](const std::string& ownProgram) {
        std::vector<std::string> found;
        for (const auto& opener : MimeApplications::openers(folderType, "/srv/a b", "file:///srv/a%20b",
                                                            Places::of(environment()), ownID, ownProgram))
            found.push_back(opener.id);
        return found;
    };
    EXPECT_EQ(ids(root.string() + "/bin/bytegarden"), std::vector<std::string>{"files.desktop"});
    EXPECT_EQ(ids(root.string() + "/bin/bg-link"), std::vector<std::string>{"files.desktop"});
    EXPECT_EQ(ids(root.string() + "/bin/files"), (std::vector<std::string>{"bytegarden.desktop", "bg.desktop"}));
    EXPECT_EQ(ids(""), (std::vector<std::string>{"bytegarden.desktop", "bg.desktop", "files.desktop"}));
}

TEST(MimeApplicationsTests, PlacesFollowTheEnvironmentAndItsDefaults) {
    const Places given = Places::of({{"HOME", "/home/u"},
                                     {"XDG_CONFIG_DIRS", "/etc/one:relative:/etc/two"},
                                     {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
                                     {"XDG_DATA_DIRS", "/opt/share"},
                                     {"PATH", "/x/bin"}});
    EXPECT_EQ(given.configHome, "/home/u/.config");
    EXPECT_EQ(given.configDirs, (std::vector<std::string>{"/etc/one", "/etc/two"}));
    EXPECT_EQ(given.dataHome, "/home/u/.local/share");
    EXPECT_EQ(given.dataDirs, std::vector<std::string>{"/opt/share"});
    EXPECT_EQ(given.desktops, (std::vector<std::string>{"ubuntu", "gnome"}));
    EXPECT_EQ(given.path, "/x/bin");

    const Places bare = Places::of({{"HOME", "/home/u"}});
    EXPECT_EQ(bare.configDirs, std::vector<std::string>{"/etc/xdg"});
    EXPECT_EQ(bare.dataDirs, (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
    EXPECT_TRUE(bare.desktops.empty());
}

TEST(MimeApplicationsTests, CommandLinesTakeTheItemAsOneWordWhateverItHolds) {
    using Words = std::vector<std::string>;
    struct Case {
        const char* exec;
        std::optional<std::string> icon;
        std::optional<Words> expected;
    };
    const std::string path = "/srv/a b;$(touch x)'\"`";
    const std::string uri = "file:///srv/a%20b%3B%24%28touch%20x%29%27%22%60";
    const std::vector<Case> cases{
        {"app %f", {}, Words{"app", path}},
        {"app %F", {}, Words{"app", path}},
        {"app --open %u", {}, Words{"app", "--open", uri}},
        {"app %U", {}, Words{"app", uri}},
        {"\"/opt/my app/run\" --name=%c %k", {}, Words{"/opt/my app/run", "--name=Files", "/e.desktop", path}},
        {"app %i %F", "folder", Words{"app", "--icon", "folder", path}},
        {"app %i %F", {}, Words{"app", path}},
        {"app %d %D %n %N %v %m %u", {}, Words{"app", uri}},
        {"app 100%% %f", {}, Words{"app", "100%", path}},
        {"app \"a \\\"q\\\" \\$x \\\\ \\`y\\`\" %f", {}, Words{"app", "a \"q\" $x \\ `y`", path}},
        {"app  \t %f  ", {}, Words{"app", path}},
        {"app \"\" %f", {}, Words{"app", "", path}},
        {"app \"open %f", {}, std::nullopt},
        {"app %z", {}, std::nullopt},
        {"app %", {}, std::nullopt},
        {"", {}, std::nullopt},
        {"%f", {}, Words{path}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MimeApplications::commandLine(c.exec, path, uri, "Files", c.icon, "/e.desktop"), c.expected) << c.exec;
}

// A value inside quotes is read again by the shell such entries start ("sh -c \"cd %f\""): it is
// quoted for it, as GLib's launcher quotes it, so that nothing in a name runs; outside quotes it is
// the name's bytes as they are.
TEST(MimeApplicationsTests, ValuesInsideQuotesAreQuotedForTheShell) {
    using Words = std::vector<std::string>;
    struct Case {
        std::string path;
        const char* exec;
        Words expected;
    };
    const std::string uri = "file:///srv/x";
    const std::vector<Case> cases{
        {"/srv/$(touch PWNED)", "sh -c \"cd %f && ls\"", Words{"sh", "-c", "cd '/srv/$(touch PWNED)' && ls"}},
        {"/srv/`touch PWNED`", "sh -c \"cd %F\"", Words{"sh", "-c", "cd '/srv/`touch PWNED`'"}},
        {"/srv/it's", "sh -c \"cd %f\"", Words{"sh", "-c", "cd '/srv/it'\\''s'"}},
        {"/srv/'; touch PWNED; '", "sh -c \"cd %f\"", Words{"sh", "-c", "cd '/srv/'\\''; touch PWNED; '\\'''"}},
        {"/srv/a \"b\" $HOME", "sh -c \"cd %f\"", Words{"sh", "-c", "cd '/srv/a \"b\" $HOME'"}},
        {"/srv/one\ntwo", "sh -c \"cd %f\"", Words{"sh", "-c", "cd '/srv/one\ntwo'"}},
        {"/srv/a b", "app --dir=\"%f\"", Words{"app", "--dir='/srv/a b'"}},
        {"/srv/a b", "sh -c \"open %u --name %c --entry %k %i\"",
         Words{"sh", "-c", "open 'file:///srv/x' --name 'Files' --entry '/e.desktop' --icon 'folder'"}},
        {"/srv/a b", "app \"%%f\"", Words{"app", "%f", "/srv/a b"}},
        // Outside quotes: one word, the bytes as they are.
        {"/srv/$(touch PWNED) it's", "app %f", Words{"app", "/srv/$(touch PWNED) it's"}},
        {"/srv/`x`\n\"y\"", "app --dir=%f", Words{"app", "--dir=/srv/`x`\n\"y\""}},
        {"/srv/\xff\xfe", "app %f", Words{"app", "/srv/\xff\xfe"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MimeApplications::commandLine(c.exec, c.path, uri, "Files", "folder", "/e.desktop"), c.expected)
            << c.exec << " with " << c.path;
}

TEST(MimeApplicationsTests, ProgramsAreFoundAsTheSessionsPathHasThem) {
    TempFolder root;
    auto runnable = root.writeFile("one/run", "#!/bin/sh\n");
    fs::permissions(runnable, fs::perms::owner_all);
    auto later = root.writeFile("two/other", "#!/bin/sh\n");
    fs::permissions(later, fs::perms::owner_all);
    root.writeFile("one/plain", "text");
    root.makeFolder("one/folder");
    const std::string path = root.string() + "/one:relative:" + root.string() + "/two";

    EXPECT_EQ(MimeApplications::findProgram("run", path), runnable.string());
    EXPECT_EQ(MimeApplications::findProgram("other", path), later.string());
    EXPECT_EQ(MimeApplications::findProgram(runnable.string(), ""), runnable.string());
    for (const std::string& absent : std::vector<std::string>{"plain", "folder", "missing", "", "one/run", root.string() + "/one/plain"})
        EXPECT_FALSE(MimeApplications::findProgram(absent, path)) << absent;
}

} // namespace
} // namespace bytegarden
