// The namespace SID of a new installation and the first state made around
// it, and the text of SIDs made from random bytes.
#include <span>

#include "win32/random.h"
#include "windows/capability/state.h"

namespace quillmere::windows::capability {

std::string sid_with_sub_authorities(std::string_view prefix, std::span<const std::uint8_t> bytes) {
  std::string sid(prefix);
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    std::uint32_t value = static_cast<std::uint32_t>(bytes[at]) |
                          static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                          static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                          static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    sid += '-';
    sid += std::to_string(value);
  }
  return sid;
}

Result<std::string, CapabilityModelError> random_namespace_sid() {
  std::array<std::uint8_t, 16> bytes{};
  if (!win32::ProcessPrng(bytes))
    return Err(CapabilityModelError::of(CapabilityModelError::Kind::Random));
  return sid_with_sub_authorities("S-1-5-21", bytes);
}

Result<CapabilityState, CapabilityModelError> CapabilityState::create_new() {
  CapabilityState state;
  QM_ASSIGN_OR_RETURN(state.namespace_sid, random_namespace_sid());
  QM_RETURN_IF_ERROR(state.validate());
  return state;
}

}  // namespace quillmere::windows::capability
