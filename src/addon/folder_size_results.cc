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

// The nodes below `root` as { name, bytes, files, directories, children }
// objects in their order, made without recursion: a chain of nodes may be
// max_breakdown_depth long.
result<napi_value> children_to_js(
    napi_env env, const folder_size_node& root,
    const folder_size::folder_size_totals::shown& shows) {
  struct to_fill {
    const folder_size_node* node;
    napi_value children;
  };
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value top,
                            new_array(env, root.children.size()));
  std::vector<to_fill> left = {{&root, top}};
  while (!left.empty()) {
    const to_fill next = left.back();
    left.pop_back();
    for (std::size_t i = 0; i < next.node->children.size(); ++i) {
      const folder_size_node& child = next.node->children[i];
      SIZEWALK_ASSIGN_OR_RETURN(const napi_value object, new_object(env));
      SIZEWALK_ASSIGN_OR_RETURN(const napi_value name,
                                text_value(env, child.name));
      SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "name", name));
      SIZEWALK_RETURN_IF_ERROR(set_counts(env, object, child));
      SIZEWALK_ASSIGN_OR_RETURN(const napi_value below,
                                new_array(env, child.children.size()));
      SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "children", below));
      if (child.details) {
        SIZEWALK_RETURN_IF_ERROR(
            set_node_details(env, object, *child.details, shows));
      }
      SIZEWALK_RETURN_IF_ERROR(set_element(env, next.children, i, object));
      left.push_back({&child, below});
    }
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
