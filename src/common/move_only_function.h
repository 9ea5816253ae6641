// sizewalk::move_only_function: std::move_only_function where the C++
// library has it (libstdc++ 12 and later), else a small one of our own with
// the same use: a callable that may own what cannot be copied, moved and
// called, never copied. libc++ (19 at least) has std::expected but not
// this, and a source build with Clang and libc++ must still compile.
#pragma once

#include <functional>

#if defined(__cpp_lib_move_only_function)

namespace sizewalk {

template <class Signature>
using move_only_function = std::move_only_function<Signature>;

}  // namespace sizewalk

#else

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace sizewalk {

template <class Signature>
class move_only_function;

// Only the plain signatures the project uses: not const, not noexcept, no
// reference qualifier. The callable lives on the heap (std's keeps small
// ones inline); a failed allocation throws std::bad_alloc, as std's may.
template <class R, class... Args>
class move_only_function<R(Args...)> final {
 public:
  move_only_function() noexcept = default;
  move_only_function(std::nullptr_t) noexcept {}

  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, move_only_function> &&
           std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
      move_only_function(F&& f) {
    using stored = std::decay_t<F>;
    // A null function pointer (or pointer to member) makes an empty one,
    // as with std's.
    if constexpr (std::is_pointer_v<stored> ||
                  std::is_member_pointer_v<stored>) {
      if (f == nullptr) return;
    }
    callable_ = std::make_unique<holder<stored> >(std::forward<F>(f));
  }

  move_only_function(move_only_function&&) noexcept = default;
  move_only_function& operator=(move_only_function&&) noexcept = default;
  move_only_function& operator=(std::nullptr_t) noexcept {
    callable_.reset();
    return *this;
  }
  move_only_function(const move_only_function&) = delete;
  move_only_function& operator=(const move_only_function&) = delete;
  ~move_only_function() = default;

  explicit operator bool() const noexcept { return callable_ != nullptr; }
  friend bool operator==(const move_only_function& f, std::nullptr_t) noexcept {
    return f.callable_ == nullptr;
  }

  // Calling an empty one is undefined, as with std's.
  R operator()(Args... args) {
    return callable_->call(std::forward<Args>(args)...);
  }

  void swap(move_only_function& other) noexcept {
    callable_.swap(other.callable_);
  }

 private:
  struct callable {
    virtual ~callable() = default;
    virtual R call(Args&&... args) = 0;
  };

  template <class F>
  struct holder final : callable {
    template <class G>
    explicit holder(G&& g) : f(std::forward<G>(g)) {}
    // std::invoke_r, which libc++ 16 lacks.
    R call(Args&&... args) override {
      if constexpr (std::is_void_v<R>) {
        std::invoke(f, std::forward<Args>(args)...);
      } else {
        return std::invoke(f, std::forward<Args>(args)...);
      }
    }
    F f;
  };

  std::unique_ptr<callable> callable_;
};

}  // namespace sizewalk

#endif
