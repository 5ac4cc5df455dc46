#pragma once
// The folders of the session that the start reads, and which of them answer: the user's data folder
// ($XDG_DATA_HOME) and the shared ones ($XDG_DATA_DIRS), the user's configuration and cache folders
// ($XDG_CONFIG_HOME, $XDG_CACHE_HOME) and the runtime folder ($XDG_RUNTIME_DIR). The toolkit reads them
// on the GUI thread as it starts: the icon theme its icons folders, the font configuration its fonts
// folders, its configuration and its cache, the logging rules a file in the configuration folder, and
// the platform layer makes sure of the runtime folder; the application reads the user folders' names
// in the configuration folder, and opens its database in the user's data folder. A folder on a mount
// that stopped answering would hold the first window for as long as the mount hangs. They are looked
// at first, each on a thread of its own.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden::DataFolders {

// What $XDG_DATA_DIRS names when it is unset or empty.
inline constexpr const char* defaultFolders = "/usr/local/share:/usr/share";
// The folders inside a data folder that the toolkit reads as it starts.
inline constexpr const char* readAtStart[] = {"icons", "fonts"};
// What the start reads in the configuration folder (the toolkit's logging rules, the font
// configuration, the user folders' names) and in the cache folder (the font cache).
inline constexpr const char* configurationReadAtStart[] = {"QtProject/qtlogging.ini", "fontconfig", "user-dirs.dirs"};
inline constexpr const char* cacheReadAtStart[] = {"fontconfig"};
// The folder inside the user's data folder that holds the application's database.
inline constexpr const char* ownFolder = "Bytegarden";
// Stands in for a folder the toolkit is not to read: it is never there, and cannot be made even by
// the superuser (a file is no folder), so a look into it, or an attempt to make it, fails at once.
inline constexpr const char* standIn = "/dev/null/absent";

// The absolute folders of a $XDG_DATA_DIRS value, in order (relative entries are no data folders);
// an empty value names the default folders.
std::vector<std::string> parse(const std::string& value);

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else .local/share in $HOME
// (the user database's home folder when $HOME is unset), as the toolkit and the database find it.
std::string dataHome();
// The user's configuration and cache folders, found alike ($XDG_CONFIG_HOME else .config,
// $XDG_CACHE_HOME else .cache).
std::string configHome();
std::string cacheHome();

// The socket files that the session bus address `address` names (each `unix:path=`, its escapes
// decoded); with no address, `bus` in the runtime folder, where the bus library looks then.
std::vector<std::string> sessionBusSockets(const std::string& address, const std::string& runtimeFolder);

// The folders that did not answer in time.
struct Silent {
    // The user's data folder, when it did not answer.
    std::optional<std::string> dataHome;
    // Those of $XDG_DATA_DIRS, in order.
    std::vector<std::string> dataDirs;
    // The user's configuration and cache folders and the runtime folder, each when it did not answer.
    std::optional<std::string> configHome = std::nullopt, cacheHome = std::nullopt, runtimeDir = std::nullopt;
    // The session bus's socket, when it did not answer.
    std::optional<std::string> sessionBus = std::nullopt;

    bool operator==(const Silent&) const = default;
};

// Looks at the user's data, configuration and cache folders, the runtime folder and the session's data
// folders, all at once, for at most `wait`, and runs `start` (the toolkit's start, and whatever it
// keeps of the folders it reads) with those that did not answer left out of the environment:
// $XDG_DATA_DIRS names the shared ones that answered (the stand-in when none did), a silent user
// folder's variable names the stand-in, and a silent runtime folder's is unset (the toolkit then makes
// one of its own in the temporary folder). The session bus's socket is looked at too, and while it
// does not answer the bus address names the stand-in: a connection `start` makes to the session bus
// fails at once, and the toolkit keeps that one for the run. Then the environment is as it was, so
// the rest of the process and every program it starts see the session's folders as given.
Silent whileToolkitStarts(std::chrono::milliseconds wait, const std::function<void()>& start);

// Runs `work` on a thread of its own and waits for it to end for as long as `path` answers: whenever
// `wait` passes with `work` still running, `path` is looked at, and a look not answered within `wait`
// ends the wait. Tells whether `work` ended; when it did not, it goes on on its thread, with whatever
// it holds. Runs `work` here when no thread can be made.
bool whileAnswering(const std::string& path, std::chrono::milliseconds wait, std::function<void()> work);

} // namespace bytegarden::DataFolders
