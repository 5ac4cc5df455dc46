#include "Platform/FileNames.hpp"

#include "Domain/PathPolicy.hpp"

namespace bytegarden::FileNames {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ".so" followed by one or more ".<digits>" groups at the end of the name, after a stem.
bool hasSharedLibraryVersion(std::string_view name) {
    std::size_t end = name.size();
    bool versioned = false;
    for (;;) {
        std::size_t dot = name.rfind('.', end == 0 ? 0 : end - 1);
        if (dot == std::string_view::npos || dot == 0) return false;
        std::string_view piece = name.substr(dot + 1, end - dot - 1);
        if (piece.size() == 2 && (piece[0] == 's' || piece[0] == 'S') && (piece[1] == 'o' || piece[1] == 'O'))
            return versioned;
        if (piece.empty()) return false;
        for (char c : piece)
            if (!isDigit(c)) return false;
        versioned = true;
        end = dot;
    }
}

} // namespace

std::string fileExtension(std::string_view name) {
    if (hasSharedLibraryVersion(name)) return "so";
    return PathPolicy::fileExtension(name);
}

} // namespace bytegarden::FileNames
