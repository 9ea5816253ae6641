#include "addon/folder_size_results.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "addon/folder_size_details.h"
#include "addon/js_error.h"
#include "addon/js_values.h"

namespace sizewalk::addon {
namespace {

using folder_size::folder_size_node;
using folder_size::system_failure;

// { bytes, files, directories } into `object`.
result<void> set_counts(napi_env env, napi_value object,
                        const folder_size::walk_counts& counts) {
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value big,
                            bigint_value(env, counts.bytes));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "bytes", big));
  SIZEWALK_ASSIGN_OR_RETURN(napi_value count, count_value(env, counts.files));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "files", count));
  SIZEWALK_ASSIGN_OR_RETURN(count, count_value(env, counts.directories));
  return set_property(env, object, "directories", count);
}

// path, errno, code, syscall and reason of `failure` into `object`.
result<void> set_system_fields(napi_env env, napi_value object,
                               const system_failure& failure) {
  SIZEWALK_ASSIGN_OR_RETURN(napi_value value, text_value(env, failure.path));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "path", value));
  SIZEWALK_ASSIGN_OR_RETURN(value, number_value(env, failure.errno_value));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "errno", value));
  SIZEWALK_ASSIGN_OR_RETURN(value, text_value(env, failure.code));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "code", value));
  SIZEWALK_ASSIGN_OR_RETURN(value, text_value(env, failure.syscall));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "syscall", value));
  SIZEWALK_ASSIGN_OR_RETURN(value, text_value(env, failure.reason));
  return set_property(env, object, "reason", value);
}

result<napi_value> error_entry(napi_env env,
                               const folder_size::collected_error& error) {
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value entry, new_object(env));
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value path,
                            text_value(env, error.failure.path));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, entry, "path", path));
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value message,
                            text_value(env, error.message));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, entry, "message", message));
  SIZEWALK_RETURN_IF_ERROR(set_system_fields(env, entry, error.failure));
  return entry;
}

// One node's object, without its children's: { name, bytes, files,
// directories, children } and its details as `shows` asks, `children` (also
// given in `children`) an array of their number, yet to be filled.
result<napi_value> node_object(
    napi_env env, const folder_size_node& node,
    const folder_size::folder_size_totals::shown& shows, napi_value& children) {
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value object, new_object(env));
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value name, text_value(env, node.name));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "name", name));
  SIZEWALK_RETURN_IF_ERROR(set_counts(env, object, node));
  if (shows.index) {
    SIZEWALK_ASSIGN_OR_RETURN(const napi_value index,
                              count_value(env, node.index));
    SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "index", index));
  }
  SIZEWALK_ASSIGN_OR_RETURN(children, new_array(env, node.children.size()));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "children", children));
  if (node.details) {
    SIZEWALK_RETURN_IF_ERROR(
        set_node_details(env, object, *node.details, shows));
  }
  return object;
}

// The nodes below `root` as { name, bytes, files, directories, children }
// objects in their order, made depth first without recursion (a chain of
// nodes may be max_breakdown_depth long). Each node's handles live in a
// scope of their own, open until its children are made: the handles alive
// at a time are those of the nodes on the way down, not one per value of
// the whole breakdown (some 60 bytes a node, held to the end otherwise).
result<napi_value> children_to_js(
    napi_env env, const folder_size_node& root,
    const folder_size::folder_size_totals::shown& shows) {
  struct level {
    const folder_size_node* node;
    napi_value children;      // its array, whose elements are made next
    std::size_t next = 0;     // the index of the next of them
    napi_handle_scope scope;  // where `children` lives; null for the root's
  };
  std::vector<level> down;
  // Scopes close innermost first, on every way out.
  struct closer {
    napi_env env;
    std::vector<level>& down;
    ~closer() {
      for (; !down.empty(); down.pop_back()) {
        if (down.back().scope != nullptr) {
          napi_close_handle_scope(env, down.back().scope);
        }
      }
    }
  } const close_all{env, down};
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value top,
                            new_array(env, root.children.size()));
  down.push_back({&root, top, 0, nullptr});
  while (!down.empty()) {
    level& at = down.back();
    if (at.next == at.node->children.size()) {
      if (at.scope != nullptr) {
        SIZEWALK_CALL(napi_close_handle_scope(env, at.scope),
                      "Failed to close a handle scope");
      }
      down.pop_back();
      continue;
    }
    const std::size_t index = at.next++;
    const folder_size_node& child = at.node->children[index];
    const napi_value parent_children = at.children;
    napi_handle_scope scope = nullptr;
    SIZEWALK_CALL(napi_open_handle_scope(env, &scope),
                  "Failed to open a handle scope");
    // Owned by `down` from here, so that a failure below closes it.
    down.push_back({&child, nullptr, 0, scope});
    SIZEWALK_ASSIGN_OR_RETURN(
        const napi_value object,
        node_object(env, child, shows, down.back().children));
    SIZEWALK_RETURN_IF_ERROR(set_element(env, parent_children, index, object));
  }
  return top;
}

// The root's details and the largest files, as the options asked.
result<void> add_details(napi_env env, napi_value object,
                         const folder_size::folder_size_totals& totals) {
  if (totals.breakdown && totals.breakdown->details) {
    SIZEWALK_RETURN_IF_ERROR(set_node_details(
        env, object, *totals.breakdown->details, totals.shows));
  }
  if (totals.ncdu_scan) {
    SIZEWALK_ASSIGN_OR_RETURN(const napi_value scan,
                              shared_buffer_value(env, totals.ncdu_scan));
    SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "ncduScan", scan));
  }
  if (totals.largest_files.empty() && !totals.shows.largest) return {};
  SIZEWALK_ASSIGN_OR_RETURN(
      const napi_value largest,
      largest_files_to_js(env, totals.largest_files, totals.shows.allocated,
                          totals.shows.modified));
  return set_property(env, object, "largestFiles", largest);
}

}  // namespace

result<napi_value> totals_to_js(napi_env env,
                                const folder_size::folder_size_totals& totals) {
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value object, new_object(env));
  SIZEWALK_RETURN_IF_ERROR(set_counts(env, object, totals));
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value errors,
                            new_array(env, totals.errors.size()));
  for (std::size_t i = 0; i < totals.errors.size(); ++i) {
    SIZEWALK_ASSIGN_OR_RETURN(const napi_value entry,
                              error_entry(env, totals.errors[i]));
    SIZEWALK_RETURN_IF_ERROR(set_element(env, errors, i, entry));
  }
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "errors", errors));
  if (totals.breakdown && totals.shows.children) {
    SIZEWALK_ASSIGN_OR_RETURN(
        const napi_value children,
        children_to_js(env, *totals.breakdown, totals.shows));
    SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "children", children));
  }
  SIZEWALK_RETURN_IF_ERROR(add_details(env, object, totals));
  return object;
}

result<napi_value> counts_to_js(napi_env env,
                                const folder_size::walk_counts& counts) {
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value object, new_object(env));
  SIZEWALK_RETURN_IF_ERROR(set_counts(env, object, counts));
  return object;
}

result<napi_value> failure_to_js(napi_env env,
                                 folder_size::walk_failure failure) {
  const napi_value error = error_to_js(env, std::move(failure.error));
  if (failure.system) {
    SIZEWALK_RETURN_IF_ERROR(set_system_fields(env, error, *failure.system));
  }
  return error;
}

}  // namespace sizewalk::addon
