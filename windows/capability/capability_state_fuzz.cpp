// capabilities.json may have been left half-written by a crash or changed by
// another process: feeds arbitrary bytes to the decoder and checks that every
// refusal is placed inside the input, that whatever decodes is written back
// and decodes to the same state, and that validation never fails on it in any
// other way than with a model error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fuzz_json_fragments.h"
#include "windows/capability/state.h"

namespace {

using namespace quillmere::windows::capability;

void check(std::string_view input) {
  auto state = CapabilityState::decode(input);
  if (!state) {
    if (!state.error().placed() || state.error().display().empty()) std::abort();
    return;
  }
  auto valid = state->validate();
  if (!valid && valid.error().display().empty()) std::abort();
  auto encoded = state->encode();
  if (!encoded) std::abort();  // every path is written, a lone surrogate escaped
  auto again = CapabilityState::decode(*encoded);
  if (!again || !(*again == *state)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  // Also spliced into a valid document, replacing a stretch the first two
  // bytes choose, so that short inputs reach the nested records.
  static const std::string kSample =
      R"({"version":1,"namespace_sid":"S-1-5-21-11-22-33-44","entries":[{"profile_sha256":"aa","role":"write_root",)"
      R"("path":"C:\\work","sid":"S-1-5-21-11-22-33-44-1"}],"acl_objects":[{"path":"C:\\w\\x","identity":)"
      R"({"volume_serial_number":7,"file_id":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]},"original":{"bytes":)"
      R"([2,0,8,0,0,0,0,0],"protected":false},"current":{"bytes":[2,0,8,0,0,0,0,0],"protected":true},)"
      R"("restore_parent":null}],"named_pipe_acls":[],"pending_acl_mutation":null,)"
      R"("pending_inherited_acl_release":null,"materialized_objects":[],"pending_materialization":null,)"
      R"("pending_materialization_removal":{"object":["C:\\m",[1,[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]],)"
      R"([[2,0,8,0,0,0,0,0],true],"C:\\m\\k",[2,[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,17]],[[2,0,8,0,0,0,0,0],false],)"
      R"([1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]],"phase":{"marker_delete_armed":null}}})";
  if (size >= 2) {
    std::size_t at = data[0] % kSample.size();
    std::size_t length = std::min<std::size_t>(data[1] % 8, kSample.size() - at);
    check(kSample.substr(0, at) + std::string(input.substr(2)) + kSample.substr(at + length));
  }
  return 0;
}

extern "C" const char* const* quillmere_fuzz_dictionary() {
  static const char* const kFragments[] = {
      QM_FUZZ_JSON_FRAGMENTS,
      "\"version\":1",
      "\"entries\":[]",
      "\"acl_objects\":[]",
      "\"materialized_objects\":[]",
      "\"namespace_sid\":\"S-1-5-21-1-2-3-4\"",
      "\"write_root\"",
      "\"profile_guard\"",
      "{\"write_root\":null}",
      "\"restore_parent\":",
      "\"prior\":",
      "\"next\":",
      "256",
      "-1",
      "1.5",
      "1e3",
      "\\u00e9",
      "\\ud800",
      "\\udc00",
      "\"C:\\\\w\"",
      " \n",
      nullptr,
  };
  return kFragments;
}
