#pragma once
// Small file-system look-ups shared by the Linux layers.
#include <optional>
#include <string>

namespace bytegarden::Files {

// `path` with its links, dots and double slashes resolved; none when it cannot be (missing, a link
// loop, a folder that may not be searched).
std::optional<std::string> canonicalPath(const std::string& path);

// The path the system gives an open descriptor (its /proc/self/fd link); none when it has none.
std::optional<std::string> pathOfDescriptor(int fd);

} // namespace bytegarden::Files
