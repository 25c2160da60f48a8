// Two TLS sessions of the transport's GnuTLS adapter talking through an in-memory pipe: handshake bytes
// are passed level by level, in the order they were produced, and may be changed in flight.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quic/tls/session.hpp"
#include "taln_base/key.hpp"

namespace taln::tls::testing {

// Records what one session emits and passes nothing on by itself: the bytes wait in `out` until
// Pump::deliver takes them, so a test can look at or change them between the two sides.
struct Events final : quic::tls::SessionEvents {
    std::deque<std::pair<quic::tls::Level, std::vector<std::uint8_t>>> out;
    // Keyed by level and direction; a second secret for the same pair replaces the first.
    std::map<std::pair<quic::tls::Level, quic::crypto::Direction>, std::vector<std::uint8_t>> secrets;
    quic::crypto::CipherSuite suite;

    void on_handshake_data(quic::tls::Level level, std::span<const std::uint8_t> data) override {
        // A span does not own its bytes, and the queue is drained after this callback has
        // returned, so the data is copied.
        out.emplace_back(level, std::vector<std::uint8_t>(data.begin(), data.end()));
    }
    void on_secret(quic::tls::Level level, quic::crypto::Direction dir, quic::crypto::CipherSuite s,
                   std::span<const std::uint8_t> secret) override {
        secrets[{level, dir}].assign(secret.begin(), secret.end());
        // One field serves all levels: the last secret reported decides it.
        suite = s;
    }
    support::Expected<void, quic::TransportError> on_peer_transport_parameters(
        std::span<const std::uint8_t>) override {
        // Accepts whatever the peer sends, so the pump's tiny parameter block is not refused here.
        return {};
    }
};

// One chunk of handshake bytes as one side handed it over.
struct Chunk {
    quic::Side from;
    quic::tls::Level level;
    std::vector<std::uint8_t> data;
};

// Members are destroyed in reverse order, so both sessions go before the Events objects they were
// created with. Keep the events declared first.
struct Pump {
    Events client_events, server_events;
    std::unique_ptr<quic::tls::Session> client, server;
    std::optional<quic::TransportError> client_error, server_error;
    std::vector<Chunk> delivered;           // in delivery order, after any change
    std::function<void(Chunk&)> in_flight;  // may change a chunk before it is delivered

    Pump(const quic::tls::CryptoConfig& client_config, const quic::tls::CryptoConfig& server_config,
         const std::string& server_name) {
        // static: one copy, alive until the program ends, serves the sessions of every Pump.
        static const std::vector<std::uint8_t> params = {0x0f,
                                                         0x00};  // an empty initial_source_connection_id
        auto c = client_config.new_session(server_name, params, client_events);
        auto s = server_config.new_session("", params, server_events);
        // When a session cannot be created, its pointer stays null and no error is stored. `run`
        // then does nothing, and a test must check both pointers before it calls `complete`, which
        // dereferences them.
        if (c) client = std::move(*c);
        if (s) server = std::move(*s);
    }

    void run() {
        if (!client || !server) return;
        if (auto r = client->start(); !r) client_error = r.error();
        // A plain TLS 1.3 handshake takes two rounds: in the first the ClientHello goes over and
        // the server's flight comes back, in the second the client's last flight arrives. The
        // limit of 10 ends a handshake that neither fails nor completes.
        for (int round = 0; round < 10 && !client_error && !server_error; ++round) {
            deliver(client_events, quic::Side::client, *server, server_error);
            deliver(server_events, quic::Side::server, *client, client_error);
            if (complete()) break;
        }
    }

    bool complete() const { return client->is_handshake_complete() && server->is_handshake_complete(); }

private:
    void deliver(Events& from_events, quic::Side from, quic::tls::Session& to,
                 std::optional<quic::TransportError>& to_error) {
        while (!from_events.out.empty() && !to_error) {
            // The bytes are moved out first because pop_front destroys the entry that held them.
            Chunk chunk{from, from_events.out.front().first, std::move(from_events.out.front().second)};
            from_events.out.pop_front();
            if (in_flight) in_flight(chunk);
            // Recorded before the receiver sees it, so a refused chunk is listed too. Chunks
            // queued behind a refused one stay in `out`.
            delivered.push_back(chunk);
            if (auto r = to.on_handshake_data(chunk.level, chunk.data); !r) to_error = r.error();
        }
    }
};

// Calls `fn(type, body)` for each whole handshake message in `data`.
inline void for_each_message(std::span<std::uint8_t> data,
                             const std::function<void(std::uint8_t, std::span<std::uint8_t>)>& fn) {
    while (data.size() >= 4) {
        // The header is one type byte and a three-byte big-endian length: 01 00 01 02 gives type 1
        // and length 256 + 2 = 258.
        const std::size_t len = (std::size_t{data[1]} << 16) | (std::size_t{data[2]} << 8) | data[3];
        // A message cut off at the end of `data` is dropped without notice. `fn` gets a view, so
        // it can change body bytes in place but not the length.
        if (data.size() < 4 + len) return;
        fn(data[0], data.subspan(4, len));
        data = data.subspan(4 + len);
    }
}

// The extensions of a ClientHello body, by type.
inline std::map<std::uint16_t, std::span<std::uint8_t>> client_hello_extensions(
    std::span<std::uint8_t> body) {
    // The values are views into `body`: writing through them edits the message, and they last only
    // as long as its buffer.
    std::map<std::uint16_t, std::span<std::uint8_t>> out;
    // `body` starts after the four-byte message header, as for_each_message passes it, and must be
    // a complete ClientHello with an extensions field, since each length is followed as it stands.
    // With a 32-byte session id, pos goes from 34 to 34 + 1 + 32 = 67.
    std::size_t pos = 2 + 32;                       // legacy_version, random
    pos += 1 + body[pos];                           // legacy_session_id
    pos += 2 + ((body[pos] << 8) | body[pos + 1]);  // cipher_suites
    pos += 1 + body[pos];                           // legacy_compression_methods
    const std::size_t end = pos + 2 + ((body[pos] << 8) | body[pos + 1]);
    pos += 2;
    while (pos + 4 <= end) {
        const std::uint16_t type = static_cast<std::uint16_t>((body[pos] << 8) | body[pos + 1]);
        const std::size_t len = (body[pos + 2] << 8) | body[pos + 3];
        // If a type occurs twice, the last occurrence stays in the map.
        out[type] = body.subspan(pos + 4, len);
        pos += 4 + len;
    }
    return out;
}

// A deterministic secret key.
inline taln_base::SecretKey secret_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return taln_base::SecretKey::from_bytes(seed);
}

// The eight points of small order, as RFC 8032 encodings.
inline const std::array<std::array<std::uint8_t, 32>, 8>& small_order_points() {
    // Decoded on the first call and shared afterwards. Tests pick points by index, so the order
    // matters: 0 is the neutral point, 4 and 6 have order 8.
    static const auto points = [] {
        const char* hex[] = {
            "0100000000000000000000000000000000000000000000000000000000000000",  // neutral, order 1
            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
            "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
            "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
            "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
            "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
        };
        std::array<std::array<std::uint8_t, 32>, 8> out{};
        for (std::size_t i = 0; i < 8; ++i) {
            for (std::size_t j = 0; j < 32; ++j) {
                out[i][j] =
                    static_cast<std::uint8_t>(std::stoul(std::string(hex[i] + 2 * j, 2), nullptr, 16));
            }
        }
        return out;
    }();
    return points;
}

}  // namespace taln::tls::testing
