// The runner pipes' test hooks. A test seam (windows/runner/pipe_seams.h).
#include "windows/runner/pipe_seams.h"

#include "win32/seam_hook.h"
#include "windows/runner/pipe.h"

namespace quillmere::windows::runner {
#if QUILLMERE_TEST_SEAMS
namespace {
// Both hooks are shared by the whole program rather than tied to one pipe, so a test that sets one
// clears it again with nullptr before other tests make their pipes.
win32::SeamHook<> g_connect_thread_pause;
win32::SeamHook<const win32::Handle&> g_pipe_created;
}  // namespace

void seams::pipe_created(const win32::Handle& pipe) { g_pipe_created.run(pipe); }
void seams::connect_thread_pause() { g_connect_thread_pause.run(); }

namespace testing {
void set_connect_thread_pause(std::function<void()> pause) {
  g_connect_thread_pause.set(std::move(pause));
}
void set_pipe_created_hook(std::function<void(const win32::Handle&)> hook) {
  g_pipe_created.set(std::move(hook));
}
}  // namespace testing
#else
// The seams keep their signatures here, so their callers need no conditional code.
void seams::pipe_created(const win32::Handle&) {}
void seams::connect_thread_pause() {}
#endif
}  // namespace quillmere::windows::runner
