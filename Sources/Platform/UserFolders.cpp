#include "Platform/UserFolders.hpp"

#include "Domain/PathPolicy.hpp"
#include "Platform/ForeignFiles.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace bytegarden {

namespace {

// The mutex guards only the list; the environment itself is read without a lock of its own.
struct KeptValues {
    std::mutex mutex;
    std::vector<UserFolders::Kept> values;
};

// A local static is built on first use, so the list is ready even for a caller that runs during
// static initialisation.
KeptValues& keptValues() {
    static KeptValues kept;
    return kept;
}

// Copies the text at once, since the pointer from getenv may stop being valid when the environment
// changes. An unset variable gives nullopt, a variable set to nothing an empty string.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The kept value of `variable` while the environment still holds the stand-in the start gave it.
std::optional<UserFolders::Kept> keptFor(const char* variable) {
    auto& kept = keptValues();
    std::lock_guard lock(kept.mutex);
    for (const auto& value : kept.values)
        if (value.variable == variable && environmentValue(variable) == value.given) return value;
    return std::nullopt;
}

std::optional<std::string> sessionValue(const char* variable) {
    if (auto kept = keptFor(variable)) return kept->session;
    return environmentValue(variable);
}

// A user-dirs.dirs holds a dozen lines; a far larger file is not one.
constexpr std::size_t largestUserDirs = 64 * 1024;

// `name` in `folder`, however many slashes end the folder's name.
std::string inFolder(std::string folder, std::string_view name) {
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    // With the slashes stripped, "/home/u//" and ".config" give "/home/u/.config", and the root
    // "/" gives "/.config" rather than "//.config".
    return folder + "/" + std::string(name);
}

} // namespace

UserFolders UserFolders::session() { return UserFolders(&sessionValue); }

UserFolders UserFolders::of(const std::map<std::string, std::string>& environment) {
    // The map is captured by value, so the object does not depend on the caller's map staying
    // alive.
    return UserFolders([environment](const char* name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        return found == environment.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
}

UserFolders::UserFolders(Variables variables) : variables_(std::move(variables)) {}

namespace {

// The user database's entry of the process's real user: its login name and home folder, empty
// where it has none.
struct AccountEntry {
    std::string name;
    std::string home;
};

AccountEntry accountEntry() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no suggestion, hence the fallback size.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles while it is too small, up to 1 MiB: from 16384 bytes that is six
        // doublings. After that ERANGE ends the loop like any other error, with `found` null.
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == EINTR) continue;
        break;
    }
    if (!found) return {};
    // The fields of `found` point into `buffer`, so they must be copied into strings before it
    // goes out of scope.
    return {found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

} // namespace

// The user database comes before HOME here, the reverse of home(). The result is never empty.
std::string UserFolders::accountHome() {
    if (auto home = accountEntry().home; !home.empty()) return home;
    if (auto home = sessionValue("HOME"); home && !home->empty()) return *home;
    return "/";
}

std::string UserFolders::accountName() {
    if (auto name = accountEntry().name; !name.empty()) return name;
    return sessionValue("USER").value_or("");
}

// An unset, empty or relative HOME is passed over in favour of the account's home.
std::string UserFolders::home() const {
    if (auto home = variables_("HOME"); home && home->starts_with('/')) return *home;
    return accountHome();
}

std::string UserFolders::baseDirectory(const char* variable, const char* fallback) const {
    // The base-directory rules ignore a relative value.
    if (auto value = variables_(variable); value && value->starts_with('/')) return *value;
    return inFolder(home(), fallback);
}

std::string UserFolders::dataHome() const { return baseDirectory("XDG_DATA_HOME", ".local/share"); }
std::string UserFolders::configHome() const { return baseDirectory("XDG_CONFIG_HOME", ".config"); }
std::string UserFolders::cacheHome() const { return baseDirectory("XDG_CACHE_HOME", ".cache"); }
std::string UserFolders::runtimeDir() const { return variables_("XDG_RUNTIME_DIR").value_or(""); }
std::vector<std::string> UserFolders::dataDirs() const { return parseDataDirs(variables_("XDG_DATA_DIRS").value_or("")); }
std::string UserFolders::busAddress() const { return variables_("DBUS_SESSION_BUS_ADDRESS").value_or(""); }

std::string UserFolders::databaseFolder() const { return inFolder(dataHome(), ownFolder); }
std::string UserFolders::homeTrash() const { return inFolder(dataHome(), "Trash"); }

std::optional<std::string> UserFolders::downloadFolder() const {
    // Read as the window is built: a folder that did not answer at the start is not asked again.
    if (leftOutAtStart("XDG_CONFIG_HOME")) return std::nullopt;
    // Often a link kept by a dotfile manager: followed.
    auto text = ForeignFiles::read(configHome() + "/user-dirs.dirs", largestUserDirs, ForeignFiles::Links::follow);
    if (!text) return std::nullopt;
    // The result is relative to home(), not a full path.
    return downloadFolderIn(*text, home());
}

// Asks the process-wide list, not `variables_`, so the answer does not depend on how this object
// was made.
bool UserFolders::leftOutAtStart(const char* variable) const { return keptFor(variable).has_value(); }

bool UserFolders::anyLeftOutAtStart() {
    auto& kept = keptValues();
    std::lock_guard lock(kept.mutex);
    // Compares directly instead of calling keptFor(), which would lock the same non-recursive
    // mutex again.
    return std::any_of(kept.values.begin(), kept.values.end(),
                       [](const Kept& value) { return environmentValue(value.variable.c_str()) == value.given; });
}

std::map<std::string, std::string> UserFolders::sessionEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        // Splitting at the first '=' keeps later ones in the value: "A=b=c" becomes A with "b=c".
        // emplace leaves an earlier entry of the same name in place.
        if (equals == std::string_view::npos)
            environment.emplace(std::string(text), std::string());
        else
            environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    auto& kept = keptValues();
    std::lock_guard lock(kept.mutex);
    for (const auto& value : kept.values) {
        const auto now = environment.find(value.variable);
        const std::optional<std::string> current =
            now == environment.end() ? std::nullopt : std::optional<std::string>(now->second);
        if (current != value.given) continue;
        if (value.session) environment[value.variable] = *value.session;
        else environment.erase(value.variable);
    }
    return environment;
}

// Empty pieces and relative ones are dropped: "/a::b:/c" gives "/a" and "/c". The default list
// replaces only an empty value; one holding nothing but relative folders gives an empty result.
std::vector<std::string> UserFolders::parseDataDirs(const std::string& value) {
    const std::string dirs = value.empty() ? defaultDataDirs : value;
    std::vector<std::string> folders;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // Without a further colon, find gives npos and min turns it into the end of the text;
        // `start` then becomes size + 1, which ends the loop.
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty() && dir.front() == '/') folders.push_back(std::move(dir));
        start = colon + 1;
    }
    return folders;
}

// Returns the folder relative to `home`. A later entry that is properly quoted but unusable clears
// an earlier good one, while a line without proper quotes is skipped and leaves it standing.
std::optional<std::string> UserFolders::downloadFolderIn(std::string_view userDirs, std::string_view home) {
    static constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < userDirs.size()) {
        std::size_t end = userDirs.find('\n', start);
        if (end == std::string_view::npos) end = userDirs.size();
        std::string_view line = userDirs.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        // The value is quoted and starts with $HOME/ or is an absolute path; the last entry wins.
        if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
        std::string_view value = line.substr(1, line.size() - 2);
        std::string relative;
        if (value.starts_with("$HOME/")) {
            relative = value.substr(6);
        } else if (!home.empty() && value.size() > home.size() + 1 && value.starts_with(home) && value[home.size()] == '/') {
            // The slash check keeps a sibling out: with home "/home/u", "/home/u/Files" gives
            // "Files", but "/home/user/Files" does not match.
            relative = value.substr(home.size() + 1);
        } else {
            // The value lies outside the home folder, so it cannot be expressed relative to it.
            found.reset();
            continue;
        }
        while (!relative.empty() && relative.back() == '/') relative.pop_back();
        // An escaped character is not read: a name with one is left out rather than misread.
        const bool safe = !relative.empty() && relative.find('\\') == std::string::npos &&
                          PathPolicy::isSafeRelativePath(relative);
        // "$HOME/" alone leaves an empty name and so counts as no folder, not as the home folder
        // itself.
        if (safe) found = relative;
        else found.reset();
    }
    return found;
}

// Replaces the whole list; records from an earlier call are not merged in.
void UserFolders::keepSessionValues(std::vector<Kept> values) {
    auto& kept = keptValues();
    std::lock_guard lock(kept.mutex);
    kept.values = std::move(values);
}

} // namespace bytegarden
