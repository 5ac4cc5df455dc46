#include "Support/Unprivileged.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unistd.h>

namespace bytegarden {
namespace {

TEST(Unprivileged, ABodyThatThrowsEndsTheChildNotTheSuite) {
    const pid_t self = ::getpid();
    bool threw = false;
    std::optional<std::string> report;
    try {
        report = test::asUnprivileged([]() -> std::string { throw std::runtime_error("body failed"); });
    } catch (...) {
        threw = true;
    }
    // Reaching this line in the child means the helper let the child run on with the suite.
    if (::getpid() != self) ::_exit(0);
    EXPECT_FALSE(threw);
    EXPECT_FALSE(report);
}

} // namespace
} // namespace bytegarden
