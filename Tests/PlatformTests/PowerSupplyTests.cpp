/*
 * Checks how the state of the computer's power supplies decides whether it runs on battery. Each
 * case describes its supplies as data; the fixture writes them as folders of small attribute files
 * below a temporary root, and `onBattery` is given that root in place of the system's own.
 */
#include "Platform/PowerSupply.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace bytegarden;

namespace {

namespace fs = std::filesystem;

// A supply as the kernel lists it: its name and its attribute files.
struct Supply {
    std::string name;
    // File name to content, without the line end, which is added on writing.
    std::map<std::string, std::string> attributes;
};

struct PowerCase {
    const char* what;
    std::vector<Supply> supplies;
    bool onBattery;
};

class PowerSupplyTest : public ::testing::TestWithParam<PowerCase> {
protected:
    PowerSupplyTest() {
        std::string pattern = (fs::temp_directory_path() / "bytegarden-power-XXXXXX").string();
        // mkdtemp replaces the six X in the buffer itself, so it needs a writable string and not a
        // constant.
        root_ = ::mkdtemp(pattern.data());
    }
    ~PowerSupplyTest() override {
        std::error_code ignored;
        // The overload with an error code does not throw on a failed removal, which would end the
        // program from a destructor.
        fs::remove_all(root_, ignored);
    }
    fs::path root_;
};

TEST_P(PowerSupplyTest, ReadsWhetherTheComputerRunsOnItsBattery) {
    for (const auto& supply : GetParam().supplies) {
        fs::create_directories(root_ / supply.name);
        for (const auto& [name, value] : supply.attributes) std::ofstream(root_ / supply.name / name) << value << "\n";
    }
    EXPECT_EQ(onBattery(root_), GetParam().onBattery) << GetParam().what;
}

const Supply battery(const char* status) { return {"BAT0", {{"type", "Battery"}, {"status", status}}}; }
const Supply mains(const char* online) { return {"AC", {{"type", "Mains"}, {"online", online}}}; }

// A discharging battery counts only while no other supply is online, be it mains or USB:
// Discharging with online 1 gives false, with online 0 true. A status of Unknown is not taken as
// discharging.
INSTANTIATE_TEST_SUITE_P(
    Supplies, PowerSupplyTest,
    ::testing::Values(PowerCase{"no supply at all (a desktop)", {}, false},
                      PowerCase{"a battery discharging, mains off", {battery("Discharging"), mains("0")}, true},
                      PowerCase{"a battery discharging, nothing else", {battery("Discharging")}, true},
                      PowerCase{"a battery charging on mains", {battery("Charging"), mains("1")}, false},
                      PowerCase{"a full battery on mains", {battery("Full"), mains("1")}, false},
                      PowerCase{"mains online though the battery says discharging",
                                {battery("Discharging"), mains("1")}, false},
                      PowerCase{"a battery discharging, a USB supply online",
                                {battery("Discharging"), {"usb", {{"type", "USB_PD"}, {"online", "1"}}}}, false},
                      PowerCase{"a mouse's battery, unknown status, no mains",
                                {{"hid-mouse", {{"type", "Battery"}, {"status", "Unknown"}}}}, false}));

} // namespace
