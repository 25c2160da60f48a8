// clang 14 lacks __builtin_source_location, so libstdc++ 12 offers no std::source_location to it. The fuzz
// build only needs the type to exist: error values made there carry no location.
#pragma once

#include <source_location>

#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
    static constexpr source_location current() noexcept { return {}; }
    constexpr const char* file_name() const noexcept { return ""; }
    constexpr const char* function_name() const noexcept { return ""; }
    constexpr unsigned line() const noexcept { return 0; }
    constexpr unsigned column() const noexcept { return 0; }
};
}  // namespace std
#endif
