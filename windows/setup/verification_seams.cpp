// The verification's test hook. A test seam
// (windows/setup/verification_seams.h).
#include "windows/setup/verification_seams.h"

#include "win32/seam_hook.h"
#include "windows/setup/verification.h"

namespace quillmere::windows {
#if QUILLMERE_TEST_SEAMS
namespace {
// One slot per process, filled by a test and emptied by the seam.
win32::SeamHook<> g_after_descriptor_checks;
}  // namespace

void seams::after_descriptor_checks() { g_after_descriptor_checks.run_once(); }

// A verification that fails earlier never reaches the seam, leaving the hook set.
void testing::after_next_descriptor_checks(std::function<void()> hook) {
  g_after_descriptor_checks.set(std::move(hook));
}
#else
// Lets the verification call it unconditionally.
void seams::after_descriptor_checks() {}
#endif
}  // namespace quillmere::windows
