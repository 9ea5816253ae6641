/*
 * Holds an error's status, reason, nested cause and optional JavaScript reference, and renders
 * errors as escaped text for diagnostics. Ownership of the reference moves with the error: a move
 * empties the source's two origin fields, so one error releases it. Destruction, move assignment
 * and set_origin all go through release_origin, which calls a process-wide hook that must be
 * installed beforehand.
 */
#include "addon/addon_error.h"

#include <atomic>
#include <cstdio>
#include <utility>

namespace sizewalk {
namespace {

std::atomic<addon_error::origin_releaser> installed_releaser{nullptr};

}  // namespace

addon_error::addon_error(addon_status status, std::string_view reason)
    : status_(status), reason_(reason) {}

addon_error::addon_error(addon_error&& other) noexcept
    : status_(other.status_),
      reason_(std::move(other.reason_)),
      cause_(std::move(other.cause_)),
      origin_ref_(std::exchange(other.origin_ref_, nullptr)),
      origin_env_(std::exchange(other.origin_env_, nullptr)) {}

addon_error& addon_error::operator=(addon_error&& other) noexcept {
  // Without this test, a self-move would release the reference the error is meant to keep.
  if (this != &other) {
    release_origin();
    status_ = other.status_;
    reason_ = std::move(other.reason_);
    cause_ = std::move(other.cause_);
    origin_ref_ = std::exchange(other.origin_ref_, nullptr);
    origin_env_ = std::exchange(other.origin_env_, nullptr);
  }
  return *this;
}

addon_error::~addon_error() { release_origin(); }

void addon_error::set_cause(addon_error cause) {
  cause_ = std::make_unique<addon_error>(std::move(cause));
}

std::unique_ptr<addon_error> addon_error::take_cause() noexcept {
  return std::move(cause_);
}

void addon_error::set_origin(napi_env__* env, napi_ref__* ref) noexcept {
  // Lets go of an earlier reference first, so ref must not be the one already held.
  release_origin();
  origin_env_ = env;
  origin_ref_ = ref;
}

void addon_error::clear_origin() noexcept {
  origin_ref_ = nullptr;
  origin_env_ = nullptr;
}

void addon_error::install_origin_releaser(origin_releaser releaser) noexcept {
  // Pairs with the acquire load in release_origin: a thread that sees the hook also sees what was
  // written before it was installed.
  installed_releaser.store(releaser, std::memory_order_release);
}

void addon_error::release_origin() noexcept {
  if (origin_ref_ == nullptr) return;
  // Only the Node-API layer creates references, and it installs the hook
  // before it can create one.
  if (auto releaser = installed_releaser.load(std::memory_order_acquire)) {
    releaser(origin_env_, origin_ref_);
  }
  clear_origin();
}

std::string addon_error::diagnostic() const {
  std::string text = "Error { status: ";
  text += quoted(status_name(status_));
  text += ", reason: ";
  text += quoted(reason_);
  text += " }";
  return text;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // Unsigned, so UTF-8 bytes such as 0xc3 don't compare as negative and below 0x20; they are
    // copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace sizewalk
