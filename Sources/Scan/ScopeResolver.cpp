/*
 * Cuts the last name out of a path by searching its text backwards, without asking the file
 * system.
 */
#include "Scan/ScopeResolver.hpp"

namespace bytegarden {

std::string lastPathComponent(const std::string& path) {
    auto end = path.find_last_not_of('/');
    // No other character found: the path is empty or slashes alone.
    if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
    auto slash = path.rfind('/', end);
    auto start = slash == std::string::npos ? 0 : slash + 1;
    // For "/a/bc//", end is 4 and start 3, giving "bc".
    return path.substr(start, end + 1 - start);
}

std::string ScopeAccess::lastPathComponent() const { return bytegarden::lastPathComponent(url_); }

} // namespace bytegarden
