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

std::vector<std::string> answering(const std::vector<std::string>& folders, std::chrono::milliseconds wait) {
    // Shared with the probes: one that never answers outlives this call.
    struct Probes {
        std::mutex mutex;
        std::condition_variable answered;
        std::vector<bool> done;
    };
    auto probes = std::make_shared<Probes>();
    probes->done.assign(folders.size(), false);
    for (std::size_t index = 0; index < folders.size(); ++index) {
        auto look = [probes, index, folder = folders[index]] {
            // Looked up as the toolkit will: links followed, a missing folder is an answer too.
            struct statx status {};
            ::statx(AT_FDCWD, folder.c_str(), 0, STATX_TYPE, &status);
            for (const char* inside : readAtStart)
                ::statx(AT_FDCWD, (folder + "/" + inside).c_str(), 0, STATX_TYPE, &status);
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
    std::vector<std::string> kept;
    for (std::size_t index = 0; index < folders.size(); ++index)
        if (probes->done[index]) kept.push_back(folders[index]);
    return kept;
}

std::vector<std::string> keepAnswering(std::chrono::milliseconds wait) {
    const char* value = std::getenv("XDG_DATA_DIRS");
    const std::vector<std::string> folders = parse(value ? value : "");
    const std::vector<std::string> kept = answering(folders, wait);
    if (kept.size() == folders.size()) return {};

    std::vector<std::string> leftOut;
    for (const auto& folder : folders)
        if (std::find(kept.begin(), kept.end(), folder) == kept.end()) leftOut.push_back(folder);
    std::string joined;
    for (const auto& folder : kept) joined += (joined.empty() ? "" : ":") + folder;
    if (joined.empty()) joined = dataHomeFolder(realHomeFolder());
    ::setenv("XDG_DATA_DIRS", joined.c_str(), 1);
    return leftOut;
}

} // namespace bytegarden::DataFolders
