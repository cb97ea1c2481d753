// A host's named pipe, served as a Windows host that lets a launch grant it
// must serve it: every client's open (Quillmere's own to read or change the
// DACL, the command's) takes an instance, and keeps it after it closes until
// the host disconnects it. This host never disconnects: it makes enough
// listening instances up front for every open of one test.
#pragma once

#include <string>
#include <vector>

#include "base/native_string.h"
#include "win32/constants.h"
#include "win32/pipe.h"

namespace quillmere::windows::testing {

inline constexpr int kHostPipeInstances = 64;

struct HostPipe {
  // Every instance shares the pipe's descriptor: any of them reads or
  // changes it.
  const win32::Handle& server() const { return instances.front(); }
  std::vector<win32::Handle> instances;
};

// The pipe `name` with the descriptor of `attributes`; the first error of
// CreateNamedPipeW when an instance cannot be made.
inline win32::Win32Result<HostPipe> serve_host_pipe(const std::string& name,
                                                    const win32::SecurityAttributes& attributes) {
  HostPipe pipe;
  for (int i = 0; i < kHostPipeInstances; ++i) {
    auto instance = win32::CreateNamedPipeW(utf8_to_utf16(name), PIPE_ACCESS_DUPLEX | WRITE_DAC,
                                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
    if (!instance) return Err(instance.error());
    pipe.instances.push_back(std::move(*instance));
  }
  return pipe;
}

}  // namespace quillmere::windows::testing
