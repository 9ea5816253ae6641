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
