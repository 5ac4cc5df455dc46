#include "Platform/DataFolders.hpp"

#include "Domain/HomeFolder.hpp"

#include <algorithm>
#include <condition_variable>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace bytegarden::DataFolders {

namespace {

// One environment variable as it was, put back when this goes.
class Kept {
public:
    explicit Kept(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) value_ = value;
    }
    ~Kept() { putBack(); }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    const std::optional<std::string>& value() const noexcept { return value_; }
    void set(const std::string& value) {
        ::setenv(name_, value.c_str(), 1);
        changed_ = true;
    }
    void unset() {
        ::unsetenv(name_);
        changed_ = true;
    }
    void putBack() {
        if (!changed_) return;
        changed_ = false;
        if (value_) ::setenv(name_, value_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> value_;
    bool changed_ = false;
};

// A folder and the names inside it that are looked up with it.
struct Place {
    std::string folder;
    std::vector<std::string> inside;
};

// Whether each place answered within `wait`; each is asked on a thread of its own, and one that
// never answers is left behind with its thread still waiting.
std::vector<bool> lookInto(const std::vector<Place>& places, std::chrono::milliseconds wait) {
    // Shared with the probes: one that never answers outlives this call.
    struct Probes {
        std::mutex mutex;
        std::condition_variable answered;
        std::vector<bool> done;
    };
    auto probes = std::make_shared<Probes>();
    probes->done.assign(places.size(), false);
    for (std::size_t index = 0; index < places.size(); ++index) {
        auto look = [probes, index, place = places[index]] {
            // Looked up as the toolkit will: links followed, a missing folder is an answer too.
            struct statx status {};
            ::statx(AT_FDCWD, place.folder.c_str(), 0, STATX_TYPE, &status);
            for (const auto& name : place.inside)
                ::statx(AT_FDCWD, (place.folder + "/" + name).c_str(), 0, STATX_TYPE, &status);
            std::lock_guard lock(probes->mutex);
            probes->done[index] = true;
            probes->answered.notify_all();
        };
        try {
            // A copy: the lambda is still whole should no thread be made.
            std::thread(look).detach();
        } catch (const std::system_error&) {
            // No thread to spare: asked here, as the toolkit would.
            look();
        }
    }
    std::unique_lock lock(probes->mutex);
    probes->answered.wait_for(lock, wait, [&] {
        return std::all_of(probes->done.begin(), probes->done.end(), [](bool done) { return done; });
    });
    return probes->done;
}

} // namespace

std::vector<std::string> parse(const std::string& value) {
    const std::string dirs = value.empty() ? defaultFolders : value;
    std::vector<std::string> folders;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty() && dir.front() == '/') folders.push_back(std::move(dir));
        start = colon + 1;
    }
    return folders;
}

namespace {

// The home folder as the toolkit finds it: $HOME, else the user database's.
std::string home() {
    const char* home = std::getenv("HOME");
    return home && *home ? home : realHomeFolder();
}

// An absolute $`name`, else `fallback` in the home folder: the base-directory rules ignore a relative one.
std::string userFolder(const char* name, const char* fallback) {
    if (const char* value = std::getenv(name); value && value[0] == '/') return value;
    return home() + "/" + fallback;
}

} // namespace

std::string dataHome() { return dataHomeFolder(home()); }

std::string configHome() { return userFolder("XDG_CONFIG_HOME", ".config"); }

std::vector<std::string> sessionBusSockets(const std::string& address, const std::string& runtimeFolder) {
    if (address.empty()) {
        if (runtimeFolder.empty() || runtimeFolder.front() != '/') return {};
        return {runtimeFolder + "/bus"};
    }
    // Addresses are separated by ';', a transport from its keys by ':', keys by ','; a value's
    // bytes other than a few safe ones are escaped as %XX.
    const auto decoded = [](std::string_view value) {
        std::string out;
        for (std::size_t at = 0; at < value.size(); ++at) {
            unsigned byte = 0;
            const char* digits = value.data() + at + 1;
            if (value[at] == '%' && at + 2 < value.size() &&
                std::from_chars(digits, digits + 2, byte, 16).ptr == digits + 2) {
                out += static_cast<char>(byte);
                at += 2;
            } else {
                out += value[at];
            }
        }
        return out;
    };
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
            if (key.starts_with("path=")) sockets.push_back(decoded(key.substr(5)));
        }
    }
    return sockets;
}

std::string cacheHome() { return userFolder("XDG_CACHE_HOME", ".cache"); }

Silent whileToolkitStarts(std::chrono::milliseconds wait, const std::function<void()>& start) {
    Kept home("XDG_DATA_HOME"), dirs("XDG_DATA_DIRS"), config("XDG_CONFIG_HOME"), cache("XDG_CACHE_HOME"),
        runtime("XDG_RUNTIME_DIR"), bus("DBUS_SESSION_BUS_ADDRESS");
    const std::vector<std::string> shared = parse(dirs.value().value_or(""));
    // The toolkit takes the runtime folder as given, a relative one too; an empty one is none.
    const std::string runtimeFolder = runtime.value().value_or("");

    // All looked at at once, so the longest wait is `wait` whichever folders hang. The user's own data
    // folder is also looked into where the database lies, which the application opens before its first window.
    std::vector<Place> places{
        {dataHome(), {std::begin(readAtStart), std::end(readAtStart)}},
        {configHome(), {std::begin(configurationReadAtStart), std::end(configurationReadAtStart)}},
        {cacheHome(), {std::begin(cacheReadAtStart), std::end(cacheReadAtStart)}},
    };
    places.front().inside.emplace_back(ownFolder);
    if (!runtimeFolder.empty()) places.push_back({runtimeFolder, {}});
    // The single-instance claim connects to the session bus right after the start, on this thread.
    const std::size_t firstSocket = places.size();
    for (auto& socket : sessionBusSockets(bus.value().value_or(""), runtimeFolder)) places.push_back({socket, {}});
    const std::size_t firstShared = places.size();
    for (const auto& folder : shared) places.push_back({folder, {std::begin(readAtStart), std::end(readAtStart)}});
    const std::vector<bool> answered = lookInto(places, wait);

    Silent silent;
    const auto silentAt = [&](std::size_t index) {
        return answered[index] ? std::nullopt : std::optional<std::string>(places[index].folder);
    };
    silent.dataHome = silentAt(0);
    silent.configHome = silentAt(1);
    silent.cacheHome = silentAt(2);
    if (!runtimeFolder.empty()) silent.runtimeDir = silentAt(3);
    for (std::size_t index = firstSocket; index < firstShared && !silent.sessionBus; ++index)
        silent.sessionBus = silentAt(index);
    std::string kept;
    for (std::size_t index = 0; index < shared.size(); ++index) {
        if (answered[firstShared + index]) kept += (kept.empty() ? "" : ":") + shared[index];
        else silent.dataDirs.push_back(shared[index]);
    }

    if (silent.dataHome) home.set(standIn);
    if (silent.configHome) config.set(standIn);
    if (silent.cacheHome) cache.set(standIn);
    // The toolkit makes the runtime folder it is given when it is missing: with none it makes its own.
    if (silent.runtimeDir) runtime.unset();
    if (silent.sessionBus) bus.set(std::string("unix:path=") + standIn);
    // An empty value would name the default folders.
    if (!silent.dataDirs.empty()) dirs.set(kept.empty() ? standIn : kept);
    start();
    return silent;
}

bool whileAnswering(const std::string& path, std::chrono::milliseconds wait, std::function<void()> work) {
    // Shared with the worker: one held in a folder outlives this call.
    struct Work {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    auto state = std::make_shared<Work>();
    auto run = [state, work = std::move(work)] {
        work();
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->ended.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        // No thread to spare: done here, as without the wait.
        run();
        return true;
    }
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            if (state->ended.wait_for(lock, wait, [&] { return state->done; })) return true;
        }
        if (!lookInto({{path, {}}}, wait).front()) {
            std::lock_guard lock(state->mutex);
            return state->done;
        }
    }
}

} // namespace bytegarden::DataFolders
