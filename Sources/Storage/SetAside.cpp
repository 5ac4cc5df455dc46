/*
 * Keeps a database file, its log and its index together under one new dated name. A name is taken
 * only when it is free for all three suffixes, then the files that exist are moved one by one. A
 * move that fails sends the ones before it back and throws.
 */
#include "Storage/SetAside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

namespace bytegarden {

namespace fs = std::filesystem;

namespace {

// Moves `from` to `to` unless something is there already.
bool moveIfFree(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only these two errors say that the exclusive rename is not supported; another one, such as
    // EEXIST, is the answer.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the exclusive rename: the check and the move are two steps.
    return !present(to) && std::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace

// A path that cannot be examined, in a folder without access say, has a type other than not_found
// and counts as present.
bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

fs::path setAside(const fs::path& url, const char* what, const std::function<void()>& afterEachMove) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d-%H%M%S", &local);
    // The file last: a log beside no file, met by another program's opening, would be deleted.
    const std::string suffixes[] = {"-wal", "-shm", ""};
    for (int attempt = 1; attempt < 1000; ++attempt) {
        std::string name = url.stem().string() + "-" + what + "-" + date;
        // For "a.db" and "damaged", the second try gives "a-damaged-2026-12-12-181445-2.db", and
        // its log adds "-wal" after the extension.
        if (attempt > 1) name += "-" + std::to_string(attempt);
        const fs::path kept = url.parent_path() / (name + url.extension().string());
        bool free = true;
        for (const auto& suffix : suffixes) free = free && !present(kept.string() + suffix);
        if (!free) continue;
        std::vector<std::string> moved;
        for (const auto& suffix : suffixes) {
            const std::string from = url.string() + suffix;
            if (!present(from)) continue;
            if (!moveIfFree(from, kept.string() + suffix)) {
                // Read before the moves back, which may overwrite errno.
                const auto error = std::error_code(errno, std::generic_category());
                for (const auto& back : moved) std::rename((kept.string() + back).c_str(), (url.string() + back).c_str());
                throw fs::filesystem_error("The database file could not be kept aside", from, error);
            }
            moved.push_back(suffix);
            if (afterEachMove) afterEachMove();
        }
        return kept;
    }
    throw fs::filesystem_error("No free name to keep the database file aside", url,
                               std::make_error_code(std::errc::file_exists));
}

} // namespace bytegarden
