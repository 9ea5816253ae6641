/*
 * Keeps a JavaScript value alive through a counted Node-API reference and gives it up by unchecked
 * release, checked release or destruction. The three share ref_: a completed release sets it to
 * null, which tells the destructor that nothing is left to do. Neither release tests ref_ for
 * null, so an object may be released only once.
 */
#include "addon/js_reference.h"

#include <string>

#include "common/write_all.h"

namespace sizewalk::addon {
namespace {

void write_release_line(std::string_view what, napi_status status) {
  std::string line(what);
  line += status_name(to_status(status));
  line += '\n';
  (void)write_all(standard_error, line);
}

}  // namespace

result<std::unique_ptr<js_reference>> js_reference::create(napi_env env,
                                                           napi_value value) {
  napi_ref ref = nullptr;
  SIZEWALK_CALL(napi_create_reference(env, value, 1, &ref),
                "Create Error reference failed");
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<js_reference>(new js_reference(env, ref));
}

js_reference::~js_reference() {
  if (ref_ == nullptr) return;
  std::uint32_t count = 0;
  if (const napi_status s = napi_reference_unref(env_, ref_, &count);
      s != napi_ok) {
    // Forces the delete below to be tried even though the unref gave no usable count.
    count = 0;
    write_release_line("unref error reference failed: ", s);
  }
  if (count == 0) {
    if (const napi_status s = napi_delete_reference(env_, ref_); s != napi_ok) {
      write_release_line("delete error reference failed: ", s);
    }
  }
}

napi_value js_reference::release_unchecked() noexcept {
  napi_value held = nullptr;
  // The value is read before the unref because at count 0 the reference no longer keeps it alive.
  if (napi_get_reference_value(env_, ref_, &held) != napi_ok) held = nullptr;
  std::uint32_t count = 0;
  if (napi_reference_unref(env_, ref_, &count) != napi_ok) count = 0;
  if (count == 0) napi_delete_reference(env_, ref_);
  ref_ = nullptr;
  return held;
}

result<napi_value> js_reference::release_checked() {
  napi_value held = nullptr;
  SIZEWALK_CALL(napi_get_reference_value(env_, ref_, &held),
                "Get the referenced cause value failed");
  std::uint32_t count = 0;
  SIZEWALK_CALL(napi_reference_unref(env_, ref_, &count),
                "Unreference the cause value failed");
  if (count == 0) {
    SIZEWALK_CALL(napi_delete_reference(env_, ref_),
                  "Delete the cause reference failed");
  }
  // Reached only when the steps above succeeded; an early return leaves ref_ set, so the
  // destructor tries the unref and the delete again.
  ref_ = nullptr;
  return held;
}

}  // namespace sizewalk::addon
