// The readers of the desktop database's records. The database file is the user's, and any local program
// can write to it: every record that reads must write out and read back to the same record.
#include "fuzz/check.hpp"
#include "src/db/records.hpp"

#include <cstdint>
#include <string>

namespace {

template <class Record>
void round_trip(std::string_view bytes) {
    auto record = Record::deserialize(bytes);
    if (!record) {
        FUZZ_CHECK(!record.error().to_string().empty());
        return;
    }
    auto text = record->serialize();
    FUZZ_CHECK(text.has_value());
    auto again = Record::deserialize(*text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *record);
    auto text_again = again->serialize();
    FUZZ_CHECK(text_again.has_value() && *text_again == *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    round_trip<tolvane::db::Workspace>(bytes);
    round_trip<tolvane::db::ServiceRecord>(bytes);
    round_trip<tolvane::db::ExposureRecord>(bytes);
    round_trip<tolvane::db::MenuRecord>(bytes);
    round_trip<tolvane::db::HistoryRecord>(bytes);
    return 0;
}
