#include "Platform/BusAddress.hpp"

#include "Domain/PercentEncoding.hpp"

#include <algorithm>
#include <string_view>

namespace bytegarden::BusAddress {

std::vector<std::string> socketFiles(const std::string& address, const std::string& runtimeFolder) {
    if (address.empty()) {
        if (runtimeFolder.empty() || runtimeFolder.front() != '/') return {};
        return {runtimeFolder + "/bus"};
    }
    // Addresses are separated by ';', a transport from its keys by ':', keys by ','; a value's
    // bytes other than a few safe ones are escaped as %XX.
    std::vector<std::string> sockets;
    std::string_view rest = address;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(';'), rest.size());
        const std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!entry.starts_with("unix:")) continue;
        std::string_view keys = entry.substr(5);
        while (!keys.empty()) {
            const std::size_t comma = std::min(keys.find(','), keys.size());
            const std::string_view key = keys.substr(0, comma);
            keys.remove_prefix(std::min(comma + 1, keys.size()));
            if (key.starts_with("path=")) sockets.push_back(PercentEncoding::decoded(key.substr(5)));
        }
    }
    return sockets;
}

} // namespace bytegarden::BusAddress
