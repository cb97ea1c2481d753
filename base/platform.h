// The operating systems a configuration section, a request and a grant name,
// with their texts ("linux", "macos", "windows").
#pragma once

#include <cstdint>

#include "base/enum_names.h"

namespace quillmere {

enum class Platform : std::uint8_t { Linux, Macos, Windows };
QM_ENUM_NAMES(Platform, "linux", "macos", "windows")

}  // namespace quillmere
