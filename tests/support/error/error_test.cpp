/*
 * Checks how an Error made from an enum value, plain text or an errno is printed, searched and
 * located. Each enum gets its names and messages from an ErrorCatalog specialization, and the
 * tests build chains by passing one error as another's source or by adding context. Location
 * capture is a static switch that outlasts a single test, and the exact debug strings hold only
 * for errors made while it is off.
 */
#include "support/error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace test_errors {

enum class ConfigError { Incompatible, NoSuite };
enum class StartError { Bind, Tls, User };
enum class StoppedError { Stopped };

}  // namespace test_errors

// An explicit specialization must be declared before a use that would instantiate the template, so
// the catalogs stand above the tests.
template <>
struct support::ErrorCatalog<test_errors::ConfigError> {
    static constexpr std::string_view type_name = "ConfigError";
    static constexpr ErrorVariant variants[] = {{"Incompatible", "provider is incompatible"},
                                                {"NoSuite", "provider lacks the initial suite."}};
};
template <>
struct support::ErrorCatalog<test_errors::StartError> {
    static constexpr std::string_view type_name = "StartError";
    // Entries stand in enumerator order: Tls has the value 1 and its text is at index 1.
    static constexpr ErrorVariant variants[] = {
        {"Bind", "Failed to bind sockets"}, {"Tls", "Error constructing TLS configuration"}, {"User", ""}};
};
template <>
struct support::ErrorCatalog<test_errors::StoppedError> {
    static constexpr std::string_view type_name = "StoppedError";
    static constexpr ErrorVariant variants[] = {{"", "actor stopped"}};
};

namespace {

using support::Error;
using namespace test_errors;

TEST(Error, TextFormsOfAChain) {
    Error::set_location_capture(false);
    Error e(StartError::Tls, Error(ConfigError::NoSuite));
    EXPECT_EQ(e.to_string(), "Error constructing TLS configuration");
    EXPECT_EQ(e.chain_string(), "Error constructing TLS configuration: provider lacks the initial suite.");
    EXPECT_EQ(e.debug_string(),
              "Error constructing TLS configuration\nCaused by:\n    provider lacks the initial suite.");
    EXPECT_EQ(fmt::format("{}", e), e.to_string());
    EXPECT_EQ(fmt::format("{:#}", e), e.chain_string());
    EXPECT_EQ(fmt::format("{:?}", e), e.debug_string());
    // This form shows variant names instead of messages and nests the cause under source.
    EXPECT_EQ(e.debug_alt_string(),
              "Tls { source: NoSuite { meta: Meta { location: None } }, meta: Meta { location: None } }");
}

TEST(Error, VariantWithoutTextIsNamedAfterTypeAndVariant) {
    Error e(StartError::User, Error("handler refused"));
    EXPECT_EQ(e.to_string(), "StartError::User");
    EXPECT_EQ(e.chain_string(), "StartError::User: handler refused");
    Error single(StoppedError::Stopped);
    EXPECT_EQ(single.to_string(), "actor stopped");
    EXPECT_EQ(single.debug_alt_string(), "StoppedError { meta: Meta { location: None } }");
}

TEST(Error, MatchingAndContext) {
    Error inner(StartError::Bind, Error::from_errno(EADDRINUSE));
    Error outer = inner.context("begin peer write");
    EXPECT_EQ(outer.to_string(), "begin peer write");
    EXPECT_TRUE(outer.type_name().empty());
    // The outer layer is only text, so find has to go down the chain to reach the StartError. It
    // matches by enum type, and is() then tells the variants apart. A null result would make the
    // next lines dereference nothing, hence the assertion.
    ASSERT_NE(outer.find<StartError>(), nullptr);
    EXPECT_TRUE(outer.find<StartError>()->is(StartError::Bind));
    EXPECT_FALSE(outer.find<StartError>()->is(StartError::Tls));
    EXPECT_EQ(outer.find<ConfigError>(), nullptr);
    EXPECT_EQ(inner.kind<StartError>(), StartError::Bind);
    EXPECT_EQ(inner.kind<ConfigError>(), std::nullopt);
    ASSERT_NE(inner.source(), nullptr);
    ASSERT_TRUE(inner.source()->error_code());
    EXPECT_TRUE(*inner.source()->error_code() == std::errc::address_in_use);
    // The wording of an errno message belongs to the platform, so the expected text is taken from
    // the system category rather than spelled out.
    EXPECT_EQ(outer.chain_string(), "begin peer write: Failed to bind sockets: " +
                                        std::error_code(EADDRINUSE, std::system_category()).message());
}

TEST(Error, LocationOnlyWhenCaptureIsOn) {
    Error::set_location_capture(true);
    Error on(StartError::Bind);
    Error::set_location_capture(false);
    Error off(StartError::Bind);
    // Capture is already off again here, so the location must have been stored when the error was
    // constructed.
    EXPECT_FALSE(on.location().empty());
    EXPECT_NE(on.debug_string().find("error_test.cpp:"), std::string::npos);
    EXPECT_TRUE(off.location().empty());
    EXPECT_EQ(off.debug_string(), "Failed to bind sockets");
}

}  // namespace
