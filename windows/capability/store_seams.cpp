// The capability store's test hook. A test seam
// (windows/capability/store_seams.h).
#include "windows/capability/store_seams.h"

#include "win32/seam_hook.h"
#include "windows/capability/store.h"

namespace quillmere::windows::capability {
#if QUILLMERE_TEST_SEAMS
namespace {
win32::SeamHook<> g_before_read_back;
}  // namespace

void seams::before_read_back() { g_before_read_back.run_once(); }

void testing::before_next_read_back(std::function<void()> hook) {
  g_before_read_back.set(std::move(hook));
}
#else
void seams::before_read_back() {}
#endif
}  // namespace quillmere::windows::capability
