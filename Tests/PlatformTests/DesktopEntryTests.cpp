/*
 * Checks how desktop entries are parsed and how installed applications get their name and icon
 * from them. The first tests give DesktopEntry texts, command lines and files directly, with
 * tables of inputs and expected results. The fixture then builds a fake machine below a temporary
 * folder, and its tests hand application folders to LinuxApplications::looks, which searches only
 * the places the fixture names for entries. Files and links must therefore exist before looks is
 * called, and its results are compared by position with the applications asked for.
 */
#include "Platform/DesktopEntry.hpp"
#include "Platform/LinuxApplications.hpp"

#include "Support/ScanRunTestSupport.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace bytegarden {
namespace {

using testing::TempFolder;
using DesktopEntry::Entry;

struct EntryCase {
    const char* what;
    // Handed to parse as a C string, so the text ends at its first NUL byte.
    const char* text;
    const char* locale;
    std::optional<Entry> expected;
};

// The fourth field stays empty, so a case that compares equal also shows that parse left that
// field unset.
Entry named(std::string name, std::optional<std::string> icon = std::nullopt, std::optional<std::string> exec = std::nullopt) {
    return Entry{std::move(name), std::move(icon), std::move(exec), std::nullopt};
}

TEST(DesktopEntryTests, ReadsNameIconAndCommandFromTheMainGroupOnly) {
    // The locale picks the most specific name present, ignoring the encoding: sr_RS.UTF-8@latin
    // finds no Name for sr_RS, then takes Name[sr@latin] ahead of Name[sr]. Faults differ in
    // reach: an unknown escape costs only its own key, which is fatal just for the required Name,
    // whereas a duplicate key, a malformed line or a wrong first group rejects the whole entry.
    const std::vector<EntryCase> cases{
        {"plain", "[Desktop Entry]\nType=Application\nName=Calculator\nIcon=org.gnome.Calculator\nExec=calc %U\n", "",
         named("Calculator", "org.gnome.Calculator", "calc %U")},
        {"icon path", "[Desktop Entry]\nType=Application\nName=Tool\nIcon=/opt/tool/icon.png\n", "",
         named("Tool", "/opt/tool/icon.png")},
        {"comments, blank lines, spaces around =",
         "# made by hand\n\n[Desktop Entry]\n# a comment\nType = Application\nName =  Spaced \n", "", named("Spaced ")},
        {"escapes", "[Desktop Entry]\nType=Application\nName=\\sA\\tB\\nC\\rD\\\\E\n", "", named(" A\tB\nC\rD\\E")},
        {"localised by country", "[Desktop Entry]\nType=Application\nName=Calculator\nName[de]=Rechner\nName[de_AT]=Taschenrechner\n",
         "de_AT.UTF-8", named("Taschenrechner")},
        {"localised by language", "[Desktop Entry]\nType=Application\nName=Calculator\nName[de]=Rechner\n", "de_DE.UTF-8",
         named("Rechner")},
        {"localised with modifier",
         "[Desktop Entry]\nType=Application\nName=Serbian\nName[sr]=Српски\nName[sr@latin]=Srpski\n", "sr_RS.UTF-8@latin",
         named("Srpski")},
        {"no name for the locale", "[Desktop Entry]\nType=Application\nName=Calculator\nName[fr]=Calculatrice\n",
         "de_DE.UTF-8", named("Calculator")},
        {"C locale takes plain Name", "[Desktop Entry]\nType=Application\nName=Calculator\nName[de]=Rechner\n", "C.UTF-8",
         named("Calculator")},
        {"Hidden and NoDisplay change nothing", "[Desktop Entry]\nType=Application\nName=Quiet\nHidden=true\nNoDisplay=true\n",
         "", named("Quiet")},
        {"other groups are checked but not read",
         "[Desktop Entry]\nType=Application\nName=Main\n[Desktop Action new]\nName=New Window\nExec=x --new\n", "",
         named("Main")},
        {"unknown escape drops that key only", "[Desktop Entry]\nType=Application\nName=Good\nIcon=bad\\q\n", "",
         named("Good")},
        {"no Type=Application", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n", "", std::nullopt},
        {"no name", "[Desktop Entry]\nType=Application\nExec=x\n", "", std::nullopt},
        {"empty name", "[Desktop Entry]\nType=Application\nName=\n", "", std::nullopt},
        {"name with a lone backslash", "[Desktop Entry]\nType=Application\nName=Bad\\\n", "", std::nullopt},
        {"another group first", "[Other]\nA=b\n[Desktop Entry]\nType=Application\nName=Late\n", "", std::nullopt},
        {"key before any group", "Name=Loose\n[Desktop Entry]\nType=Application\nName=X\n", "", std::nullopt},
        {"duplicate key", "[Desktop Entry]\nType=Application\nName=A\nName=B\n", "", std::nullopt},
        {"duplicate group", "[Desktop Entry]\nType=Application\nName=A\n[Desktop Entry]\nName=B\n", "", std::nullopt},
        {"line without =", "[Desktop Entry]\nType=Application\nName=A\ngarbage\n", "", std::nullopt},
        {"bad key", "[Desktop Entry]\nType=Application\nName=A\nNa me=B\n", "", std::nullopt},
        {"open group header", "[Desktop Entry\nType=Application\nName=A\n", "", std::nullopt},
        {"empty text", "", "", std::nullopt},
        {"binary garbage", "\x7f" "ELF\x02\x01\x01\0\0\0", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopEntry::parse(c.text, c.locale), c.expected) << c.what;
}

TEST(DesktopEntryTests, TheProgramIsTheFirstWordOfTheCommandWithoutItsQuoting) {
    // Only a whole first word env, with or without its folder, is looked through, so environment
    // is itself the program. After env, words that assign a valid variable name are skipped: A=1
    // is passed over, but 1A=x starts with a digit and is taken as the program. An option such as
    // -u gives no answer, because the word after it could be its argument.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/opt/tool/bin/tool %U", "/opt/tool/bin/tool"},
        {"  tool", "tool"},
        {"\"/home/me/My Apps/Editor.AppImage\" %F", "/home/me/My Apps/Editor.AppImage"},
        {"\"/a/\\\"q\\\"/b\\\\c\" x", "/a/\"q\"/b\\c"},
        // Split as the launcher splits it: single quotes, a backslash outside quotes.
        {"'/opt/My Tool/run' %f", "/opt/My Tool/run"},
        {"/opt/My\\ Tool/run %f", "/opt/My Tool/run"},
        {"env A=1 '/opt/My Tool/run'", "/opt/My Tool/run"},
        {"\"/never/closed", std::nullopt},
        {"", std::nullopt},
        {"\"\"", std::nullopt},
        // env runs the program after its assignments.
        {"env GDK_BACKEND=x11 /opt/tool/bin/tool %U", "/opt/tool/bin/tool"},
        {"/usr/bin/env A=1 B_2=two \"/opt/My Tool/run\" --x", "/opt/My Tool/run"},
        {"env \"LANG=C\" tool", "tool"},
        {"env", std::nullopt},
        {"env -u HOME /opt/tool/bin/tool", std::nullopt},
        {"env 1A=x /opt/tool/bin/tool", "1A=x"},
        {"environment /opt/x", "environment"},
        // The path as written; its ".." is the file system's to resolve.
        {"/opt/tool/../other/run", "/opt/tool/../other/run"},
    };
    for (const auto& [exec, expected] : cases) EXPECT_EQ(DesktopEntry::program(exec), expected) << exec;
}

TEST(DesktopEntryTests, OnlyRegularFilesOfBoundedSizeAreRead) {
    TempFolder temp;
    const std::string entry = "[Desktop Entry]\nType=Application\nName=Fine\n";
    auto fine = temp.writeFile("fine.desktop", entry);
    EXPECT_EQ(DesktopEntry::read(fine, ""), named("Fine"));

    // The target has just been read successfully, so an empty result here comes from the link
    // itself.
    std::filesystem::create_symlink(fine, temp.path() / "link.desktop");
    EXPECT_EQ(DesktopEntry::read(temp.path() / "link.desktop", ""), std::nullopt);
    // A plain open of a FIFO for reading blocks until a writer comes, and none does here; a reader
    // that opened it that way would hang this test.
    ASSERT_EQ(::mkfifo((temp.path() / "fifo.desktop").c_str(), 0600), 0);
    EXPECT_EQ(DesktopEntry::read(temp.path() / "fifo.desktop", ""), std::nullopt);
    temp.makeFolder("folder.desktop");
    EXPECT_EQ(DesktopEntry::read(temp.path() / "folder.desktop", ""), std::nullopt);
    EXPECT_EQ(DesktopEntry::read(temp.path() / "missing.desktop", ""), std::nullopt);
    // The padding alone is largestFile bytes long, so with the entry in front the file is over the
    // limit. It sits in a comment line, which leaves the text valid and makes size the only ground
    // for refusal.
    auto large = temp.writeFile("large.desktop", entry + "# " + std::string(DesktopEntry::largestFile, 'x') + "\n");
    EXPECT_EQ(DesktopEntry::read(large, ""), std::nullopt);
}

// A machine of fake installation roots: a user and a system Flatpak installation, snapd's exported
// entries and a snap of its own, AppImages, opt folders and the folders of installed entries.
class DesktopLookTests : public ::testing::Test {
protected:
    using Packaging = LinuxApplications::Packaging;

    static std::string entry(const std::string& name, const std::string& more = "") {
        return "[Desktop Entry]\nType=Application\nName=" + name + "\n" + more;
    }

    void SetUp() override {
        // Order matters: the user's folder comes first, and an entry there hides one with the same
        // file name in the system folder.
        places_.applicationFolders = {temp_.path() / "home/.local/share/applications", temp_.path() / "usr/share/applications"};
        places_.snapEntries = temp_.path() / "var/lib/snapd/desktop/applications";
        // A German locale lets the tests tell a localised name from the plain one: an entry with
        // Name[de] must be shown by that, and one without it by Name.
        places_.locale = "de_DE.UTF-8";
    }

    // A Flatpak as installed: the branch and the commit reached through links inside its folder.
    std::filesystem::path flatpak(const std::string& installation, const std::string& id, const std::string& desktop) {
        // Returns the application's folder rather than the commit, since that is what looks is
        // given; the entry has to be reached from there through the links.
        auto app = temp_.makeFolder(installation + "/app/" + id);
        auto commit = temp_.makeFolder(installation + "/app/" + id + "/x86_64/stable/0123abcd");
        // Both links are relative to the folder that holds them: current leads to x86_64/stable,
        // and active in there leads to 0123abcd, so current/active ends at the commit without
        // leaving the application's folder.
        std::filesystem::create_directory_symlink("x86_64/stable", app / "current");
        std::filesystem::create_directory_symlink("0123abcd", app / "x86_64/stable/active");
        // writeFile wants a path relative to the temporary folder, so that prefix and its slash
        // are cut off. With /tmp/t as the folder, 6 characters long, cutting 7 turns
        // /tmp/t/var/lib into var/lib.
        temp_.writeFile((commit / "export/share/applications" / (id + ".desktop")).string().substr(temp_.string().size() + 1),
                        desktop);
        return app;
    }

    std::optional<LinuxApplications::Look> lookOf(const std::filesystem::path& path, Packaging packaging,
                                                  std::optional<std::string> identifier = std::nullopt) {
        // Taking the front relies on looks giving one result for each application asked for, even
        // when that result is empty.
        return LinuxApplications::looks({{path, packaging, std::move(identifier)}}, places_).front();
    }

    // SetUp derives the places from this folder, so each test has its own machine and does not
    // read the entries installed on the real one.
    TempFolder temp_;
    LinuxApplications::EntryPlaces places_;
};

TEST_F(DesktopLookTests, FlatpaksAreNamedByTheEntryTheyExportWithTheirOwnIcon) {
    auto user = flatpak("home/.local/share/flatpak", "org.example.Calc",
                        entry("Calculator", "Name[de]=Rechner\nIcon=org.example.Calc\n"));
    auto icon = temp_.writeFile("home/.local/share/flatpak/app/org.example.Calc/x86_64/stable/0123abcd/export/share/icons/"
                                "hicolor/128x128/apps/org.example.Calc.png",
                                "png");
    // No icon file is written for this one, which is why its icon is expected to stay the bare
    // name from the entry.
    auto system = flatpak("var/lib/flatpak", "org.example.Draw", entry("Draw", "Icon=org.example.Draw\n"));
    auto garbage = flatpak("var/lib/flatpak", "org.example.Junk", "not an entry at all");
    auto bare = temp_.makeFolder("var/lib/flatpak/app/org.example.Bare");

    auto found = LinuxApplications::looks({{user, Packaging::flatpak, "org.example.Calc"},
                                           {system, Packaging::flatpak, "org.example.Draw"},
                                           {garbage, Packaging::flatpak, "org.example.Junk"},
                                           {bare, Packaging::flatpak, "org.example.Bare"}},
                                          places_);
    // Asserted rather than expected, because the lines below index into the result. An application
    // without a usable entry keeps an empty place, so the later ones do not shift.
    ASSERT_EQ(found.size(), 4u);
    // The icon found in its own export is a path; one not found there stays a name for the theme.
    EXPECT_EQ(found[0], (LinuxApplications::Look{"Rechner", std::filesystem::canonical(icon).string()}));
    EXPECT_EQ(found[1], (LinuxApplications::Look{"Draw", "org.example.Draw"}));
    EXPECT_EQ(found[2], std::nullopt);
    EXPECT_EQ(found[3], std::nullopt);
}

TEST_F(DesktopLookTests, LinksAndUnsafeNamesNeverLeadOutsideTheApplicationsFolder) {
    // The folder below elsewhere copies the layout that lies behind current, so that following the
    // link would find an entry that parses.
    auto outside = temp_.writeFile("elsewhere/active/export/share/applications/org.example.Out.desktop", entry("Outside"));
    auto app = temp_.makeFolder("var/lib/flatpak/app/org.example.Out");
    // Its "current" points out of its own folder, at a valid entry.
    std::filesystem::create_directory_symlink(temp_.path() / "elsewhere", app / "current");
    // Shows that the entry really can be reached through the link. Without this, a mistake in the
    // set-up would also give an empty result and the check below would prove nothing.
    ASSERT_TRUE(std::filesystem::is_regular_file(app / "current/active/export/share/applications/org.example.Out.desktop"));
    EXPECT_EQ(lookOf(app, Packaging::flatpak, "org.example.Out"), std::nullopt);

    // The identifier becomes part of the entry's path, so one holding .. must be refused before it
    // can climb out of the folder.
    EXPECT_EQ(lookOf(app, Packaging::flatpak, "../../elsewhere/org.example.Out"), std::nullopt);
    EXPECT_EQ(lookOf(app, Packaging::flatpak, std::nullopt), std::nullopt);
}

TEST_F(DesktopLookTests, SnapsAreNamedByTheirExportedEntryElseTheOneTheyCarry) {
    auto icon = temp_.writeFile("snap/chat/42/meta/gui/icon.png", "png");
    std::filesystem::create_directory_symlink("42", temp_.path() / "snap/chat/current");
    // Three entries compete for the snap chat. chat_helper also carries its prefix, but chat_chat,
    // where the snap and the application share a name, wins; chatter_chatter merely begins with
    // the same letters and belongs to another snap.
    temp_.writeFile("var/lib/snapd/desktop/applications/chat_helper.desktop", entry("Chat Helper"));
    temp_.writeFile("var/lib/snapd/desktop/applications/chat_chat.desktop", entry("Chat", "Icon=" + icon.string() + "\n"));
    temp_.writeFile("var/lib/snapd/desktop/applications/chatter_chatter.desktop", entry("Chatter"));
    EXPECT_EQ(lookOf(temp_.path() / "snap/chat", Packaging::snap, "chat"), (LinuxApplications::Look{"Chat", icon.string()}));

    auto own = temp_.writeFile("snap/notes/7/meta/gui/icon.svg", "svg");
    std::filesystem::create_directory_symlink("7", temp_.path() / "snap/notes/current");
    // No exported entry exists for notes, so the one inside the snap is used. Its ${SNAP} stands
    // for the snap's own folder, and the expected icon path goes through the revision folder 7,
    // not through current.
    temp_.writeFile("snap/notes/7/meta/gui/notes.desktop", entry("Notes", "Icon=${SNAP}/meta/gui/icon.svg\n"));
    EXPECT_EQ(lookOf(temp_.path() / "snap/notes", Packaging::snap, "notes"), (LinuxApplications::Look{"Notes", own.string()}));
    EXPECT_EQ(lookOf(temp_.path() / "snap/none", Packaging::snap, "none"), std::nullopt);
}

TEST_F(DesktopLookTests, AppImagesAndOptFoldersAreNamedByTheEntryThatRunsThem) {
    auto editor = temp_.writeFile("home/Applications/Editor-1.2.AppImage", "elf");
    auto viewer = temp_.writeFile("home/Applications/Viewer.AppImage", "elf");
    auto tool = temp_.writeFile("opt/tool/bin/tool", "elf");
    auto icon = temp_.writeFile("opt/tool/share/tool.png", "png");
    temp_.makeFolder("opt/plain");
    std::filesystem::create_directories(temp_.path() / "usr/bin");
    // The link may dangle for a moment, as its target is written on the next line. The entry for
    // it names usr/bin/linked, so opt/linked is matched only when the link is followed to
    // opt/linked/run.
    std::filesystem::create_symlink(temp_.path() / "opt/linked/run", temp_.path() / "usr/bin/linked");
    temp_.writeFile("opt/linked/run", "elf");

    temp_.writeFile("home/.local/share/applications/appimage-editor.desktop",
                    entry("Text Editor", "Exec=\"" + editor.string() + "\" %F\nIcon=appimage-editor\n"));
    // Exec holds just the word tool, which names no folder; the full path in TryExec is what ties
    // this entry to opt/tool.
    temp_.writeFile("usr/share/applications/tool.desktop",
                    entry("Tool Suite", "Name[de]=Werkzeug\nTryExec=" + tool.string() + "\nExec=tool\nIcon=" + icon.string() + "\n"));
    temp_.writeFile("usr/share/applications/linked.desktop", entry("Linked", "Exec=" + (temp_.path() / "usr/bin/linked").string() + "\n"));
    // The user's entry of the same id hides the system's; a missing icon file is no icon.
    temp_.writeFile("usr/share/applications/appimage-viewer.desktop", entry("System Viewer", "Exec=" + viewer.string() + "\n"));
    temp_.writeFile("home/.local/share/applications/appimage-viewer.desktop",
                    entry("Viewer", "Exec=" + viewer.string() + "\nIcon=/nowhere/viewer.png\n"));
    // An entry that runs a program with the folder's name as a prefix does not name that folder.
    temp_.writeFile("usr/share/applications/plainer.desktop", entry("Plainer", "Exec=" + temp_.string() + "/opt/plainer/x\n"));
    // One that climbs out of a folder runs what lies where it lands; one behind env runs the program after it.
    temp_.writeFile("opt/other/run", "elf");
    // Compared as text, this path begins with opt/plain, yet it runs opt/other/run. The entry must
    // therefore name opt/other and leave opt/plain without a name.
    temp_.writeFile("usr/share/applications/climber.desktop",
                    entry("Climber", "Exec=" + temp_.string() + "/opt/plain/../other/run\n"));
    // The entry for this program puts env and two assignments before the path, so matching on the
    // first word of Exec would miss opt/envtool.
    auto envTool = temp_.writeFile("opt/envtool/bin/envtool", "elf");
    temp_.writeFile("usr/share/applications/envtool.desktop",
                    entry("Env Tool", "Exec=env GDK_SCALE=2 QT_QPA_PLATFORM=xcb " + envTool.string() + " %U\n"));

    // The results below follow this order. Other.AppImage is never written and no entry runs it,
    // so its place stays empty like that of opt/plain.
    auto found = LinuxApplications::looks({{editor, Packaging::appImage, std::nullopt},
                                           {viewer, Packaging::appImage, std::nullopt},
                                           {temp_.path() / "opt/tool", Packaging::folder, std::nullopt},
                                           {temp_.path() / "opt/linked", Packaging::folder, std::nullopt},
                                           {temp_.path() / "opt/plain", Packaging::folder, std::nullopt},
                                           {temp_.path() / "home/Applications/Other.AppImage", Packaging::appImage, std::nullopt},
                                           {temp_.path() / "opt/other", Packaging::folder, std::nullopt},
                                           {temp_.path() / "opt/envtool", Packaging::folder, std::nullopt}},
                                          places_);
    ASSERT_EQ(found.size(), 8u);
    EXPECT_EQ(found[0], (LinuxApplications::Look{"Text Editor", "appimage-editor"}));
    EXPECT_EQ(found[1], (LinuxApplications::Look{"Viewer", std::nullopt}));
    EXPECT_EQ(found[2], (LinuxApplications::Look{"Werkzeug", icon.string()}));
    EXPECT_EQ(found[3], (LinuxApplications::Look{"Linked", std::nullopt}));
    EXPECT_EQ(found[4], std::nullopt);
    EXPECT_EQ(found[5], std::nullopt);
    EXPECT_EQ(found[6], (LinuxApplications::Look{"Climber", std::nullopt}));
    EXPECT_EQ(found[7], (LinuxApplications::Look{"Env Tool", std::nullopt}));
}

TEST(LinuxApplicationsNamesTests, TheInstalledNameIsWhatTheFileSystemCallsTheApplication) {
    // Only the last part of the path counts, and only known endings are dropped: AppImage in
    // either spelling shown, and app. Other dots stay, so org.example.Paint is not cut down to
    // org.example.
    EXPECT_EQ(LinuxApplications::installedName("opt/tool"), "tool");
    EXPECT_EQ(LinuxApplications::installedName("home/me/Applications/Editor.AppImage"), "Editor");
    EXPECT_EQ(LinuxApplications::installedName("home/me/.local/bin/tool.appimage"), "tool");
    EXPECT_EQ(LinuxApplications::installedName("Applications/Mail.app"), "Mail");
    EXPECT_EQ(LinuxApplications::installedName("var/lib/flatpak/app/org.example.Paint"), "org.example.Paint");
}

} // namespace
} // namespace bytegarden
