// addon_error: the one error value of sizewalk, a status, a reason text and an
// optional nested cause. An error captured from a thrown JavaScript value also
// owns a Node-API reference to that value (origin_ref).
//
// Threads: an error without origin_ref anywhere in its chain holds no host
// handle and may be made, moved and destroyed on any thread. An error with
// origin_ref lives and dies on the JavaScript thread of origin_env only.
//
// No Node-API include here: the handle types are forward-declared, and
// releasing a held reference goes through a hook that the Node-API layer
// installs, so the computation links without a JavaScript host.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "addon/addon_status.h"

struct napi_env__;
struct napi_ref__;

namespace sizewalk {

class addon_error {
 public:
  // Copies the reason; no cause, no origin_ref.
  addon_error(addon_status status, std::string_view reason);

  addon_error(addon_error&& other) noexcept;
  addon_error& operator=(addon_error&& other) noexcept;
  addon_error(const addon_error&) = delete;
  addon_error& operator=(const addon_error&) = delete;

  // Releases origin_ref if still held (through the installed hook), then the
  // reason and the cause chain.
  ~addon_error();

  [[nodiscard]] addon_status status() const noexcept { return status_; }
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
  [[nodiscard]] const addon_error* cause() const noexcept {
    return cause_.get();
  }

  void set_cause(addon_error cause);
  // Takes the cause out, leaving none; null when there was none.
  [[nodiscard]] std::unique_ptr<addon_error> take_cause() noexcept;

  [[nodiscard]] napi_ref__* origin_ref() const noexcept { return origin_ref_; }
  [[nodiscard]] napi_env__* origin_env() const noexcept { return origin_env_; }
  // Hands the error a reference it now owns (count 1).
  void set_origin(napi_env__* env, napi_ref__* ref) noexcept;
  // Forgets the reference without releasing it: the caller has given it up.
  void clear_origin() noexcept;

  // "Error { status: \"...\", reason: \"...\" }" with both texts escaped;
  // used only in fatal diagnostics.
  [[nodiscard]] std::string diagnostic() const;

  // Installed once by the Node-API layer: releases a reference an error still
  // holds when it is destroyed. Called on the reference's JavaScript thread.
  using origin_releaser = void (*)(napi_env__* env, napi_ref__* ref) noexcept;
  static void install_origin_releaser(origin_releaser releaser) noexcept;

 private:
  void release_origin() noexcept;

  addon_status status_;
  std::string reason_;
  std::unique_ptr<addon_error> cause_;
  napi_ref__* origin_ref_ = nullptr;
  napi_env__* origin_env_ = nullptr;
};

template <typename T>
using result = std::expected<T, addon_error>;

// Writes text as a double-quoted literal, escaping quotes, backslashes and
// control characters.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace sizewalk
