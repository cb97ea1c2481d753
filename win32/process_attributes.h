// What the implementations read of an attribute list (win32/process.h),
// whose calls are the layer's own record of it (win32/process_attributes.cpp).
#pragma once

#include <optional>
#include <vector>

#include "win32/process.h"

namespace quillmere::win32 {

struct ProcThreadAttributeAccess {
  static const std::optional<std::vector<HandleValue>>& handles(const ProcThreadAttributeList& l) {
    return l.handle_list_;
  }
  static const std::optional<std::vector<HandleValue>>& jobs(const ProcThreadAttributeList& l) {
    return l.job_list_;
  }
  static bool ready(const ProcThreadAttributeList& l) { return l.initialized_; }
};

}  // namespace quillmere::win32
