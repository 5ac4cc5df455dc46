/*
 * Builds an identity from the kernel's boot id, the process ID and the start time in /proc, and
 * checks one by reading the same sources again. Both makers join the parts with slashes in one
 * helper, and the check splits at the first two slashes, so the order and separator must stay the
 * same on both sides.
 */
#include "Platform/ProcessIdentity.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace bytegarden::ProcessIdentity {

namespace {

std::string bootID() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return id;
}

// Field 22 of /proc/<pid>/stat; the name in field 2 may hold blanks and parentheses, so the
// fields are counted from its last ")".
std::optional<std::string> startTime(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    if (!file) return std::nullopt;
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string field;
    // The text after the name starts at field 3, so twenty reads leave field 22 in `field`; a
    // shorter line gives none.
    for (int number = 3; number <= 22; ++number)
        if (!(fields >> field)) return std::nullopt;
    return field;
}

std::string named(long pid, const std::string& started) {
    return bootID() + "/" + std::to_string(pid) + "/" + started;
}

} // namespace

std::string current() {
    // Read afresh each time (two small reads): a forked child is another process.
    const long pid = static_cast<long>(::getpid());
    // Without a readable start time the last part stays empty, and isRunning then answers false
    // for this identity.
    return named(pid, startTime(pid).value_or(""));
}

std::optional<std::string> of(long pid) {
    const auto started = startTime(pid);
    if (!started) return std::nullopt;
    return named(pid, *started);
}

bool isRunning(std::string_view identity) {
    const auto first = identity.find('/');
    const auto second = first == std::string_view::npos ? first : identity.find('/', first + 1);
    if (second == std::string_view::npos) return false;
    if (identity.substr(0, first) != bootID()) return false;
    const auto pidText = identity.substr(first + 1, second - first - 1);
    long pid = 0;
    const auto parsed = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    // The whole middle part must be a positive number: "12x" stops before its end, and "-5" parses
    // but is refused.
    if (parsed.ec != std::errc() || parsed.ptr != pidText.data() + pidText.size() || pid <= 0) return false;
    const auto started = startTime(pid);
    return started && !started->empty() && *started == identity.substr(second + 1);
}

} // namespace bytegarden::ProcessIdentity
