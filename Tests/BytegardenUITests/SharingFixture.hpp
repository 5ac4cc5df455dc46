#pragma once
// The model over a database file that other programs may share, or that the application holds
// alone. The parameter: whether the data home is the slow pass-through mount, which maps no shared
// memory, so that the application holds its file alone (and reads queue on its writer).
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "SlowFuse/SlowMount.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace bytegarden::testing {

class SharingFixture : public ModelFixture, public ::testing::WithParamInterface<bool> {
public:
    // The parameter's name in the tests' names.
    static std::string sharing(const ::testing::TestParamInfo<bool>& info) { return info.param ? "HeldAlone" : "Shared"; }

protected:
    void SetUp() override {
        if (alone())
            if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        ModelFixture::SetUp();
    }
    void TearDown() override {
        // A mount left hanging by a test would hold the model's close.
        if (mount_) mount_->answer();
        ModelFixture::TearDown();
        mount_.reset();
    }
    std::filesystem::path dataHomeFor(const std::filesystem::path& data) override {
        if (!alone()) return data;
        mount_ = std::make_unique<SlowMount>(data);
        return mount_->path();
    }

    bool alone() const { return GetParam(); }

    // A scan of the tree made by the model, to its end.
    ::testing::AssertionResult scanWithModel() {
        model().startScan(tree());
        if (!waitForScanEnd(std::chrono::seconds(60))) return ::testing::AssertionFailure() << "the scan did not end";
        if (model().announcement() != "Scan complete.")
            return ::testing::AssertionFailure() << model().announcement() << " / "
                                                 << model().errorMessage().value_or("(no alert)");
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<SlowMount> mount_;
};

} // namespace bytegarden::testing
