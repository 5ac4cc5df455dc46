#pragma once
// Starting a desktop entry's application with an item, through GLib's launcher (GDesktopAppInfo):
// the Exec line's quoting and field codes, Terminal=, Path=, the descriptors the program gets and
// what counts as a failed start are GLib's. GLib stays inside this layer.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden::DesktopLaunch {

// Starts the application of the desktop entry in `entryFile` on the item at `path` (raw bytes, an
// absolute path), with exactly `environment`. None once GLib has started it; else why not: the entry
// does not load (its program or TryExec is not found), it needs a terminal and none is found, the
// start failed, or the item cannot reach it intact (see carriesIntact).
std::optional<std::string> start(const std::string& entryFile, const std::string& path,
                                 const std::map<std::string, std::string>& environment);

// Whether the Exec line `exec` hands `path` to its program as GLib means to, with nothing in it read
// as a command. A field code inside quotes (forbidden in an Exec line, yet written: "sh -c \"cd %f\"")
// is filled in by GLib in single quotes for the shell the line starts, and read again by the line's
// own quoting: inside double quotes a path holding a double quote or a backslash, and inside single
// quotes or after a backslash any path but one of plain characters, could arrive as another name
// or run as a command there.
bool carriesIntact(std::string_view exec, std::string_view path);

// The words of a command line as GLib's launcher splits them (its shell rules: single and double
// quotes, backslashes, a comment from a word starting with #); none when it cannot be split.
std::optional<std::vector<std::string>> words(std::string_view line);

} // namespace bytegarden::DesktopLaunch
