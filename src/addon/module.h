// Module life: the export registry, registration in every environment, and
// the shutdown of the runtime at process exit.
#pragma once

#include <string_view>

#include "addon/napi.h"

namespace sizewalk::addon {

// Makes the JavaScript value of one export in an environment.
using create_callback = result<napi_value> (*)(napi_env env);

// Appends an export; called only from static initialisation.
void register_export(std::string_view name, create_callback create);

}  // namespace sizewalk::addon
