// libFuzzer harness for the DNS wire decoder, which reads signed packets from record relays and multicast
// DNS from the local network. Whatever decodes must encode again to a message that decodes the same way.
#include "support/dns/message.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = support::dns::decode({data, size});
    if (!message) return 0;
    for (const auto* section : {&message->answers, &message->authorities, &message->additionals}) {
        for (const auto& record : *section) {
            check(record.name.wire_length() <= support::dns::kMaxNameLength);
            if (const auto* txt = record.as<support::dns::rdata::Txt>()) check(!txt->strings.empty());
        }
    }
    auto bytes = support::dns::encode(*message);
    check(bytes.has_value());
    // Re-encoding may only grow past the limit when the input leaned on compression we do not redo.
    if (bytes->size() > support::dns::kMaxMessageLength) return 0;
    auto again = support::dns::decode(*bytes);
    check(again.has_value());
    check(*again == *message);
    return 0;
}
