// The materialization's test hook. A test seam
// (windows/filesystem/materialize_seams.h).
#include "windows/filesystem/materialize_seams.h"

#include "win32/seam_hook.h"
#include "windows/filesystem/materialize.h"

namespace quillmere::windows::filesystem {
#if QUILLMERE_TEST_SEAMS
namespace {
win32::SeamHook<std::string_view> g_before_step;
}  // namespace

void seams::before_materialization_step(std::string_view step) { g_before_step.run(step); }

void testing::before_materialization_step(std::function<void(std::string_view)> hook) {
  g_before_step.set(std::move(hook));
}
#else
// Without the test seams the setter does not exist and this call has an empty body, so the code
// that calls it before each step needs no condition of its own around it.
void seams::before_materialization_step(std::string_view) {}
#endif
}  // namespace quillmere::windows::filesystem
