#pragma once
// Small file-system look-ups shared by the Linux layers.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace bytegarden::Files {

// `path` with its links, dots and double slashes resolved; none when it cannot be (missing, a link
// loop, a folder that may not be searched).
std::optional<std::string> canonicalPath(const std::string& path);

// The path the system gives an open descriptor (its /proc/self/fd link); none when it has none.
std::optional<std::string> pathOfDescriptor(int fd);

// The whole text of a regular file of at most `largest` bytes; none for anything else. It is
// opened without blocking, so a FIFO or device put in its place cannot stall the reader; with
// `followLinks` false a last component that is a link is refused. A file that grows while it is
// read is refused too: it is not the file that was checked.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t largest, bool followLinks);

} // namespace bytegarden::Files
