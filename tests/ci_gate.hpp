#pragma once
// A test whose component is missing (root, a program, a daemon) skips on a developer machine; under
// CI=true, where everything it needs is installed, the same gap is a failure with the reason.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace test_env {

inline bool on_ci() {
    const char* v = std::getenv("CI");
    return v != nullptr && std::string_view(v) == "true";
}

}  // namespace test_env

// Ends the calling test (or its SetUp) with `why`: a skip, or a failure under CI=true.
#define SKIP_OR_FAIL_ON_CI(why)                   \
    do {                                          \
        if (::test_env::on_ci()) {                \
            FAIL() << (why);                      \
        } else {                                  \
            GTEST_SKIP() << (why);                \
        }                                         \
    } while (0)
