// The HTTP/1.1 framing of peer streams: request and response heads come from remote peers. A head that
// parses must, once its writable headers are written again, parse back to the same method, target and
// headers; a response written by us must parse back to its status, headers and body.
#include "core/shared/framing.hpp"
#include "fuzz/check.hpp"

#include <cstdint>
#include <string>

using namespace tolvane::shared;

namespace {

HeaderList writable(HeaderList headers) {
    std::erase_if(headers, [](const HeaderPair& p) { return !is_writable_header(p.first, p.second); });
    return headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const RequestHead request = parse_http_head(text);
    FUZZ_CHECK(!request.method.empty() && !request.path.empty());
    const HeaderList forwarded = writable(peer_request_headers(request.headers));
    const std::string built = build_http_request(request.method, request.path, forwarded, 7);
    const RequestHead again = parse_http_head(built.substr(0, built.find("\r\n\r\n")));
    FUZZ_CHECK(again.method == request.method && again.path == request.path);
    HeaderList expected{{"Host", std::string(kPeerAlpn)}};
    expected.insert(expected.end(), forwarded.begin(), forwarded.end());
    expected.push_back({"Content-Length", "7"});
    expected.push_back({"Connection", "close"});
    FUZZ_CHECK(again.headers == expected);
    (void)is_websocket_upgrade(request.headers);
    (void)local_route_headers(request.headers);

    const ResponseHead head = parse_head(text);
    (void)parse_status(text);
    if (auto response = parse_http_response(text)) FUZZ_CHECK(response->body.size() <= size);

    const HeaderList extra = writable(head.headers);
    const std::string body(text.substr(0, size / 2));
    const std::string written = http_response(head.status, "text/plain", body, extra);
    auto parsed = parse_http_response(written);
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(parsed->status == head.status && parsed->body == body);
    FUZZ_CHECK(parse_status(written) == head.status);
    const auto* length = find_content_length(parsed->headers);
    FUZZ_CHECK(length && length->second == std::to_string(body.size()));
    return 0;
}
