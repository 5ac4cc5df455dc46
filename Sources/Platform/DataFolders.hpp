#pragma once
// The shared data folders of the session ($XDG_DATA_DIRS) that answer. The toolkit reads them on
// the GUI thread as it starts, the icon theme its icons folders and the font configuration its
// fonts folders, and a folder on a mount that stopped answering would hold the first window for
// as long as the mount hangs. They are looked at first, each on a thread of its own.
#include <chrono>
#include <string>
#include <vector>

namespace bytegarden::DataFolders {

// What $XDG_DATA_DIRS names when it is unset or empty.
inline constexpr const char* defaultFolders = "/usr/local/share:/usr/share";
// The folders inside a data folder that the toolkit reads as it starts.
inline constexpr const char* readAtStart[] = {"icons", "fonts"};

// The absolute folders of a $XDG_DATA_DIRS value, in order (relative entries are no data folders);
// an empty value names the default folders.
std::vector<std::string> parse(const std::string& value);

// Those of `folders` that answered within `wait`: the folder and its folders read at start were
// looked up (found or not). The others are left behind, each with its own thread still waiting.
std::vector<std::string> answering(const std::vector<std::string>& folders, std::chrono::milliseconds wait);

// Puts in $XDG_DATA_DIRS only the folders of its value that answer within `wait`, and returns
// those left out (nothing changes when every one answers). When none answers, the user's own data
// folder stands in for them, since an empty value names the default folders.
std::vector<std::string> keepAnswering(std::chrono::milliseconds wait);

} // namespace bytegarden::DataFolders
