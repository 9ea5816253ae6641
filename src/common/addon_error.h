// addon_error: the one error value of sizewalk, a status, a reason text and an
// optional nested cause. An error captured from a thrown JavaScript value also
// owns that value through a held_value (its origin).
//
// Threads: an error without an origin anywhere in its chain holds no host
// handle and may be made, moved and destroyed on any thread. An error with an
// origin lives and dies on the JavaScript thread that captured it.
//
// Host-free: the origin is an opaque owner that the Node-API layer derives
// from, so the computation and the pool link this without a JavaScript host.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/addon_status.h"

namespace sizewalk {

// Owns one value of the host. Destroying it releases the value, on the
// thread that owns it; what a release reports is the deriving class's
// business.
class held_value {
 public:
  held_value() = default;
  held_value(const held_value&) = delete;
  held_value& operator=(const held_value&) = delete;
  virtual ~held_value() = default;
};

class addon_error {
 public:
  // Copies the reason; no cause, no origin.
  addon_error(addon_status status, std::string_view reason);

  addon_error(addon_error&& other) noexcept = default;
  // Releases this error's own origin before it takes over the other's.
  addon_error& operator=(addon_error&& other) noexcept;
  addon_error(const addon_error&) = delete;
  addon_error& operator=(const addon_error&) = delete;

  // Releases the origin first, then the reason and the cause chain.
  ~addon_error() = default;

  [[nodiscard]] addon_status status() const noexcept { return status_; }
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
  [[nodiscard]] const addon_error* cause() const noexcept {
    return cause_.get();
  }

  void set_cause(addon_error cause);
  // Takes the cause out, leaving none; null when there was none.
  [[nodiscard]] std::unique_ptr<addon_error> take_cause() noexcept;

  // The held value this error was captured from; null when none.
  [[nodiscard]] held_value* origin() const noexcept { return origin_.get(); }
  // Gives the error a value to own, releasing one it held before.
  void set_origin(std::unique_ptr<held_value> origin) noexcept;
  // Takes the origin out, leaving none.
  [[nodiscard]] std::unique_ptr<held_value> take_origin() noexcept;

  // "Error { status: \"...\", reason: \"...\" }" with both texts escaped;
  // used only in fatal diagnostics.
  [[nodiscard]] std::string diagnostic() const;

 private:
  addon_status status_;
  std::string reason_;
  std::unique_ptr<addon_error> cause_;
  // Declared last, so it is destroyed first: the release of an error's own
  // value comes before its causes'.
  std::unique_ptr<held_value> origin_;
};

template <typename T>
using result = std::expected<T, addon_error>;

}  // namespace sizewalk
