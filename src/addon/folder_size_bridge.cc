#include "addon/folder_size_bridge.h"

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
#include "addon/js_error.h"
#include "addon/runtime_slot.h"
#include "addon/string_from_js.h"
#include "folder_size/parallel/folder_size_walk.h"

namespace sizewalk::addon {
namespace {

using folder_size::folder_size_totals;
using folder_size::folder_size_walk;

// The walk's tasks go to the process-wide pool; once it has been shut down
// (at process exit) they are dropped, and the walk never ends, which nothing
// is left to notice.
class pool_spawner final : public folder_size::task_spawner {
 public:
  void spawn(std::move_only_function<void()> work) override {
    (void)try_submit_task(std::move(work));
  }
  void spawn_blocking(std::move_only_function<void()> work) override {
    (void)try_submit_blocking_task(std::move(work));
  }
  [[nodiscard]] std::size_t blocking_threads() const noexcept override {
    return waiters_;
  }

 private:
  // Read once: the slot's lock is not to be taken at every turn.
  std::size_t waiters_ = runtime_waiter_count();
};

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
  folder_size::folder_size_progress settled;  // its last counts, once let go

  [[nodiscard]] folder_size::folder_size_progress progress() const noexcept {
    return walk ? walk->progress() : settled;
  }
  void let_go() noexcept {
    settled = progress();
    walk.reset();
  }
};

result<void> set_property(napi_env env, napi_value object, const char* name,
                          napi_value value) {
  return check_call(napi_set_named_property(env, object, name, value),
                    "Failed to set a property of the result");
}

result<napi_value> number_value(napi_env env, std::uint64_t value) {
  napi_value number = nullptr;
  // Exact up to 2^53 files, more than any file system holds.
  SIZEWALK_CALL(napi_create_double(env, static_cast<double>(value), &number),
                "Failed to create a number");
  return number;
}

result<napi_value> text_value(napi_env env, const std::string& text) {
  napi_value string = nullptr;
  SIZEWALK_CALL(napi_create_string_utf8(env, text.data(), text.size(), &string),
                "Failed to create a string");
  return string;
}

// { bytes, files, directories } into `object`.
result<void> set_counts(napi_env env, napi_value object, std::uint64_t bytes,
                        std::uint64_t files, std::uint64_t directories) {
  napi_value big = nullptr;
  SIZEWALK_CALL(napi_create_bigint_uint64(env, bytes, &big),
                "Failed to create BigInt from u64");
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "bytes", big));
  auto count = number_value(env, files);
  if (!count) return std::unexpected(std::move(count.error()));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "files", *count));
  count = number_value(env, directories);
  if (!count) return std::unexpected(std::move(count.error()));
  return set_property(env, object, "directories", *count);
}

result<napi_value> error_entry(napi_env env,
                               const folder_size::collected_error& error) {
  napi_value entry = nullptr;
  SIZEWALK_CALL(napi_create_object(env, &entry), "Failed to create an object");
  auto path = text_value(env, error.path);
  if (!path) return std::unexpected(std::move(path.error()));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, entry, "path", *path));
  auto message = text_value(env, error.message);
  if (!message) return std::unexpected(std::move(message.error()));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, entry, "message", *message));
  auto code = number_value(env, static_cast<std::uint64_t>(error.code));
  if (!code) return std::unexpected(std::move(code.error()));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, entry, "errno", *code));
  return entry;
}

// The nodes below `root` as { name, bytes, files, directories, children }
// objects in their order, made without recursion: a chain of nodes may be
// max_breakdown_depth long.
result<napi_value> children_to_js(napi_env env,
                                  const folder_size::folder_size_node& root) {
  struct to_fill {
    const folder_size::folder_size_node* node;
    napi_value children;
  };
  napi_value top = nullptr;
  SIZEWALK_CALL(napi_create_array_with_length(env, root.children.size(), &top),
                "Failed to create an array");
  std::vector<to_fill> left = {{&root, top}};
  while (!left.empty()) {
    const to_fill next = left.back();
    left.pop_back();
    for (std::size_t i = 0; i < next.node->children.size(); ++i) {
      const folder_size::folder_size_node& child = next.node->children[i];
      napi_value object = nullptr;
      SIZEWALK_CALL(napi_create_object(env, &object),
                    "Failed to create an object");
      auto name = text_value(env, child.name);
      if (!name) return std::unexpected(std::move(name.error()));
      SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "name", *name));
      SIZEWALK_RETURN_IF_ERROR(
          set_counts(env, object, child.bytes, child.files, child.directories));
      napi_value below = nullptr;
      SIZEWALK_CALL(
          napi_create_array_with_length(env, child.children.size(), &below),
          "Failed to create an array");
      SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "children", below));
      SIZEWALK_CALL(napi_set_element(env, next.children,
                                     static_cast<std::uint32_t>(i), object),
                    "Failed to set an element of the result");
      left.push_back({&child, below});
    }
  }
  return top;
}

result<napi_value> totals_to_js(napi_env env,
                                const folder_size_totals& totals) {
  napi_value object = nullptr;
  SIZEWALK_CALL(napi_create_object(env, &object), "Failed to create an object");
  SIZEWALK_RETURN_IF_ERROR(
      set_counts(env, object, totals.bytes, totals.files, totals.directories));
  napi_value errors = nullptr;
  SIZEWALK_CALL(
      napi_create_array_with_length(env, totals.errors.size(), &errors),
      "Failed to create an array");
  for (std::size_t i = 0; i < totals.errors.size(); ++i) {
    auto entry = error_entry(env, totals.errors[i]);
    if (!entry) return std::unexpected(std::move(entry.error()));
    SIZEWALK_CALL(
        napi_set_element(env, errors, static_cast<std::uint32_t>(i), *entry),
        "Failed to set an element of the result");
  }
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "errors", errors));
  if (totals.breakdown) {
    auto children = children_to_js(env, *totals.breakdown);
    if (!children) return std::unexpected(std::move(children.error()));
    SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "children", *children));
  }
  return object;
}

// One walk's pending Promise. The walk's done callback holds it, puts the
// outcome in and delivers it.
class walk_call final : public pending_call {
 public:
  result<folder_size_totals> outcome;  // by the done callback, then read here
  // JavaScript thread only.
  std::weak_ptr<folder_size_walk> walk;
  std::weak_ptr<walk_box> box;

 private:
  result<napi_value> settle(napi_env env) override {
    if (const auto held = box.lock()) held->let_go();
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return totals_to_js(env, *outcome);
  }
  // A walk whose environment is gone has nobody to tell, and is stopped.
  void settler_gone() noexcept override {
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

result<folder_size::folder_size_options> read_options(napi_env env,
                                                      napi_value flags,
                                                      napi_value threads,
                                                      napi_value exclude,
                                                      napi_value depth) {
  std::uint32_t bits = 0;
  SIZEWALK_CALL(napi_get_value_uint32(env, flags, &bits),
                "Failed to read the flags of the walk");
  std::uint32_t tasks = 0;
  SIZEWALK_CALL(napi_get_value_uint32(env, threads, &tasks),
                "Failed to read the thread count");
  auto joined = read_string_utf8(env, exclude);
  if (!joined) return std::unexpected(std::move(joined.error()));
  auto levels = read_depth(env, depth);
  if (!levels) return std::unexpected(std::move(levels.error()));

  folder_size::folder_size_options options;
  using folder_size::error_rule;
  using folder_size::hard_link_rule;
  using folder_size::size_rule;
  options.hard_links = (bits & hard_links_once) != 0 ? hard_link_rule::once
                                                     : hard_link_rule::each;
  options.size =
      (bits & allocated_size) != 0 ? size_rule::allocated : size_rule::apparent;
  options.one_file_system = (bits & one_file_system) != 0;
  options.errors =
      (bits & collect_errors) != 0 ? error_rule::collect : error_rule::fail;
  options.exclude = split_patterns(*joined);
  options.depth = *levels;
  const std::size_t workers = runtime_worker_count();
  options.max_tasks = tasks == 0 || tasks > workers ? workers : tasks;
  return options;
}

void box_finalized(napi_env, void* data, void*) {
  delete static_cast<std::shared_ptr<walk_box>*>(data);
}

// The steps of startFolderSize; the first failure ends them.
result<napi_value> start(napi_env env, napi_callback_info info) {
  std::size_t argc = 5;
  napi_value argv[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  SIZEWALK_CALL(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                "Failed to initialize napi function call.");
  auto path = path_from_js(env, argv[0]);
  if (!path) return std::unexpected(std::move(path.error()));
  auto options = read_options(env, argv[1], argv[2], argv[3], argv[4]);
  if (!options) return std::unexpected(std::move(options.error()));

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
  napi_value pair = nullptr;
  SIZEWALK_CALL(napi_create_object(env, &pair), "Failed to create an object");
  SIZEWALK_RETURN_IF_ERROR(set_property(env, pair, "walk", handle));

  call_hold<walk_call> call(new walk_call);
  auto promise = call->create_promise(env);
  if (!promise) return std::unexpected(std::move(promise.error()));
  auto made = set_property(env, pair, "promise", *promise);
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
        std::move(*path), std::move(*options), std::make_shared<pool_spawner>(),
        [held = std::move(call)](result<folder_size_totals> outcome) {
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
  auto box = box_of(env, info);
  if (!box) return std::unexpected(std::move(box.error()));
  const auto now = (*box)->progress();
  napi_value object = nullptr;
  SIZEWALK_CALL(napi_create_object(env, &object), "Failed to create an object");
  SIZEWALK_RETURN_IF_ERROR(
      set_counts(env, object, now.bytes, now.files, now.directories));
  return object;
}

result<napi_value> cancel(napi_env env, napi_callback_info info) {
  auto box = box_of(env, info);
  if (!box) return std::unexpected(std::move(box.error()));
  // Nothing to stop once settled.
  if ((*box)->walk) (*box)->walk->cancel();
  napi_value undefined = nullptr;
  SIZEWALK_CALL(napi_get_undefined(env, &undefined), "Failed to get undefined");
  return undefined;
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
    register_export("folderSizeProgress", [](napi_env env) {
      return create_function(
          env, "folderSizeProgress", handler<progress>,
          "Failed to register function `folderSizeProgress`");
    });
  }
} const installer;

}  // namespace
}  // namespace sizewalk::addon
