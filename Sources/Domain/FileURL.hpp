#pragma once
// What a text handed to the application names: a path, or a local file URL decoded to its path.
// Judged with the other path rules, so that the shell, the model and the single-instance channel
// read a launch argument alike.
#include <optional>
#include <string>
#include <string_view>

namespace bytegarden::FileURL {

// A URL (a "file:" text, or any "scheme://") names a local path only when it is a file URL of no
// host or "localhost" with an absolute path whose percent escapes are all well formed and stand
// for neither NUL nor a slash: any of those would lead to another folder than the one the URL names.
struct Named {
    enum class Kind { path, localFile, refusedURL };
    Kind kind = Kind::path;
    std::string path;    // the text itself (path) or the decoded path (localFile)
    std::string refusal; // why a refused URL names no local folder
};
Named named(std::string_view text);

// The path of a local file URL (file:///path, file://localhost/path or file:/path), its percent
// escapes decoded to the bytes they stand for, also where those are not UTF-8; nothing for any
// other text, a refused file URL among them.
std::optional<std::string> localPath(std::string_view text);

} // namespace bytegarden::FileURL
