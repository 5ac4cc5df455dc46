#pragma once
// What passes between whoever starts a scan and the scan engine: options, events, failures,
// and the sequences through which nodes are handed to storage.
#include "Domain/AsyncChannel.hpp"
#include "Domain/Exclusion.hpp"
#include "Domain/Identifiers.hpp"
#include "Domain/ScanJob.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bytegarden {

using Duration = std::chrono::nanoseconds;

struct ScanOptions {
    std::int64_t maxConcurrency = 1;
    Duration progressInterval{};
    ExclusionPolicy exclusionPolicy;
    std::int64_t maxWarnings = 0;
    std::vector<std::string> includeOnly;
    // How long the counts a scan reports may stand still before it says which folder it waits on.
    Duration waitingNotice = std::chrono::seconds(3);

    // Raises maxConcurrency to at least 1 and keeps only the non-empty, safe included paths
    // (PathPolicy::isSafeRelativePath), in order. Later assignments are stored unchanged.
    ScanOptions(std::int64_t maxConcurrency, Duration progressInterval, ExclusionPolicy exclusionPolicy,
                std::int64_t maxWarnings, std::vector<std::string> includeOnly);

    bool isLimited() const noexcept { return !includeOnly.empty(); }
    // True when the path equals an included entry, lies on the way to one, or lies below one.
    bool isOnIncludedPath(std::string_view relativePath) const;

    bool operator==(const ScanOptions&) const = default;
};

struct ScanWarning {
    struct Inaccessible {
        std::string relativePath;
        std::int32_t errorNumber = 0; // POSIX errno of the failing call
        bool operator==(const Inaccessible&) const = default;
    };
    struct Excluded {
        std::string relativePath;
        RuleID ruleID;
        bool operator==(const Excluded&) const = default;
    };
    struct WarningsSuppressed {
        std::int64_t count = 0;
        bool operator==(const WarningsSuppressed&) const = default;
    };

    std::variant<Inaccessible, Excluded, WarningsSuppressed> value;

    static ScanWarning inaccessible(std::string relativePath, std::int32_t errorNumber) {
        return {Inaccessible{std::move(relativePath), errorNumber}};
    }
    static ScanWarning excluded(std::string relativePath, RuleID ruleID) {
        return {Excluded{std::move(relativePath), ruleID}};
    }
    static ScanWarning warningsSuppressed(std::int64_t count) { return {WarningsSuppressed{count}}; }

    template <class Case>
    const Case* as() const noexcept {
        return std::get_if<Case>(&value);
    }

    bool operator==(const ScanWarning&) const = default;
};

struct ScanProgress {
    ScanPhase phase = ScanPhase::queued;
    ScanCounters counters;
    Duration elapsed{};

    bool operator==(const ScanProgress&) const = default;
};

// One element of a scan's event stream. Events have no equality.
struct ScanEvent {
    struct Started {
        JobID jobID;
    };
    struct Completed {
        SnapshotID snapshotID;
    };
    struct Cancelled {
        std::optional<SnapshotID> snapshotID;
    };
    // The scan waits on `folder` (an absolute path, raw bytes) to answer: the counts it reported
    // have stood still for its options' waitingNotice (or, before the walk, nothing has been read
    // for it). None once the counts move again.
    struct Waiting {
        std::optional<std::string> folder;
    };

    std::variant<Started, ScanProgress, ScanWarning, Completed, Cancelled, Waiting> value;

    static ScanEvent started(JobID jobID) { return {Started{jobID}}; }
    static ScanEvent progress(ScanProgress progress) { return {std::move(progress)}; }
    static ScanEvent warning(ScanWarning warning) { return {std::move(warning)}; }
    static ScanEvent completed(SnapshotID snapshotID) { return {Completed{snapshotID}}; }
    static ScanEvent cancelled(std::optional<SnapshotID> snapshotID) { return {Cancelled{snapshotID}}; }
    static ScanEvent waiting(std::optional<std::string> folder) { return {Waiting{std::move(folder)}}; }

    template <class Case>
    const Case* as() const noexcept {
        return std::get_if<Case>(&value);
    }
};

enum class ScanFailureCode { scopeUnavailable, rootInaccessible, storageFailure, internalError };

std::string_view toText(ScanFailureCode code) noexcept;
std::optional<ScanFailureCode> parseScanFailureCode(std::string_view text) noexcept;

void to_json(nlohmann::json& j, ScanFailureCode code);
void from_json(const nlohmann::json& j, ScanFailureCode& code);

// The error that ends a scan's stream early. what() is "<code>: <message>".
class ScanFailure : public std::exception {
public:
    ScanFailure(ScanFailureCode code, std::string message);

    ScanFailureCode code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    void setCode(ScanFailureCode code);
    void setMessage(std::string message);

    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // The error the failure came of, when one did (the store's, for storageFailure), so that
    // who shows it can say what happened; not compared.
    const std::exception_ptr& cause() const noexcept { return cause_; }
    void setCause(std::exception_ptr cause) { cause_ = std::move(cause); }

    bool operator==(const ScanFailure& other) const noexcept {
        return code_ == other.code_ && message_ == other.message_;
    }

private:
    ScanFailureCode code_;
    std::string message_;
    std::string description_;
    std::exception_ptr cause_;
};

// A sequence over a fixed list, read through an iterator of its own. Copies share the immutable list.
template <class T>
class AsyncArray {
public:
    explicit AsyncArray(std::vector<T> elements)
        : elements_(std::make_shared<const std::vector<T>>(std::move(elements))) {}

    const std::vector<T>& elements() const noexcept { return *elements_; }

    class AsyncIterator {
    public:
        // The next element, or none once all were returned (and on every later call).
        std::optional<T> next() {
            if (base >= elements_->size()) return std::nullopt;
            return (*elements_)[base++];
        }
        std::size_t base = 0;

    private:
        friend class AsyncArray;
        explicit AsyncIterator(std::shared_ptr<const std::vector<T>> elements) : elements_(std::move(elements)) {}
        std::shared_ptr<const std::vector<T>> elements_;
    };

    AsyncIterator makeAsyncIterator() const { return AsyncIterator(elements_); }

private:
    std::shared_ptr<const std::vector<T>> elements_;
};

// A fixed list whose elements are made one at a time as they are read, by position, so that the
// whole list never exists at once. Several threads may read it together.
template <class T>
class IndexedSource {
public:
    virtual ~IndexedSource() = default;
    virtual std::size_t size() const = 0;
    virtual T at(std::size_t position) const = 0;
};

// Any asynchronous sequence of T: a fixed list, a list made as it is read, a channel, or a pull
// function that gives none at the end (and may throw). Read it once.
template <class T>
class AsyncSequence {
public:
    AsyncSequence(AsyncArray<T> array) : array_(std::move(array)) {}
    AsyncSequence(std::shared_ptr<const IndexedSource<T>> source) : source_(std::move(source)) {}
    AsyncSequence(std::shared_ptr<AsyncChannel<T>> channel)
        : pull_([channel = std::move(channel)]() { return channel->next(); }) {}
    explicit AsyncSequence(std::function<std::optional<T>()> pull) : pull_(std::move(pull)) {}

    // The list itself when the sequence is an AsyncArray.
    const AsyncArray<T>* asArray() const noexcept { return array_ ? &*array_ : nullptr; }
    // The source when the sequence is a list made as it is read.
    const IndexedSource<T>* asIndexed() const noexcept { return source_.get(); }

    // Reads the sequence to its end (a list is copied as it is).
    std::vector<T> collect() {
        if (array_) return array_->elements();
        std::vector<T> out;
        if (source_) {
            out.reserve(source_->size());
            for (std::size_t i = 0; i < source_->size(); ++i) out.push_back(source_->at(i));
            return out;
        }
        while (auto value = pull_()) out.push_back(std::move(*value));
        return out;
    }

private:
    std::optional<AsyncArray<T>> array_;
    std::shared_ptr<const IndexedSource<T>> source_;
    std::function<std::optional<T>()> pull_;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::ScanWarning> {
    std::size_t operator()(const bytegarden::ScanWarning& warning) const noexcept;
};

template <>
struct std::hash<bytegarden::ScanProgress> {
    std::size_t operator()(const bytegarden::ScanProgress& progress) const noexcept;
};

template <>
struct std::hash<bytegarden::ScanFailure> {
    std::size_t operator()(const bytegarden::ScanFailure& failure) const noexcept;
};

template <>
struct std::hash<bytegarden::ScanOptions> {
    std::size_t operator()(const bytegarden::ScanOptions& options) const noexcept;
};
