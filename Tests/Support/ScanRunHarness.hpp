#pragma once
// A coordinator over the storage double and a resolver that can hold a scan before its walk,
// with helpers to read a scan's whole stream.
#include "Scan/BookmarkScopeResolver.hpp"
#include "Scan/ScanCoordinator.hpp"
#include "Support/ScanRunStorageDouble.hpp"
#include "Support/ScanRunTestSupport.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bytegarden::testing {

// Resolves through the real bookmark resolver, counting accesses and releases. While closed,
// access() waits, so a test can act on a scan that has sent `started` but not yet walked.
class GatedResolver final : public ScopeResolver {
public:
    std::function<void()> throwInstead; // when set, access() calls it (it throws)

    ScopeAccess access(const VolumeScope& scope) const override {
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            --waiting_;
        }
        if (throwInstead) throwInstead();
        auto inner = BookmarkScopeResolver(false).access(scope);
        ++accesses;
        auto* releases_ = &releases;
        return ScopeAccess(inner.url(), [inner, releases_] {
            inner.release();
            ++*releases_;
        });
    }

    std::optional<std::string> location(const VolumeScope& scope) const override {
        return BookmarkScopeResolver(false).location(scope);
    }

    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Waits until a scan is held at the gate.
    bool waitForHeldScan() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
    }

    mutable std::atomic<int> accesses{0};
    mutable std::atomic<int> releases{0};

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int waiting_ = 0;
    bool open_ = true;
};

struct Outcome {
    std::vector<ScanEvent> events;
    std::optional<ScanFailure> failure;
    bool endedWithOtherError = false;
};

// Reads the stream to its end.
inline Outcome drain(const ScanEventStream& stream) {
    Outcome outcome;
    try {
        while (auto event = stream->next()) outcome.events.push_back(std::move(*event));
    } catch (const ScanFailure& failure) {
        outcome.failure = failure;
    } catch (...) {
        outcome.endedWithOtherError = true;
    }
    return outcome;
}

struct ScanHarness {
    TempFolder temp;
    std::shared_ptr<StorageDouble> storage = std::make_shared<StorageDouble>();
    std::shared_ptr<GatedResolver> resolver = std::make_shared<GatedResolver>();
    std::unique_ptr<ScanCoordinator> coordinator = std::make_unique<ScanCoordinator>(
        storage, storage, storage, resolver, AccountingPolicy::v1);

    ~ScanHarness() {
        resolver->open();
        coordinator.reset();
    }

    VolumeScope scopeOf(const std::filesystem::path& folder, std::optional<std::string> name = "Scope") const {
        return volumeScopeForSelectedURL(folder.string(), std::move(name), false);
    }

    static ScanOptions options(std::int64_t maxConcurrency = 3,
                               Duration interval = std::chrono::hours(1),
                               ExclusionPolicy policy = ExclusionPolicy::empty(), std::int64_t maxWarnings = 200,
                               std::vector<std::string> includeOnly = {}) {
        return ScanOptions(maxConcurrency, interval, std::move(policy), maxWarnings, std::move(includeOnly));
    }
};

} // namespace bytegarden::testing
