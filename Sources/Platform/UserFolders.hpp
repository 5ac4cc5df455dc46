#pragma once
// Where the user's folders are: the one rule that the start's look, the database, the home Trash,
// the folder watcher, the detectors' download folder, the applications list and the folder panel
// all ask.
//
// Two homes, which differ when $HOME is not the account's (su without "-", some containers and
// sandboxes):
// - the account's home folder, from the user database (getpwuid_r of getuid()): the home folder
//   the application reports, where the folder panel starts, whose sensitive folders are protected
//   and where an application's related files are looked for;
// - the home the base directories lie in, as the toolkit and every other program of the session
//   find them: $HOME when it is an absolute path, else the account's. The data, configuration and
//   cache folders are $XDG_DATA_HOME, $XDG_CONFIG_HOME and $XDG_CACHE_HOME when they are absolute
//   paths, else .local/share, .config and .cache there; the database and the home Trash lie in the
//   data folder, and the desktop's user folders are named in user-dirs.dirs in the configuration
//   folder.
//
// The start gives the toolkit stand-ins for the folders that did not answer (see StartFolders.hpp)
// and leaves them in the environment for the run, so that nothing changes the environment once other
// threads run. A variable that still holds the stand-in the start gave it reads here as the session
// gave it: the application's own code keeps every folder, and knows which were left out.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden {

class UserFolders {
public:
    // A variable's value, none when it is unset.
    using Variables = std::function<std::optional<std::string>(const char* name)>;

    // The session's folders: the process environment as the session gave it.
    static UserFolders session();
    // The folders that `environment` names.
    static UserFolders of(const std::map<std::string, std::string>& environment);
    explicit UserFolders(Variables variables);

    // The account's home folder (see above); $HOME when the user database has no entry, "/" when
    // neither is known.
    static std::string accountHome();
    // The account's login name, from the same entry; $USER when the user database has no entry,
    // empty when neither is known.
    static std::string accountName();
    // The home folder of the base directories.
    std::string home() const;
    std::string dataHome() const;
    std::string configHome() const;
    std::string cacheHome() const;
    // $XDG_RUNTIME_DIR as given (the toolkit takes a relative one too); empty when there is none.
    std::string runtimeDir() const;
    // The absolute folders of $XDG_DATA_DIRS, in order; the default folders when it is unset or empty.
    std::vector<std::string> dataDirs() const;
    // The session bus's address as given; empty when there is none.
    std::string busAddress() const;

    // The application's own folder in the data folder, which holds its database.
    std::string databaseFolder() const;
    // The home Trash: Trash in the data folder.
    std::string homeTrash() const;
    // The download folder relative to home() as user-dirs.dirs names it (see downloadFolderIn); none
    // when the file names none, cannot be read, or the configuration folder was left out at the start.
    std::optional<std::string> downloadFolder() const;

    // Whether the start left the folder of `variable` out of the toolkit's start: it did not answer then.
    bool leftOutAtStart(const char* variable) const;
    // Whether the start left any folder out, so that the process environment is not the session's.
    static bool anyLeftOutAtStart();

    // The environment as the session gave it, for a graph or program that is to see every folder.
    static std::map<std::string, std::string> sessionEnvironment();

    // What $XDG_DATA_DIRS names when it is unset or empty.
    static constexpr const char* defaultDataDirs = "/usr/local/share:/usr/share";
    // The folder inside the data folder that holds the application's database.
    static constexpr const char* ownFolder = "Bytegarden";
    // The absolute folders of a $XDG_DATA_DIRS value, in order (relative entries are no data
    // folders); an empty value names the default folders.
    static std::vector<std::string> parseDataDirs(const std::string& value);
    // The download folder of a user-dirs.dirs text, relative to `home`: e.g. "Downloads" or
    // "Téléchargements"; none when the entry is missing, names the home folder itself, lies outside it
    // or climbs out of it.
    static std::optional<std::string> downloadFolderIn(std::string_view userDirs, std::string_view home);

    // A variable the start gave the value `given` (none: unset) in place of the session's `session`.
    struct Kept {
        std::string variable;
        std::optional<std::string> given, session;
    };
    // Records what the start gave the toolkit, in place of what an earlier start gave. The start calls
    // it before the toolkit, which reads the environment, starts.
    static void keepSessionValues(std::vector<Kept> values);

private:
    // An absolute value of `variable`, else `fallback` in home().
    std::string baseDirectory(const char* variable, const char* fallback) const;

    Variables variables_;
};

// The account's home folder (UserFolders::accountHome()).
inline std::string realHomeFolder() { return UserFolders::accountHome(); }

} // namespace bytegarden
