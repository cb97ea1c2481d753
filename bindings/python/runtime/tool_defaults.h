// The module's default tool identity. Macros as well as constants: the text
// signatures and the stub spell the defaults inside their string literals.
#pragma once

#include <string_view>

#define QUILLMERE_DEFAULT_TOOL_ID "quillmere-python"
#define QUILLMERE_DEFAULT_TOOL_VERSION "0.5.0"

namespace quillmere::runtime {

inline constexpr std::string_view kDefaultToolId = QUILLMERE_DEFAULT_TOOL_ID;
inline constexpr std::string_view kDefaultToolVersion = QUILLMERE_DEFAULT_TOOL_VERSION;
inline constexpr std::string_view kArchitecture = "x86_64";

}  // namespace quillmere::runtime
