#include "common/addon_error.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace sizewalk {
namespace {

TEST(AddonStatus, EveryNumberHasItsCodeText) {
  const char* const names[] = {"Ok",
                               "InvalidArg",
                               "ObjectExpected",
                               "StringExpected",
                               "NameExpected",
                               "FunctionExpected",
                               "NumberExpected",
                               "BooleanExpected",
                               "ArrayExpected",
                               "GenericFailure",
                               "PendingException",
                               "Cancelled",
                               "EscapeCalledTwice",
                               "HandleScopeMismatch",
                               "CallbackScopeMismatch",
                               "QueueFull",
                               "Closing",
                               "BigintExpected",
                               "DateExpected",
                               "ArrayBufferExpected",
                               "DetachableArraybufferExpected",
                               "WouldDeadlock",
                               "NoExternalBuffersAllowed"};
  for (std::uint32_t n = 0; n < 23; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(static_cast<std::uint32_t>(status_from_napi(n)), n);
    EXPECT_EQ(status_name(status_from_napi(n)), names[n]);
  }
  for (const std::uint32_t n :
       {23u, 1000u, 1024u, static_cast<std::uint32_t>(-1)}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(status_from_napi(n), addon_status::Unknown);
    EXPECT_EQ(status_name(status_from_napi(n)), "Unknown");
  }
  EXPECT_EQ(status_name(static_cast<addon_status>(23)), "Unknown");
  EXPECT_EQ(static_cast<std::uint32_t>(addon_status::Unknown), 1024u);
}

TEST(AddonError, ConstructionMoveAndCause) {
  addon_error error(addon_status::GenericFailure, "abc");
  EXPECT_EQ(error.status(), addon_status::GenericFailure);
  EXPECT_EQ(error.reason(), "abc");
  EXPECT_EQ(error.cause(), nullptr);
  EXPECT_EQ(error.origin(), nullptr);
  error.set_cause(addon_error(addon_status::InvalidArg, "inner"));
  addon_error moved = std::move(error);
  ASSERT_NE(moved.cause(), nullptr);
  EXPECT_EQ(moved.cause()->reason(), "inner");
  auto cause = moved.take_cause();
  EXPECT_EQ(moved.cause(), nullptr);
  EXPECT_EQ(cause->status(), addon_status::InvalidArg);
}

TEST(AddonError, DiagnosticFormQuotesAndEscapes) {
  const struct {
    addon_status status;
    std::string reason;
    std::string expected;
  } cases[] = {
      {addon_status::GenericFailure, "abc",
       R"(Error { status: "GenericFailure", reason: "abc" })"},
      {addon_status::InvalidArg, "",
       R"(Error { status: "InvalidArg", reason: "" })"},
      {addon_status::Unknown, "say \"hi\"\\\n\t\x01",
       R"(Error { status: "Unknown", reason: "say \"hi\"\\\n\t\u{1}" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(addon_error(c.status, c.reason).diagnostic(), c.expected);
  }
}

}  // namespace
}  // namespace sizewalk
