// Process and thread objects of the stand-in. A process object holds a
// pidfd, so it keeps referring to its process after the process id is reused;
// the primary thread of a process the layer starts is the gate at which the
// child waits before it runs its program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "win32/process.h"
#include "win32/security.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/process_registry.h"

namespace quillmere::win32::standin {

class ProcessObject final : public KernelObject {
 public:
  // Takes `pidfd`. `reap`: a child of this process that this object reaps
  // once it has ended (the handle CreateProcessW gave).
  ProcessObject(int pidfd, ProcessIdentity identity, bool reap);
  ~ProcessObject() override;
  ProcessObject(const ProcessObject&) = delete;
  ProcessObject& operator=(const ProcessObject&) = delete;

  int pidfd() const { return pidfd_; }
  const ProcessIdentity& identity() const { return identity_; }
  bool ended() const;
  // The exit code of an ended process: the recorded one, else the host
  // status of a child (then recorded for other processes).
  Win32Result<DWORD> exit_code() const;

  Win32Result<DWORD> wait(DWORD timeout_ms) override;
  Win32Result<ObjectTransfer> transfer() const override;
  // The process's descriptor as this process keeps it: one for every
  // handle of it here.
  KernelObjectSecurity* kernel_security() override;

 private:
  int pidfd_;
  ProcessIdentity identity_;
  bool reap_;
  // The recorded exit code once read or written (-1 before): a record never
  // changes, so it is read once, and the end needs no second write.
  mutable std::atomic<std::int64_t> recorded_{-1};
  std::mutex security_mutex_;
  std::shared_ptr<KernelObjectSecurity> security_;
};

class PrimaryThreadObject final : public KernelObject {
 public:
  // Takes `gate`, the creator's end of the child's gate; -1 for a thread
  // opened by id, which only the creator could resume.
  PrimaryThreadObject(int gate, ProcessIdentity process, bool suspended);
  ~PrimaryThreadObject() override;
  PrimaryThreadObject(const PrimaryThreadObject&) = delete;
  PrimaryThreadObject& operator=(const PrimaryThreadObject&) = delete;

  const ProcessIdentity& process() const { return process_; }
  bool gated() const { return gate_ >= 0; }
  // Opens the gate; the previous suspend count. A process that does not
  // connect to its window station and desktop (`connects`; absent: as its
  // startup record says) ends there with STATUS_DLL_INIT_FAILED.
  DWORD resume(std::optional<bool> connects = std::nullopt);

  Win32Result<ObjectTransfer> transfer() const override;
  KernelObjectSecurity* kernel_security() override;

 private:
  int gate_;
  ProcessIdentity process_;
  std::atomic<bool> suspended_;
  std::mutex security_mutex_;
  std::shared_ptr<KernelObjectSecurity> security_;
};

// The object of a process handle (the pseudo handle included) holding every
// right of `needed`.
Win32Result<ProcessObject*> process_object(const Handle& process, DWORD needed);
// The same for the queries, which either query right allows.
Win32Result<ProcessObject*> queryable_process(const Handle& process);

// A new process object for an existing process; ERROR_INVALID_PARAMETER when
// there is none with that id.
Win32Result<std::shared_ptr<ProcessObject>> open_process_object(pid_t pid);

// The access an open of `process` by this process gets for `desired`
// (MAXIMUM_ALLOWED: all it may have), checked against the process's
// descriptor for the current token; ERROR_ACCESS_DENIED for rights it does
// not grant, a look at the process (PROCESS_QUERY_LIMITED_INFORMATION,
// SYNCHRONIZE) included.
Win32Result<DWORD> process_open_access(ProcessObject& process, DWORD desired);

// The same for an open of the primary thread `thread`, against the thread's
// descriptor.
Win32Result<DWORD> thread_open_access(PrimaryThreadObject& thread, DWORD desired);

// How the stand-in starts a process. Each field has its default written out,
// so that a designated initializer may leave any of them out.
struct ProcessStart {
  // The child's token; absent: its creator's.
  std::optional<TokenRecord> token;
  // The child's token elevated or not; absent: as the token has it.
  std::optional<bool> elevated;
  // No standard handles shared with the creator: a console of its own.
  bool own_console = false;
  // The program file is opened as the child's token, not the creator's: a
  // start under another logon is made on the new logon's behalf.
  bool image_opened_by_child = false;
  // The start gives the child a console window even without
  // CREATE_NEW_CONSOLE among its flags.
  bool console_window = false;
  // The descriptors the creator gave the process and its thread (generic
  // rights mapped); absent: the default of the child's token.
  std::optional<SecurityBuffer> process_descriptor = std::nullopt;
  std::optional<SecurityBuffer> thread_descriptor = std::nullopt;
  // The job a service starts the process in, named: it is in that job and
  // in none of its creator's.
  std::optional<std::string> service_job = std::nullopt;
};

// The host's boot time in Unix seconds, and clock ticks in 100-nanosecond
// units: the clock of GetProcessTimes.
std::uint64_t boot_time_seconds();
std::uint64_t ticks_to_100ns(std::uint64_t ticks);

// CreateProcessW's work, without its checks of the startup information.
Win32Result<ProcessInformation> create_process(
    std::optional<std::u16string_view> application_name, std::u16string_view command_line,
    bool inherit_handles, DWORD creation_flags, const std::u16string* environment,
    std::optional<std::u16string_view> current_directory, const StartupInfo& startup,
    const ProcThreadAttributeList* attributes, const ProcessStart& start);

}  // namespace quillmere::win32::standin
