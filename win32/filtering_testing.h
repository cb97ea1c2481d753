// Filter conditions as the setup program writes them, for the tests of the
// filtering platform and of the connections it confines.
#pragma once

#include <optional>
#include <vector>

#include "win32/filtering.h"

namespace quillmere::win32::testing {

// The user condition on `user` (a descriptor blob that must outlive the
// result); with `gateway_port`, also TCP to 127.0.0.1 on that port.
inline std::vector<FWPM_FILTER_CONDITION0> user_conditions(FWP_BYTE_BLOB* user,
                                                           std::optional<UINT16> gateway_port) {
  std::vector<FWPM_FILTER_CONDITION0> conditions(gateway_port ? 4 : 1);
  conditions[0] = {FWPM_CONDITION_ALE_USER_ID, FWP_MATCH_EQUAL, {}};
  conditions[0].conditionValue.type = FWP_SECURITY_DESCRIPTOR_TYPE;
  conditions[0].conditionValue.sd = user;
  if (gateway_port) {
    conditions[1] = {FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, {}};
    conditions[1].conditionValue.type = FWP_UINT8;
    conditions[1].conditionValue.uint8 = 6;
    conditions[2] = {FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, {}};
    conditions[2].conditionValue.type = FWP_UINT32;
    conditions[2].conditionValue.uint32 = 0x7F000001;
    conditions[3] = {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, {}};
    conditions[3].conditionValue.type = FWP_UINT16;
    conditions[3].conditionValue.uint16 = *gateway_port;
  }
  return conditions;
}

}  // namespace quillmere::win32::testing
