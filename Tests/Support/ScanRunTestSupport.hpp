/*
 * Gives a test a folder of its own that disappears with the object, and a way to wait for work on
 * other threads without a fixed sleep. Files and folders are made below that folder by relative
 * path, with missing parents created on the way.
 */
#pragma once
// Temporary folders and deadline polling for the scan and platform tests.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace bytegarden::testing {

class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the chosen name over the X's in place, so it needs a modifiable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "bytegarden-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        // Resolves symbolic links in the temporary directory's path, so that paths built from it
        // match those the system reports in resolved form.
        path_ = std::filesystem::canonical(pattern);
    }
    // Uses the error_code overloads so that a failed cleanup step does not throw out of the
    // destructor. Each folder gets its permissions before the iterator advances into it, and links
    // are skipped because changing one would reach its target.
    ~TempFolder() {
        std::error_code error;
        // Give back permissions a test took away so that everything can be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->is_directory(error) && !it->is_symlink(error))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, error);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     error);
        std::filesystem::remove_all(path_, error);
    }
    // A copy would remove the folder while the other object still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }

    std::filesystem::path makeFolder(const std::string& relative) const {
        // `relative` must not start with a slash, since joining an absolute path would drop path_.
        auto p = path_ / relative;
        std::filesystem::create_directories(p);
        return p;
    }
    std::filesystem::path writeFile(const std::string& relative, const std::string& contents = "x") const {
        auto p = path_ / relative;
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the contents are flushed
        // before the path is returned. An existing file is overwritten.
        std::ofstream(p, std::ios::binary) << contents;
        return p;
    }

private:
    std::filesystem::path path_;
};

// Polls `condition` until it holds or the deadline passes; the result of the last poll.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        // One last poll catches a condition that came true since the check above.
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace bytegarden::testing
