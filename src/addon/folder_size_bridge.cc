#include "addon/folder_size_bridge.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "addon/call_bridge.h"
#include "addon/export_registry.h"
#include "addon/folder_size_results.h"
#include "addon/js_error.h"
#include "addon/js_values.h"
#include "addon/pool_spawner.h"
#include "addon/runtime_slot.h"
#include "addon/string_from_js.h"
#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/port/platform.h"

namespace sizewalk::addon {
namespace {

using folder_size::folder_size_totals;
using folder_size::folder_size_walk;

class walk_call;

// What the walk's JavaScript handle (a plain object) wraps; the wrap's
// finalizer frees it, when the handle is collected or at its environment's
// teardown. Not an external: the host keeps a record of its own for each
// external, freed only when it is collected, so one still alive at a
// teardown leaks it. JavaScript thread only.
struct walk_box {
  // Let go once the walk has settled, so that what the walk holds (its
  // set of hard-linked files, say) goes then, not when the handle is
  // collected.
  std::shared_ptr<folder_size_walk> walk;
  folder_size::walk_counts settled;  // its last counts, once let go
  // Its pending call until it settles or its settler is gone (the record
  // lives at least that long: the settler's finalizer holds it).
  walk_call* call = nullptr;
  // When it was first told to stop: a turn still running that began before
  // then is held in the kernel, not ending.
  std::optional<std::chrono::steady_clock::time_point> cancelled_at;

  [[nodiscard]] folder_size::walk_counts progress() const noexcept {
    return walk ? walk->progress() : settled;
  }
  void let_go() noexcept {
    settled = progress();
    walk.reset();
    call = nullptr;
  }
};

// The directories past which a walk's breakdown is large enough for the
// milliseconds of handing its memory back.
constexpr std::uint64_t large_breakdown = 10'000;

// One walk's pending Promise. The walk's done callback holds it, puts the
// outcome in and delivers it.
class walk_call final : public pending_call {
 public:
  folder_size::walk_outcome outcome;  // by the done callback, then read here
  // JavaScript thread only.
  std::weak_ptr<folder_size_walk> walk;
  std::weak_ptr<walk_box> box;

 private:
  result<settlement> settle(napi_env env) override {
    if (const auto held = box.lock()) held->let_go();
    if (!outcome) {
      SIZEWALK_ASSIGN_OR_RETURN(const napi_value error,
                                failure_to_js(env, std::move(outcome.error())));
      return settlement{error, /*rejects=*/true};
    }
    // A large breakdown: what the walk freed goes back to the system before
    // its JavaScript form, the larger, is made, and the native one once that
    // is made, so that neither stays resident beside what the caller does
    // with the result.
    const bool large = outcome->breakdown.has_value() &&
                       outcome->directories >= large_breakdown;
    if (large) folder_size::return_free_memory();
    auto totals = totals_to_js(env, *outcome);
    outcome = folder_size::walk_outcome{};
    if (large) folder_size::return_free_memory();
    if (!totals) return std::unexpected(std::move(totals.error()));
    return settlement{*totals};
  }
  // A walk whose environment is gone has nobody to tell, and is stopped.
  void settler_gone() noexcept override {
    if (const auto held = box.lock()) held->call = nullptr;
    if (const auto running = walk.lock()) running->cancel();
  }
};

// The patterns, joined by NUL in one string.
std::vector<std::string> split_patterns(std::string_view joined) {
  std::vector<std::string> patterns;
  if (joined.empty()) return patterns;
  for (;;) {
    const auto end = joined.find('\0');
    patterns.emplace_back(joined.substr(0, end));
    if (end == std::string_view::npos) return patterns;
    joined.remove_prefix(end + 1);
  }
}

// The breakdown's depth: undefined for none, else a number up to
// max_breakdown_depth (lib/folder_size.js has checked it).
result<std::optional<std::size_t>> read_depth(napi_env env, napi_value depth) {
  napi_valuetype type = napi_undefined;
  SIZEWALK_CALL(napi_typeof(env, depth, &type),
                "Failed to read the depth of the breakdown");
  if (type == napi_undefined) return std::nullopt;
  std::uint32_t levels = 0;
  SIZEWALK_CALL(napi_get_value_uint32(env, depth, &levels),
                "Failed to read the depth of the breakdown");
  if (levels > folder_size::max_breakdown_depth) {
    return std::unexpected(addon_error(
        addon_status::InvalidArg, "The depth of the breakdown is too large"));
  }
  return levels;
}

// How many files of each directory to list: undefined for none, else a
// count, 0xFFFFFFFF for all (lib/folder_size.js has checked it).
result<std::optional<std::size_t>> read_files(napi_env env, napi_value files) {
  napi_valuetype type = napi_undefined;
  SIZEWALK_CALL(napi_typeof(env, files, &type),
                "Failed to read how many files to list");
  if (type == napi_undefined) return std::nullopt;
  std::uint32_t count = 0;
  SIZEWALK_CALL(napi_get_value_uint32(env, files, &count),
                "Failed to read how many files to list");
  if (count == UINT32_MAX) return folder_size::all_files;
  return count;
}

void inode_box_finalized(napi_env, void* data, void*) {
  delete static_cast<std::shared_ptr<folder_size::inode_set>*>(data);
}

// The set behind a handle of createInodeSet's; undefined gives null.
result<std::shared_ptr<folder_size::inode_set>> inode_set_of(napi_env env,
                                                             napi_value set) {
  napi_valuetype type = napi_undefined;
  SIZEWALK_CALL(napi_typeof(env, set, &type), "Failed to read the inode set");
  if (type == napi_undefined) return nullptr;
  void* data = nullptr;
  SIZEWALK_CALL(napi_unwrap(env, set, &data), "Failed to read the inode set");
  if (data == nullptr) {
    return std::unexpected(
        addon_error(addon_status::InvalidArg, "The inode set has no handle"));
  }
  return *static_cast<std::shared_ptr<folder_size::inode_set>*>(data);
}

result<folder_size::folder_size_options> read_options(
    napi_env env, napi_value flags, napi_value threads, napi_value exclude,
    napi_value depth, napi_value files, napi_value largest, napi_value inodes,
    napi_value exclude_paths) {
  std::uint32_t bits = 0;
  SIZEWALK_CALL(napi_get_value_uint32(env, flags, &bits),
                "Failed to read the flags of the walk");
  std::uint32_t tasks = 0;
  SIZEWALK_CALL(napi_get_value_uint32(env, threads, &tasks),
                "Failed to read the thread count");
  SIZEWALK_ASSIGN_OR_RETURN(const std::string joined,
                            read_string_utf8(env, exclude));
  SIZEWALK_ASSIGN_OR_RETURN(const auto levels, read_depth(env, depth));
  SIZEWALK_ASSIGN_OR_RETURN(const auto listed, read_files(env, files));
  std::uint32_t most = 0;
  napi_valuetype largest_type = napi_undefined;
  SIZEWALK_CALL(napi_typeof(env, largest, &largest_type),
                "Failed to read how many of the largest files to give");
  if (largest_type != napi_undefined) {
    SIZEWALK_CALL(napi_get_value_uint32(env, largest, &most),
                  "Failed to read how many of the largest files to give");
  }
  SIZEWALK_ASSIGN_OR_RETURN(auto set, inode_set_of(env, inodes));
  napi_valuetype paths_type = napi_undefined;
  SIZEWALK_CALL(napi_typeof(env, exclude_paths, &paths_type),
                "Failed to read the path patterns");
  std::string joined_paths;
  if (paths_type != napi_undefined) {
    SIZEWALK_ASSIGN_OR_RETURN(joined_paths,
                              read_string_utf8(env, exclude_paths));
  }

  folder_size::folder_size_options options;
  for (const folder_size_flag& flag : folder_size_flag_table) {
    if ((bits & flag.bit) != 0) flag.set(options);
  }
  options.exclude = split_patterns(joined);
  options.depth = levels;
  options.files = listed;
  options.largest_files = most;
  options.inodes = std::move(set);
  options.exclude_paths = split_patterns(joined_paths);
  const std::size_t workers = runtime_worker_count();
  options.max_tasks = tasks == 0 || tasks > workers ? workers : tasks;
  return options;
}

void box_finalized(napi_env, void* data, void*) {
  delete static_cast<std::shared_ptr<walk_box>*>(data);
}

// The steps of startFolderSize; the first failure ends them.
result<napi_value> start(napi_env env, napi_callback_info info) {
  std::size_t argc = 9;
  napi_value argv[9] = {nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr};
  SIZEWALK_CALL(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                "Failed to initialize napi function call.");
  SIZEWALK_ASSIGN_OR_RETURN(auto path, path_from_js(env, argv[0]));
  SIZEWALK_ASSIGN_OR_RETURN(
      auto options, read_options(env, argv[1], argv[2], argv[3], argv[4],
                                 argv[5], argv[6], argv[7], argv[8]));

  napi_value handle = nullptr;
  SIZEWALK_CALL(napi_create_object(env, &handle),
                "Failed to create the walk's handle");
  auto box =
      std::make_unique<std::shared_ptr<walk_box>>(std::make_shared<walk_box>());
  const std::shared_ptr<walk_box> filled = *box;
  SIZEWALK_CALL(
      napi_wrap(env, handle, box.get(), box_finalized, nullptr, nullptr),
      "Failed to create the walk's handle");
  (void)box.release();  // the wrap's finalizer owns it now
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value pair, new_object(env));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, pair, "walk", handle));

  call_hold<walk_call> call(new walk_call);
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value promise,
                            call->create_promise(env));
  auto made = set_property(env, pair, "promise", promise);
  if (made) made = call->create_settler(env);
  if (!made) {
    call->abandon(env);
    return std::unexpected(std::move(made.error()));
  }

  // The settler's hold keeps the record alive here: it can only go on this
  // thread.
  walk_call& pending = *call;
  std::shared_ptr<folder_size_walk> walk;
  try {
    walk = folder_size_walk::start(
        std::move(path), std::move(options), std::make_shared<pool_spawner>(),
        [held = std::move(call)](folder_size::walk_outcome outcome) {
          held->outcome = std::move(outcome);
          held->deliver();
        });
  } catch (const std::bad_alloc&) {
    throw;  // ends the process: exhausted memory is no ordinary failure
  } catch (...) {
    // No task was queued, so nothing will deliver.
    pending.abandon(env);
    return std::unexpected(
        addon_error(addon_status::GenericFailure, "Failed to start the walk"));
  }
  pending.walk = walk;
  pending.box = filled;
  filled->walk = std::move(walk);
  filled->call = &pending;
  return pair;
}

result<walk_box*> box_of(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1] = {nullptr};
  SIZEWALK_CALL(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                "Failed to initialize napi function call.");
  void* data = nullptr;
  SIZEWALK_CALL(napi_unwrap(env, argv[0], &data),
                "Failed to read the walk's handle");
  if (data == nullptr) {
    return std::unexpected(
        addon_error(addon_status::InvalidArg, "The walk has no handle"));
  }
  return static_cast<std::shared_ptr<walk_box>*>(data)->get();
}

result<napi_value> progress(napi_env env, napi_callback_info info) {
  SIZEWALK_ASSIGN_OR_RETURN(const walk_box* box, box_of(env, info));
  return counts_to_js(env, box->progress());
}

result<napi_value> cancel(napi_env env, napi_callback_info info) {
  SIZEWALK_ASSIGN_OR_RETURN(walk_box * box, box_of(env, info));
  if (!box->cancelled_at) box->cancelled_at = std::chrono::steady_clock::now();
  // Nothing to stop once settled.
  if (box->walk) box->walk->cancel();
  napi_value undefined = nullptr;
  SIZEWALK_CALL(napi_get_undefined(env, &undefined), "Failed to get undefined");
  return undefined;
}

result<napi_value> create_inode_set(napi_env env, napi_callback_info) {
  napi_value handle = nullptr;
  SIZEWALK_CALL(napi_create_object(env, &handle),
                "Failed to create the inode set");
  auto box = std::make_unique<std::shared_ptr<folder_size::inode_set>>(
      std::make_shared<folder_size::inode_set>());
  SIZEWALK_CALL(
      napi_wrap(env, handle, box.get(), inode_box_finalized, nullptr, nullptr),
      "Failed to create the inode set");
  (void)box.release();  // the wrap's finalizer owns it now
  return handle;
}

// The set and the identity of an inodeSet call: (set, device, inode).
struct inode_call {
  std::shared_ptr<folder_size::inode_set> set;
  folder_size::file_identity identity{};
};

result<inode_call> read_inode_call(napi_env env, napi_callback_info info,
                                   bool with_identity) {
  std::size_t argc = 3;
  napi_value argv[3] = {nullptr, nullptr, nullptr};
  SIZEWALK_CALL(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                "Failed to initialize napi function call.");
  inode_call call;
  SIZEWALK_ASSIGN_OR_RETURN(call.set, inode_set_of(env, argv[0]));
  if (!call.set) {
    return std::unexpected(
        addon_error(addon_status::InvalidArg, "The inode set has no handle"));
  }
  if (!with_identity) return call;
  bool lossless = true;
  SIZEWALK_CALL(napi_get_value_bigint_uint64(env, argv[1],
                                             &call.identity.device, &lossless),
                "Failed to read the device");
  SIZEWALK_CALL(napi_get_value_bigint_uint64(env, argv[2], &call.identity.inode,
                                             &lossless),
                "Failed to read the inode");
  return call;
}

result<napi_value> inode_set_add(napi_env env, napi_callback_info info) {
  SIZEWALK_ASSIGN_OR_RETURN(const inode_call call,
                            read_inode_call(env, info, true));
  return bool_value(
      env,
      call.set->take(call.identity, folder_size::inode_set::outside_owner) ==
          folder_size::inode_set::claim::first);
}

result<napi_value> inode_set_has(napi_env env, napi_callback_info info) {
  SIZEWALK_ASSIGN_OR_RETURN(const inode_call call,
                            read_inode_call(env, info, true));
  return bool_value(env, call.set->contains(call.identity));
}

result<napi_value> inode_set_size(napi_env env, napi_callback_info info) {
  SIZEWALK_ASSIGN_OR_RETURN(const inode_call call,
                            read_inode_call(env, info, false));
  return number_value(env, static_cast<double>(call.set->size()));
}

result<napi_value> unref(napi_env env, napi_callback_info info) {
  SIZEWALK_ASSIGN_OR_RETURN(walk_box * box, box_of(env, info));
  // A walk that is merely slow to end (a loaded machine) keeps its caller:
  // only one with a turn held since before its stop lets go.
  const bool held = box->call != nullptr && box->cancelled_at &&
                    runtime_task_running_since(*box->cancelled_at);
  if (held) box->call->let_loop_go(env);
  return bool_value(env, held);
}

// Each handler: its steps, and a throw at the edge.
template <result<napi_value> (*steps)(napi_env, napi_callback_info)>
napi_value handler(napi_env env, napi_callback_info info) {
  auto value = steps(env, info);
  if (value) return *value;
  throw_error(env, std::move(value.error()));
  return nullptr;
}

// Linked as an object, never from a static library (see CMakeLists.txt), so
// these installers are kept.
struct export_installer {
  export_installer() {
    register_export("startFolderSize", [](napi_env env) {
      return create_function(env, "startFolderSize", handler<start>,
                             "Failed to register function `startFolderSize`");
    });
    register_export("cancelFolderSize", [](napi_env env) {
      return create_function(env, "cancelFolderSize", handler<cancel>,
                             "Failed to register function `cancelFolderSize`");
    });
    register_export("unrefFolderSize", [](napi_env env) {
      return create_function(env, "unrefFolderSize", handler<unref>,
                             "Failed to register function `unrefFolderSize`");
    });
    register_export("folderSizeProgress", [](napi_env env) {
      return create_function(
          env, "folderSizeProgress", handler<progress>,
          "Failed to register function `folderSizeProgress`");
    });
    register_export("createInodeSet", [](napi_env env) {
      return create_function(env, "createInodeSet", handler<create_inode_set>,
                             "Failed to register function `createInodeSet`");
    });
    register_export("inodeSetAdd", [](napi_env env) {
      return create_function(env, "inodeSetAdd", handler<inode_set_add>,
                             "Failed to register function `inodeSetAdd`");
    });
    register_export("inodeSetHas", [](napi_env env) {
      return create_function(env, "inodeSetHas", handler<inode_set_has>,
                             "Failed to register function `inodeSetHas`");
    });
    register_export("inodeSetSize", [](napi_env env) {
      return create_function(env, "inodeSetSize", handler<inode_set_size>,
                             "Failed to register function `inodeSetSize`");
    });
  }
} const installer;

}  // namespace
}  // namespace sizewalk::addon
