// An error of another subsystem held as a cause, whatever its type: the
// setup client's verification error in the capability state's, the pinned
// open's or the capability state's error in the setup client's. The type is
// erased where the error is made, so the code of the error that holds it
// depends on none of the subsystems whose errors it carries (the setup
// program does not compile them all). Copies share the one immutable value.
//
//   ForeignError cause(pinned_error);
//   cause.message();  // pinned_error's message (or display)
//   cause.debug();    // its debug form
//   cause.source();   // its own cause, as a view (base/error_ref.h)
//
// The texts are those the error views read (base/error_ref.h): the message
// as message() or display(), the debug form as debug() or else the message
// in parentheses.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error_ref.h"

namespace quillmere {

class ForeignError {
 public:
  // None: empty texts and no cause, for records that are filled in later.
  ForeignError() = default;

  template <class E>
    requires(!std::is_same_v<std::remove_cvref_t<E>, ForeignError> &&
             std::is_constructible_v<ErrorRef, const std::remove_cvref_t<E>&>)
  explicit ForeignError(E&& error)
      : held_(std::make_shared<const Held<std::remove_cvref_t<E>>>(std::forward<E>(error))) {}

  std::string message() const { return held_ ? held_->view().message() : std::string(); }
  // The message under the name the other error types of the tree give it.
  std::string display() const { return message(); }
  std::string debug() const { return held_ ? held_->view().debug() : std::string(); }
  // The held error's own cause, when it gives one as a view.
  std::optional<ErrorRef> source() const { return held_ ? held_->view().source() : std::nullopt; }
  // The held error's own cause as a text, for the error types that give
  // their causes so: a cause given as a text, or the message of one given as
  // a view.
  std::optional<std::string> source_text() const {
    return held_ ? held_->source_text() : std::nullopt;
  }
  // The held error, when it is of type E.
  template <class E>
  const E* as() const {
    auto* held = dynamic_cast<const Held<E>*>(held_.get());
    return held ? &held->error : nullptr;
  }

  friend bool operator==(const ForeignError& a, const ForeignError& b) {
    return a.message() == b.message() && a.debug() == b.debug();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual ErrorRef view() const = 0;
    virtual std::optional<std::string> source_text() const = 0;
  };
  template <class E>
  struct Held final : Base {
    template <class T>
    explicit Held(T&& e) : error(std::forward<T>(e)) {}
    ErrorRef view() const override { return ErrorRef(error); }
    std::optional<std::string> source_text() const override {
      if constexpr (requires {
                      { error.source() } -> std::convertible_to<std::optional<std::string>>;
                    }) {
        return error.source();
      } else {
        auto cause = view().source();
        return cause ? std::optional<std::string>(cause->message()) : std::nullopt;
      }
    }
    E error;
  };
  std::shared_ptr<const Base> held_;
};

}  // namespace quillmere
