// The per-process handle table of the stand-in and the mailbox through which
// other processes place handles into it.
//
// Every process that uses the layer has a mailbox: a listening local socket
// in the abstract namespace named after its process id and start time. A
// process duplicating a handle into it reserves a value (the process
// registry's counter of the target), connects, and sends the object's
// descriptors and state with that value; the connection waits in the
// listening socket's queue until the target next looks for a value it does
// not hold, so a suspended target receives handles before it runs. A process
// the layer starts gets its mailbox from its creator, bound before it runs.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "win32/file.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/process_registry.h"

namespace quillmere::win32::standin {

struct HandleEntry {
  std::shared_ptr<KernelObject> object;
  DWORD access = 0;
  DWORD flags = 0;     // HANDLE_FLAG_*
  bool owned = false;  // a Handle holds it
};

// Places an entry no Handle owns yet, under `at` when given (an inherited or
// sent value); the value.
HandleValue place_handle(std::shared_ptr<KernelObject> object, DWORD access, DWORD flags,
                         std::optional<HandleValue> at = std::nullopt);
std::optional<HandleEntry> handle_entry(HandleValue value);
// The object a duplicate of `source` refers to: a pseudo handle's stands for
// the real object of the thread (or process) that duplicates it.
std::shared_ptr<KernelObject> duplicated_object(const Handle& source);
// The entries marked inheritable, in value order.
std::vector<std::pair<HandleValue, HandleEntry>> inheritable_handles();

// Binds this process's mailbox if it has none yet: a child may hand a
// handle to its creator before the creator has used one of its own.
void bind_own_mailbox();
// The name of a process's mailbox (without the leading NUL of the abstract
// namespace).
std::string mailbox_name(const ProcessIdentity& process);
// A bound, listening, non-blocking mailbox for `process`; its descriptor.
Win32Result<int> create_mailbox(const ProcessIdentity& process);
// Sends an object into another process's mailbox under a reserved value.
Win32Result<HandleValue> send_handle(const ProcessIdentity& target, const ObjectTransfer& transfer,
                                     DWORD access, DWORD flags);

// The kinds of objects that cross processes, each rebuilt by its own file.
using ObjectImporter = Win32Result<std::shared_ptr<KernelObject>> (*)(std::vector<int> fds,
                                                                      const std::string& state);
Win32Result<std::shared_ptr<KernelObject>> import_process(std::vector<int> fds,
                                                          const std::string& state);
Win32Result<std::shared_ptr<KernelObject>> import_thread(std::vector<int> fds,
                                                         const std::string& state);
Win32Result<std::shared_ptr<KernelObject>> import_token(std::vector<int> fds,
                                                        const std::string& state);
Win32Result<std::shared_ptr<KernelObject>> import_anonymous_pipe(std::vector<int> fds,
                                                                 const std::string& state);
Win32Result<std::shared_ptr<KernelObject>> import_named_pipe_client(std::vector<int> fds,
                                                                    const std::string& state);
Win32Result<std::shared_ptr<KernelObject>> import_file(std::vector<int> fds,
                                                       const std::string& state);
Win32Result<std::shared_ptr<KernelObject>> import_job(std::vector<int> fds,
                                                      const std::string& state);

}  // namespace quillmere::win32::standin
