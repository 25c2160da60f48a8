#include "taln_mdns/lookup_api.hpp"

#include <fmt/format.h>

namespace taln_mdns {

using support::Error;

std::string Item::debug_string() const {
    return fmt::format("Item {{ endpoint_info: {}, provenance: \"{}\", last_updated: {} }}", endpoint_info,
                       provenance, last_updated ? fmt::format("Some({})", *last_updated) : "None");
}

Error builder_user_error(std::string_view provenance, Error source) {
    return Error::with_message(AddressLookupBuilderError::User, fmt::format("Service '{}' error", provenance),
                               std::move(source));
}

}  // namespace taln_mdns
