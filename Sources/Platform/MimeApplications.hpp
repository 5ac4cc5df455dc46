#pragma once
// Which applications the desktop lists for a file type, as the freedesktop.org rules for
// mimeapps.list and desktop entries have it, and the command line that opens an item with one of
// them. The lists are read in the order of precedence: in each configuration folder and then in each
// data folder's "applications" folder, the desktop's own <desktop>-mimeapps.list before mimeapps.list,
// and after a data folder's lists its mimeinfo.cache. Defaults come first, then the associations; an
// association removed in one list holds for that list and every later one. Files are read through
// ForeignFiles; nothing here runs a program.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden::MimeApplications {

// The folders the rules read, with the desktop names of $XDG_CURRENT_DESKTOP in lower case.
struct Places {
    std::string configHome;
    std::vector<std::string> configDirs;
    std::string dataHome;
    std::vector<std::string> dataDirs;
    std::vector<std::string> desktops;
    std::string path; // $PATH, where a program named without a folder is looked for

    // The places an environment names (absent or relative folders take their defaults).
    static Places of(const std::map<std::string, std::string>& environment);
};

// The desktop file ids listed for `type`, most preferred first, each once; whether they are
// installed is not looked at.
std::vector<std::string> listed(const std::string& type, const Places& places);

// An application that opens an item: its desktop file id and the command that opens the item, the
// program as an absolute path followed by its arguments.
struct Opener {
    std::string id;
    std::vector<std::string> arguments;
    bool operator==(const Opener&) const = default;
};

// The installed applications listed for `type` that can open the item at `path` (`uri` is the same
// as a file URI), in order of preference, without the application `skipped` and without any whose
// program is the file `skippedProgram` names (links resolved), whatever its entry is called. An
// application is installed when the first data folder holding its id holds a valid, unhidden
// desktop entry with a command whose program (and TryExec) is found.
std::vector<Opener> openers(const std::string& type, const std::string& path, const std::string& uri,
                            const Places& places, std::string_view skipped,
                            const std::string& skippedProgram = {});

// The command line of a desktop entry's Exec value (unescaped as a string) opening one item: quoted
// words unquoted, %f and %F replaced by `path`, %u and %U by `uri`, %i by the icon option, %c by
// `name`, %k by `entryFile`, %% by %, deprecated codes dropped. A value that stands inside quotes is
// put in quoted for a shell, as GLib's launcher does ("sh -c \"cd %f\"" gets cd '<path>'); elsewhere
// it is the value's bytes as they are. A line that takes no item gets the path as its last word.
// None for an open quote, an unknown field code or an empty line.
std::optional<std::vector<std::string>> commandLine(std::string_view exec, const std::string& path,
                                                    const std::string& uri, const std::string& name,
                                                    const std::optional<std::string>& icon,
                                                    const std::string& entryFile);

// The executable file `program` names: itself when it holds a slash, else the first in a folder of
// `path` (a colon-separated list); none when there is no such executable regular file.
std::optional<std::string> findProgram(const std::string& program, std::string_view path);

} // namespace bytegarden::MimeApplications
