#include "Domain/FileURL.hpp"

#include "Domain/PathPolicy.hpp"
#include "Domain/PercentEncoding.hpp"

#include <algorithm>
#include <cctype>

namespace bytegarden::FileURL {

namespace {

// A scheme followed by "//": a text of that form is meant as a URL, never as a relative path.
bool hasSchemeAndAuthority(std::string_view text) {
    const std::size_t colon = text.find("://");
    if (colon == 0 || colon == std::string_view::npos) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    return std::all_of(text.begin(), text.begin() + std::ptrdiff_t(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

} // namespace

Named named(std::string_view text) {
    constexpr std::string_view scheme = "file:";
    const bool fileURL =
        text.size() >= scheme.size() && PathPolicy::equalIgnoringASCIICase(text.substr(0, scheme.size()), scheme);
    if (!fileURL) {
        if (hasSchemeAndAuthority(text))
            return {Named::Kind::refusedURL, {}, "it is not a file URL; only local folders can be scanned"};
        return {Named::Kind::path, std::string(text), {}};
    }
    auto refused = [](const char* reason) { return Named{Named::Kind::refusedURL, {}, reason}; };
    std::string_view rest = text.substr(scheme.size());
    if (rest.starts_with("//")) {
        // The host: none, or this machine by the name every machine has for itself.
        rest.remove_prefix(2);
        const std::size_t hostEnd = rest.find_first_of("/?#");
        const std::string_view host = rest.substr(0, hostEnd);
        if (!host.empty() && !PathPolicy::equalIgnoringASCIICase(host, "localhost"))
            return refused("its host is another computer; only local folders can be scanned");
        rest.remove_prefix(host.size());
    }
    // A query or fragment is no part of the path; a name holding "?" or "#" has it escaped.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (!rest.starts_with('/')) return refused("it names no absolute path");
    std::string path;
    path.reserve(rest.size());
    for (std::size_t at = 0; at < rest.size(); ++at) {
        char c = rest[at];
        if (c == '%') {
            const auto byte = PercentEncoding::escapedByte(rest.substr(at));
            if (!byte) return refused("it holds a malformed percent escape");
            // Either would name another folder than the URL: NUL ends the path where the system
            // reads it, and a slash inside a name would become a separator.
            if (*byte == '\0' || *byte == '/') return refused("it holds an escaped NUL or slash, which no name can hold");
            c = *byte;
            at += 2;
        } else if (c == '\0') {
            return refused("it holds a NUL, which no name can hold");
        }
        path.push_back(c);
    }
    return {Named::Kind::localFile, std::move(path), {}};
}

std::optional<std::string> localPath(std::string_view text) {
    Named name = named(text);
    if (name.kind != Named::Kind::localFile) return std::nullopt;
    return std::move(name.path);
}

} // namespace bytegarden::FileURL
