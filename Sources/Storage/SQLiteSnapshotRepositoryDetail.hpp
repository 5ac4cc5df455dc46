#pragma once
// Internals shared by the snapshot repository's source files.

#include "Domain/FileNode.hpp"
#include "Storage/SQLiteConnection.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bytegarden::snapshotdetail {

// The node query reading file_node n through the named index.
std::string nodeQueryIndexedBy(std::string_view index);

// Turns rows of the node query into FileNode values; column positions are looked up by name
// once per statement. Any value that does not decode (identifier, kind, or a column of the
// wrong storage class) is corruptRow("file_node").
class NodeDecoder {
public:
    NodeDecoder() = default;
    // For rows that all belong to this snapshot and under this parent: the query need not
    // select snapshot_id and parent_uuid.
    NodeDecoder(const SnapshotID& snapshotID, const NodeID& parentID)
        : knownSnapshotID_(snapshotID), knownParentID_(parentID) {}

    FileNode decode(const SQLiteRow& row);
    // Appends the decoded node to the list, built in place.
    void decodeInto(const SQLiteRow& row, std::vector<FileNode>& nodes);

private:
    template <class Make>
    auto build(const SQLiteRow& row, Make&& make);

    struct Columns {
        int uuid, snapshotID, kind, parentUUID, modifiedAt, stableFileID, relativePath, displayName, logicalBytes,
            allocatedBytes, descendantCount, flags, extension;
    };
    std::optional<Columns> columns_;
    std::string lastSnapshotText_;
    std::optional<SnapshotID> lastSnapshotID_;
    std::optional<SnapshotID> knownSnapshotID_;
    std::optional<NodeID> knownParentID_;
};

} // namespace bytegarden::snapshotdetail
