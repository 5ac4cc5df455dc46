/*
 * Asks the system for the resolved name of a path or of an open descriptor; each failure comes
 * back as none, without its cause.
 */
#include "Platform/Files.hpp"

#include <unistd.h>

#include <cstdlib>

namespace bytegarden::Files {

std::optional<std::string> canonicalPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::optional<std::string> pathOfDescriptor(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(4096, '\0');
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        // A length equal to the buffer's may be a cut path: 4096 bytes of 4096 are read again into
        // 8192.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace bytegarden::Files
