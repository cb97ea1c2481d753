/*
 * Pairs a message with the exception type it will raise, as plain data that owns its text. The
 * makers ending in _from_string move in a string the caller has just built, while those ending in
 * _from_message copy from a view through make.
 */
#include "bindings/python/lib/pending_error.h"

namespace quillmere::python {
namespace {

using enum ExceptionType;

// The copy matters: the error may outlive the characters that the view points to.
PendingError make(ExceptionType type, std::string_view text) { return {type, std::string(text)}; }

}  // namespace

PendingError launch_error_from_string(std::string text) {
  return {QuillmereLaunchError, std::move(text)};
}
PendingError launch_error_from_message(std::string_view text) {
  return make(QuillmereLaunchError, text);
}
PendingError stream_error_from_message(std::string_view text) {
  return make(QuillmereStreamError, text);
}
PendingError process_error_from_message(std::string_view text) {
  return make(QuillmereProcessError, text);
}
PendingError permission_error_from_message(std::string_view text) {
  return make(QuillmerePermissionError, text);
}
PendingError configuration_error_from_string(std::string text) {
  return {QuillmereConfigurationError, std::move(text)};
}
PendingError configuration_error_from_message(std::string_view text) {
  return make(QuillmereConfigurationError, text);
}
PendingError initialization_error_from_string(std::string text) {
  return {QuillmereInitializationError, std::move(text)};
}
PendingError windows_setup_error_from_string(std::string text) {
  return {QuillmereWindowsSetupError, std::move(text)};
}
PendingError initialization_error_from_message(std::string_view text) {
  return make(QuillmereInitializationError, text);
}

PendingError closed_object_error(std::string_view subject) {
  // The type is fixed, so a closed store also raises the permission error and not one of the store
  // errors.
  return {QuillmerePermissionError, "Quillmere " + std::string(subject) + " is closed"};
}

}  // namespace quillmere::python
