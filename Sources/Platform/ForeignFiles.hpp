#pragma once
// The one way the application reads a file it does not own: an application's property list, a
// desktop entry, an icon, index.theme, user-dirs.dirs, a Trash record, an item previewed. Such a
// name may lead anywhere: to a FIFO or a device, to a file far larger than it claims, or, by a
// symbolic or hard link, to the application's own database, whose locks the process would lose as
// the descriptor it read through closed (ProtectedFiles).
//
// So the name is opened as a path only (O_PATH: nothing is read, nothing blocks, and closing it
// drops no lock), the file it names is looked at, and it is read only when it is a regular file
// and none of the protected files; then that very file is opened for reading through
// /proc/self/fd, so nothing can be put in its place between the look and the read. Without /proc
// nothing is read: every read gives none.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace bytegarden::ForeignFiles {

// Whether a last component that is a symbolic link is followed or refused. Links on the way are
// followed either way: the file they lead to is what is checked.
enum class Links { follow, refuse };

// The whole content of a regular file of at most `largest` bytes; none for anything else. A file
// that grows while it is read is refused too: it is not the file that was checked.
std::optional<std::string> read(const std::filesystem::path& path, std::size_t largest, Links links);
// The same for `name` in the folder open as `folder` (a descriptor, or AT_FDCWD).
std::optional<std::string> read(int folder, const std::string& name, std::size_t largest, Links links);

// The first `most` bytes of a regular file, all of a shorter one; none for anything else.
std::optional<std::string> readHead(const std::filesystem::path& path, std::size_t most, Links links);
std::optional<std::string> readHead(int folder, const std::string& name, std::size_t most, Links links);

} // namespace bytegarden::ForeignFiles
