#include "Platform/ForeignFiles.hpp"

#include "Platform/ProtectedFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace bytegarden::ForeignFiles {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file `name` names, open for reading, when it may be read; its status in `info`.
Descriptor openChecked(int folder, const char* name, Links links, struct stat& info) {
    const int flags = O_PATH | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    const Descriptor place(::openat(folder, name, flags));
    // With O_NOFOLLOW a link is opened as itself, and is no regular file.
    if (!place || ::fstat(place.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Descriptor(-1);
    if (ProtectedFiles::isProtected(static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)))
        return Descriptor(-1);
    // The same file, not whatever the name holds by now. Without blocking: a lease or a file
    // system that makes readers wait does not stall the reader.
    const std::string again = "/proc/self/fd/" + std::to_string(place.get());
    Descriptor file(::open(again.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || !sameFile(opened, info)) return Descriptor(-1);
    info = opened;
    return file;
}

// Reads into `text` from its start up to its size; the number of bytes read, or -1.
ssize_t fill(int fd, std::string& text) {
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

} // namespace

std::optional<std::string> read(int folder, const std::string& name, std::size_t largest, Links links) {
    struct stat info {};
    const Descriptor file = openChecked(folder, name.c_str(), links, info);
    if (!file || info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > largest) return std::nullopt;
    // One byte more than measured, to notice a file that grew.
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t filled = fill(file.get(), text);
    if (filled < 0 || filled > info.st_size) return std::nullopt;
    text.resize(static_cast<std::size_t>(filled));
    return text;
}

std::optional<std::string> read(const std::filesystem::path& path, std::size_t largest, Links links) {
    return read(AT_FDCWD, path.string(), largest, links);
}

std::optional<std::string> readHead(int folder, const std::string& name, std::size_t most, Links links) {
    struct stat info {};
    const Descriptor file = openChecked(folder, name.c_str(), links, info);
    if (!file || info.st_size < 0) return std::nullopt;
    std::string text(std::min<std::uintmax_t>(most, static_cast<std::uintmax_t>(info.st_size)), '\0');
    const ssize_t filled = fill(file.get(), text);
    if (filled < 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(filled));
    return text;
}

std::optional<std::string> readHead(const std::filesystem::path& path, std::size_t most, Links links) {
    return readHead(AT_FDCWD, path.string(), most, links);
}

} // namespace bytegarden::ForeignFiles
