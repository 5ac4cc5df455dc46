#include "Platform/StartFolders.hpp"

#include "Platform/BusAddress.hpp"
#include "Platform/FolderAnswers.hpp"
#include "Platform/UserFolders.hpp"

#include <cstdlib>

namespace bytegarden::StartFolders {

Silent whileToolkitStarts(std::chrono::milliseconds wait, const std::function<void()>& start) {
    using FolderAnswers::Place;
    // Each start begins from the environment as it is.
    UserFolders::keepSessionValues({});
    const UserFolders folders = UserFolders::session();
    const std::vector<std::string> shared = folders.dataDirs();
    // The toolkit takes the runtime folder as given, a relative one too; an empty one is none.
    const std::string runtimeFolder = folders.runtimeDir();

    // All looked at at once, so the longest wait is `wait` whichever folders hang. The user's own data
    // folder is also looked into where the database lies, which the application opens before its first window.
    std::vector<Place> places{
        {folders.dataHome(), {std::begin(readAtStart), std::end(readAtStart)}},
        {folders.configHome(), {std::begin(configurationReadAtStart), std::end(configurationReadAtStart)}},
        {folders.cacheHome(), {std::begin(cacheReadAtStart), std::end(cacheReadAtStart)}},
    };
    places.front().inside.emplace_back(UserFolders::ownFolder);
    if (!runtimeFolder.empty()) places.push_back({runtimeFolder, {}});
    const std::size_t homeAt = places.size();
    places.push_back({folders.home(), {std::begin(homeReadAtStart), std::end(homeReadAtStart)}});
    // The single-instance claim connects to the session bus right after the start, on this thread.
    const std::size_t firstSocket = places.size();
    for (auto& socket : BusAddress::socketFiles(folders.busAddress(), runtimeFolder)) places.push_back({socket, {}});
    const std::size_t firstShared = places.size();
    for (const auto& folder : shared) places.push_back({folder, {std::begin(readAtStart), std::end(readAtStart)}});
    const std::vector<bool> answered = FolderAnswers::lookInto(places, wait);

    Silent silent;
    const auto silentAt = [&](std::size_t index) {
        return answered[index] ? std::nullopt : std::optional<std::string>(places[index].folder);
    };
    silent.dataHome = silentAt(0);
    silent.configHome = silentAt(1);
    silent.cacheHome = silentAt(2);
    if (!runtimeFolder.empty()) silent.runtimeDir = silentAt(3);
    silent.home = silentAt(homeAt);
    for (std::size_t index = firstSocket; index < firstShared && !silent.sessionBus; ++index)
        silent.sessionBus = silentAt(index);
    std::string answering;
    for (std::size_t index = 0; index < shared.size(); ++index) {
        if (answered[firstShared + index]) answering += (answering.empty() ? "" : ":") + shared[index];
        else silent.dataDirs.push_back(shared[index]);
    }

    // Set while this thread is the only one that reads the environment: the looks that did not
    // answer wait in the kernel and read nothing more.
    std::vector<UserFolders::Kept> kept;
    const auto leaveOut = [&kept](const char* variable, const std::optional<std::string>& value) {
        const char* session = std::getenv(variable);
        kept.push_back({variable, value, session ? std::optional<std::string>(session) : std::nullopt});
    };
    if (silent.home) leaveOut("HOME", standIn);
    if (silent.dataHome) leaveOut("XDG_DATA_HOME", standIn);
    if (silent.configHome) leaveOut("XDG_CONFIG_HOME", standIn);
    if (silent.cacheHome) leaveOut("XDG_CACHE_HOME", standIn);
    // The toolkit makes the runtime folder it is given when it is missing: with none it makes its own.
    if (silent.runtimeDir) leaveOut("XDG_RUNTIME_DIR", std::nullopt);
    if (silent.sessionBus) leaveOut("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=") + standIn);
    // An empty value would name the default folders.
    if (!silent.dataDirs.empty()) leaveOut("XDG_DATA_DIRS", answering.empty() ? standIn : answering);
    for (const auto& value : kept) {
        if (value.given) ::setenv(value.variable.c_str(), value.given->c_str(), 1);
        else ::unsetenv(value.variable.c_str());
    }
    UserFolders::keepSessionValues(std::move(kept));
    start();
    return silent;
}

} // namespace bytegarden::StartFolders
