#include "addon/js_values.h"

namespace sizewalk::addon {

result<napi_value> new_object(napi_env env) {
  napi_value object = nullptr;
  SIZEWALK_CALL(napi_create_object(env, &object), "Failed to create an object");
  return object;
}

result<napi_value> new_array(napi_env env, std::size_t length) {
  napi_value array = nullptr;
  SIZEWALK_CALL(napi_create_array_with_length(env, length, &array),
                "Failed to create an array");
  return array;
}

result<napi_value> number_value(napi_env env, double value) {
  napi_value number = nullptr;
  SIZEWALK_CALL(napi_create_double(env, value, &number),
                "Failed to create a number");
  return number;
}

result<napi_value> count_value(napi_env env, std::uint64_t value) {
  return number_value(env, static_cast<double>(value));
}

result<napi_value> bool_value(napi_env env, bool value) {
  napi_value made = nullptr;
  SIZEWALK_CALL(napi_get_boolean(env, value, &made),
                "Failed to create a boolean");
  return made;
}

result<napi_value> bigint_value(napi_env env, std::uint64_t value) {
  napi_value big = nullptr;
  SIZEWALK_CALL(napi_create_bigint_uint64(env, value, &big),
                "Failed to create BigInt from u64");
  return big;
}

result<napi_value> buffer_value(napi_env env, std::string_view bytes) {
  napi_value buffer = nullptr;
  SIZEWALK_CALL(napi_create_buffer_copy(env, bytes.size(), bytes.data(),
                                        nullptr, &buffer),
                "Failed to create a Buffer");
  return buffer;
}

namespace {

void release_shared_bytes(napi_env, void*, void* hint) {
  delete static_cast<std::shared_ptr<const std::string>*>(hint);
}

}  // namespace

result<napi_value> shared_buffer_value(
    napi_env env, std::shared_ptr<const std::string> bytes) {
  if (bytes->empty()) return buffer_value(env, *bytes);
  auto hold = std::make_unique<std::shared_ptr<const std::string>>(bytes);
  napi_value buffer = nullptr;
  // The host only reads the bytes; a Buffer's type is not const.
  void* data = const_cast<char*>(bytes->data());
  const napi_status status = napi_create_external_buffer(
      env, bytes->size(), data, release_shared_bytes, hold.get(), &buffer);
  if (status == napi_no_external_buffers_allowed) {
    return buffer_value(env, *bytes);
  }
  SIZEWALK_RETURN_IF_ERROR(check_call(status, "Failed to create a Buffer"));
  (void)hold.release();  // the Buffer's finalizer owns it now
  return buffer;
}

result<napi_value> text_value(napi_env env, std::string_view text) {
  napi_value string = nullptr;
  SIZEWALK_CALL(napi_create_string_utf8(env, text.data(), text.size(), &string),
                "Failed to create a string");
  return string;
}

result<void> set_property(napi_env env, napi_value object, const char* name,
                          napi_value value) {
  return check_call(napi_set_named_property(env, object, name, value),
                    "Failed to set a property of the result");
}

result<void> set_element(napi_env env, napi_value array, std::size_t index,
                         napi_value value) {
  return check_call(
      napi_set_element(env, array, static_cast<std::uint32_t>(index), value),
      "Failed to set an element of the result");
}

}  // namespace sizewalk::addon
