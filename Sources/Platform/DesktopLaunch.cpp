#include "Platform/DesktopLaunch.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>
#include <set>

namespace bytegarden::DesktopLaunch {

namespace {

struct GObjectRelease {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, GObjectRelease>;

struct StringRelease {
    void operator()(gchar* text) const { g_free(text); }
};
struct VectorRelease {
    void operator()(gchar** texts) const { g_strfreev(texts); }
};
struct ErrorRelease {
    void operator()(GError* error) const { g_error_free(error); }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A character that means nothing to GLib's splitting nor to a shell, unquoted or quoted.
bool isPlain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
           c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' ||
           c == '%' || c == '=';
}

// The entry as GLib loads it: none when it is no valid application entry, its TryExec or its
// program is not found on this process's PATH, or it is hidden.
Owned<GDesktopAppInfo> loaded(const std::string& entryFile) {
    Owned<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entryFile.c_str()));
    if (info && g_desktop_app_info_get_is_hidden(info.get())) info.reset();
    return info;
}

// The name on the session bus that GLib hands the item to instead of starting the Exec line: set
// for an entry that says DBusActivatable=true and whose file is named as a bus name.
std::optional<std::string> busName(GDesktopAppInfo* info, const std::string& entryFile) {
    if (!g_desktop_app_info_get_boolean(info, "DBusActivatable")) return std::nullopt;
    std::string name = entryFile.substr(entryFile.rfind('/') + 1);
    if (!name.ends_with(".desktop")) return std::nullopt;
    name.resize(name.size() - 8);
    if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str())) return std::nullopt;
    return name;
}

// Whether `name` answers on `bus`: it has an owner now, or the bus can start one for it. GLib's
// call to it is not waited for, so a missing service would pass for a started program.
bool answers(GDBusConnection* bus, const std::string& name) {
    auto ask = [&](const char* method, GVariant* arguments, const GVariantType* type) -> GVariant* {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, arguments, type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"))) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        g_variant_unref(owned);
        if (has) return true;
    }
    GVariant* listed = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!listed) return false;
    GVariantIter* names = nullptr;
    g_variant_get(listed, "(as)", &names);
    bool found = false;
    for (const gchar* each = nullptr; !found && g_variant_iter_next(names, "&s", &each);) found = name == each;
    g_variant_iter_free(names);
    g_variant_unref(listed);
    return found;
}

} // namespace

bool installed(const std::string& entryFile) { return loaded(entryFile) != nullptr; }

bool carriesIntact(std::string_view exec, std::string_view path) {
    bool plain = !path.starts_with('-');
    for (unsigned char c : path) plain = plain && isPlain(c);
    if (plain) return true;
    // GLib fills the field codes in first, each in single quotes, and then splits the line. Quotes
    // around a field code belong to a line that another reader takes apart again (a shell with its
    // own quotes, escaped ones among them), where those single quotes may mean nothing: there, only
    // a name of plain characters is sure to arrive as it is. Bare, GLib's quoting holds.
    enum class Quote { none, single, twice } quote = Quote::none;
    bool wordStarts = true;
    bool escaped = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == '%' && i + 1 < exec.size()) {
            const char code = exec[++i];
            const bool takesItem = code == 'f' || code == 'F' || code == 'u' || code == 'U';
            if (takesItem && (escaped || quote != Quote::none)) return false;
            escaped = wordStarts = false;
            continue;
        }
        if (escaped) {
            escaped = wordStarts = false;
            continue;
        }
        switch (quote) {
        case Quote::none:
            if (c == '#' && wordStarts) return true; // the rest is a comment
            if (c == '\\') escaped = true;
            else if (c == '\'') quote = Quote::single;
            else if (c == '"') quote = Quote::twice;
            wordStarts = isBlank(c);
            break;
        case Quote::single:
            if (c == '\'') quote = Quote::none;
            break;
        case Quote::twice:
            if (c == '\\') escaped = true;
            else if (c == '"') quote = Quote::none;
            break;
        }
    }
    return true;
}

std::optional<std::vector<std::string>> words(std::string_view line) {
    const std::string text(line);
    if (text.find('\0') != std::string::npos) return std::nullopt;
    gint count = 0;
    gchar** parsed = nullptr;
    if (!g_shell_parse_argv(text.c_str(), &count, &parsed, nullptr)) return std::nullopt;
    std::unique_ptr<gchar*, VectorRelease> owned(parsed);
    return std::vector<std::string>(parsed, parsed + count);
}

std::optional<std::string> start(const std::string& entryFile, const std::string& path,
                                 const std::map<std::string, std::string>& environment) {
    Owned<GDesktopAppInfo> info = loaded(entryFile);
    if (!info) return "the entry cannot be started: it is not valid, or its program is not found";
    const char* exec = g_app_info_get_commandline(G_APP_INFO(info.get()));
    if (exec && !carriesIntact(exec, path))
        return "the entry puts the item inside quotes, where its name would not arrive as it is";

    std::unique_ptr<gchar, StringRelease> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (!uri) return "the item's path is not absolute";
    GList items{uri.get(), nullptr, nullptr};

    // The program gets the environment given, not this process's own.
    Owned<GAppLaunchContext> context(g_app_launch_context_new());
    std::unique_ptr<gchar*, VectorRelease> inherited(g_app_launch_context_get_environment(context.get()));
    std::set<std::string> unset;
    for (gchar** entry = inherited.get(); entry && *entry; ++entry) {
        const std::string_view text(*entry);
        std::string name(text.substr(0, text.find('=')));
        if (!environment.contains(name)) unset.insert(std::move(name));
    }
    for (const auto& name : unset) g_app_launch_context_unsetenv(context.get(), name.c_str());
    for (const auto& [name, value] : environment) g_app_launch_context_setenv(context.get(), name.c_str(), value.c_str());

    // GLib tells the session bus of each start on the connection it shares in this process, which by
    // default ends the process once that bus goes: a restarted session bus would end a scan midway.
    // Held across the start, so that the start tells it on this one.
    Owned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // With a session bus GLib asks the entry's bus name to open the item, and hears no answer.
    if (const auto name = bus ? busName(info.get(), entryFile) : std::nullopt; name && !answers(bus.get(), *name))
        return "the entry's service " + *name + " is not found on the session bus";

    GError* failure = nullptr;
    const gboolean started = g_desktop_app_info_launch_uris_as_manager(
        info.get(), &items, context.get(), G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &failure);
    std::unique_ptr<GError, ErrorRelease> error(failure);
    if (started) return std::nullopt;
    return error && error->message ? std::string(error->message) : std::string("the program could not be started");
}

} // namespace bytegarden::DesktopLaunch
