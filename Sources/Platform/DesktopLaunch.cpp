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

} // namespace

bool carriesIntact(std::string_view exec, std::string_view path) {
    bool plain = true;
    for (unsigned char c : path) plain = plain && isPlain(c);
    if (plain) return true;
    // GLib fills the field codes in first, each in single quotes, and then splits the line. Inside
    // double quotes those single quotes are kept for the shell the line starts, which reads the
    // value whole, unless the value holds what ends or escapes in double quotes; inside single
    // quotes, or right after a backslash, they end the line's own quoting and the value is bare.
    const bool doubleQuotable = path.find_first_of("\"\\") == std::string_view::npos;
    enum class Quote { none, single, twice } quote = Quote::none;
    bool wordStarts = true;
    bool escaped = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == '%' && i + 1 < exec.size()) {
            const char code = exec[++i];
            const bool takesItem = code == 'f' || code == 'F' || code == 'u' || code == 'U';
            if (takesItem && (escaped || quote == Quote::single)) return false;
            if (takesItem && quote == Quote::twice && !doubleQuotable) return false;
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
    Owned<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entryFile.c_str()));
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

    GError* failure = nullptr;
    const gboolean started = g_desktop_app_info_launch_uris_as_manager(
        info.get(), &items, context.get(), G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &failure);
    std::unique_ptr<GError, ErrorRelease> error(failure);
    if (started) return std::nullopt;
    return error && error->message ? std::string(error->message) : std::string("the program could not be started");
}

} // namespace bytegarden::DesktopLaunch
