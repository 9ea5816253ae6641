// The getFolderSize export: converts its argument and hands the walk to the
// call bridge. It registers itself in the export registry at load time.
#pragma once

#include "addon/host_call.h"

namespace sizewalk::addon {

// The Node-API callback of getFolderSize. JavaScript thread only.
napi_value get_folder_size_handler(napi_env env, napi_callback_info info);

}  // namespace sizewalk::addon
