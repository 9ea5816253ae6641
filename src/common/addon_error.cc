/*
 * Moves errors and the values they own between holders, and renders one as text for diagnostics.
 * Ownership sits in unique_ptrs, so taking a cause or origin leaves null behind.
 */
#include "common/addon_error.h"

#include <utility>

#include "common/text.h"

namespace sizewalk {

addon_error::addon_error(addon_status status, std::string_view reason)
    : status_(status), reason_(reason) {}

addon_error& addon_error::operator=(addon_error&& other) noexcept {
  // Without this check, self-assignment would destroy the origin in the reset below.
  if (this != &other) {
    // Member-wise assignment would follow declaration order and drop the old cause chain before
    // the origin.
    origin_.reset();
    status_ = other.status_;
    reason_ = std::move(other.reason_);
    cause_ = std::move(other.cause_);
    origin_ = std::move(other.origin_);
  }
  return *this;
}

void addon_error::set_cause(addon_error cause) {
  cause_ = std::make_unique<addon_error>(std::move(cause));
}

std::unique_ptr<addon_error> addon_error::take_cause() noexcept {
  return std::move(cause_);
}

void addon_error::set_origin(std::unique_ptr<held_value> origin) noexcept {
  origin_ = std::move(origin);
}

std::unique_ptr<held_value> addon_error::take_origin() noexcept {
  return std::move(origin_);
}

std::string addon_error::diagnostic() const {
  std::string text = "Error { status: ";
  text += quoted(status_name(status_));
  text += ", reason: ";
  text += quoted(reason_);
  text += " }";
  return text;
}

}  // namespace sizewalk
