// Pipe ends in the stand-in. An anonymous pipe is a host pipe; each
// instance of a named pipe is a Unix socket of its server, named in a state
// file of the machine root's pipe directory that holds the pipe's open
// mode, its instances and its security descriptor, and whose
// open-file-description locks say who holds the pipe:
//   byte 0  every server, shared, for its instance's whole life (a pipe
//           whose servers died is free again),
//   byte 1  every client, shared, from its open until its last handle
//           closes,
//   byte 2  the descriptor, shared to read and exclusive to change; also
//           taken by a server while it makes or ends an instance,
//   byte 3  the instances' states in the file (listening, taken by a client
//           or disconnected), exclusive to read or change them,
//   byte 4 + i  the server of instance i, exclusive.
// Both files are named by a digest of the pipe name with ASCII letters
// lowered, so names compare without ASCII case and any name fits a socket
// address.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "win32/error.h"
#include "win32/security.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/kernel_security.h"

namespace quillmere::win32::standin {

class PipeEnd : public KernelObject, public KernelObjectSecurity {
 public:
  explicit PipeEnd(ACCESS_MASK access) : access_(access) {}
  KernelObjectSecurity* kernel_security() override { return this; }
  ACCESS_MASK granted_access() const override { return access_; }
  const GENERIC_MAPPING& generic_mapping() const override { return kFileGenericMapping; }

  // The descriptor the bytes move through.
  virtual Win32Result<int> data_fd() = 0;
  // A socket (send and receive) or a host pipe (write and read).
  virtual bool is_socket() const = 0;
  // PIPE_NOWAIT: a write takes what fits at once instead of waiting.
  bool no_wait() const { return no_wait_.load(); }
  void set_no_wait(bool no_wait) { no_wait_.store(no_wait); }

 private:
  ACCESS_MASK access_;
  std::atomic<bool> no_wait_ = false;
};

class AnonymousPipeEnd final : public PipeEnd {
 public:
  // Takes `fd`; both ends of one pipe share `descriptor`.
  AnonymousPipeEnd(int fd, ACCESS_MASK access, bool is_socket,
                   std::shared_ptr<LocalDescriptor> descriptor);
  ~AnonymousPipeEnd() override;
  AnonymousPipeEnd(const AnonymousPipeEnd&) = delete;
  AnonymousPipeEnd& operator=(const AnonymousPipeEnd&) = delete;

  Win32Result<int> data_fd() override { return fd_; }
  bool is_socket() const override { return is_socket_; }
  // Another process receives the same end, with a descriptor of its own.
  Win32Result<ObjectTransfer> transfer() const override;
  Win32Result<SecurityBuffer> read_descriptor() override { return descriptor_->read(); }
  Win32Result<void> update_descriptor(
      FunctionRef<Win32Result<SecurityBuffer>(SecurityView current)> edit) override {
    return descriptor_->update(edit);
  }

 private:
  int fd_;
  bool is_socket_;
  std::shared_ptr<LocalDescriptor> descriptor_;
};

class NamedPipeEnd final : public PipeEnd {
 public:
  struct Files {
    std::string state_path;
    std::string socket_name;  // in the abstract namespace
    int state_fd = -1;
    int slot = 0;  // a server end's instance
  };
  // A server end with its listening socket, or a client end with its
  // connected socket; takes the descriptors.
  static std::shared_ptr<NamedPipeEnd> server(Files files, int listen_fd, ACCESS_MASK access);
  static std::shared_ptr<NamedPipeEnd> client(Files files, int socket_fd, ACCESS_MASK access);
  ~NamedPipeEnd() override;
  NamedPipeEnd(const NamedPipeEnd&) = delete;
  NamedPipeEnd& operator=(const NamedPipeEnd&) = delete;

  bool is_server() const { return listen_fd_ >= 0; }
  // A server end's client, taken when one is waiting; ERROR_PIPE_LISTENING
  // when none has come.
  Win32Result<int> data_fd() override;
  bool is_socket() const override { return true; }
  // A client end crosses with its connection and state file (its locks
  // with it); a server end stays in its process (ERROR_NOT_SUPPORTED).
  Win32Result<ObjectTransfer> transfer() const override;
  Win32Result<SecurityBuffer> read_descriptor() override;
  Win32Result<void> update_descriptor(
      FunctionRef<Win32Result<SecurityBuffer>(SecurityView current)> edit) override;

  // ConnectNamedPipe and DisconnectNamedPipe.
  Win32Result<void> connect();
  Win32Result<void> disconnect();
  Win32Result<DWORD> client_process_id();
  Win32Result<DWORD> server_process_id();

 private:
  NamedPipeEnd(Files files, int listen_fd, int socket_fd, ACCESS_MASK access);
  // Takes a waiting client without blocking; true when the end is connected.
  Win32Result<bool> take_waiting_client();
  bool adopt(int connection);

  Files files_;
  int listen_fd_;                // the server's listening socket, else -1
  std::atomic<int> socket_fd_;   // the connection, -1 while a server waits
  DWORD server_pid_;             // the creating process, for a server end
  std::mutex connect_mutex_;     // one taker of clients at a time
  bool disconnected_ = false;    // from DisconnectNamedPipe to ConnectNamedPipe, under the mutex
  std::mutex descriptor_mutex_;  // the byte-3 lock does not order this process's threads
};

// CreateFileW on \\.\pipe\...: the client end.
Win32Result<Handle> open_pipe_client(std::u16string_view path, DWORD desired_access);

// The pipe end of a handle, or null.
PipeEnd* pipe_end(const Handle& handle);
// ReadFile and WriteFile on a pipe end.
Win32Result<DWORD> read_pipe(PipeEnd& pipe, std::span<std::uint8_t> buffer);
Win32Result<DWORD> write_pipe(PipeEnd& pipe, std::span<const std::uint8_t> data);

}  // namespace quillmere::win32::standin
