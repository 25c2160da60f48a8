// The workspace manifest: the small JSON document an endpoint serves at "/manifest.json" so that peers
// learn which workspaces it offers, built from the route list, and the tolerant reader of a peer's one.
#pragma once

#include "core/control/external_route.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/json/json.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::manifest {

// The daemon's version as the manifest and the health route report it.
inline constexpr std::string_view kDaemonVersion = "0.1.4";
// Characters (Unicode scalar values) of a workdir that the manifest shows.
inline constexpr std::size_t kWorkspacePrefixChars = 10;
// Deepest nesting read in a peer's manifest.
inline constexpr std::size_t kManifestDepthLimit = 64;

struct ManifestWorkspace {
    std::string workhash;              // trimmed, ASCII lower case, never empty
    std::optional<std::string> title;  // trimmed, never empty when present

    friend bool operator==(const ManifestWorkspace&, const ManifestWorkspace&) = default;
};

// {"endpointId": id, "version": "0.1.4", "workspaces": [the first 10 characters of each workdir, sorted by
// bytes, without duplicates]}.
support::json::Value manifest_value(std::span<const tolvane::control::ExternalRoute> routes,
                                    std::string_view endpoint_id);

// The workspaces of a peer's "/manifest.json" body, in order, first occurrence of each hash kept. Fails
// ("parse peer manifest", the JSON reader's error as cause) only when the body is not exactly one JSON
// value; a document of another shape gives an empty or shorter list.
support::Expected<std::vector<ManifestWorkspace>, support::Error> parse_workspaces(std::string_view body);

// {"title"?, "workhash"}: "title" left out when there is none.
support::json::Value workspace_to_json(const ManifestWorkspace& workspace);

}  // namespace tolvane::manifest
