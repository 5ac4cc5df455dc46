#pragma once
// The application started as users start it, a process of its own: the environment it gets, an X
// server and a session bus of the test's own, and what can be seen of the process from outside.
#include "Storage/SQLiteConnection.hpp"
#include "Support/OtherConnection.hpp"
#include "Support/ServerProcess.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace bytegarden::testing {

#ifdef BG_APP_EXECUTABLE
inline constexpr const char* application = BG_APP_EXECUTABLE;
#else
inline constexpr const char* application = nullptr;
#endif

// The environment of a user session whose folders all lie in `home`, with no session bus unless
// one is given; more entries follow.
inline std::vector<std::string> sessionEnvironment(const std::filesystem::path& home, const std::string& busAddress = {}) {
    return {
        "LANG=C.UTF-8",
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_RUNTIME_DIR=" + home.string(),
        "DBUS_SESSION_BUS_ADDRESS=" + (busAddress.empty() ? "unix:path=" + (home / "no-bus").string() : busAddress),
        // It may end while a thread still waits in a mount: no leak check is to stop it then.
        "ASAN_OPTIONS=detect_leaks=0",
    };
}

// Sets `name` to `value` in `environment`, in place of what it held (the first entry counts).
inline void setVariable(std::vector<std::string>& environment, const std::string& name, const std::string& value) {
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name + "="); });
    environment.push_back(name + "=" + value);
}

// An X server (Xvfb), so that the application runs on X as on a desktop.
class VirtualDisplay : public ServerProcess {
public:
    static constexpr const char* server = "/usr/bin/Xvfb";
    VirtualDisplay() {
        const std::string number =
            start({"-displayfd", "FD", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, server);
        if (!number.empty()) display_ = ":" + number;
    }
    // ":N", or empty when no server runs.
    const std::string& display() const { return display_; }

private:
    std::string display_;
};


// The state letter of a process's main thread ('Z' once it has ended and waits for its other
// threads), or 0 once it is gone.
inline char mainThreadState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Whether the process's main thread has ended (a thread held in a mount may keep the rest).
inline bool hasEnded(pid_t pid) {
    const char state = mainThreadState(pid);
    return state == 'Z' || state == 0;
}

// What the started application stored, as one query's integer; 0 while its database cannot be read.
inline std::int64_t storedCount(const std::filesystem::path& database, const std::string& query) {
    try {
        OtherConnection connection(database.string(), SQLiteConnection::Mode::readOnly);
        return connection.fetchInteger(query).value_or(0);
    } catch (...) {
        return 0;
    }
}

} // namespace bytegarden::testing
