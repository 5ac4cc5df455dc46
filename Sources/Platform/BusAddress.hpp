#pragma once
// The session bus's address (DBUS_SESSION_BUS_ADDRESS) as far as the start needs it: which files
// a connection to the bus opens.
#include <string>
#include <vector>

namespace bytegarden::BusAddress {

// The socket files that `address` names (each `unix:path=`, its escapes decoded); with no
// address, `bus` in the runtime folder, where the bus library looks then.
std::vector<std::string> socketFiles(const std::string& address, const std::string& runtimeFolder);

} // namespace bytegarden::BusAddress
