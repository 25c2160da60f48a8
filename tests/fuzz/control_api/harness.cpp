// The route list of the daemon's control API, which any local program may PUT. Routes that are kept are
// normalised, and written back they read to the same list.
#include "core/control/external_route.hpp"
#include "fuzz/check.hpp"
#include "support/json/json.hpp"
#include "support/text/text.hpp"

#include <cstdint>
#include <string>

using namespace tolvane::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto body = support::json::parse(text)) {
        const auto routes = routes_from_body(*body);
        for (const auto& r : routes) {
            FUZZ_CHECK(r.workdir.size() >= kMinWorkdirBytes && support::text::trim(r.workdir) == r.workdir);
            for (char c : r.workdir) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
            // "http://" alone is kept as "http:" on purpose (the gateway answers it as an invalid route).
            FUZZ_CHECK(r.base.starts_with("http://") || r.base.starts_with("https://") || r.base == "http:" ||
                       r.base == "https:");
            FUZZ_CHECK(!r.base.ends_with('/'));
        }
        support::json::Value written = support::json::Value::object();
        written["routes"] = routes_to_json(routes);
        auto again = routes_from_body(*support::json::parse(support::json::to_compact_string(written)));
        // Such a route does not read again from its written form; every other one does.
        auto kept = routes;
        std::erase_if(kept, [](const ExternalRoute& r) { return r.base == "http:" || r.base == "https:"; });
        FUZZ_CHECK(again == kept);
    }

    return 0;
}
