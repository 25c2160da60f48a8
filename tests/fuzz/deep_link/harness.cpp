// The deep-link parser: any program on the machine can hand the application a link. A link it accepts
// must name a workspace hash and a path that cannot leave the confirmed workspace, however encoded.
#include "fuzz/check.hpp"
#include "src/deeplink/intake.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

// Never called by the parser; defined so that intake.cpp links without the desktop kit.
namespace tolvane::deeplink {
support::Expected<std::string, std::string> confirm_shared_workspace(const LinkApp&, const OpenLink&) {
    std::abort();
}
}  // namespace tolvane::deeplink
void desktop_kit::Kit::set_deep_link_listener(DeepLinkListener) { std::abort(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both as a whole URL and as what follows the scheme and action.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    for (const std::string& text : {raw, "tolvane://open/" + raw}) {
        auto url = support::url::Url::parse(text);
        if (!url) continue;
        auto link = tolvane::deeplink::parse_open_link(*url);
        if (!link) continue;
        FUZZ_CHECK(!link->endpoint_id.empty());
        FUZZ_CHECK(!link->workhash.empty() && link->workhash.size() <= 16);
        FUZZ_CHECK(std::all_of(link->workhash.begin(), link->workhash.end(),
                               [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
        const std::string path = support::url::percent_decode(link->path);
        FUZZ_CHECK(path.find('\\') == std::string::npos);
        std::string_view rest = path;
        for (;;) {
            auto end = rest.find('/');
            const std::string_view segment = rest.substr(0, end);
            FUZZ_CHECK(segment != "." && segment != "..");
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return 0;
}
