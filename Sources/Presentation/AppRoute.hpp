/*
 * Models the current screen as a variant with one small struct per screen, so a route can't carry
 * identifiers that belong to another screen. A case converts to a route by itself; is tests which
 * case is held and as reaches its identifiers. Equality is defaulted throughout, so two routes are
 * equal when both the case and its identifiers match.
 */
#pragma once
#include "Domain/Diagnostics.hpp"
#include "Domain/Identifiers.hpp"

#include <optional>
#include <string>
#include <variant>

namespace bytegarden {

// The screen the main window shows, with the identifiers that screen needs.
struct AppRoute {
    struct Scan {
        JobID jobID;
        bool operator==(const Scan&) const = default;
    };
    // A route without a node and one that names the root's node compare as different, though both
    // stand for the root.
    struct Explore {
        SnapshotID snapshotID;
        std::optional<NodeID> node; // the folder shown; none for the root
        bool operator==(const Explore&) const = default;
    };
    struct Search {
        SnapshotID snapshotID;
        bool operator==(const Search&) const = default;
    };
    struct Cleanup {
        PlanID planID;
        bool operator==(const Cleanup&) const = default;
    };
    struct Insights {
        SnapshotID snapshotID;
        bool operator==(const Insights&) const = default;
    };
    struct LargeFiles {
        SnapshotID snapshotID;
        bool operator==(const LargeFiles&) const = default;
    };
    struct Welcome {
        bool operator==(const Welcome&) const = default;
    };
    struct Queue {
        bool operator==(const Queue&) const = default;
    };
    struct Apps {
        bool operator==(const Apps&) const = default;
    };
    struct History {
        bool operator==(const History&) const = default;
    };
    struct Settings {
        bool operator==(const Settings&) const = default;
    };
    struct About {
        bool operator==(const About&) const = default;
    };

    using Value = std::variant<Scan, Explore, Search, Cleanup, Insights, LargeFiles, Welcome, Queue, Apps, History,
                               Settings, About>;
    // Welcome needs no identifiers, so a default-made route is complete.
    Value value = Welcome{};

    AppRoute() = default;
    // Left implicit so that a case can be passed or assigned where a route is expected.
    template <class Case>
    AppRoute(Case c) : value(std::move(c)) {}

    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(value);
    }
    // Gives null when another case is held. The pointer leads into this route, so it must not be
    // used after the route changes case or is gone.
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }

    std::string title() const;
    UIRoute diagnosticRoute() const;

    bool operator==(const AppRoute&) const = default;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::AppRoute> {
    std::size_t operator()(const bytegarden::AppRoute& route) const noexcept;
};
