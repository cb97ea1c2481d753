// A non-owning view of any error value of the tree, for code that walks a
// chain of causes without knowing the error types: the message, the debug
// form and the nested cause, if the type has one.
//
//   for (std::optional<ErrorRef> e = ErrorRef(error); e; e = e->source()) log(e->message());
//
// A type gives its message as message() or display(), its debug form as
// debug() (else the quoted message in parentheses) and its cause as source()
// returning std::optional<ErrorRef> (else none).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>

namespace quillmere {

class ErrorRef {
 public:
  template <class E>
    requires(!std::is_same_v<E, ErrorRef> &&
             (requires(const E& e) { e.message(); } || requires(const E& e) { e.display(); }))
  ErrorRef(const E& error)  // NOLINT: implicit, any error is viewable
      : object_(&error), message_(&message_of<E>), debug_(&debug_of<E>), source_(&source_of<E>) {}

  std::string message() const { return message_(object_); }
  std::string debug() const { return debug_(object_); }
  std::optional<ErrorRef> source() const { return source_(object_); }

 private:
  template <class E>
  static std::string message_of(const void* object) {
    const E& error = *static_cast<const E*>(object);
    if constexpr (requires { error.message(); }) {
      return std::string(error.message());
    } else {
      return std::string(error.display());
    }
  }
  template <class E>
  static std::string debug_of(const void* object) {
    const E& error = *static_cast<const E*>(object);
    if constexpr (requires { error.debug(); }) {
      return error.debug();
    } else {
      return "(" + message_of<E>(object) + ")";
    }
  }
  template <class E>
  static std::optional<ErrorRef> source_of(const void* object) {
    const E& error = *static_cast<const E*>(object);
    // A source() in another form (a message text) is not walked.
    if constexpr (requires {
                    { error.source() } -> std::convertible_to<std::optional<ErrorRef>>;
                  }) {
      return error.source();
    } else {
      return std::nullopt;
    }
  }

  const void* object_;
  std::string (*message_)(const void*);
  std::string (*debug_)(const void*);
  std::optional<ErrorRef> (*source_)(const void*);
};

}  // namespace quillmere
