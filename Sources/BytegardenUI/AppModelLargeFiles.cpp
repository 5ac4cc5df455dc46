// The large-files list of the open snapshot and its CSV report.
//
// The report: UTF-8, lines joined by "\n" with none after the last, the header
// "name,path,kind,size_bytes,on_disk_bytes,modified", then one record per file: the name and the
// relative path exactly as stored, each in double quotes with inner quotes doubled (commas and
// line breaks stay inside the quotes), the kind's raw text, the logical and the allocated bytes,
// and the modification time in UTC to the second ("2026-01-02T03:04:05Z"), or nothing. A name or
// path that begins with "=", "+", "-", "@", a tab or a carriage return gets a "'" before it inside
// its quotes, so that no spreadsheet takes it for a formula. A name that is not UTF-8 is written as
// stored, with U+FFFD for its invalid bytes: the report is UTF-8 text.
#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "Cleanup/TrashCleanupExecutor.hpp"
#include "Domain/Date.hpp"
#include "Platform/Bookmark.hpp"
#include "Storage/SQLiteQueue.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QApplication>
#include <QByteArray>

namespace bytegarden {

namespace {

constexpr std::int64_t largeFilesLimit = 500;
constexpr const char* reportHeader = "name,path,kind,size_bytes,on_disk_bytes,modified";

void appendQuoted(std::string& out, std::string_view field) {
    out += '"';
    // A spreadsheet reads a field that begins with one of these as a formula: a name like
    // "=HYPERLINK(…)" would run as one when the report is opened. A leading "'" keeps it text.
    if (!field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos) out += '\'';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

QByteArray largeFilesReport(const std::vector<FileNode>& files) {
    std::string text = reportHeader;
    for (const auto& node : files) {
        text += '\n';
        appendQuoted(text, node.displayName);
        text += ',';
        appendQuoted(text, node.relativePath);
        text += ',';
        text += toText(node.kind);
        text += ',';
        text += std::to_string(node.logicalBytes);
        text += ',';
        text += std::to_string(node.allocatedBytes);
        text += ',';
        if (node.modifiedAt) text += iso8601Seconds(*node.modifiedAt);
    }
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

struct LargeFilesReading {
    std::vector<FileNode> files;
    std::vector<CleanupProtection> protections;
};

} // namespace

void AppModel::showLargeFiles() {
    if (!snapshot_) return;
    setRoute(AppRoute::LargeFiles{snapshot_->id});
    loadLargeFiles();
}

void AppModel::loadLargeFiles() {
    if (!snapshot_) return;
    // The read waits for the one read line (a search, the detectors): it runs on the worker pool
    // and its list comes back by a queued call. The newest reading wins; a list set meanwhile (an
    // opening, a cleanup) makes it stale.
    const std::uint64_t run = ++largeFilesRun_;
    const SnapshotID snapshotID = snapshot_->id;
    // The open snapshot's folder, as its bookmark names it (nothing is asked of its file system).
    std::optional<std::string> root;
    if (activeScope_ && activeScope_->id == snapshot_->scopeID) root = Bookmark::storedPath(activeScope_->bookmark);
    setLoadingLargeFiles(true);
    const bool started = runOnPool<LargeFilesReading>(
        [repository = services_->repository(), cleanup = services_->cleanup(), snapshotID, root,
         minBytes = largeFilesMinBytes_] {
            LargeFilesReading reading;
            reading.files = repository->largestFiles(snapshotID, largeFilesLimit, minBytes);
            // What the review would keep (Bytegarden's own files, the Trash's contents, …) is listed
            // but not offered: the review's own rules say which.
            reading.protections = cleanup->protections(reading.files, root);
            return reading;
        },
        [run, snapshotID](AppModel& model, std::shared_future<LargeFilesReading> result) {
            if (run != model.largeFilesRun_ || !model.snapshot_ || model.snapshot_->id != snapshotID) return;
            try {
                LargeFilesReading reading = result.get();
                model.setLargeFiles(std::move(reading.files), std::move(reading.protections));
            } catch (const SQLiteRefusal&) {
                // Refused while the history is checked for damage (the file held alone): the list
                // shown stays, and is read again once the check has ended.
                model.readAfterCheck(model.largeFilesWaitForCheck_);
            } catch (...) {
                model.setLargeFiles({});
            }
        });
    if (!started) setLoadingLargeFiles(false);
}

void AppModel::setLoadingLargeFiles(bool value) {
    if (loadingLargeFiles_ == value) return;
    loadingLargeFiles_ = value;
    emit loadingLargeFilesChanged();
}

void AppModel::exportCSV(const std::vector<FileNode>& files, const std::string& suggestedName) {
    QPointer<AppModel> self(this);
    SystemBridges::chooseExportDestination(
        QApplication::activeWindow(), QString::fromStdString(suggestedName),
        [self, files](std::optional<QString> path) {
            AppModel* model = self.data();
            if (!model || !path) return;
            // Written off the GUI thread; a failed write leaves the destination as it was.
            model->runOnPool<std::optional<SystemBridges::WriteFailure>>(
                [path = *path, report = largeFilesReport(files)] {
                    return SystemBridges::writeAtomically(path, report);
                },
                [](AppModel& model, std::shared_future<std::optional<SystemBridges::WriteFailure>> result) {
                    std::optional<SystemBridges::WriteFailure> failure = SystemBridges::WriteFailure{};
                    try {
                        failure = result.get();
                    } catch (...) {
                    }
                    if (!failure) model.announce("Report exported.");
                    else if (failure->databaseFile)
                        model.setErrorMessage(std::string(
                            "The report was not written there: that file is part of Bytegarden's scan history."));
                    else model.setErrorMessage(std::string("The report could not be written there."));
                });
        });
}

} // namespace bytegarden
