// Conversion of a JavaScript value to owned UTF-8 text, with failure messages
// that describe the offending value. JavaScript thread only, inside a
// Node-API callback: describing a value may run JSON.stringify, toJSON
// methods and property getters.
#pragma once

#include <string>

#include "addon/host_call.h"

namespace sizewalk::addon {

// Every byte the host writes for a string value, NULs included. For any other
// value: status_from_napi of the failing call (StringExpected for non-strings)
// and "Failed to convert JavaScript value `<description>` into std::string",
// or the error met while describing the value.
[[nodiscard]] result<std::string> string_from_js(napi_env env,
                                                 napi_value value);

// A path: the bytes of a Uint8Array (a Buffer among them) taken as they
// are, so that a name that is not UTF-8 can be given; any other value as
// string_from_js. A NUL inside is kept, and names nothing, as in a string.
[[nodiscard]] result<std::string> path_from_js(napi_env env, napi_value value);

// The description used in those messages: a type name ("Undefined"), a
// primitive's string form ("Number 42 "), an object's JSON ("Object {}"), or a
// function's name ("function foo(..) ").
[[nodiscard]] result<std::string> describe_js_value(napi_env env,
                                                    napi_value value);

// Describing converts JSON texts and function names with string_from_js,
// which may describe again; a chain deeper than this (a function whose name
// is itself, a JSON.stringify returning its argument) is described by the
// type name alone, which ends it.
inline constexpr int max_description_depth = 8;

}  // namespace sizewalk::addon
