// The strict JSON reader, which reads every body a local program or a peer sends. What it reads must
// write out compactly and read back to the same value; skipping must accept whatever reading accepts,
// and a struct read must never crash on any shape.
#include "fuzz/check.hpp"
#include "support/json/json.hpp"

#include <cstdint>
#include <string>

namespace json = support::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    json::Value value;
    json::Reader reader(text);
    auto read = reader.read_value(value);
    if (read) read = reader.finish();

    json::Reader skipper(text);
    auto skipped = skipper.skip_value();
    if (skipped) skipped = skipper.finish();
    if (read) FUZZ_CHECK(skipped.has_value());

    if (read) {
        const std::string compact = json::to_compact_string(value);
        json::Value again;
        json::Reader second(compact);
        auto reread = second.read_value(again);
        if (reread) reread = second.finish();
        FUZZ_CHECK(reread.has_value());
        FUZZ_CHECK(again == value);
        FUZZ_CHECK(json::to_compact_string(again) == compact);
    }

    // A typed record: every field kind the records use.
    struct Record {
        std::string id;
        std::uint16_t port = 0;
        std::int64_t position = 0;
        bool enabled = false;
        double ratio = 0;
        std::optional<std::string> title;
        std::vector<std::uint32_t> list;
        json::Value extra;
    } r;
    json::Reader typed(text);
    auto status = typed.read_struct("Record", {
                                                  json::field("id", r.id),
                                                  json::field("port", r.port),
                                                  json::field("position", r.position).with_default(),
                                                  json::field("enabled", r.enabled).with_default(),
                                                  json::field("ratio", r.ratio).with_default(),
                                                  json::field("title", r.title),
                                                  json::field("list", r.list).with_default(),
                                                  json::field("extra", r.extra).with_default(),
                                              });
    if (!status) FUZZ_CHECK(!status.error().to_string().empty());
    return 0;
}
