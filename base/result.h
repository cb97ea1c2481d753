// Results and errors as values. Every fallible operation returns Result<T, E>,
// E being the error type of its module; QM_TRY keeps the happy path flat.
//
//   Result<Policy, PolicyError> build(...) {
//     auto path = QM_TRY(validate_absolute_path(std::move(text)));
//     ...
//   }
#pragma once

#include <expected>
#include <utility>

namespace quillmere {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
constexpr auto Err(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace quillmere

// Evaluates a Result; on error returns it from the enclosing function (its
// error converted to the function's error type), else yields the value.
#define QM_TRY(...)                                                   \
  ({                                                                  \
    auto&& qm_try_result_ = (__VA_ARGS__);                            \
    if (!qm_try_result_) [[unlikely]]                                 \
      return ::std::unexpected(std::move(qm_try_result_).error());    \
    std::move(qm_try_result_).value();                                \
  })
