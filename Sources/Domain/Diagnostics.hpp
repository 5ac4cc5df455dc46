/*
 * Declares the closed vocabulary of a diagnostic record, the conversions between that vocabulary
 * and text or JSON, and the record that combines them. A raw duration, count or byte total goes
 * through a bucket function first, because the record has fields only for the resulting buckets.
 * Enumerated values reach text through toText and come back through the parse functions, which
 * return an empty optional when they have no value to give. The JSON overloads and the std::hash
 * specialisation at the end let the record be used directly with nlohmann::json and unordered
 * containers.
 */
#pragma once
// The diagnostics record and its vocabulary. Measures enter a record only as coarse buckets;
// nothing here names a file, a path or an identifier. No component builds or sends records.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace bytegarden {

enum class DiagnosticEventKind {
    appLaunch,
    scanStarted,
    scanCompleted,
    scanCancelled,
    searchUsed,
    cleanupPlanCreated,
    trashCompleted,
    error,
};
// C++ cannot iterate over an enumeration, so this list must be kept in step with it by hand. A new
// enumerator needs an entry here and a larger size. If the size grows without an entry, the last
// element is zero-initialised and appLaunch appears twice; too small a size does not compile.
inline constexpr std::array<DiagnosticEventKind, 8> allDiagnosticEventKinds{
    DiagnosticEventKind::appLaunch,     DiagnosticEventKind::scanStarted,        DiagnosticEventKind::scanCompleted,
    DiagnosticEventKind::scanCancelled, DiagnosticEventKind::searchUsed,         DiagnosticEventKind::cleanupPlanCreated,
    DiagnosticEventKind::trashCompleted, DiagnosticEventKind::error,
};

// Neighbouring buckets share a bound, and the upper one owns it: 29.9 seconds belongs to s10to30,
// 30 seconds to s30to60.
enum class DurationBucket { under10s, s10to30, s30to60, m1to5, over5m };
inline constexpr std::array<DurationBucket, 5> allDurationBuckets{
    DurationBucket::under10s, DurationBucket::s10to30, DurationBucket::s30to60, DurationBucket::m1to5, DurationBucket::over5m,
};

enum class ItemCountBucket { under1k, k1to10, k10to50, k50to250, over250k };
inline constexpr std::array<ItemCountBucket, 5> allItemCountBuckets{
    ItemCountBucket::under1k, ItemCountBucket::k1to10, ItemCountBucket::k10to50, ItemCountBucket::k50to250, ItemCountBucket::over250k,
};

// The four ranges leave no gaps, and the last has no upper bound.
enum class BytesBucket { under10GB, gb10to100, gb100to500, over500GB };
inline constexpr std::array<BytesBucket, 4> allBytesBuckets{
    BytesBucket::under10GB, BytesBucket::gb10to100, BytesBucket::gb100to500, BytesBucket::over500GB,
};

enum class CPUArchitecture { arm64, x86_64 };

// The text of a route is its coded form, so changing that text also changes what stored records
// decode to.
enum class UIRoute { welcome, scan, explore, search, cleanup, history, settings, about, insights, largeFiles, apps };
inline constexpr std::array<UIRoute, 11> allUIRoutes{
    UIRoute::welcome, UIRoute::scan,     UIRoute::explore,  UIRoute::search,     UIRoute::cleanup, UIRoute::history,
    UIRoute::settings, UIRoute::about,   UIRoute::insights, UIRoute::largeFiles, UIRoute::apps,
};

enum class DiagnosticOutcome { complete, partial, cancelled, failed };

enum class DiagnosticErrorCode { permissionDenied, scopeUnavailable, storageFailure, trashFailed, internalError };
inline constexpr std::array<DiagnosticErrorCode, 5> allDiagnosticErrorCodes{
    DiagnosticErrorCode::permissionDenied, DiagnosticErrorCode::scopeUnavailable, DiagnosticErrorCode::storageFailure,
    DiagnosticErrorCode::trashFailed,      DiagnosticErrorCode::internalError,
};

// Scoped enumerations do not convert implicitly, so the argument's type alone selects the
// overload. The result is a view and owns no characters.
std::string_view toText(DiagnosticEventKind value);
std::string_view toText(DurationBucket value);
std::string_view toText(ItemCountBucket value);
std::string_view toText(BytesBucket value);
std::string_view toText(CPUArchitecture value);
std::string_view toText(UIRoute value);
std::string_view toText(DiagnosticOutcome value);
std::string_view toText(DiagnosticErrorCode value);

// Functions cannot be overloaded on return type alone, so each parser carries its enumeration in
// its name, unlike the toText overloads.
std::optional<DiagnosticEventKind> parseDiagnosticEventKind(std::string_view text);
std::optional<DurationBucket> parseDurationBucket(std::string_view text);
std::optional<ItemCountBucket> parseItemCountBucket(std::string_view text);
std::optional<BytesBucket> parseBytesBucket(std::string_view text);
std::optional<CPUArchitecture> parseCPUArchitecture(std::string_view text);
std::optional<UIRoute> parseUIRoute(std::string_view text);
std::optional<DiagnosticOutcome> parseDiagnosticOutcome(std::string_view text);
std::optional<DiagnosticErrorCode> parseDiagnosticErrorCode(std::string_view text);

// Buckets: the first bound the value is strictly below decides; a value on a bound goes up.
// A duration that is not a number lands in the last bucket; bytes are decimal gigabytes.
DurationBucket makeDurationBucket(double seconds) noexcept;
// Only upper bounds are tested, so zero and negative counts fall into under1k.
ItemCountBucket makeItemCountBucket(std::int64_t count) noexcept;
// With decimal units, 10,000,000,000 bytes is not strictly below 10 GB and gives gb10to100, while
// 9,999,999,999 gives under10GB.
BytesBucket makeBytesBucket(std::int64_t bytes) noexcept;

struct DiagnosticEvent {
    // The layout version the constructor writes into every new record.
    static constexpr std::int64_t currentSchemaVersion = 1;
    // Exactly the twelve coded keys.
    static const std::set<std::string>& allowedKeys();

    DiagnosticEventKind event = DiagnosticEventKind::appLaunch;
    // Not a constructor parameter, so callers who build a record do not choose it. It stays an
    // ordinary member and takes part in equality.
    std::int64_t schemaVersion = currentSchemaVersion;
    std::string consentVersion;
    std::string appVersion;
    std::string osMajor;
    CPUArchitecture cpuArch = CPUArchitecture::x86_64;
    // From here on, an empty optional means that nothing was recorded, which differs from the
    // lowest bucket.
    std::optional<DurationBucket> durationBucket;
    std::optional<ItemCountBucket> itemCountBucket;
    std::optional<BytesBucket> bytesBucket;
    std::optional<UIRoute> uiRoute;
    std::optional<DiagnosticOutcome> outcome;
    std::optional<DiagnosticErrorCode> errorCode;

    // nlohmann::json's usual get<DiagnosticEvent>() creates a default object and then fills it
    // through from_json, so this constructor has to stay available.
    DiagnosticEvent() = default;
    // The three texts are adjacent and share a type, so the compiler cannot detect a swapped
    // order. The optional arguments are positional: to give only a route, pass std::nullopt for
    // the three buckets before it.
    DiagnosticEvent(DiagnosticEventKind event, std::string consentVersion, std::string appVersion, std::string osMajor,
                    CPUArchitecture cpuArch, std::optional<DurationBucket> durationBucket = std::nullopt,
                    std::optional<ItemCountBucket> itemCountBucket = std::nullopt,
                    std::optional<BytesBucket> bytesBucket = std::nullopt, std::optional<UIRoute> uiRoute = std::nullopt,
                    std::optional<DiagnosticOutcome> outcome = std::nullopt,
                    std::optional<DiagnosticErrorCode> errorCode = std::nullopt);

    bool operator==(const DiagnosticEvent&) const = default;
};

// Each enumeration is coded as its raw text; decoding a text that names no case fails.
void to_json(nlohmann::json& j, DiagnosticEventKind value);
// These overloads must stay in the namespace of the enumerations, where argument-dependent lookup
// finds them. Without them nlohmann::json would by default code an enumeration as its underlying
// integer, and reordering the cases would change the meaning of stored data.
void from_json(const nlohmann::json& j, DiagnosticEventKind& value);
void to_json(nlohmann::json& j, DurationBucket value);
void from_json(const nlohmann::json& j, DurationBucket& value);
void to_json(nlohmann::json& j, ItemCountBucket value);
void from_json(const nlohmann::json& j, ItemCountBucket& value);
void to_json(nlohmann::json& j, BytesBucket value);
void from_json(const nlohmann::json& j, BytesBucket& value);
void to_json(nlohmann::json& j, CPUArchitecture value);
void from_json(const nlohmann::json& j, CPUArchitecture& value);
void to_json(nlohmann::json& j, UIRoute value);
void from_json(const nlohmann::json& j, UIRoute& value);
void to_json(nlohmann::json& j, DiagnosticOutcome value);
void from_json(const nlohmann::json& j, DiagnosticOutcome& value);
void to_json(nlohmann::json& j, DiagnosticErrorCode value);
void from_json(const nlohmann::json& j, DiagnosticErrorCode& value);

// Snake-case keys; optional fields are written only when present.
void to_json(nlohmann::json& j, const DiagnosticEvent& event);
void from_json(const nlohmann::json& j, DiagnosticEvent& event);

} // namespace bytegarden

template <>
struct std::hash<bytegarden::DiagnosticEvent> {
    // Must agree with the defaulted equality: equal records need equal hashes, so nothing outside
    // the compared fields may enter.
    std::size_t operator()(const bytegarden::DiagnosticEvent& event) const noexcept;
};
