// The export registry: every export's name and the callback that makes its
// JavaScript value, appended by static initialisation and installed on the
// exports object of each environment that registers the module.
//
// Threads: register_export runs during static initialisation;
// install_exports on the JavaScript thread of the environment it serves. A
// readers-writer lock keeps the two apart.
#pragma once

#include <string_view>

#include "addon/host_call.h"

namespace sizewalk::addon {

// Makes the JavaScript value of one export in an environment.
using create_callback = result<napi_value> (*)(napi_env env);

// Appends an export; called only from static initialisation.
void register_export(std::string_view name, create_callback create);

// Creates every registered export in `env` and sets it on `exports`, in the
// order registered, under the registry's lock. A failure to create or set one
// (the latter as "Failed to register export `<name>`") is thrown into
// JavaScript, and the rest are still installed.
void install_exports(napi_env env, napi_value exports);

}  // namespace sizewalk::addon
