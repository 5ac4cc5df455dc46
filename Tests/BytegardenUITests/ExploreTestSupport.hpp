#pragma once
// A model on a database file in a temporary folder, over real trees scanned to stored snapshots,
// for the explore, search and insights tests (waits: ModelTestSupport.hpp).
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/QtTestApp.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace bytegarden::testing {

class ModelOnDisk {
public:
    TempFolder data;
    std::shared_ptr<AppServices> services;
    std::unique_ptr<AppModel> model;

    ModelOnDisk() {
        qtTestApp();
        services = AppServices::live({}, data.path());
        model = std::make_unique<AppModel>(services);
    }
    ~ModelOnDisk() { model.reset(); }

    ScanSnapshot scan(const TempFolder& tree) const { return scanToEnd(*services, tree.path()); }

    // The node of `relativePath` ("" for the root) in a snapshot; throws when it was not stored.
    FileNode node(const ScanSnapshot& snapshot, const std::string& relativePath) const {
        auto found = relativePath.empty() ? services->repository()->root(snapshot.id)
                                          : services->repository()->node(relativePath, snapshot.id);
        if (!found) throw std::runtime_error("no node at " + relativePath);
        return *found;
    }

    // Runs SQL on the database file, to make a later read or write fail.
    void execute(const std::string& sql) const {
        services->database()->write([&](SQLiteConnection& db) { db.execute(sql); });
    }
};

} // namespace bytegarden::testing
