#pragma once
// Service graphs on temporary folders and real scans through them, for the shell tests.
#include "BytegardenUI/AppServices.hpp"
#include "Domain/ScanOptions.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
// The scan engine names a member emit, which Qt defines away.
#pragma push_macro("emit")
#undef emit
#include "Scan/ScanCoordinator.hpp"
#pragma pop_macro("emit")
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Support/ScanRunTestSupport.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace bytegarden::testing {

inline std::shared_ptr<AppServices> memoryServices(AppServices::StandIns standIns = {}) {
    return AppServices::inMemory(ProtectedPathPolicy::defaultPolicy(), "/nonexistent-home", std::move(standIns));
}

// Scans `scope` to its end and returns the stored snapshot; the scope is stored as it is given.
inline ScanSnapshot scanToEnd(AppServices& services, const VolumeScope& scope) {
    ScanOptions options(2, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {});
    auto stream = services.coordinator()->start(scope, options);
    std::optional<SnapshotID> id;
    while (auto event = stream->next())
        if (auto* completed = event->as<ScanEvent::Completed>()) id = completed->snapshotID;
    if (!id) throw std::runtime_error("the scan did not complete");
    auto snapshot = services.repository()->snapshot(*id);
    if (!snapshot) throw std::runtime_error("the snapshot was not stored");
    return *snapshot;
}

// Scans `folder` as a new scope to its end and returns the stored snapshot.
inline ScanSnapshot scanToEnd(AppServices& services, const std::filesystem::path& folder) {
    return scanToEnd(services, volumeScopeForSelectedURL(folder.string(), std::nullopt, false));
}

} // namespace bytegarden::testing
