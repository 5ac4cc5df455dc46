// Entries started through the application's launcher and through GLib's own, side by side: each
// program writes where it ran and the words it got, and both runs must agree.
#include "Platform/DesktopLaunch.hpp"

#include "Support/ScanRunTestSupport.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/ServerProcess.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Words = std::vector<std::string>;

// Writes an Exec value as a desktop entry holds it: a backslash is written twice.
std::string escaped(const std::string& value) {
    std::string out;
    for (char c : value) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

class Launches {
public:
    Launches() : noBus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root_.string() + "/no-bus") {
        // Where it ran, then each word, each ended by a NUL: newlines and any bytes survive.
        recorder_ = root_.writeFile("bin/record", "#!/bin/sh\n{ printf '%s\\000' \"$PWD\"; for a in \"$@\"; do printf "
                                                  "'%s\\000' \"$a\"; done; } > \"$RECORD.part\"\nmv \"$RECORD.part\" "
                                                  "\"$RECORD\"\n");
        fs::permissions(recorder_, fs::perms::owner_all);
        root_.makeFolder("entries");
        root_.makeFolder("records");
    }

    const fs::path& recorder() const { return recorder_; }
    const TempFolder& root() const { return root_; }

    // An entry whose Exec value is `exec`, with more keys after it.
    std::string entry(const std::string& exec, const std::string& more = "") {
        const std::string file = (root_.path() / "entries" / (std::to_string(entries_++) + ".desktop")).string();
        std::ofstream(file, std::ios::binary) << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << escaped(exec)
                                              << "\n" << more;
        return file;
    }

    // A file the program of a start writes into.
    std::string record() { return (root_.path() / "records" / std::to_string(records_++)).string(); }

    // The launcher's start, in the test's environment with RECORD set.
    std::optional<std::string> throughTheApplication(const std::string& entry, const std::string& path,
                                                     const std::string& record) const {
        std::map<std::string, std::string> environment;
        for (char** variable = environ; *variable; ++variable) {
            const std::string text(*variable);
            const auto equals = text.find('=');
            if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
        environment["RECORD"] = record;
        return DesktopLaunch::start(entry, path, environment);
    }

    // GLib's own launcher, given the item's URI.
    static bool throughGLib(const std::string& entry, const std::string& path, const std::string& record) {
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        if (!info) return false;
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        GList items{uri, nullptr, nullptr};
        GAppLaunchContext* context = g_app_launch_context_new();
        g_app_launch_context_setenv(context, "RECORD", record.c_str());
        const bool started = g_app_info_launch_uris(G_APP_INFO(info), &items, context, nullptr);
        g_object_unref(context);
        g_free(uri);
        g_object_unref(info);
        return started;
    }

    // What the program of a start wrote: where it ran, then its words; none until it has run.
    static std::optional<Words> recorded(const std::string& record) {
        std::ifstream file(record, std::ios::binary);
        if (!file) return std::nullopt;
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        Words words;
        for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
            words.push_back(text.substr(at, end - at));
        return words;
    }

private:
    TempFolder root_;
    // GLib tells the session bus of each start; without one it does not look for one.
    testing::ScopedEnvironment noBus_;
    fs::path recorder_;
    int entries_ = 0;
    int records_ = 0;
};

TEST(DesktopLaunchTests, TheApplicationStartsEveryEntryAsGLibDoes) {
    Launches launches;
    const std::string record = launches.recorder().string();
    const std::string base = launches.root().makeFolder("items").string();
    const std::vector<std::string> paths{
        base + "/plain-name", base + "/a b", base + "/it's \"quoted\" \\ too", base + "/$(touch PWNED) `touch PWNED`",
        base + "/raw\xff\xfe", base + "/one\ntwo",
    };
    struct Line {
        std::string exec;
        std::string more = {};
    };
    const std::vector<Line> lines{
        {record + " %f"},
        {record + " %F"},
        {record + " %u"},
        {record + " %U"},
        {record + " %f %u"},
        {record + " --no-code"},
        {record + " 'single quoted' %f"},
        {record + " \"double \\\"quoted\\\" \\$HOME \\\\ \\q\" %f"},
        {record + " 100%% %F"},
        {record + " %z %f"},
        {record + " %f %"},
        {record + " #comment %f"},
        {record + " --dir=%f"},
        {"sh -c '" + record + " \"$1\"' sh %f"},
        {"env NAME=1 " + record + " %F"},
        {"sh -c \"" + record + " %f\""},
        {record + " %f", "Path=" + base + "\n"},
        {"'" + record + "' %U"},
    };
    struct Run {
        std::string exec, path, ours, theirs;
    };
    std::vector<Run> runs;
    for (const auto& line : lines) {
        const std::string entry = launches.entry(line.exec, line.more);
        for (const auto& path : paths) {
            Run run{line.exec, path, launches.record(), launches.record()};
            const auto failure = launches.throughTheApplication(entry, path, run.ours);
            if (!DesktopLaunch::carriesIntact(line.exec, path)) {
                EXPECT_TRUE(failure) << line.exec << " with " << path << " was started";
                continue;
            }
            // A line GLib cannot split once the item is in (a comment that a newline in the name
            // ends) is started by neither.
            const bool started = Launches::throughGLib(entry, path, run.theirs);
            EXPECT_EQ(!failure, started) << line.exec << " with " << path << ": " << failure.value_or("");
            if (started && !failure) runs.push_back(run);
        }
    }
    for (const auto& run : runs) {
        std::optional<Words> ours, theirs;
        ASSERT_TRUE(testing::waitUntil(
            [&] { return (ours = Launches::recorded(run.ours)) && (theirs = Launches::recorded(run.theirs)); },
            std::chrono::seconds(60)))
            << run.exec << " with " << run.path << " did not run";
        EXPECT_EQ(*ours, *theirs) << run.exec << " with " << run.path;
    }
    EXPECT_FALSE(fs::exists("PWNED"));
    EXPECT_FALSE(fs::exists(base + "/PWNED"));
}

// The words and places where the runs above must be what they are, whichever launcher: a word of
// the entry's own quoting, the item's bytes, the folder of Path=.
TEST(DesktopLaunchTests, TheItemArrivesWholeAndTheEntrysQuotingIsHonoured) {
    Launches launches;
    const std::string record = launches.recorder().string();
    const std::string here = fs::current_path().string();
    const std::string path = launches.root().makeFolder("items").string() + "/it's $(x) \xff\xfe\nnext";
    struct Case {
        std::string exec, more;
        Words expected;
    };
    const std::vector<Case> cases{
        {record + " 'single quoted' %f", "", {here, "single quoted", path}},
        {"sh -c '" + record + " \"$1\"' sh %f", "", {here, path}},
        {record + " %u", "", {here, path}},
        {"env NAME=1 " + record + " --dir=%f", "", {here, "--dir=" + path}},
        {record + " --no-code", "Path=/\n", {"/", "--no-code", path}},
    };
    for (const auto& c : cases) {
        const std::string file = launches.record();
        ASSERT_EQ(launches.throughTheApplication(launches.entry(c.exec, c.more), path, file), std::nullopt) << c.exec;
        std::optional<Words> got;
        ASSERT_TRUE(testing::waitUntil([&] { return bool(got = Launches::recorded(file)); }, std::chrono::seconds(60)))
            << c.exec;
        EXPECT_EQ(*got, c.expected) << c.exec;
    }
}

// An entry that runs in a terminal is started in the terminal GLib finds; without one it is not
// started, and the caller hears so.
TEST(DesktopLaunchTests, ATerminalEntryRunsInATerminalAndFailsWithoutOne) {
    Launches launches;
    const std::string record = launches.recorder().string();
    const fs::path terminals = launches.root().makeFolder("terminals");
    fs::copy_file(launches.recorder(), terminals / "gnome-terminal");
    const std::string entry = launches.entry(record + " %f", "Terminal=true\n");
    const std::string path = "/srv/a b";
    {
        testing::ScopedEnvironment path(std::string("PATH"), terminals.string() + ":/usr/bin:/bin");
        const std::string ours = launches.record(), theirs = launches.record();
        ASSERT_EQ(launches.throughTheApplication(entry, "/srv/a b", ours), std::nullopt);
        ASSERT_TRUE(Launches::throughGLib(entry, "/srv/a b", theirs));
        std::optional<Words> got, glib;
        ASSERT_TRUE(testing::waitUntil([&] { return (got = Launches::recorded(ours)) && (glib = Launches::recorded(theirs)); },
                                       std::chrono::seconds(60)));
        EXPECT_EQ(*got, *glib);
        ASSERT_GE(got->size(), 3u);
        EXPECT_EQ(got->back(), "/srv/a b");
        EXPECT_EQ((*got)[got->size() - 2], record) << "the terminal runs the entry's program";
    }
    testing::ScopedEnvironment noTerminal(std::string("PATH"), launches.root().makeFolder("empty").string());
    const std::string file = launches.record();
    EXPECT_NE(launches.throughTheApplication(entry, path, file), std::nullopt);
    EXPECT_FALSE(Launches::throughGLib(entry, path, launches.record()));
}

TEST(DesktopLaunchTests, AnEntryThatCannotBeStartedSaysWhy) {
    Launches launches;
    const std::string missing = launches.entry("/nonexistent/program %f");
    EXPECT_NE(launches.throughTheApplication(missing, "/srv", launches.record()), std::nullopt);
    const std::string notAnEntry = (launches.root().path() / "entries" / "broken.desktop").string();
    std::ofstream(notAnEntry) << "not a key file\n";
    EXPECT_NE(launches.throughTheApplication(notAnEntry, "/srv", launches.record()), std::nullopt);
    const std::string good = launches.entry(launches.recorder().string() + " %f");
    EXPECT_NE(launches.throughTheApplication(good, "relative/path", launches.record()), std::nullopt);
}

// A field code inside quotes goes in by GLib in single quotes, read again by the line's own quotes:
// where that would not give the program the path, or could run part of it, the entry is not started.
TEST(DesktopLaunchTests, AnItemInsideQuotesGoesOnlyWhereItArrivesWhole) {
    struct Case {
        const char* exec;
        std::string path;
        bool intact;
    };
    const std::vector<Case> cases{
        {"app %f", "/srv/$(touch PWNED) \"it's\" \\", true},
        {"app --dir=%f", "/srv/a b", true},
        {"sh -c \"cd %f\"", "/srv/plain-name_1.2", true},
        {"sh -c \"cd %f\"", "/srv/a b/$(touch PWNED)/`x`/it's/\xff\n", false},
        {"sh -c \"cd %f\"", "/srv/caf\xc3\xa9,v1.2@host:8080/100%=x+y", true},
        {"sh -c \"exec app \\\"%f\\\"\"", "/srv/$(touch PWNED)", false},
        {"sh -c \"exec app \\\"%f\\\"\"", "/srv/`id`;x", false},
        {"sh -c \"exec app \\\"%f\\\"\"", "/srv/plain", true},
        {"app \"%f\"", "-rf", false},
        {"app %f", "-rf", true},
        {"sh -c \"cd %f\"", "/srv/say \"hi\"", false},
        {"sh -c \"cd %f\"", "/srv/back\\slash", false},
        {"sh -c \"cd %U\"", "/srv/say \"hi\"", false},
        {"sh -c 'cd %f'", "/srv/plain", true},
        {"sh -c 'cd %f'", "/srv/a b", false},
        {"sh -c 'cd %f'", "/srv/$(touch PWNED)", false},
        {"app \\%f", "/srv/a b", false},
        {"app \"\\\"\" %f", "/srv/a \"b\"", true},
        {"app '\"' %f", "/srv/a \"b\"", true},
        {"app \"%%f\" %f", "/srv/a \"b\"", true},
        {"app #\"%f\"", "/srv/a \"b\"", true},
        {"app %c \"%k\" %f", "/srv/a \"b\"", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopLaunch::carriesIntact(c.exec, c.path), c.intact) << c.exec << " with " << c.path;
}

// Started for real, in a folder of the test's own: a name that a shell behind the entry would read
// as a command is never started inside quotes, whichever quotes, and where it is started it arrives
// whole. A name that runs `touch PWNED` would leave the file in the entry's folder.
TEST(DesktopLaunchTests, ANameInsideAnyQuotesRunsNothing) {
    Launches launches;
    const std::string record = launches.recorder().string();
    const fs::path work = launches.root().makeFolder("work");
    const std::string base = launches.root().makeFolder("items").string();
    struct Line {
        std::string exec;
        bool quoted;  // the field code is inside quotes of the line
    };
    const std::vector<Line> lines{
        {record + " %f", false},
        {"sh -c '" + record + " \"$1\"' sh %f", false},
        {"sh -c \"exec " + record + " \\\"%f\\\"\"", true},
        {"sh -c \"exec " + record + " %f\"", true},
        {"sh -c 'exec " + record + " %f'", true},
    };
    const std::vector<std::string> names{
        "$(touch PWNED)", "`touch PWNED`;x", "a;touch PWNED", "a b", "say \"hi\" it's", "one\ntouch PWNED", "plain-name_1.2",
    };
    for (const auto& line : lines) {
        const std::string entry = launches.entry(line.exec, "Path=" + work.string() + "\n");
        for (const auto& name : names) {
            SCOPED_TRACE(line.exec + " with " + name);
            const std::string path = base + "/" + name;
            const bool plain = name == "plain-name_1.2";
            const std::string file = launches.record();
            const auto failure = launches.throughTheApplication(entry, path, file);
            EXPECT_EQ(!failure, !line.quoted || plain) << failure.value_or("");
            if (failure) {
                EXPECT_NE(failure->find("inside quotes"), std::string::npos) << *failure;
                continue;
            }
            std::optional<Words> got;
            ASSERT_TRUE(testing::waitUntil([&] { return bool(got = Launches::recorded(file)); }, std::chrono::seconds(60)));
            if (!line.quoted) {
                EXPECT_EQ(got->back(), path);
            }
            EXPECT_FALSE(fs::exists(work / "PWNED"));
        }
    }
    EXPECT_FALSE(fs::exists(work / "PWNED"));
}

TEST(DesktopLaunchTests, CommandLinesSplitAsTheLauncherSplitsThem) {
    const std::vector<std::pair<std::string, std::optional<Words>>> cases{
        {"app 'a b' \"c \\\"d\\\"\" e\\ f", Words{"app", "a b", "c \"d\"", "e f"}},
        {"  app   # a comment", Words{"app"}},
        {"app \"open", std::nullopt},
        {"", std::nullopt},
        {std::string("app\0x", 5), std::nullopt},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(DesktopLaunch::words(line), expected) << line;
}

// An entry started over the session bus (DBusActivatable) is started only where its name answers
// there: owned now, or one the bus can start. GLib's call to it is not waited for, so a name with no
// service would otherwise pass for a started program and no other would be tried.
TEST(DesktopLaunchTests, AnEntryStartedOverTheBusIsStartedOnlyWhereItsNameAnswers) {
    Launches launches;
    const TempFolder data;
    data.writeFile("dbus-1/services/org.example.Present.service",
                   "[D-BUS Service]\nName=org.example.Present\nExec=/bin/true\n");
    // The bus reads its services from the data folders it starts with.
    std::optional<testing::SessionBus> bus(std::in_place, std::vector<std::string>{"XDG_DATA_HOME=" + data.string()});
    if (bus->address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    const testing::ScopedEnvironment onTheBus("DBUS_SESSION_BUS_ADDRESS", bus->address());
    // GLib's launches of earlier tests hold the connection they shared until their flush is told in
    // the main context: once that is done, the launches here share one to this bus.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // A running program that owns its name, with no service to start it.
    GDBusConnection* owner = g_dbus_connection_new_for_address_sync(
        bus->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(owner, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.example.Running", 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
    struct Case {
        const char* name;
        bool started;
    };
    const std::vector<Case> cases{
        {"org.example.Missing", false},
        {"org.example.Present", true},
        {"org.example.Running", true},
    };
    for (const auto& c : cases) {
        const std::string entry = (launches.root().path() / "entries" / (std::string(c.name) + ".desktop")).string();
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Service\nDBusActivatable=true\nExec="
                             << launches.recorder().string() << " %f\n";
        const auto failure = launches.throughTheApplication(entry, "/srv", launches.record());
        EXPECT_EQ(!failure, c.started) << c.name << ": " << failure.value_or("");
    }
    g_dbus_connection_close_sync(owner, nullptr, nullptr);
    g_object_unref(owner);
}

// GLib's launcher tells the session bus of each start, on the connection it shares in the process,
// which by its default ends the process once the bus goes. A session bus that goes after a start (a
// restarted session, a bus of a test's own) ends nothing here.
TEST(DesktopLaunchTests, ASessionBusThatGoesAfterAStartEndsNothing) {
    Launches launches;
    // A bus started by exec alone: GLib's test bus forks a watcher of this threaded process that
    // runs the process's exit handlers, which may wait for a lock another thread held at the fork.
    std::optional<testing::SessionBus> bus(std::in_place);
    if (bus->address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    const testing::ScopedEnvironment onTheBus("DBUS_SESSION_BUS_ADDRESS", bus->address());
    const std::string record = launches.record();
    ASSERT_EQ(launches.throughTheApplication(launches.entry(launches.recorder().string() + " %f"), "/srv", record),
              std::nullopt);
    ASSERT_TRUE(testing::waitUntil([&] { return Launches::recorded(record).has_value(); }, std::chrono::seconds(60)));
    // The connection the start was told on.
    GDBusConnection* told = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(told, nullptr);
    bus.reset();
    EXPECT_TRUE(testing::waitUntil(
        [&] {
            g_main_context_iteration(nullptr, FALSE);
            return bool(g_dbus_connection_is_closed(told));
        },
        std::chrono::seconds(60)));
    // Its closing is told in the main context: where it ended the process.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(g_dbus_connection_get_exit_on_close(told));
    g_object_unref(told);
}

} // namespace
} // namespace bytegarden
