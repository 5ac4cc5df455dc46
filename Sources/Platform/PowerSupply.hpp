#pragma once
// Whether the computer runs on its battery now, so that work that can wait (the local database's
// background checks) waits for mains power.

#include <filesystem>

namespace bytegarden {

// Read from the kernel's power supplies under `root`: on battery when a battery discharges and no
// mains or USB supply is online. A computer without a battery, or whose supplies cannot be read,
// is not on battery.
bool onBattery(const std::filesystem::path& root = "/sys/class/power_supply");

} // namespace bytegarden
