#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace bytegarden {

// The current user's real home folder from the user database (getpwuid_r of getuid()), never a
// sandbox container. $HOME serves only when the user database has no entry, and "/" when neither
// is known.
std::string realHomeFolder();

// $XDG_DATA_HOME when it is an absolute path (the base-directory rules ignore a relative one),
// else `home`/.local/share.
std::string dataHomeFolder(const std::string& home);

// The download folder of the desktop's user folders (XDG_DOWNLOAD_DIR in user-dirs.dirs) relative
// to the home folder, e.g. "Downloads" or "Téléchargements"; none when the entry is missing, names
// the home folder itself, lies outside it or climbs out of it.
std::optional<std::string> downloadFolderIn(std::string_view userDirs, std::string_view home);
// The same, read from $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config) of the real home folder.
std::optional<std::string> downloadFolder();

} // namespace bytegarden
