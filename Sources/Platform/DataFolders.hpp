#pragma once
// The data folders of the session that answer: the user's own ($XDG_DATA_HOME) and the shared ones
// ($XDG_DATA_DIRS). The toolkit reads them on the GUI thread as it starts, the icon theme its icons
// folders and the font configuration its fonts folders, and the application opens its database in
// the user's own; a folder on a mount that stopped answering would hold the first window for as long
// as the mount hangs. They are looked at first, each on a thread of its own.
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
// The folder inside the user's data folder that holds the application's database.
inline constexpr const char* ownFolder = "Bytegarden";
// Stands in for a data folder the toolkit is not to read: it is never there, so a look into it
// answers at once and finds nothing.
inline constexpr const char* standIn = "/nonexistent";

// The absolute folders of a $XDG_DATA_DIRS value, in order (relative entries are no data folders);
// an empty value names the default folders.
std::vector<std::string> parse(const std::string& value);

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else .local/share in $HOME
// (the user database's home folder when $HOME is unset), as the toolkit and the database find it.
std::string dataHome();

// The data folders that did not answer in time.
struct Silent {
    // The user's data folder, when it did not answer.
    std::optional<std::string> dataHome;
    // Those of $XDG_DATA_DIRS, in order.
    std::vector<std::string> dataDirs;

    bool operator==(const Silent&) const = default;
};

// Looks at the user's data folder and at the session's data folders, all at once, for at most `wait`,
// and runs `start` (the toolkit's start, and whatever it keeps of the folders it reads) with those that
// did not answer left out of the environment: $XDG_DATA_DIRS names the shared ones that answered (the
// stand-in when none did), and a silent $XDG_DATA_HOME names the stand-in. Then the environment is as
// it was, so the rest of the process and every program it starts see the session's folders as given.
Silent whileToolkitStarts(std::chrono::milliseconds wait, const std::function<void()>& start);

} // namespace bytegarden::DataFolders
