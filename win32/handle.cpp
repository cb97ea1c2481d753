// What a Handle does alike over either implementation: moves and the
// handles made from a value; opening and closing are the implementation's.
#include <utility>

#include "win32/file.h"

namespace quillmere::win32 {

Handle::Handle(Handle&& other) noexcept
    : object_(std::move(other.object_)), value_(std::exchange(other.value_, 0)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    reset();
    object_ = std::move(other.object_);
    value_ = std::exchange(other.value_, 0);
  }
  return *this;
}

Handle::~Handle() { reset(); }

Handle Handle::pseudo(std::shared_ptr<standin::KernelObject> object, HandleValue value) {
  Handle handle;
  handle.object_ = std::move(object);
  handle.value_ = value;
  return handle;
}

Handle Handle::adopt(std::shared_ptr<standin::KernelObject> object, HandleValue value) {
  Handle handle;
  handle.object_ = std::move(object);
  handle.value_ = value;
  return handle;
}

}  // namespace quillmere::win32
