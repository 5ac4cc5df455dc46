/*
 * Walks the supply folders once, reading each one's type and then the single attribute that
 * matters for that type. An online external supply settles the answer at once; a discharging
 * battery counts only after the walk.
 */
#include "Platform/PowerSupply.hpp"

#include <fstream>
#include <string>
#include <system_error>

namespace bytegarden {

namespace {

// The first line of a supply's attribute file; empty when it cannot be read.
std::string attribute(const std::filesystem::path& supply, const char* name) {
    std::ifstream file(supply / name);
    std::string line;
    std::getline(file, line);
    return line;
}

} // namespace

bool onBattery(const std::filesystem::path& root) {
    bool discharging = false;
    std::error_code error;
    // The error code keeps a missing root from throwing: the loop ends and the result stays false.
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const auto& supply = it->path();
        const auto type = attribute(supply, "type");
        if (type == "Battery") {
            if (attribute(supply, "status") == "Discharging") discharging = true;
        } else if (type == "Mains" || type.starts_with("USB")) {
            if (attribute(supply, "online") == "1") return false;
        }
    }
    return discharging;
}

} // namespace bytegarden
