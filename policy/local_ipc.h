// Local-IPC endpoints: a unix-domain socket by its path or a Windows named
// pipe by its name, with the rules a pipe name and a socket path must meet,
// the normalised spelling of a configured pipe name, and endpoint equality.
//
//   QM_ASSIGN_OR_RETURN(auto pipe,
//   validate_named_pipe_name(NativeString("\\\\.\\Pipe\\MyService"))); pipe.display();  //
//   "pipe:\\.\pipe\myservice"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/native_string.h"
#include "base/result.h"
#include "policy/error.h"

namespace quillmere::policy {

// `\\.\pipe\`: every named-pipe name begins with it, ASCII case ignored.
inline constexpr std::string_view NAMED_PIPE_PREFIX = "\\\\.\\pipe\\";
// The longest pipe name, prefix included, in UTF-16 code units.
inline constexpr std::size_t kMaxNamedPipeLength = 256;

struct LocalIpcEndpoint {
  enum class Kind : uint8_t { UnixSocket, WindowsNamedPipe };
  Kind kind = Kind::UnixSocket;
  // The socket path of UnixSocket, the pipe name of WindowsNamedPipe.
  NativeString text;

  static LocalIpcEndpoint unix_socket(NativeString path) {
    return {Kind::UnixSocket, std::move(path)};
  }
  static LocalIpcEndpoint windows_named_pipe(NativeString name) {
    return {Kind::WindowsNamedPipe, std::move(name)};
  }
  bool is_unix_socket() const { return kind == Kind::UnixSocket; }
  bool is_named_pipe() const { return kind == Kind::WindowsNamedPipe; }
  const NativeString& path() const { return text; }
  const NativeString& name() const { return text; }

  // Nothing, or InvalidLocalIpcEndpoint with the text as given.
  static Result<void, PolicyError> validate(const LocalIpcEndpoint& endpoint);
  // "unix:{}" or "pipe:{}" (an unpaired surrogate shown as U+FFFD).
  std::string display() const;

  friend bool operator==(const LocalIpcEndpoint& a, const LocalIpcEndpoint& b);
};

// Consistent with local_ipc_endpoints_equal.
struct LocalIpcEndpointHash {
  std::size_t operator()(const LocalIpcEndpoint& endpoint) const noexcept;
};

// A WindowsNamedPipe holding the normalised name (`\\.\pipe\` and the
// component in ASCII lower case), or InvalidLocalIpcEndpoint.
Result<LocalIpcEndpoint, PolicyError> validate_named_pipe_name(NativeString name);
// The socket path of the unix-domain socket family (it begins with `/`),
// unchanged, or EmptyPath, PathContainsNul, ExpectedAbsolute, ParentTraversal.
Result<NativeString, PolicyError> classify_local_ipc_path(NativeString path);
// Pipes: the same bytes. Sockets: equal path components under Windows path
// rules, drive letters without regard to case, other names byte for byte.
bool local_ipc_endpoints_equal(const LocalIpcEndpoint& a, const LocalIpcEndpoint& b);
std::size_t utf16_len(const NativeString& text);
std::string ascii_lowercase(std::string_view text);

}  // namespace quillmere::policy
