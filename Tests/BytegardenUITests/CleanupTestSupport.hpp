#pragma once
// A model with a scanned tree open, for the cleanup and large-files tests: the Trash is the one
// below the fixture's $XDG_DATA_HOME, so every move stays inside the temporary folder.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace bytegarden::testing {

class OpenTreeFixture : public ModelFixture {
protected:
    // Scans tree/ as it is now and opens the snapshot.
    ScanSnapshot scanAndOpen() {
        snapshot_ = scanToEnd(services(), tree());
        EXPECT_TRUE(openAndWait(model(), *snapshot_));
        return *snapshot_;
    }

    const ScanSnapshot& snapshot() const { return *snapshot_; }

    FileNode node(const std::string& relativePath) {
        auto found = services().repository()->node(relativePath, snapshot_->id);
        if (!found) throw std::runtime_error("no node " + relativePath);
        return *found;
    }
    NodeID id(const std::string& relativePath) { return node(relativePath).id; }
    std::vector<NodeID> ids(const std::vector<std::string>& relativePaths) {
        std::vector<NodeID> result;
        for (const auto& path : relativePaths) result.push_back(id(path));
        return result;
    }

    std::filesystem::path trash() const { return dataHome() / "Trash"; }

    // Lets every queued result of the model's background work arrive: the workers are waited
    // for (shutdown), then their posted deliveries run.
    void drainBackgroundWork() {
        model().shutdown();
        QCoreApplication::sendPostedEvents();
    }

    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Sets a path's modification time, leaving its access time alone.
    static void setModified(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds) {
        timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("utimensat " + path.string());
    }

private:
    std::optional<ScanSnapshot> snapshot_;
};

} // namespace bytegarden::testing
