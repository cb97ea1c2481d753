// Feeds arbitrary text to the SDDL reader and checks the writer against it:
// whatever is read is a valid descriptor, its text reads back to the same
// bytes, and that text is written again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "win32/security.h"

namespace {

using namespace quillmere::win32;

// Passes each input through the public SDDL calls in a fixed chain: read, validate, write, read
// again and write again. Text the reader refuses ends the run early; after that point a failed
// step or a difference between two results aborts the process, which is how the fuzzer learns of
// it. Each input is handled on its own, with no results kept here between runs. A second exported
// function hands out a fixed list of SDDL fragments.
constexpr quillmere::win32::SECURITY_INFORMATION kAll =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each byte becomes one UTF-16 unit, so characters above U+00FF are not reached. An empty input
  // gives empty text, which the reader refuses.
  std::u16string text(data, data + size);
  auto descriptor = ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1);
  if (!descriptor) return 0;
  if (!IsValidSecurityDescriptor(*descriptor)) std::abort();
  auto written =
      ConvertSecurityDescriptorToStringSecurityDescriptorW(*descriptor, SDDL_REVISION_1, kAll);
  if (!written) std::abort();
  auto again = ConvertStringSecurityDescriptorToSecurityDescriptorW(*written, SDDL_REVISION_1);
  // Bytes can be compared because make_self_relative lays the parts out in one fixed order with
  // zero padding, whatever order the text had: "G:BAO:SY" and "O:SYG:BA" give the same block.
  if (!again || *again != *descriptor) std::abort();
  // The second text is compared with the first one written, not with the input, which may be
  // spelled differently: "d:p" is read and then written as "D:P".
  auto rewritten =
      ConvertSecurityDescriptorToStringSecurityDescriptorW(*again, SDDL_REVISION_1, kAll);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}

// The list ends with a null pointer in place of a count, so new fragments go before it. It is
// static, so the returned pointer stays valid after the call.
extern "C" const char* const* quillmere_fuzz_dictionary() {
  static const char* const kFragments[] = {"O:",
                                           "G:",
                                           "D:",
                                           "P",
                                           "AI",
                                           "AR",
                                           "NO_ACCESS_CONTROL",
                                           "(",
                                           ")",
                                           ";",
                                           "A",
                                           "D",
                                           "OI",
                                           "CI",
                                           "IO",
                                           "NP",
                                           "ID",
                                           "FA",
                                           "FR",
                                           "FW",
                                           "FX",
                                           "GA",
                                           "GR",
                                           "GW",
                                           "GX",
                                           "SD",
                                           "RC",
                                           "WD",
                                           "WO",
                                           "CC",
                                           "0x",
                                           "0x1f01ff",
                                           "SY",
                                           "BA",
                                           "BU",
                                           "OW",
                                           "AU",
                                           "LS",
                                           "NS",
                                           "CO",
                                           "AC",
                                           "S-1-5-21-1-2-3-1001",
                                           "S-1-",
                                           "D:P(A;;FA;;;OW)",
                                           "(A;OICI;GA;;;SY)",
                                           nullptr};
  return kFragments;
}
