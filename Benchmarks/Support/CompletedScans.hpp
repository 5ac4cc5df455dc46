#pragma once
// The scope and the finished job a benchmark's committed snapshot belongs to, saved through the
// local store as a scan saves them.

#include "Storage/SQLiteLocalStore.hpp"

namespace bytegarden::benchmarks {

// A scope named "Home", saved.
inline VolumeScope savedScope(SQLiteLocalStore& store) {
    VolumeScope scope;
    scope.volumeUUID = "bench";
    scope.displayName = "Home";
    scope.createdAt = scope.updatedAt = now();
    store.save(scope);
    return scope;
}

// A completed job of `scope`, saved, and the snapshot record it makes (versions filled in; the
// nodes, root, counts and sizes are the caller's).
inline ScanSnapshot completedScanSnapshot(SQLiteLocalStore& store, const VolumeScope& scope) {
    ScanJob job(JobID(), scope.id, now(), now(), ScanPhase::finished, ScanStatus::completed, {}, "scan-engine-0.1.0",
                "none", std::nullopt);
    store.save(job);
    ScanSnapshot snapshot;
    snapshot.scopeID = scope.id;
    snapshot.jobID = job.id;
    snapshot.createdAt = now();
    snapshot.engineVersion = "scan-engine-0.1.0";
    snapshot.accountingPolicyVersion = "accounting-1";
    snapshot.exclusionPolicyVersion = "none";
    return snapshot;
}

} // namespace bytegarden::benchmarks
