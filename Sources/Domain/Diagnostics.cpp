/*
 * Gives the diagnostic enumerations their text forms, sorts raw measurements into coarse buckets,
 * and codes a diagnostic event as a flat JSON object. One table per enumeration is the single
 * source of its texts: the lookup templates read it, and the public toText and parse functions,
 * the JSON functions of the enumerations and those of the event all go through these templates.
 * Reading an event fills a local value and assigns it last, so a failed read leaves the target
 * untouched. The hash at the end folds the fields one after another into a running seed.
 */
#include "Domain/Diagnostics.hpp"

#include "Domain/Coding.hpp"
#include "Domain/FileNode.hpp"

#include <utility>

namespace bytegarden {

namespace {

// Declared without a body on purpose of the lookups below: using them with an enumeration that has
// no table fails to compile instead of finding nothing at run time.
template <class E>
struct Texts;

// The entries arrive as variadic arguments because the preprocessor also splits at commas inside
// braces; __VA_ARGS__ joins them again. #E turns the type name into the text used in error
// messages, and the array takes its length from the entries.
#define BG_TEXTS(E, ...)                                                                                               \
    template <>                                                                                                        \
    struct Texts<E> {                                                                                                  \
        static constexpr const char* typeName = #E;                                                                    \
        static constexpr std::pair<E, std::string_view> table[] = {__VA_ARGS__};                                       \
    };

// These texts are the coded form, so changing one makes values written earlier unreadable. An
// enumerator needs an entry here to be written and read; none of this is checked by the compiler.
BG_TEXTS(DiagnosticEventKind, {DiagnosticEventKind::appLaunch, "app_launch"},
         {DiagnosticEventKind::scanStarted, "scan_started"}, {DiagnosticEventKind::scanCompleted, "scan_completed"},
         {DiagnosticEventKind::scanCancelled, "scan_cancelled"}, {DiagnosticEventKind::searchUsed, "search_used"},
         {DiagnosticEventKind::cleanupPlanCreated, "cleanup_plan_created"},
         {DiagnosticEventKind::trashCompleted, "trash_completed"}, {DiagnosticEventKind::error, "error"})
BG_TEXTS(DurationBucket, {DurationBucket::under10s, "<10s"}, {DurationBucket::s10to30, "10-30s"},
         {DurationBucket::s30to60, "30-60s"}, {DurationBucket::m1to5, "1-5m"}, {DurationBucket::over5m, ">5m"})
BG_TEXTS(ItemCountBucket, {ItemCountBucket::under1k, "<1k"}, {ItemCountBucket::k1to10, "1k-10k"},
         {ItemCountBucket::k10to50, "10k-50k"}, {ItemCountBucket::k50to250, "50k-250k"},
         {ItemCountBucket::over250k, ">250k"})
BG_TEXTS(BytesBucket, {BytesBucket::under10GB, "<10GB"}, {BytesBucket::gb10to100, "10-100GB"},
         {BytesBucket::gb100to500, "100-500GB"}, {BytesBucket::over500GB, ">500GB"})
BG_TEXTS(CPUArchitecture, {CPUArchitecture::arm64, "arm64"}, {CPUArchitecture::x86_64, "x86_64"})
BG_TEXTS(UIRoute, {UIRoute::welcome, "welcome"}, {UIRoute::scan, "scan"}, {UIRoute::explore, "explore"},
         {UIRoute::search, "search"}, {UIRoute::cleanup, "cleanup"}, {UIRoute::history, "history"},
         {UIRoute::settings, "settings"}, {UIRoute::about, "about"}, {UIRoute::insights, "insights"},
         {UIRoute::largeFiles, "largeFiles"}, {UIRoute::apps, "apps"})
BG_TEXTS(DiagnosticOutcome, {DiagnosticOutcome::complete, "complete"}, {DiagnosticOutcome::partial, "partial"},
         {DiagnosticOutcome::cancelled, "cancelled"}, {DiagnosticOutcome::failed, "failed"})
BG_TEXTS(DiagnosticErrorCode, {DiagnosticErrorCode::permissionDenied, "permission_denied"},
         {DiagnosticErrorCode::scopeUnavailable, "scope_unavailable"},
         {DiagnosticErrorCode::storageFailure, "storage_failure"}, {DiagnosticErrorCode::trashFailed, "trash_failed"},
         {DiagnosticErrorCode::internalError, "internal_error"})

#undef BG_TEXTS

template <class E>
std::string_view textOf(E value) {
    // A linear search; the tables hold at most eleven entries. The returned view points at a
    // string literal and stays valid for the whole run.
    for (const auto& [v, text] : Texts<E>::table)
        if (v == value) return text;
    // Reached only by a value without a table entry. No entry has an empty text, so decode would
    // refuse this result.
    return {};
}

template <class E>
std::optional<E> parse(std::string_view text) {
    // The match is exact, including case and punctuation: "1k-10k" is found, "1K-10K" is not.
    for (const auto& [v, t] : Texts<E>::table)
        if (t == text) return v;
    return std::nullopt;
}

// The strict reader behind the JSON functions: where parse returns none, this throws, with the
// type name and the offending text in the message.
template <class E>
E decode(const nlohmann::json& j) {
    if (!j.is_string()) throw DecodingError(std::string("Expected a text for ") + Texts<E>::typeName + ".");
    // Borrows the string without copying it, which needs the type check above. The view is used
    // only during the call, and the result is a plain enumerator.
    auto parsed = parse<E>(j.get_ref<const std::string&>());
    if (!parsed)
        throw DecodingError(std::string("Cannot initialize ") + Texts<E>::typeName + " from invalid String value " +
                            j.get<std::string>());
    return *parsed;
}

// Only a missing or null key reads as none. A present but unknown text throws, so a misspelt
// bucket is not silently lost.
template <class E>
std::optional<E> decodeOptional(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return decode<E>(*it);
}

std::string requiredText(const nlohmann::json& j, const char* key) {
    const auto& value = requiredField(j, key);
    if (!value.is_string()) throw DecodingError("Expected to decode String for \"" + std::string(key) + "\".");
    return value.get<std::string>();
}

template <class E>
void putOptionalText(nlohmann::json& j, const char* key, const std::optional<E>& value) {
    // Leaves out the key instead of writing null; decodeOptional reads the missing key back as
    // none.
    if (value) j[key] = std::string(textOf(*value));
}

// Folds one value into the running seed. The shifted copies of the seed make the result depend on
// the order of the calls, and the added constant makes even a zero count: mix(0, 0) gives the
// constant, not 0. Overflow simply wraps, as the arithmetic is unsigned.
std::size_t mix(std::size_t seed, std::size_t value) noexcept {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <class E>
std::size_t hashOptional(const std::optional<E>& value) noexcept {
    // The 1 is added to keep absent apart from an enumerator whose number is 0: absent gives 0,
    // that enumerator gives 1, the next one 2.
    return value ? static_cast<std::size_t>(*value) + 1 : 0;
}

} // namespace

// The overloads are the public way in, since the templates and tables are local to this source
// file.
std::string_view toText(DiagnosticEventKind value) { return textOf(value); }
std::string_view toText(DurationBucket value) { return textOf(value); }
std::string_view toText(ItemCountBucket value) { return textOf(value); }
std::string_view toText(BytesBucket value) { return textOf(value); }
std::string_view toText(CPUArchitecture value) { return textOf(value); }
std::string_view toText(UIRoute value) { return textOf(value); }
std::string_view toText(DiagnosticOutcome value) { return textOf(value); }
std::string_view toText(DiagnosticErrorCode value) { return textOf(value); }

// Each parser has its own name because C++ cannot overload on the return type alone. Unknown text
// gives none and does not throw.
std::optional<DiagnosticEventKind> parseDiagnosticEventKind(std::string_view text) { return parse<DiagnosticEventKind>(text); }
std::optional<DurationBucket> parseDurationBucket(std::string_view text) { return parse<DurationBucket>(text); }
std::optional<ItemCountBucket> parseItemCountBucket(std::string_view text) { return parse<ItemCountBucket>(text); }
std::optional<BytesBucket> parseBytesBucket(std::string_view text) { return parse<BytesBucket>(text); }
std::optional<CPUArchitecture> parseCPUArchitecture(std::string_view text) { return parse<CPUArchitecture>(text); }
std::optional<UIRoute> parseUIRoute(std::string_view text) { return parse<UIRoute>(text); }
std::optional<DiagnosticOutcome> parseDiagnosticOutcome(std::string_view text) { return parse<DiagnosticOutcome>(text); }
std::optional<DiagnosticErrorCode> parseDiagnosticErrorCode(std::string_view text) { return parse<DiagnosticErrorCode>(text); }

DurationBucket makeDurationBucket(double seconds) noexcept {
    // NaN fails every comparison and so lands in the last bucket.
    if (seconds < 10) return DurationBucket::under10s;
    // The tests run in rising order, so each one needs only its upper limit, which belongs to the
    // next bucket: 29.9 falls here, 30 goes to s30to60. Exactly 300 seconds is already over5m, and
    // a negative duration counts as under10s.
    if (seconds < 30) return DurationBucket::s10to30;
    if (seconds < 60) return DurationBucket::s30to60;
    if (seconds < 300) return DurationBucket::m1to5;
    return DurationBucket::over5m;
}

// Upper limits are exclusive here too: 999 is under1k, 1,000 is k1to10 and 250,000 is over250k.
// Zero and negative counts land in the first bucket.
ItemCountBucket makeItemCountBucket(std::int64_t count) noexcept {
    if (count < 1'000) return ItemCountBucket::under1k;
    if (count < 10'000) return ItemCountBucket::k1to10;
    if (count < 50'000) return ItemCountBucket::k10to50;
    if (count < 250'000) return ItemCountBucket::k50to250;
    return ItemCountBucket::over250k;
}

BytesBucket makeBytesBucket(std::int64_t bytes) noexcept {
    // Uses decimal gigabytes, and divides as a double so that the fraction is kept: 9,999,999,999
    // bytes gives 9.999999999 and stays in under10GB, while 10,000,000,000 gives 10 and moves to
    // gb10to100.
    double gigabytes = static_cast<double>(bytes) / 1'000'000'000.0;
    if (gigabytes < 10) return BytesBucket::under10GB;
    if (gigabytes < 100) return BytesBucket::gb10to100;
    if (gigabytes < 500) return BytesBucket::gb100to500;
    return BytesBucket::over500GB;
}

// Holds the same twelve keys that to_json of the event can write, so a field added there needs its
// key here. The set is built on the first call and shared by later ones, which makes the returned
// reference valid from then on.
const std::set<std::string>& DiagnosticEvent::allowedKeys() {
    static const std::set<std::string> keys{
        "event",           "schema_version", "consent_version",   "app_version", "os_major",       "cpu_arch",
        "duration_bucket", "item_count_bucket", "bytes_bucket", "ui_route",    "outcome", "error_code",
    };
    return keys;
}

// The schema version is no parameter: an event built here gets currentSchemaVersion. Inside the
// initializers the names in parentheses mean the parameters, so the strings are moved from the
// arguments, not from the members.
DiagnosticEvent::DiagnosticEvent(DiagnosticEventKind event, std::string consentVersion, std::string appVersion,
                                 std::string osMajor, CPUArchitecture cpuArch, std::optional<DurationBucket> durationBucket,
                                 std::optional<ItemCountBucket> itemCountBucket, std::optional<BytesBucket> bytesBucket,
                                 std::optional<UIRoute> uiRoute, std::optional<DiagnosticOutcome> outcome,
                                 std::optional<DiagnosticErrorCode> errorCode)
    : event(event), schemaVersion(currentSchemaVersion), consentVersion(std::move(consentVersion)),
      appVersion(std::move(appVersion)), osMajor(std::move(osMajor)), cpuArch(cpuArch), durationBucket(durationBucket),
      itemCountBucket(itemCountBucket), bytesBucket(bytesBucket), uiRoute(uiRoute), outcome(outcome),
      errorCode(errorCode) {}

// The pair has to stand in the namespace of the enumerations, where the JSON library finds it by
// argument-dependent lookup. If decode throws, the assignment does not happen and the value keeps
// its old content.
#define BG_ENUM_JSON(E)                                                                                                \
    void to_json(nlohmann::json& j, E value) { j = std::string(textOf(value)); }                                       \
    void from_json(const nlohmann::json& j, E& value) { value = decode<E>(j); }

BG_ENUM_JSON(DiagnosticEventKind)
BG_ENUM_JSON(DurationBucket)
BG_ENUM_JSON(ItemCountBucket)
BG_ENUM_JSON(BytesBucket)
BG_ENUM_JSON(CPUArchitecture)
BG_ENUM_JSON(UIRoute)
BG_ENUM_JSON(DiagnosticOutcome)
BG_ENUM_JSON(DiagnosticErrorCode)

#undef BG_ENUM_JSON

void to_json(nlohmann::json& j, const DiagnosticEvent& event) {
    j = nlohmann::json::object();
    // The first six keys are written for every event; the six below appear only when their value
    // is set.
    j["event"] = std::string(textOf(event.event));
    j["schema_version"] = event.schemaVersion;
    j["consent_version"] = event.consentVersion;
    j["app_version"] = event.appVersion;
    j["os_major"] = event.osMajor;
    j["cpu_arch"] = std::string(textOf(event.cpuArch));
    putOptionalText(j, "duration_bucket", event.durationBucket);
    putOptionalText(j, "item_count_bucket", event.itemCountBucket);
    putOptionalText(j, "bytes_bucket", event.bytesBucket);
    putOptionalText(j, "ui_route", event.uiRoute);
    putOptionalText(j, "outcome", event.outcome);
    putOptionalText(j, "error_code", event.errorCode);
}

void from_json(const nlohmann::json& j, DiagnosticEvent& event) {
    DiagnosticEvent read;
    // Also rejects anything that is not an object, through requiredField, before the optional
    // lookups run.
    read.event = decode<DiagnosticEventKind>(requiredField(j, "event"));
    // Keeps the stored version instead of the current one, and does not compare the two here.
    read.schemaVersion = integerFromJSON(requiredField(j, "schema_version"));
    read.consentVersion = requiredText(j, "consent_version");
    read.appVersion = requiredText(j, "app_version");
    read.osMajor = requiredText(j, "os_major");
    read.cpuArch = decode<CPUArchitecture>(requiredField(j, "cpu_arch"));
    read.durationBucket = decodeOptional<DurationBucket>(j, "duration_bucket");
    read.itemCountBucket = decodeOptional<ItemCountBucket>(j, "item_count_bucket");
    read.bytesBucket = decodeOptional<BytesBucket>(j, "bytes_bucket");
    read.uiRoute = decodeOptional<UIRoute>(j, "ui_route");
    read.outcome = decodeOptional<DiagnosticOutcome>(j, "outcome");
    read.errorCode = decodeOptional<DiagnosticErrorCode>(j, "error_code");
    // Runs only after all fields were read without a throw.
    event = std::move(read);
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::DiagnosticEvent>::operator()(const bytegarden::DiagnosticEvent& e) const noexcept {
    using bytegarden::hashOptional;
    using bytegarden::mix;
    // Starts from the event kind and then mixes in the other eleven fields in a fixed order. The
    // optional ones go through hashOptional, so that an unset field and a set one give different
    // input to mix.
    std::size_t seed = static_cast<std::size_t>(e.event);
    seed = mix(seed, std::hash<std::int64_t>{}(e.schemaVersion));
    seed = mix(seed, std::hash<std::string>{}(e.consentVersion));
    seed = mix(seed, std::hash<std::string>{}(e.appVersion));
    seed = mix(seed, std::hash<std::string>{}(e.osMajor));
    seed = mix(seed, static_cast<std::size_t>(e.cpuArch));
    seed = mix(seed, hashOptional(e.durationBucket));
    seed = mix(seed, hashOptional(e.itemCountBucket));
    seed = mix(seed, hashOptional(e.bytesBucket));
    seed = mix(seed, hashOptional(e.uiRoute));
    seed = mix(seed, hashOptional(e.outcome));
    return mix(seed, hashOptional(e.errorCode));
}
