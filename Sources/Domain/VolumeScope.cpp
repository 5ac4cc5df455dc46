/*
 * Writes permission states and volume scopes as JSON, reads them back, and hashes a scope. The
 * bookmark bytes become Base64 text on the way out and are checked strictly on the way in, by two
 * local helpers that must stay each other's inverse. Decoding throws at the first field it cannot
 * accept, and the caller's scope is assigned after the last field has been read.
 */
#include "Domain/VolumeScope.hpp"

#include "Domain/Coding.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/UUID.hpp"

namespace bytegarden {

namespace {
// Indexed by the enumerator's value, so the order must stay that of PermissionState; swapping two
// entries would change what stored JSON means.
constexpr std::array<std::string_view, 4> permissionTexts{"granted", "denied", "partial", "unknown"};
constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters; a rest of one or two bytes is filled up with zero bits and
// padded with '='. The bytes 4D 61 give v = 4D6100, whose six-bit groups 19, 22 and 4 read "TWE",
// so the result is "TWE=".
std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round to a huge number for fewer than
    // two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += base64Alphabet[(v >> 18) & 63];
        out += base64Alphabet[(v >> 12) & 63];
        out += base64Alphabet[(v >> 6) & 63];
        out += base64Alphabet[v & 63];
    }
    if (i < bytes.size()) {
        std::uint32_t v = bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
        out += base64Alphabet[(v >> 18) & 63];
        out += base64Alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? base64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict: padded, length a multiple of 4, nothing outside the alphabet.
std::vector<std::uint8_t> base64Decode(const std::string& text) {
    auto corrupt = [] { return DecodingError("Encountered Data is not valid Base64."); };
    if (text.size() % 4 != 0) throw corrupt();
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int a = base64Value(text[i]), b = base64Value(text[i + 1]);
        // -2 stands for padding, accepted in the last group alone, and -1 for a character that is
        // not allowed. "TQ==" gives a = 19, b = 16, c = d = -2, hence the single byte 77; "TQ=A"
        // is refused because data may not follow padding.
        int c = text[i + 2] == '=' && last ? -2 : base64Value(text[i + 2]);
        int d = text[i + 3] == '=' && last ? -2 : base64Value(text[i + 3]);
        if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2)) throw corrupt();
        out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
        if (c >= 0) out.push_back(static_cast<std::uint8_t>(((b & 15) << 4) | (c >> 2)));
        if (d >= 0) out.push_back(static_cast<std::uint8_t>(((c & 3) << 6) | d));
    }
    return out;
}
} // namespace

// The state must be one of the four enumerators, as the index is not checked.
std::string_view toText(PermissionState state) noexcept { return permissionTexts[static_cast<std::size_t>(state)]; }

std::optional<PermissionState> parsePermissionState(std::string_view text) noexcept {
    for (auto value : allPermissionStates)
        if (toText(value) == text) return value;
    return std::nullopt;
}

void to_json(nlohmann::json& j, PermissionState state) { j = std::string(toText(state)); }

void from_json(const nlohmann::json& j, PermissionState& state) {
    auto parsed = parsePermissionState(j.get<std::string>());
    if (!parsed) throw DecodingError("Cannot initialize PermissionState from invalid String value " + j.get<std::string>());
    state = *parsed;
}

void to_json(nlohmann::json& j, const VolumeScope& s) {
    j = nlohmann::json::object();
    j["id"] = s.id;
    j["volumeUUID"] = s.volumeUUID;
    j["bookmark"] = base64Encode(s.bookmark);
    j["displayName"] = s.displayName;
    putOptional(j, "filesystem", s.filesystem);
    putOptional(j, "capacityBytes", s.capacityBytes);
    j["permissionState"] = s.permissionState;
    j["createdAt"] = CodedDate::encode(s.createdAt);
    j["updatedAt"] = CodedDate::encode(s.updatedAt);
}

void from_json(const nlohmann::json& j, VolumeScope& s) {
    // Filled apart from s, so that a throw halfway leaves the caller's scope as it was.
    VolumeScope out;
    out.id = requiredField(j, "id").get<ScopeID>();
    out.volumeUUID = requiredField(j, "volumeUUID").get<std::string>();
    out.bookmark = base64Decode(requiredField(j, "bookmark").get<std::string>());
    out.displayName = requiredField(j, "displayName").get<std::string>();
    out.filesystem = optionalField<std::string>(j, "filesystem");
    // A key that is missing and one that holds null both leave the capacity absent.
    if (auto it = j.find("capacityBytes"); it != j.end() && !it->is_null()) out.capacityBytes = integerFromJSON(*it);
    out.permissionState = requiredField(j, "permissionState").get<PermissionState>();
    out.createdAt = dateField(j, "createdAt");
    out.updatedAt = dateField(j, "updatedAt");
    s = std::move(out);
}

} // namespace bytegarden

// Covers the same nine fields as the defaulted operator==. A hash may leave a field out, but must
// not take in anything that equality ignores, or equal scopes could hash differently.
std::size_t std::hash<bytegarden::VolumeScope>::operator()(const bytegarden::VolumeScope& s) const noexcept {
    using namespace bytegarden;
    std::size_t h = std::hash<ScopeID>{}(s.id);
    h = mixHash(h, std::hash<std::string>{}(s.volumeUUID));
    h = mixHash(h, hashBytes(s.bookmark.data(), s.bookmark.size()));
    h = mixHash(h, std::hash<std::string>{}(s.displayName));
    // An absent value contributes 0, a present one is first mixed with 1, which tells an empty
    // text from a missing one.
    h = mixHash(h, s.filesystem ? mixHash(1, std::hash<std::string>{}(*s.filesystem)) : 0);
    h = mixHash(h, s.capacityBytes ? mixHash(1, std::hash<std::int64_t>{}(*s.capacityBytes)) : 0);
    h = mixHash(h, std::hash<std::string_view>{}(toText(s.permissionState)));
    h = mixHash(h, std::hash<std::int64_t>{}(s.createdAt.time_since_epoch().count()));
    return mixHash(h, std::hash<std::int64_t>{}(s.updatedAt.time_since_epoch().count()));
}
