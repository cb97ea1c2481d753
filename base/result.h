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

// Statement forms of QM_TRY, portable to compilers without statement
// expressions: new code uses these.
//
//   QM_RETURN_IF_ERROR(store.put(grant, request));
//   QM_ASSIGN_OR_RETURN(auto page, store.list_page(request));
#define QM_RESULT_CONCAT_INNER_(a, b) a##b
#define QM_RESULT_CONCAT_(a, b) QM_RESULT_CONCAT_INNER_(a, b)

#define QM_RETURN_IF_ERROR(...)                                       \
  do {                                                                \
    auto&& qm_status_ = (__VA_ARGS__);                                \
    if (!qm_status_) [[unlikely]]                                     \
      return ::std::unexpected(std::move(qm_status_).error());        \
  } while (false)

#define QM_ASSIGN_OR_RETURN(lhs, ...)                                             \
  QM_ASSIGN_OR_RETURN_IMPL_(QM_RESULT_CONCAT_(qm_result_, __COUNTER__), lhs, __VA_ARGS__)
#define QM_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)                      \
  auto&& tmp = (__VA_ARGS__);                                         \
  if (!tmp) [[unlikely]]                                              \
    return ::std::unexpected(std::move(tmp).error());                 \
  lhs = std::move(tmp).value()
