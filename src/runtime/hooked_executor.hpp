#pragma once
// The executor of a task spawned with a resume hook (resume_hook.hpp): an executor (a strand)
// whose every function runs inside the hook. Properties are forwarded to the wrapped executor,
// so blocking, work tracking and relationship behave as the strand's own.
//
// Internal to the runtime: included only by the .cpp files that spawn tasks.

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/resume_hook.hpp"

namespace vornek::runtime::detail {

template <class Inner>
class HookedExecutor {
 public:
  HookedExecutor(Inner inner, SharedResumeHook hook) noexcept
      : inner_(std::move(inner)), hook_(std::move(hook)) {}

  template <class Property>
  requires asio::can_query<const Inner&, Property>::value decltype(auto) query(
      const Property& p) const noexcept(asio::is_nothrow_query<const Inner&, Property>::value) {
    return asio::query(inner_, p);
  }

  template <class Property>
  requires asio::can_require<const Inner&, Property>::value auto require(const Property& p) const {
    using Next = std::decay_t<typename asio::require_result<const Inner&, Property>::type>;
    return HookedExecutor<Next>(asio::require(inner_, p), hook_);
  }

  template <class Property>
  requires asio::can_prefer<const Inner&, Property>::value auto prefer(const Property& p) const {
    using Next = std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>;
    return HookedExecutor<Next>(asio::prefer(inner_, p), hook_);
  }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute(Hooked<std::decay_t<Function>>{hook_, std::forward<Function>(f)});
  }

  friend bool operator==(const HookedExecutor& a, const HookedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.hook_ == b.hook_;
  }
  friend bool operator!=(const HookedExecutor& a, const HookedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  // A function with the hook it runs in; the hook is held until the function has run.
  template <class F>
  struct Hooked {
    SharedResumeHook hook;
    F f;

    void operator()() {
      hook->around([](void* self) { std::move(static_cast<Hooked*>(self)->f)(); }, this);
    }
  };

  Inner inner_;
  SharedResumeHook hook_;
};

}  // namespace vornek::runtime::detail
