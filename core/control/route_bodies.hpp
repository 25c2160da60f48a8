// The bodies of PUT "/identity" (the identity token sent to peers) and PUT "/broadcast" (the
// local-network broadcast flag), apart from their routes so that their decoders can be built alone.
#pragma once

#include "support/http/extract.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::control {

struct IdentityBody {
    std::optional<std::string> token;
};

struct BroadcastBody {
    bool mdns = false;
};

// The bodies as the JSON extractor reads them (a key given twice, a missing `mdns` or a wrong type is a
// shape error; other keys are ignored). A token holding bytes other than visible ASCII, blank and tab
// is a shape error too: it is sent to peers as a header value.
support::Expected<IdentityBody, support::http::JsonError> decode_identity_body(std::string_view text);
support::Expected<BroadcastBody, support::http::JsonError> decode_broadcast_body(std::string_view text);

}  // namespace tolvane::control
