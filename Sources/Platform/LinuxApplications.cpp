#include "Platform/LinuxApplications.hpp"

#include "Domain/PathPolicy.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace bytegarden::LinuxApplications {

namespace {

constexpr std::string_view appImageExtension = ".AppImage";

std::string join(const std::string& base, const std::string& path) {
    return base.empty() ? path : path.empty() ? base : base + "/" + path;
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The path of the absolute `place` relative to `root`, or none when it lies outside it.
std::optional<std::string> inside(const std::string& root, const std::string& place) {
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") return place.substr(1);
    if (place == base) return std::string();
    if (place.size() > base.size() + 1 && place.starts_with(base) && place[base.size()] == '/')
        return place.substr(base.size() + 1);
    return std::nullopt;
}

bool usable(const FileNode& node) {
    return !node.flags.contains(FileNodeFlags::excluded) && !node.flags.contains(FileNodeFlags::inaccessible);
}

bool isAppImage(const FileNode& node) {
    const std::string& name = node.displayName;
    if (node.kind != FileKind::regular || name.size() <= appImageExtension.size()) return false;
    return lowercased(name.substr(name.size() - appImageExtension.size())) == lowercased(std::string(appImageExtension));
}

std::optional<Found> application(const FileNode& child, Packaging packaging) {
    if (!usable(child)) return std::nullopt;
    const bool folder = child.kind == FileKind::directory || child.kind == FileKind::package;
    switch (packaging) {
    case Packaging::appImage:
        if (!isAppImage(child)) return std::nullopt;
        return Found{child, packaging, child.displayName.substr(0, child.displayName.size() - appImageExtension.size()),
                     std::nullopt};
    case Packaging::flatpak:
        if (!folder) return std::nullopt;
        return Found{child, packaging, child.displayName, child.displayName};
    case Packaging::snap:
        // /snap/bin holds the commands of every snap, not one of them.
        if (!folder || child.displayName == "bin") return std::nullopt;
        return Found{child, packaging, child.displayName, std::nullopt};
    case Packaging::folder:
        if (!folder) return std::nullopt;
        return Found{child, packaging, child.displayName, std::nullopt};
    }
    return std::nullopt;
}

} // namespace

std::vector<Place> places(const std::string& rootFolder, const std::optional<std::string>& homeRelativePath) {
    std::vector<Place> out;
    auto offer = [&](std::optional<std::string> path, Packaging packaging) {
        if (!path || (!path->empty() && !PathPolicy::isSafeRelativePath(*path))) return;
        if (std::none_of(out.begin(), out.end(), [&](const Place& p) { return p.relativePath == *path; }))
            out.push_back({std::move(*path), packaging});
    };
    offer("opt", Packaging::folder);
    offer(inside(rootFolder, "/opt"), Packaging::folder);
    if (homeRelativePath && (homeRelativePath->empty() || PathPolicy::isSafeRelativePath(*homeRelativePath))) {
        offer(join(*homeRelativePath, "Applications"), Packaging::appImage);
        offer(join(*homeRelativePath, ".local/bin"), Packaging::appImage);
        offer(join(*homeRelativePath, ".local/share/flatpak/app"), Packaging::flatpak);
    }
    offer(inside(rootFolder, "/var/lib/flatpak/app"), Packaging::flatpak);
    offer(inside(rootFolder, "/snap"), Packaging::snap);
    return out;
}

std::vector<Found> find(const std::vector<Place>& places, const PathLookup& node, const ChildrenLookup& children) {
    std::vector<Found> out;
    std::unordered_set<NodeID> seen;
    for (const Place& place : places) {
        auto folder = node(place.relativePath);
        if (!folder || folder->kind != FileKind::directory || !usable(*folder)) continue;
        for (const FileNode& child : children(folder->id)) {
            auto found = application(child, place.packaging);
            if (found && seen.insert(child.id).second) out.push_back(std::move(*found));
        }
    }
    return out;
}

Placement placementOf(const std::string& relativePath, const std::vector<Place>& places) {
    const auto slash = relativePath.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
    const std::string name = slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
    for (const Place& place : places) {
        if (place.relativePath != parent) continue;
        if (place.packaging == Packaging::flatpak || place.packaging == Packaging::snap) return {place.packaging, name};
        return {place.packaging, std::nullopt};
    }
    return {};
}

std::optional<std::string> removalCommand(const Placement& placement) {
    if (!placement.identifier) return std::nullopt;
    if (placement.packaging == Packaging::flatpak) return "flatpak uninstall " + *placement.identifier;
    if (placement.packaging == Packaging::snap) return "snap remove " + *placement.identifier;
    return std::nullopt;
}

std::optional<std::string> removalAdvice(const Placement& placement) {
    auto command = removalCommand(placement);
    if (!command) return std::nullopt;
    const char* manager = placement.packaging == Packaging::flatpak ? "Flatpak" : "Snap";
    return std::string("installed by ") + manager + "; remove it with \"" + *command + "\"";
}

std::vector<std::string> relatedFiles(const std::optional<std::string>& identifier, const std::string& name,
                                      const std::string& homeRelativePath) {
    std::vector<std::string> out;
    if (!homeRelativePath.empty() && !PathPolicy::isSafeRelativePath(homeRelativePath)) return out;
    auto offer = [&](const std::string& path) {
        std::string full = join(homeRelativePath, path);
        if (PathPolicy::isSafeRelativePath(full) && std::find(out.begin(), out.end(), full) == out.end())
            out.push_back(std::move(full));
    };
    auto safe = [](const std::string& text) -> std::optional<std::string> {
        if (text.empty() || text.size() > 255 || text.find('/') != std::string::npos || text == "." || text == ".." ||
            text.find('\0') != std::string::npos)
            return std::nullopt;
        return text;
    };
    std::vector<std::string> names;
    for (const auto& candidate : {identifier.value_or(std::string()), name, lowercased(name)})
        if (auto component = safe(candidate); component && std::find(names.begin(), names.end(), *component) == names.end())
            names.push_back(*component);
    if (auto id = identifier ? safe(*identifier) : std::nullopt) offer(".var/app/" + *id);
    for (const char* folder : {".config/", ".cache/", ".local/share/", ".local/state/"})
        for (const auto& component : names) offer(folder + component);
    for (const auto& component : names) offer(".local/share/applications/" + component + ".desktop");
    return out;
}

} // namespace bytegarden::LinuxApplications
