#pragma once
// A tree planted by the test, scanned to a stored snapshot and opened in a model on disk, with the
// map shown over it: the explorer's and the map's tests start here.
#include "BytegardenUI/Views/TreemapView.hpp"
#include "BytegardenUITests/ExploreTestSupport.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace bytegarden::testing {

class ExploredTreeTest : public ::testing::Test {
protected:
    virtual void plant(const TempFolder& tree) = 0;

    void SetUp() override {
        plant(tree);
        snapshot = disk.scan(tree);
        ASSERT_TRUE(openAndWait(*disk.model, snapshot));
        ASSERT_TRUE(model().explore().has_value());
    }

    AppModel& model() { return *disk.model; }
    FileNode at(const std::string& path) { return disk.node(snapshot, path); }

    std::unique_ptr<TreemapView> shownMap(QSize size = {800, 600}) {
        auto map = std::make_unique<TreemapView>(model());
        map->resize(size);
        map->show();
        EXPECT_TRUE(waitFor([&] { return model().treemapScene().has_value(); }));
        QApplication::processEvents();
        return map;
    }

    TempFolder tree;
    ModelOnDisk disk;
    ScanSnapshot snapshot;
};

} // namespace bytegarden::testing
