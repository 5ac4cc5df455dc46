#pragma once
// Where the icon a desktop entry names by a name, not a path, lies: found as the freedesktop icon
// theme rules find it, so that the file is read through ForeignFiles like every other file the
// application does not own, never by the toolkit by name.
//
// The theme's folders are those its index.theme lists (Directories and ScaledDirectories, each
// with its Size, Scale, Type, MinSize, MaxSize and Threshold), looked for in every icon folder in
// turn. A folder that fits the size asked for wins, in the order the index lists them; else the one
// nearest in size. Then the themes it inherits, depth first, then "hicolor", then the pixmaps
// folders. Endings png, svg and xpm, in that order. Each index.theme is read once and each answer
// kept: the lookup reads files, so it runs off the GUI thread; any thread may use it.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace bytegarden {

class UserFolders;

class IconThemeLookup {
public:
    struct Places {
        // Folders of themes, by precedence; each theme is a folder of its name in them.
        std::vector<std::filesystem::path> iconFolders;
        // Folders of loose icons, the last resort.
        std::vector<std::filesystem::path> pixmapFolders;
        // The session's: ~/.icons, icons in the data folder and in each shared data folder; pixmaps
        // in each shared data folder.
        static Places of(const UserFolders& folders);
    };

    // One folder of a theme as its index.theme describes it.
    struct Directory {
        enum class Type { fixed, scalable, threshold };
        std::string path; // relative to the theme's folder
        Type type = Type::threshold;
        int size = 0;
        int scale = 1;
        int minSize = 0;
        int maxSize = 0;
        int threshold = 2;
        bool operator==(const Directory&) const = default;

        // Whether an icon of this folder is meant for `size` pixels at `scale`.
        bool fits(int size, int scale) const;
        // How far its icons are from that size, in device pixels.
        int distance(int size, int scale) const;
    };

    // A theme's index: its folders, in order, and the themes it inherits.
    struct Index {
        std::vector<Directory> directories;
        std::vector<std::string> inherits;
        bool operator==(const Index&) const = default;
    };
    // The index in an index.theme's text; folders without a Size are left out.
    static Index parseIndex(std::string_view text);

    explicit IconThemeLookup(Places places);

    // The file of the icon `name` in `theme` for `size` pixels at `scale`; none when neither the
    // theme, the themes it inherits, hicolor nor a pixmaps folder has it. `name` is one component
    // without an ending; anything else is none.
    std::optional<std::filesystem::path> find(const std::string& name, const std::string& theme, int size, int scale);

private:
    const Index* index(const std::string& theme);
    std::optional<std::filesystem::path> inTheme(const std::string& name, const std::string& theme, int size,
                                                 int scale, std::set<std::string>& visited);
    std::optional<std::filesystem::path> inOneTheme(const std::string& name, const std::string& theme, int size,
                                                    int scale);

    Places places_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Index>> indexes_; // none: the theme is nowhere
    std::map<std::tuple<std::string, std::string, int, int>, std::optional<std::filesystem::path>> found_;
};

} // namespace bytegarden
