// The client side of the relay handshake, fed whatever messages a relay sends. The input's first byte
// says whether the relay URL is bound into the signature; the rest is a series of WebSocket messages
// (kind byte, two-byte length, payload). Whatever comes, the handshake ends with an answer: success only
// after the relay confirmed; at most one frame written, and that one our ClientAuth, whose signature
// verifies over the challenge the relay sent; a denial's reason is text the relay sent.
#include "fuzz/check.hpp"
#include "support/crypto/crypto.hpp"
#include "support/text/text.hpp"
#include "taln_relay/handshake.hpp"
#include "taln_relay/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

using namespace taln_relay;

namespace {

const taln_base::SecretKey& secret() {
    static const taln_base::SecretKey key = [] {
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 5 + 3);
        return taln_base::SecretKey::from_bytes(seed);
    }();
    return key;
}

constexpr std::string_view kRelayUrl = "https://relay.example/";

class ScriptedWs final : public WsTransport {
public:
    std::deque<WsMessage> incoming;
    std::vector<Bytes> binaries_written;
    std::vector<WsMessage> consumed;

    boost::asio::awaitable<support::Expected<std::optional<WsMessage>, support::Error>> read() override {
        if (incoming.empty()) co_return std::optional<WsMessage>();
        WsMessage msg = std::move(incoming.front());
        incoming.pop_front();
        consumed.push_back(msg);
        co_return std::optional<WsMessage>(std::move(msg));
    }
    support::Expected<void, support::Error> queue_binary(Bytes payload) override {
        queued_.push_back(std::move(payload));
        return {};
    }
    support::Expected<void, support::Error> queue_close(std::uint16_t) override { return {}; }
    bool is_closed() const override { return false; }
    boost::asio::awaitable<support::Expected<void, support::Error>> flush() override {
        for (auto& b : queued_) binaries_written.push_back(std::move(b));
        queued_.clear();
        co_return support::Expected<void, support::Error>();
    }
    boost::asio::awaitable<support::Expected<void, support::Error>> shutdown() override {
        co_return support::Expected<void, support::Error>();
    }

private:
    std::vector<Bytes> queued_;
};

bool contains(std::span<const std::uint8_t> hay, std::string_view needle) {
    if (needle.empty()) return true;
    const auto* begin = reinterpret_cast<const char*>(hay.data());
    return std::string_view(begin, hay.size()).find(needle) != std::string_view::npos;
}

struct Frame {
    FrameType type;
    std::span<const std::uint8_t> body;
};

// The binary messages the handshake read, as frames (a message whose type does not read ends the list).
std::vector<Frame> frames(const std::vector<WsMessage>& consumed) {
    std::vector<Frame> out;
    for (const auto& m : consumed) {
        if (m.kind != WsMessageKind::Binary) continue;
        auto type = read_frame_type(m.payload.span());
        if (!type) break;
        out.push_back({type->first, m.payload.span().subspan(type->second)});
    }
    return out;
}

void check_client_auth(const Bytes& frame, const std::vector<Frame>& read, bool bound) {
    FUZZ_CHECK(frame.size() == kClientAuthFrameLen);
    FUZZ_CHECK(frame[0] == static_cast<std::uint8_t>(FrameType::ClientAuth));
    FUZZ_CHECK(std::memcmp(frame.span().data() + 1, secret().public_key().as_bytes().data(), 32) == 0);
    FUZZ_CHECK(frame[33] == 0x40);
    // The challenge is the first frame read, with at least 16 bytes.
    FUZZ_CHECK(!read.empty() && read[0].type == FrameType::ServerChallenge && read[0].body.size() >= kChallengeLen);
    auto hasher = support::crypto::Blake3Hasher::derive_key(bound ? kChallengeContextV3 : kChallengeContextV1);
    hasher.update(read[0].body.first(kChallengeLen));
    if (bound) hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(kRelayUrl.data()), kRelayUrl.size()));
    const auto message = hasher.finalize();
    const auto signature = taln_base::Signature::from_bytes(frame.span().subspan(34).first<64>());
    FUZZ_CHECK(secret().public_key().verify(message, signature).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool bound = data[0] & 1;
    ScriptedWs ws;
    for (std::size_t at = 1; at + 3 <= size;) {
        const auto kind = static_cast<WsMessageKind>(data[at] % 5);
        std::size_t len = (std::size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        len = std::min(len, size - at);
        ws.incoming.push_back({kind, Bytes::copy_from({data + at, len})});
        at += len;
    }

    boost::asio::io_context io;
    std::optional<support::Expected<void, support::Error>> result;
    std::optional<std::string_view> url;
    if (bound) url = kRelayUrl;
    boost::asio::co_spawn(io, server_handshake(ws, secret(), url), [&](std::exception_ptr e, auto r) {
        FUZZ_CHECK(!e);
        result = std::move(r);
    });
    io.run();
    FUZZ_CHECK(result.has_value());

    const auto read = frames(ws.consumed);
    FUZZ_CHECK(ws.binaries_written.size() <= 1);
    if (!ws.binaries_written.empty()) check_client_auth(ws.binaries_written[0], read, bound);
    if (*result) {
        // Confirmed: right away, or after our answer to a challenge.
        FUZZ_CHECK(!read.empty() && read.back().type == FrameType::ServerConfirmsAuth);
        FUZZ_CHECK(read.size() == 1 + ws.binaries_written.size());
        return 0;
    }
    FUZZ_CHECK(!result->error().to_string().empty());
    if (auto reason = handshake::denied_reason(result->error())) {
        FUZZ_CHECK(support::text::is_valid_utf8(*reason));
        FUZZ_CHECK(!read.empty() && read.back().type == FrameType::ServerDeniesAuth && contains(read.back().body, *reason));
    }
    return 0;
}
