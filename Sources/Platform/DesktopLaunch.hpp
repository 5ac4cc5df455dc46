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

// Whether the application of the desktop entry in `entryFile` is installed, by GLib's rule, the one
// every caller asks: a valid application entry, not hidden, whose TryExec and program are found on
// this process's PATH, as GLib looks when it starts one.
bool installed(const std::string& entryFile);

// Starts the application of the desktop entry in `entryFile` on the item at `path` (raw bytes, an
// absolute path), with exactly `environment`. None once GLib has started it; else why not: it is not
// installed, it needs a terminal and none is found, it is started over the session bus (DBusActivatable)
// by a name that no one owns and the bus cannot start, the start failed, or the item cannot reach it
// intact (see carriesIntact).
std::optional<std::string> start(const std::string& entryFile, const std::string& path,
                                 const std::map<std::string, std::string>& environment);

// Whether the Exec line `exec` hands `path` to its program as GLib means to, with nothing in it read
// as a command. A field code inside quotes (forbidden in an Exec line, yet written: "sh -c \"cd %f\"")
// is filled in by GLib in single quotes for the shell the line starts, whose own quoting (an escaped
// quote, as in sh -c "exec app \"%f\"", puts it inside that shell's double quotes) may make those
// plain characters: there only a path of plain characters, not starting with '-', arrives as one
// name and runs nothing.
bool carriesIntact(std::string_view exec, std::string_view path);

// The words of a command line as GLib's launcher splits them (its shell rules: single and double
// quotes, backslashes, a comment from a word starting with #); none when it cannot be split.
std::optional<std::vector<std::string>> words(std::string_view line);

} // namespace bytegarden::DesktopLaunch
