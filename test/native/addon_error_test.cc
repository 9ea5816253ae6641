/*
 * Checks the numbering and names of the status codes, then who owns what inside an addon_error,
 * then its diagnostic text. Ownership is made visible by recorded_value, an origin that appends
 * its name to a log when destroyed, so the log shows both whether and in which order origins are
 * released. The tests compare that log inside and after inner scopes, which separates a release
 * made by an operation from one made by a destructor.
 */
#include "common/addon_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  // A name's position in the table is its status number, from 0 for Ok to 22 for
  // NoExternalBuffersAllowed, so the bound must grow with the table.
  for (std::uint32_t n = 0; n < 23; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(static_cast<std::uint32_t>(status_from_napi(n)), n);
    EXPECT_EQ(status_name(status_from_napi(n)), names[n]);
  }
  // 23 is the first number past the table, 1024 is Unknown's own value, and -1 becomes the largest
  // 32-bit number.
  for (const std::uint32_t n :
       {23u, 1000u, 1024u, static_cast<std::uint32_t>(-1)}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(status_from_napi(n), addon_status::Unknown);
    EXPECT_EQ(status_name(status_from_napi(n)), "Unknown");
  }
  // The cast bypasses status_from_napi, so status_name has to cope by itself with a value that has
  // no enumerator.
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
  // Stops the test here on a null cause, since the next line dereferences it.
  ASSERT_NE(moved.cause(), nullptr);
  EXPECT_EQ(moved.cause()->reason(), "inner");
  // Taking the cause hands it to the caller and leaves the error with none.
  auto cause = moved.take_cause();
  EXPECT_EQ(moved.cause(), nullptr);
  EXPECT_EQ(cause->status(), addon_status::InvalidArg);
}

// Stands in for a captured JavaScript value: writes its name to a log when
// it is released.
class recorded_value final : public held_value {
 public:
  recorded_value(std::vector<std::string>& log, std::string name)
      : log_(log), name_(std::move(name)) {}
  ~recorded_value() override { log_.push_back(name_); }

 private:
  // Held by reference and written in the destructor, so the log must outlive the value. The tests
  // declare it first for that reason.
  std::vector<std::string>& log_;
  std::string name_;
};

// The origin's log name equals the error's reason, so a log entry tells which error let go of its
// origin.
addon_error error_with_origin(std::vector<std::string>& log,
                              const std::string& name) {
  addon_error error(addon_status::PendingException, name);
  error.set_origin(std::make_unique<recorded_value>(log, name));
  return error;
}

TEST(AddonError, ReleasesItsOwnOriginBeforeItsCauses) {
  std::vector<std::string> log;
  {
    addon_error outer = error_with_origin(log, "outer");
    addon_error middle = error_with_origin(log, "middle");
    // The chain is built from the inside out, because middle is moved into outer and must already
    // carry its cause by then.
    middle.set_cause(error_with_origin(log, "inner"));
    outer.set_cause(std::move(middle));
    // Moving errors into a chain must release nothing.
    EXPECT_EQ(log, std::vector<std::string>{});
  }
  // The emptied middle is destroyed first, as the later local, and logs nothing. Then outer goes,
  // from the outermost origin inwards.
  EXPECT_EQ(log, (std::vector<std::string>{"outer", "middle", "inner"}));

  log.clear();
  {
    addon_error target = error_with_origin(log, "target");
    target.set_cause(error_with_origin(log, "target's cause"));
    addon_error source = error_with_origin(log, "source");
    const held_value* taken_over = source.origin();
    // Move assignment drops the target's old origin and cause at once, in that order, and takes
    // over the source's origin as the same object. The source had no cause, so the target ends
    // with none.
    target = std::move(source);
    EXPECT_EQ(log, (std::vector<std::string>{"target", "target's cause"}));
    EXPECT_EQ(target.origin(), taken_over);
    EXPECT_EQ(target.reason(), "source");
    EXPECT_EQ(target.cause(), nullptr);
  }
  // A single "source" entry shows that the moved-from error did not release the origin a second
  // time.
  EXPECT_EQ(log,
            (std::vector<std::string>{"target", "target's cause", "source"}));

  log.clear();
  {
    addon_error error = error_with_origin(log, "replaced");
    // Replacing an origin releases the old one immediately, not when the error is destroyed.
    error.set_origin(std::make_unique<recorded_value>(log, "kept"));
    EXPECT_EQ(log, std::vector<std::string>{"replaced"});
  }
  EXPECT_EQ(log, (std::vector<std::string>{"replaced", "kept"}));
}

TEST(AddonError, TakeOriginLeavesNone) {
  std::vector<std::string> log;
  // Declared outside the inner scope so that it outlives the error, and after the log so that it
  // is destroyed before it.
  std::unique_ptr<held_value> taken;
  {
    addon_error error = error_with_origin(log, "value");
    const held_value* held = error.origin();
    taken = error.take_origin();
    EXPECT_EQ(taken.get(), held);
    EXPECT_EQ(error.origin(), nullptr);
  }
  // The error released nothing: the value is the taker's alone.
  EXPECT_EQ(log, std::vector<std::string>{});
  taken.reset();
  EXPECT_EQ(log, std::vector<std::string>{"value"});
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
