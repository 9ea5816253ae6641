#include "addon/js_error.h"

#include <cstdio>
#include <string>

#include "runtime/background_runtime.h"

namespace sizewalk::addon {
namespace {

void write_stderr_line(std::string_view what, napi_status status) {
  std::string line(what);
  line += status_name(to_status(status));
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Disposal of an error that still holds its reference.
void release_origin(napi_env env, napi_ref ref) noexcept {
  std::uint32_t count = 0;
  const napi_status unref = napi_reference_unref(env, ref, &count);
  if (unref != napi_ok) {
    count = 0;
    write_stderr_line("unref error reference failed: ", unref);
  }
  if (count == 0) {
    const napi_status deleted = napi_delete_reference(env, ref);
    if (deleted != napi_ok) {
      write_stderr_line("delete error reference failed: ", deleted);
    }
  }
}

// The hook goes in before any error can hold a reference: every capture
// passes through here first.
struct releaser_installer {
  releaser_installer() { addon_error::install_origin_releaser(release_origin); }
} const installer;

[[noreturn]] void fatal_status(std::string_view what, napi_status status) {
  runtime::fatal(std::string(what) + ": status " +
                 std::to_string(static_cast<int>(status)));
}

addon_error capture(napi_env env, napi_value value, int depth) {
  napi_ref ref = nullptr;
  if (const napi_status s = napi_create_reference(env, value, 1, &ref);
      s != napi_ok) {
    return addon_error(to_status(s), "Create Error reference failed");
  }
  std::string reason;
  napi_value string = nullptr;
  if (napi_coerce_to_string(env, value, &string) == napi_ok) {
    reason = read_string_utf8(env, string).value_or(std::string());
  }
  addon_error error(addon_status::GenericFailure, reason);
  error.set_origin(env, ref);
  if (depth + 1 >= max_cause_depth) return error;
  napi_value object = nullptr;
  napi_value cause = nullptr;
  if (napi_coerce_to_object(env, value, &object) == napi_ok &&
      napi_get_named_property(env, object, "cause", &cause) == napi_ok) {
    error.set_cause(capture(env, cause, depth + 1));
  }
  return error;
}

}  // namespace

napi_value error_to_js(napi_env env, addon_error error) {
  if (napi_ref ref = error.origin_ref()) {
    napi_value held = nullptr;
    if (napi_get_reference_value(env, ref, &held) != napi_ok) held = nullptr;
    std::uint32_t count = 0;
    if (napi_reference_unref(env, ref, &count) != napi_ok) count = 0;
    if (count == 0) napi_delete_reference(env, ref);
    error.clear_origin();
    bool is_error = false;
    if (held != nullptr && napi_is_error(env, held, &is_error) == napi_ok &&
        is_error) {
      return held;
    }
  }
  const std::string_view code_text = status_name(error.status());
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value object = nullptr;
  napi_create_string_utf8(env, code_text.data(), code_text.size(), &code);
  napi_create_string_utf8(env, error.reason().data(), error.reason().size(),
                          &message);
  napi_create_error(env, code, message, &object);
  if (auto cause = error.take_cause()) {
    auto converted = cause_to_js(env, std::move(*cause));
    if (!converted) {
      runtime::fatal("Convert cause Error to napi_value should never error: " +
                     converted.error().diagnostic());
    }
    napi_set_named_property(env, object, "cause", *converted);
  }
  return object;
}

result<napi_value> cause_to_js(napi_env env, addon_error cause) {
  napi_ref ref = cause.origin_ref();
  if (ref == nullptr) return error_to_js(env, std::move(cause));
  // On a failure `cause` is disposed with its reference still held on
  // return, so the disposal lines precede the caller's fatal diagnostic.
  napi_value held = nullptr;
  if (auto ok = napi_check(napi_get_reference_value(env, ref, &held),
                           "Get the referenced cause value failed");
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::uint32_t count = 0;
  if (auto ok = napi_check(napi_reference_unref(env, ref, &count),
                           "Unreference the cause value failed");
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (count == 0) {
    if (auto ok = napi_check(napi_delete_reference(env, ref),
                             "Delete the cause reference failed");
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  cause.clear_origin();
  return held;
}

void throw_error(napi_env env, addon_error error) {
  if (error.status() == addon_status::PendingException) return;
  bool pending = false;
  if (const napi_status s = napi_is_exception_pending(env, &pending);
      s != napi_ok) {
    fatal_status("Check exception status failed", s);
  }
  if (pending) {
    napi_value exception = nullptr;
    if (const napi_status s =
            napi_get_and_clear_last_exception(env, &exception);
        s != napi_ok) {
      fatal_status("Get and clear last exception failed", s);
    }
    napi_throw(env, exception);
    return;
  }
  napi_throw(env, error_to_js(env, std::move(error)));
}

addon_error error_from_js(napi_env env, napi_value value) {
  return capture(env, value, 0);
}

}  // namespace sizewalk::addon
