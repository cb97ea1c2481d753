// Results and errors as values. Every fallible operation returns Result<T, E>,
// E being the error type of its module; the propagation macros below keep the
// happy path flat.
//
//   Result<Policy, PolicyError> build(...) {
//     QM_ASSIGN_OR_RETURN(auto path, validate_absolute_path(std::move(text)));
//     QM_RETURN_IF_ERROR(check_not_protected(path));
//     ...
//   }
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace quillmere {

namespace result_internal {

template <class A, class B>
std::true_type is_expected_probe(const std::expected<A, B>*);
std::false_type is_expected_probe(const void*);

template <class U>
inline constexpr bool kIsExpected =
    decltype(is_expected_probe(static_cast<const U*>(nullptr)))::value;

template <class U>
inline constexpr bool kIsUnexpected = false;
template <class G>
inline constexpr bool kIsUnexpected<std::unexpected<G>> = true;

}  // namespace result_internal

// std::expected that must be looked at: a dropped Result fails the build
// (-Werror=unused-result). It converts from and to std::expected, from a
// value and from std::unexpected (Err) as std::expected does.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  using Base::operator=;

  constexpr Result() = default;
  constexpr Result(const Result&) = default;
  constexpr Result(Result&&) = default;
  constexpr Result& operator=(const Result&) = default;
  constexpr Result& operator=(Result&&) = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}

  // The comparisons of std::expected, declared here so that they are exact
  // matches: libstdc++ 12's unconstrained `expected == U` would otherwise take
  // a Result on its right for a value and fail to compile.
  friend constexpr bool operator==(const Result& a, const Result& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a.has_value()) return bool(a.error() == b.error());
    if constexpr (std::is_void_v<T>) {
      return true;
    } else {
      return bool(*a == *b);
    }
  }
  template <class G>
  friend constexpr bool operator==(const Result& a, const std::unexpected<G>& e) {
    return !a.has_value() && bool(a.error() == e.error());
  }
  template <class U>
    requires(!std::is_void_v<T> && !result_internal::kIsExpected<U> &&
             !result_internal::kIsUnexpected<U>)
  friend constexpr bool operator==(const Result& a, const U& value) {
    return a.has_value() && bool(*a == value);
  }
};

template <class E>
constexpr auto Err(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace quillmere

// Ordinary statements (no statement expressions), so that every compiler
// takes them: on error they return it from the enclosing function, its error
// converted to the function's error type.
//
//   QM_RETURN_IF_ERROR(store.put(grant, request));
//   QM_ASSIGN_OR_RETURN(auto page, store.list_page(request));
//
// QM_ASSIGN_OR_RETURN declares a temporary in the enclosing scope: inside an
// unbraced if, loop or case it needs braces.
#define QM_RESULT_CONCAT_INNER_(a, b) a##b
#define QM_RESULT_CONCAT_(a, b) QM_RESULT_CONCAT_INNER_(a, b)

#define QM_RETURN_IF_ERROR(...)                                \
  do {                                                         \
    auto&& qm_status_ = (__VA_ARGS__);                         \
    if (!qm_status_) [[unlikely]]                              \
      return ::std::unexpected(std::move(qm_status_).error()); \
  } while (false)

#define QM_ASSIGN_OR_RETURN(lhs, ...) \
  QM_ASSIGN_OR_RETURN_IMPL_(QM_RESULT_CONCAT_(qm_result_, __COUNTER__), lhs, __VA_ARGS__)
#define QM_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)      \
  auto&& tmp = (__VA_ARGS__);                         \
  if (!tmp) [[unlikely]]                              \
    return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
