/*
 * Checks which installed programs are offered to open a folder, in what order, and which are
 * dropped. The fixture builds a whole session below a temporary folder: programs, desktop entries
 * and an environment that points there. A test then writes association lists or a MIME cache,
 * turns the environment into `Places`, and compares what `openers` returns with the expected ids,
 * with full entry paths, or with what GLib makes of the same entry. Lists must be on disk before
 * `openers` is called. The last two tests need no fixture: they check how `Places` fills in
 * defaults and how a program is found on a path.
 */
#include "Platform/MimeApplications.hpp"

#include "Support/ScanRunTestSupport.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gio/gdesktopappinfo.h>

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

// A session's folders below one temporary folder, with programs in its own bin, which this process
// finds too: GLib looks for an entry's program as the process finds it.
class FolderOpenersTests : public ::testing::Test {
protected:
    // The process's own PATH keeps /usr/bin and /bin after the test's bin, so system programs such
    // as env stay reachable. The session's PATH in `environment()` holds the test's bin alone.
    FolderOpenersTests() : path_("PATH", root.string() + "/bin:/usr/bin:/bin") {
        for (const char* program : {"bytegarden", "files", "dolphin"}) {
            auto file = root.writeFile(std::string("bin/") + program, "#!/bin/sh\n");
            // A program counts as found only with its execute permission, so the fixture's
            // programs need it before any entry naming them can be offered.
            fs::permissions(file, fs::perms::owner_all);
        }
        // Left without execute permission on purpose: the file exists in a folder of the PATH, yet
        // as a TryExec it must count as not found.
        root.writeFile("bin/not-executable", "#!/bin/sh\n");
        entry("share/applications/org.bytegarden.Bytegarden.desktop", "Bytegarden", "bytegarden %F");
        entry("share/applications/files.desktop", "Files", "files --select %U");
        entry("share/applications/kde/dolphin.desktop", "Dolphin", "dolphin %u"); // id kde-dolphin.desktop
        // No program called not-there is created, so this entry is valid in form but has nothing
        // to start.
        entry("share/applications/ghost.desktop", "Ghost", "not-there %f");
        // This one lies in the user's data folder, the others in a system data folder, so both
        // places have to be searched.
        entry("local/share/applications/custom-opener.desktop", "Custom", "dolphin --new-window %f");
    }

    void entry(const std::string& relative, const std::string& name, const std::string& exec,
               const std::string& more = "") {
        root.writeFile(relative, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + more);
    }

    // Everything is given as a map and nothing is read from the process, so the lists of the
    // machine running the tests cannot leak in. The folder usr/local/share is never created, so a
    // data folder that does not exist is part of each lookup.
    std::map<std::string, std::string> environment(const std::string& desktop = "") const {
        std::map<std::string, std::string> variables{
            {"HOME", root.string() + "/home"},
            {"XDG_CONFIG_HOME", root.string() + "/config"},
            {"XDG_CONFIG_DIRS", root.string() + "/etc/xdg"},
            {"XDG_DATA_HOME", root.string() + "/local/share"},
            {"XDG_DATA_DIRS", root.string() + "/usr/local/share:" + root.string() + "/share"},
            {"PATH", root.string() + "/bin"},
        };
        // With no desktop given the variable is absent, not set to an empty string.
        if (!desktop.empty()) variables["XDG_CURRENT_DESKTOP"] = desktop;
        return variables;
    }

    // Reduces the openers to their ids and keeps their order, since the order is part of what the
    // cases compare.
    std::vector<std::string> openerIDs(const std::string& desktop = "") const {
        std::vector<std::string> ids;
        for (const auto& opener : MimeApplications::openers(folderType, Places::of(environment(desktop)), ownID))
            ids.push_back(opener.id);
        return ids;
    }

    // Must stay declared before `path_`: members are initialised in the order of their
    // declaration, and `path_` is built from this folder's path.
    TempFolder root;

private:
    testing::ScopedEnvironment path_;
};

// `ids` is the list as the cache writes it, each id followed by a semicolon. The text/plain line
// is a decoy: where the folder line names only our own entry, a reader that mixed up the types
// would offer files.desktop instead of nothing.
std::string cache(const std::string& ids) { return "[MIME Cache]\ninode/directory=" + ids + "\ntext/plain=files.desktop;\n"; }

// One fixture serves all the cases, so each one writes its files, asks for the openers and puts
// the folder back as it was before the next begins.
TEST_F(FolderOpenersTests, TheFolderOpenersAreTheDesktopsListInOrderWithoutOurOwn) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files; // relative to the root
        // The value of XDG_CURRENT_DESKTOP, names separated by colons. They are matched in lower
        // case against the list names: "XFCE:GNOME" makes config/xfce-mimeapps.list count, ahead
        // of config/mimeapps.list.
        const char* desktop;
        std::vector<std::string> expected;
    };
    const std::string systemCache = "share/applications/mimeinfo.cache";
    // Defaults come first, then added associations, then the cache, and no id appears twice. With
    // kde-dolphin.desktop as default and a cache of files.desktop;kde-dolphin.desktop; the result
    // is kde-dolphin.desktop, files.desktop. A removal works on what comes at its own level or
    // later: the user's list in config adds files.desktop, the later list in share/applications
    // removes it, and it stays because the earlier list has already spoken. An entry in the user's
    // data folder replaces the system's of the same id, even when it only says Hidden=true.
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
            // Should a case write over one of the fixture's entries, the original is set aside
            // under another name, since the cases after it still count on it.
            if (fs::exists(root.path() / relative)) fs::rename(root.path() / relative, root.path() / (relative + ".kept"));
            written.push_back(root.writeFile(relative, text));
        }
        // A failed expectation does not end the test here, so the clean-up below still runs and
        // the remaining cases are still checked.
        EXPECT_EQ(openerIDs(c.desktop), c.expected) << c.what;
        // A list left behind would change the next case's answer: a default in
        // config/mimeapps.list, for instance, would go on coming first.
        for (const auto& file : written) {
            fs::remove(file);
            if (fs::exists(file.string() + ".kept")) fs::rename(file.string() + ".kept", file);
        }
    }
}

TEST_F(FolderOpenersTests, TheOpenerIsTheEntryFoundFirstForItsID) {
    root.writeFile("share/applications/mimeinfo.cache", cache("files.desktop;kde-dolphin.desktop;custom-opener.desktop;"));
    // The result carries the path of the entry as well as its id. The id kde-dolphin.desktop has
    // no file of that name, so its dash has to be read as a folder, giving kde/dolphin.desktop,
    // while custom-opener.desktop keeps its dash and is found in the user's data folder.
    const auto openers = MimeApplications::openers(folderType, Places::of(environment()), ownID);
    EXPECT_EQ(openers, (std::vector<Opener>{
                           {"files.desktop", root.string() + "/share/applications/files.desktop"},
                           {"kde-dolphin.desktop", root.string() + "/share/applications/kde/dolphin.desktop"},
                           {"custom-opener.desktop", root.string() + "/local/share/applications/custom-opener.desktop"},
                       }));
}

// Our own entry copied under another name, pointing at a link to our program, or starting it through
// env, runs this program all the same: it is left out as our own id is.
TEST_F(FolderOpenersTests, AnEntryRunningOurProgramIsLeftOutWhateverItsName) {
    // The link has another name than the program, so comparing names or paths as written would not
    // match; both have to be followed to the same file.
    fs::create_symlink(root.path() / "bin" / "bytegarden", root.path() / "bin" / "bg-link");
    // The three entries name the program in different ways: a bare name to be looked up on the
    // PATH, a quoted path to the link, and a quoted path behind env and a variable assignment. The
    // assignment must be stepped over to reach the program.
    entry("share/applications/bytegarden.desktop", "Bytegarden", "bytegarden %F");
    entry("local/share/applications/bg.desktop", "Bytegarden", "\"" + root.string() + "/bin/bg-link\" %F");
    entry("local/share/applications/bg-env.desktop", "Bytegarden",
          "/usr/bin/env QT_SCALE_FACTOR=1 '" + root.string() + "/bin/bytegarden' %F");
    root.writeFile("share/applications/mimeinfo.cache", cache("bytegarden.desktop;bg.desktop;bg-env.desktop;files.desktop;"));
    // Our own id is not in this cache, so whatever is left out here is left out because of
    // `ownProgram`.
    const auto ids = [&](const std::string& ownProgram) {
        std::vector<std::string> found;
        for (const auto& opener : MimeApplications::openers(folderType, Places::of(environment()), ownID, ownProgram))
            found.push_back(opener.id);
        return found;
    };
    EXPECT_EQ(ids(root.string() + "/bin/bytegarden"), std::vector<std::string>{"files.desktop"});
    // Our own program may itself be given through the link, so that side is resolved too, not just
    // the entry's.
    EXPECT_EQ(ids(root.string() + "/bin/bg-link"), std::vector<std::string>{"files.desktop"});
    // The same check with another program as ours: now files.desktop goes and the three others
    // stay, which shows that they were dropped for what they run and not for their names.
    EXPECT_EQ(ids(root.string() + "/bin/files"),
              (std::vector<std::string>{"bytegarden.desktop", "bg.desktop", "bg-env.desktop"}));
    // An empty program switches the comparison off, and the whole cache comes back in its order.
    EXPECT_EQ(ids(""), (std::vector<std::string>{"bytegarden.desktop", "bg.desktop", "bg-env.desktop", "files.desktop"}));
}

// Whether an entry's program is installed is GLib's to say, as GLib starts it: duplicate keys, an
// entry that is a link, and a program only the session's PATH would find are taken as GLib takes
// them, whatever a reading of its own would make of them.
TEST_F(FolderOpenersTests, AnEntryIsInstalledAsGLibLoadsIt) {
    // Outside the applications folders, so these entries can be reached through the links made
    // below and not by an id of their own.
    root.makeFolder("elsewhere");
    entry("elsewhere/real.desktop", "Real", "files %f");
    entry("elsewhere/ghost.desktop", "Ghost", "not-there %f");
    // Its folder is added to the session's PATH below but is not in the PATH the constructor gave
    // this process, so the two lookups disagree about this program.
    const auto sessionOnly = root.writeFile("session-bin/session-only", "#!/bin/sh\n");
    fs::permissions(sessionOnly, fs::perms::owner_all);
    struct Case {
        const char* what;
        std::string text;        // the entry, else a link to `linkTo`
        std::string linkTo = {};
    };
    const std::string head = "[Desktop Entry]\nType=Application\nName=Opener\n";
    // No case states an expected answer, because GLib's answer for the same file, taken in the
    // loop, is the expectation.
    const std::vector<Case> cases{
        {"a missing program, then a found one", head + "Exec=not-there %f\nExec=files %f\n"},
        {"a found program, then a missing one", head + "Exec=files %f\nExec=not-there %f\n"},
        {"a TryExec not found, then one found", head + "Exec=files %f\nTryExec=not-executable\nTryExec=files\n"},
        {"a TryExec found, then one not found", head + "Exec=files %f\nTryExec=files\nTryExec=not-executable\n"},
        {"hidden, then not", head + "Exec=files %f\nHidden=true\nHidden=false\n"},
        {"not hidden, then hidden", head + "Exec=files %f\nHidden=false\nHidden=true\n"},
        {"two groups of the same name", head + "Exec=not-there %f\n[Desktop Entry]\nExec=files %f\n"},
        {"a program only the session's PATH finds", head + "Exec=session-only %f\n"},
        {"a link to an entry", "", root.string() + "/elsewhere/real.desktop"},
        {"a link to an entry whose program is missing", "", root.string() + "/elsewhere/ghost.desktop"},
        {"a relative link to an entry", "", "../../elsewhere/real.desktop"},
    };
    Places places = Places::of(environment());
    // Changes the session's PATH alone. Searching it for session-only would find the program,
    // while GLib, which searches the process's PATH, would not.
    places.path += ":" + root.string() + "/session-bin";
    int made = 0;
    for (const auto& c : cases) {
        // Each case gets an id of its own, from opener0.desktop to opener10.desktop, so its entry
        // never meets a file left by an earlier case.
        const std::string id = "opener" + std::to_string(made++) + ".desktop";
        const fs::path file = root.path() / "share/applications" / id;
        // The relative link is resolved from the folder it lies in: ../../elsewhere from
        // share/applications leads back to the root and into elsewhere.
        if (c.linkTo.empty()) root.writeFile("share/applications/" + id, c.text);
        else fs::create_symlink(c.linkTo, file);
        // Rewritten to name just the current id, so entries of earlier cases, which stay on disk,
        // are not offered.
        root.writeFile("share/applications/mimeinfo.cache", cache(id + ";"));
        // Gives null when the entry cannot be loaded, a missing program included, so the pointer
        // is checked before it is asked about or released. Being hidden does not prevent loading
        // and is asked separately.
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
        const bool glib = info && !g_desktop_app_info_get_is_hidden(info);
        if (info) g_object_unref(info);
        const auto found = MimeApplications::openers(folderType, places, ownID);
        // With a single id in the cache, whether the result is empty is the whole answer.
        EXPECT_EQ(!found.empty(), glib) << c.what;
    }
}

TEST(MimeApplicationsTests, PlacesFollowTheEnvironmentAndItsDefaults) {
    // XDG_CONFIG_HOME and XDG_DATA_HOME are missing here and are derived from HOME. The relative
    // folder among the configuration folders is dropped and the order of the others kept, and the
    // desktop names come out in lower case: "ubuntu:GNOME" becomes ubuntu, gnome.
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

    // With nothing but HOME, the system folders take the defaults of the XDG base directory
    // specification, and no desktop is assumed.
    const Places bare = Places::of({{"HOME", "/home/u"}});
    EXPECT_EQ(bare.configDirs, std::vector<std::string>{"/etc/xdg"});
    EXPECT_EQ(bare.dataDirs, (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
    EXPECT_TRUE(bare.desktops.empty());
}

TEST(MimeApplicationsTests, ProgramsAreFoundAsTheSessionsPathHasThem) {
    TempFolder root;
    auto runnable = root.writeFile("one/run", "#!/bin/sh\n");
    fs::permissions(runnable, fs::perms::owner_all);
    auto later = root.writeFile("two/other", "#!/bin/sh\n");
    fs::permissions(later, fs::perms::owner_all);
    root.writeFile("one/plain", "text");
    // A folder usually carries execute permission as well, so a check of permissions alone would
    // take it for a program.
    root.makeFolder("one/folder");
    const std::string path = root.string() + "/one:relative:" + root.string() + "/two";

    EXPECT_EQ(MimeApplications::findProgram("run", path), runnable.string());
    EXPECT_EQ(MimeApplications::findProgram("other", path), later.string());
    // An absolute path is taken as it is and needs no PATH, which is why an empty one will do.
    EXPECT_EQ(MimeApplications::findProgram(runnable.string(), ""), runnable.string());
    // An absolute path must still be executable, so one/plain fails even when named in full. A
    // name with a slash that is not absolute, such as one/run, finds nothing, nor does an empty
    // name.
    for (const std::string& absent : std::vector<std::string>{"plain", "folder", "missing", "", "one/run", root.string() + "/one/plain"})
        EXPECT_FALSE(MimeApplications::findProgram(absent, path)) << absent;
}

} // namespace
} // namespace bytegarden
