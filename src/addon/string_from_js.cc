/*
 * Turns a JavaScript value into text and, when that fails, builds an error that describes the
 * value. convert reads the string; on failure it hands over to failure, which asks describe for a
 * short account of the value. For objects and functions describe must convert a further value, the
 * JSON text or the name, so these functions call each other in a ring. The depth passed round
 * bounds that ring, and the public functions start it at 0.
 */
#include "addon/string_from_js.h"

#include <array>
#include <string_view>

#include "addon/js_error.h"
#include "common/text.h"

namespace sizewalk::addon {
namespace {

constexpr std::string_view type_tail = " into std::string";

// Indexed by the number of napi_valuetype, so the order must follow that enum: napi_undefined is
// 0, napi_bigint is 9.
constexpr std::array<std::string_view, 10> type_names = {
    "Undefined", "Null",   "Boolean",  "Number",   "String",
    "Symbol",    "Object", "Function", "External", "BigInt"};

result<std::string> convert(napi_env env, napi_value value, int depth);

// The coerced string form of a primitive, read as valid UTF-8.
result<std::string> primitive_text(napi_env env, napi_value value) {
  napi_value string = nullptr;
  SIZEWALK_CALL(napi_coerce_to_string(env, value, &string), "");
  auto text = read_string_utf8(env, string);
  if (!text) return text;
  if (!is_valid_utf8(*text)) {
    return std::unexpected(addon_error(
        addon_status::InvalidArg, "invalid utf-8 sequence in the string form"));
  }
  return text;
}

// When JSON.stringify returns undefined, as for an object whose toJSON does, convert fails on it,
// and that error, about `Undefined`, replaces the one being built for the object.
result<std::string> json_text(napi_env env, napi_value value, int depth) {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  napi_value undefined = nullptr;
  SIZEWALK_CALL(napi_get_global(env, &global),
                "Get global object from Env failed");
  SIZEWALK_CALL(napi_get_named_property(env, global, "JSON", &json),
                "Get named property failed");
  SIZEWALK_CALL(napi_get_named_property(env, json, "stringify", &stringify),
                "Get named property failed");
  SIZEWALK_CALL(napi_get_undefined(env, &undefined),
                "Get undefined value failed");
  napi_value text = nullptr;
  const napi_status s =
      napi_call_function(env, undefined, stringify, 1, &value, &text);
  // The exception must be taken out before more is asked of the environment, since most Node-API
  // calls fail while one is pending.
  if (s == napi_pending_exception) {
    return std::unexpected(error_from_js(env, take_pending_exception(env)));
  }
  SIZEWALK_CALL(s, "Call Function failed");
  return convert(env, text, depth + 1);
}

result<std::string> function_name(napi_env env, napi_value value, int depth) {
  napi_value name = nullptr;
  SIZEWALK_CALL(napi_get_named_property(env, value, "name", &name),
                "Get function name failed");
  auto text = convert(env, name, depth + 1);
  if (!text) return text;
  if (text->empty()) *text = "anonymous";
  return text;
}

result<std::string> describe(napi_env env, napi_value value, int depth) {
  napi_valuetype type = napi_undefined;
  if (const napi_status s = napi_typeof(env, value, &type); s != napi_ok) {
    return std::unexpected(addon_error(to_status(s), ""));
  }
  const auto number = static_cast<std::size_t>(type);
  // A type number beyond the table must not index past its end.
  if (number >= type_names.size()) return std::string("Unknown");
  const std::string_view name = type_names[number];
  // Tested before the switch, so that no further script runs at the limit: an object met at depth
  // 8 is just "Object".
  if (depth >= max_description_depth) return std::string(name);
  switch (type) {
    case napi_boolean:
    case napi_number:
    case napi_bigint: {
      auto text = primitive_text(env, value);
      if (!text) return text;
      return std::string(name) + " " + *text + " ";
    }
    case napi_object: {
      auto text = json_text(env, value, depth);
      if (!text) return text;
      return "Object " + *text;
    }
    case napi_function: {
      auto text = function_name(env, value, depth);
      if (!text) return text;
      return "function " + *text + "(..) ";
    }
    default:
      return std::string(name);
  }
}

// Never yields a value. With the shape for a failed length step, 42 gives "Failed to convert
// JavaScript value `Number 42 ` into std::string"; an error from describe is returned instead of
// this one.
result<std::string> failure(napi_env env, napi_value value, int depth,
                            napi_status status, std::string_view shape) {
  SIZEWALK_ASSIGN_OR_RETURN(const std::string description,
                            describe(env, value, depth));
  std::string reason(shape);
  reason += '`';
  reason += description;
  reason += '`';
  reason += type_tail;
  return std::unexpected(addon_error(to_status(status), reason));
}

result<std::string> convert(napi_env env, napi_value value, int depth) {
  auto text = read_utf8(env, value);
  if (text) return std::move(*text);
  const bool sizing = text.error().failed == utf8_read_failure::step::length;
  return failure(env, value, depth, text.error().status,
                 sizing ? "Failed to convert JavaScript value "
                        : "Failed to convert napi ");
}

}  // namespace

result<std::string> string_from_js(napi_env env, napi_value value) {
  return convert(env, value, 0);
}

result<std::string> path_from_js(napi_env env, napi_value value) {
  bool typed = false;
  SIZEWALK_CALL(napi_is_typedarray(env, value, &typed),
                "Failed to read the path");
  if (!typed) return string_from_js(env, value);
  napi_typedarray_type type = napi_int8_array;
  std::size_t length = 0;
  void* data = nullptr;
  SIZEWALK_CALL(napi_get_typedarray_info(env, value, &type, &length, &data,
                                         nullptr, nullptr),
                "Failed to read the path");
  // Only Uint8Array elements are taken as raw bytes; another typed array, such as a Uint16Array,
  // is no string either and ends in convert's failure path.
  if (type != napi_uint8_array) return string_from_js(env, value);
  // An empty array may come with a null data pointer, so it is answered without using data.
  if (length == 0) return std::string();
  // Elements are one byte each here, so length is the byte count; the copy outlives the script's
  // buffer.
  return std::string(static_cast<const char*>(data), length);
}

result<std::string> describe_js_value(napi_env env, napi_value value) {
  return describe(env, value, 0);
}

}  // namespace sizewalk::addon
