// The SID of the user the current process runs as, in its string form: the
// owner of every installation this process sets up or uses.
#pragma once

#include <string>

#include "base/result.h"
#include "windows/contract/io_error.h"

namespace quillmere::windows {

// The token user of the current process ("S-1-5-21-...").
Result<std::string, IoError> current_user_sid();

}  // namespace quillmere::windows
