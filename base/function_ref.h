// A non-owning reference to a callable, for callbacks that run only during
// the call they are passed to (record visitors, map and list readers): no
// allocation and no copy of the callable, unlike std::function.
//
//   Status read_seq(FunctionRef<Status(Reader&)> visit);
//   reader.read_seq([&](Reader& r) { return read_item(r, items); });
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace quillmere {

template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             !std::is_function_v<std::remove_reference_t<F>> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit, like a plain callable parameter
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object),
                             std::forward<Args>(args)...);
        }) {}
  FunctionRef(R (*function)(Args...)) noexcept  // NOLINT
      : object_(reinterpret_cast<void*>(function)), call_([](void* object, Args... args) -> R {
          return reinterpret_cast<R (*)(Args...)>(object)(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_ = nullptr;
  R (*call_)(void*, Args...);
};

}  // namespace quillmere
