#pragma once
// Which applications the desktop lists for a file type, as the freedesktop.org rules for
// mimeapps.list and desktop entries have it, and the entries that open an item (started through
// DesktopLaunch). The lists are read in the order of precedence: in each configuration folder and then in each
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

// An application that opens an item: its desktop file id and the file of its entry.
struct Opener {
    std::string id;
    std::string file;
    bool operator==(const Opener&) const = default;
};

// The installed applications listed for `type`, in order of preference, without the application
// `skipped` and without any whose program is the file `skippedProgram` names (links resolved),
// whatever its entry is called and whether or not env starts it. An application is installed when
// the first data folder holding its id holds an entry that DesktopLaunch::installed takes.
std::vector<Opener> openers(const std::string& type, const Places& places, std::string_view skipped,
                            const std::string& skippedProgram = {});

// The executable file `program` names: itself when it holds a slash, else the first in a folder of
// `path` (a colon-separated list); none when there is no such executable regular file.
std::optional<std::string> findProgram(const std::string& program, std::string_view path);

} // namespace bytegarden::MimeApplications
