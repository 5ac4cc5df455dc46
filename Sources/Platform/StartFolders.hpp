#pragma once
// The folders of the session that the start reads, and which of them answer: the user's data folder
// and the shared ones ($XDG_DATA_DIRS), the user's configuration and cache folders, the runtime
// folder and the home folder, where UserFolders finds them. The toolkit reads them on the GUI thread
// as it starts: the icon theme its icons folders, the font configuration its fonts folders, its
// configuration and its cache, the logging rules a file in the configuration folder, and the platform layer makes sure of
// the runtime folder; the application reads the user folders' names in the configuration folder,
// and opens its database in the user's data folder. A folder on a mount that stopped answering
// would hold the first window for as long as the mount hangs. They are looked at first, each on a
// thread of its own.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden::StartFolders {

// The folders inside a data folder that the toolkit reads as it starts.
inline constexpr const char* readAtStart[] = {"icons", "fonts"};
// What the start reads in the configuration folder (the toolkit's logging rules, the font
// configuration, the user folders' names) and in the cache folder (the font cache).
inline constexpr const char* configurationReadAtStart[] = {"QtProject/qtlogging.ini", "fontconfig", "user-dirs.dirs"};
inline constexpr const char* cacheReadAtStart[] = {"fontconfig"};
// What the toolkit reads in the home folder itself: the icon theme's and the font configuration's
// folders of old.
inline constexpr const char* homeReadAtStart[] = {".icons", ".fonts", ".fonts.conf", ".fonts.conf.d"};
// Stands in for a folder the toolkit is not to read: it is never there, and cannot be made even by
// the superuser (a file is no folder), so a look into it, or an attempt to make it, fails at once.
inline constexpr const char* standIn = "/dev/null/absent";

// The folders that did not answer in time.
struct Silent {
    // The user's data folder, when it did not answer.
    std::optional<std::string> dataHome;
    // Those of $XDG_DATA_DIRS, in order.
    std::vector<std::string> dataDirs;
    // The user's configuration and cache folders and the runtime folder, each when it did not answer.
    std::optional<std::string> configHome = std::nullopt, cacheHome = std::nullopt, runtimeDir = std::nullopt;
    // The home folder ($HOME), when it did not answer.
    std::optional<std::string> home = std::nullopt;
    // The session bus's socket, when it did not answer.
    std::optional<std::string> sessionBus = std::nullopt;

    bool operator==(const Silent&) const = default;
};

// Looks at the user's data, configuration and cache folders, the runtime folder, the home folder and
// the session's data folders, all at once, for at most `wait`, and runs `start` (the toolkit's start) with those that did
// not answer left out of the environment: $XDG_DATA_DIRS names the shared ones that answered (the
// stand-in when none did), a silent user folder's variable ($HOME too) names the stand-in, and a silent runtime
// folder's is unset (the toolkit then makes one of its own in the temporary folder). The session
// bus's socket is looked at too, and while it does not answer the bus address names the stand-in: a
// connection `start` makes to the session bus fails at once, and the toolkit keeps that one for the
// run. The stand-ins stay for the run, since no variable may change once the toolkit's threads read
// the environment: UserFolders reads them as the session gave them, and knows them as left out.
Silent whileToolkitStarts(std::chrono::milliseconds wait, const std::function<void()>& start);

} // namespace bytegarden::StartFolders
