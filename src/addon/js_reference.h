// js_reference: sole owner of one Node-API reference (count 1) to a
// JavaScript value, held by an addon_error as its origin.
//
// Threads: every member, the destructor included, runs on the JavaScript
// thread of the environment the reference was made in.
#pragma once

#include "addon/host_call.h"

namespace sizewalk::addon {

class js_reference final : public held_value {
 public:
  // A reference of count 1 to `value`; fails with
  // (status, "Create Error reference failed").
  [[nodiscard]] static result<std::unique_ptr<js_reference>> create(
      napi_env env, napi_value value);

  // Disposal of a reference still held: unreferences it and, at count 0,
  // deletes it. Each failure is written to standard error as
  // "unref error reference failed: <code>" or
  // "delete error reference failed: <code>"; a failed unref counts as 0.
  ~js_reference() override;

  // Gives the value back and lets the reference go, examining nothing: a
  // failed read gives null, a failed unref counts as 0, a failed delete is
  // ignored. The reference is released whatever happens.
  [[nodiscard]] napi_value release_unchecked() noexcept;

  // Gives the value back and lets the reference go, every step checked. On a
  // failure the reference stays held (its disposal comes with this object's
  // destruction) and the error names the step: "Get the referenced cause
  // value failed", "Unreference the cause value failed" or "Delete the cause
  // reference failed".
  [[nodiscard]] result<napi_value> release_checked();

 private:
  js_reference(napi_env env, napi_ref ref) noexcept : env_(env), ref_(ref) {}

  napi_env env_;
  napi_ref ref_;  // null once released
};

}  // namespace sizewalk::addon
