#include "Platform/DataFolders.hpp"

#include "Domain/HomeFolder.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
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
            std::thread(std::move(look)).detach();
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

std::string dataHome() {
    const char* home = std::getenv("HOME");
    return dataHomeFolder(home && *home ? home : realHomeFolder());
}

Silent whileToolkitStarts(std::chrono::milliseconds wait, const std::function<void()>& start) {
    Kept home("XDG_DATA_HOME"), dirs("XDG_DATA_DIRS");
    const std::vector<std::string> shared = parse(dirs.value().value_or(""));

    // All looked at at once, so the longest wait is `wait` whichever folders hang. The user's own is
    // also looked into where the database lies, which the application opens before its first window.
    std::vector<Place> places{{dataHome(), {std::begin(readAtStart), std::end(readAtStart)}}};
    places.front().inside.emplace_back(ownFolder);
    for (const auto& folder : shared) places.push_back({folder, {std::begin(readAtStart), std::end(readAtStart)}});
    const std::vector<bool> answered = lookInto(places, wait);

    Silent silent;
    if (!answered.front()) silent.dataHome = places.front().folder;
    std::string kept;
    for (std::size_t index = 0; index < shared.size(); ++index) {
        if (answered[index + 1]) kept += (kept.empty() ? "" : ":") + shared[index];
        else silent.dataDirs.push_back(shared[index]);
    }

    if (silent.dataHome) home.set(standIn);
    // An empty value would name the default folders.
    if (!silent.dataDirs.empty()) dirs.set(kept.empty() ? standIn : kept);
    start();
    return silent;
}

} // namespace bytegarden::DataFolders
