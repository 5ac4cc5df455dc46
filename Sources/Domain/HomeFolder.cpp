/*
 * Works out where the current user's home, data and download folders lie. The home folder is the
 * base: downloadFolder() gets it from realHomeFolder(), reads the desktop's user-dirs.dirs text
 * and hands both to downloadFolderIn(), which parses its arguments alone and touches neither disk
 * nor environment. Nothing is cached, so a later call sees a changed environment or file.
 */
#include "Domain/HomeFolder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace bytegarden {

std::string realHomeFolder() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit; 16384 bytes are the start then.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles while below 1 MiB, so from 16384
        // at most six times; after that the lookup counts as failed.
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == EINTR) continue;
        break;
    }
    // pw_dir points into the buffer, so it is copied into the returned string before the buffer
    // goes.
    if (found && found->pw_dir && found->pw_dir[0] != '\0') return found->pw_dir;
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return home;
    return "/";
}

std::optional<std::string> downloadFolderIn(std::string_view userDirs, std::string_view home) {
    static constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < userDirs.size()) {
        std::size_t end = userDirs.find('\n', start);
        if (end == std::string_view::npos) end = userDirs.size();
        std::string_view line = userDirs.substr(start, end - start);
        // Moved on before any `continue` below, or a skipped line would be read forever.
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        // The value is quoted and starts with $HOME/ or is an absolute path; the last entry wins.
        if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
        std::string_view value = line.substr(1, line.size() - 2);
        std::string relative;
        // The slash after the home folder is checked too: with home "/home/ann", the value
        // "/home/anna/x" has an 'a' at index 9 and is turned down.
        if (value.starts_with("$HOME/")) {
            relative = value.substr(6);
        } else if (!home.empty() && value.size() > home.size() + 1 && value.starts_with(home) && value[home.size()] == '/') {
            relative = value.substr(home.size() + 1);
        } else {
            // A later entry outside the home folder also cancels an earlier good one.
            found.reset();
            continue;
        }
        while (!relative.empty() && relative.back() == '/') relative.pop_back();
        // "$HOME/" leaves an empty text and "$HOME//x" a leading slash; both are refused. So is a
        // backslash, as escapes are not decoded here.
        bool safe = !relative.empty() && relative.find('\\') == std::string::npos && !relative.starts_with('/');
        // Checks each part between slashes: "a/../b" fails at "..", "a//b" at the empty part.
        for (std::size_t at = 0; safe && at <= relative.size();) {
            std::size_t slash = relative.find('/', at);
            if (slash == std::string::npos) slash = relative.size();
            std::string_view part(relative.data() + at, slash - at);
            if (part.empty() || part == "." || part == "..") safe = false;
            at = slash + 1;
        }
        if (safe) found = relative;
        else found.reset();
    }
    return found;
}

std::string dataHomeFolder(const std::string& home) {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    return home + "/.local/share";
}

std::optional<std::string> downloadFolder() {
    std::string home = realHomeFolder();
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') config = xdg;
    else config = home + "/.config";
    std::ifstream file(config + "/user-dirs.dirs");
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return downloadFolderIn(text.str(), home);
}

} // namespace bytegarden
