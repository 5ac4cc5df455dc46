#pragma once
// A folder tree on disk for the benchmarks that scan one.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace bytegarden::benchmarks {

// A folder of `items` entries (the folder itself counted): folders of two to six subfolders and
// five to thirty files, a third of the files with a few KB of content, filled breadth first.
inline void makeTree(const std::filesystem::path& root, std::size_t items) {
    std::mt19937 random(7);
    const char* const endings[] = {".txt", ".jpg", ".png", ".o", ".h", ".json", "", ".pdf", ".so", ".c"};
    const std::string content(9000, 'x');
    std::filesystem::create_directories(root);
    std::vector<std::filesystem::path> folders{root};
    std::size_t made = 1;
    for (std::size_t next = 0; made < items; ++next) {
        const auto folder = folders[next % folders.size()];
        for (int d = 0, n = 2 + int(random() % 5); d < n && made < items; ++d, ++made) {
            folders.push_back(folder / ("dir " + std::to_string(folders.size())));
            std::filesystem::create_directory(folders.back());
        }
        for (int f = 0, n = 5 + int(random() % 26); f < n && made < items; ++f, ++made) {
            const auto file = folder / ("file_" + std::to_string(f) + endings[random() % std::size(endings)]);
            const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) std::abort();
            if (f % 3 == 0 && ::write(fd, content.data(), 1 + random() % content.size()) < 0) std::abort();
            ::close(fd);
        }
    }
}

} // namespace bytegarden::benchmarks
