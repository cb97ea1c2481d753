// What a Handle refers to in the stand-in: a kernel object. Files are an
// open host descriptor plus what Windows keeps on the file object (granted
// access, share mode, delete-on-close); pipes, threads and processes keep a
// security descriptor of their own (kernel_security.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/file.h"
#include "win32/file_identity.h"
#include "win32/standin/share_table.h"

namespace quillmere::win32::standin {

class ShareRecord;
class KernelObjectSecurity;

// What another process needs to rebuild an object: its kind, the host
// descriptors that carry it (still owned by the object; the transfer sends
// copies) and its other state as text.
struct ObjectTransfer {
  std::string kind;
  std::vector<int> fds;
  std::string state;
};

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // WaitForSingleObject: WAIT_OBJECT_0 once signalled, WAIT_TIMEOUT when
  // `timeout_ms` passes first (INFINITE never passes). An object that cannot
  // be waited on is ERROR_INVALID_HANDLE.
  virtual Win32Result<DWORD> wait(DWORD timeout_ms);
  // For a duplicate into another process and for inheritance; an object
  // bound to its process is ERROR_NOT_SUPPORTED.
  virtual Win32Result<ObjectTransfer> transfer() const;
  // The descriptor of an object that keeps its own; null for files, whose
  // descriptors the file security store keeps.
  virtual KernelObjectSecurity* kernel_security() { return nullptr; }
  // A pseudo handle's object stands for whichever thread uses it; a
  // duplicate refers to this real object instead. Null: the object itself.
  virtual std::shared_ptr<KernelObject> real_object() const { return nullptr; }
};

// Rebuilds an object another process sent (`fds` are now this process's and
// owned by the result). An unknown kind is ERROR_INVALID_HANDLE.
Win32Result<std::shared_ptr<KernelObject>> import_object(const std::string& kind,
                                                         std::vector<int> fds,
                                                         const std::string& state);

// The access the handle was granted (Handle::kAnyAccess for one made without
// naming any); 0 for an invalid handle.
DWORD handle_access(const Handle& handle);
// The handle's object as T when it is one and the handle holds every right
// of `needed`: ERROR_INVALID_HANDLE for another kind, ERROR_ACCESS_DENIED for
// missing rights.
template <class T>
Win32Result<T*> object_with_access(const Handle& handle, DWORD needed) {
  auto* object = dynamic_cast<T*>(handle.object());
  if (!object) return Err(ERROR_INVALID_HANDLE);
  if ((handle_access(handle) & needed) != needed) return Err(ERROR_ACCESS_DENIED);
  return object;
}

class FileObject final : public KernelObject {
 public:
  FileObject(int fd, DWORD access, DWORD share, FileIdentity identity, bool is_directory);
  ~FileObject() override;  // delete-on-close, share record, close(fd)
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  int fd() const { return fd_; }
  DWORD access() const { return access_; }
  DWORD share() const { return share_; }
  const FileIdentity& identity() const { return identity_; }
  bool is_directory() const { return is_directory_; }
  // FILE_FLAG_DELETE_ON_CLOSE: the object is pending delete once this file
  // object closes.
  void set_delete_on_close(bool value) { delete_on_close_.store(value); }
  bool delete_on_close() const { return delete_on_close_.load(); }
  // Another process receives the same open (file pointer and locks shared);
  // the share record and delete-on-close stay with this object.
  Win32Result<ObjectTransfer> transfer() const override;

  // The open's share record (every process sees it); set once by CreateFileW.
  void attach_share(std::unique_ptr<ShareRecord> record) { share_record_ = std::move(record); }
  ShareRecord* share_record() const { return share_record_.get(); }

  // Byte ranges locked through this file object (Windows locks do not merge
  // or split, so each is unlocked as it was locked).
  struct LockRange {
    std::uint64_t offset;
    std::uint64_t length;
    bool exclusive;
  };
  std::mutex lock_mutex;
  std::vector<LockRange> locks;  // guarded by lock_mutex

 private:
  int fd_;
  DWORD access_;
  DWORD share_;
  FileIdentity identity_;
  bool is_directory_;
  std::atomic<bool> delete_on_close_{false};
  std::unique_ptr<ShareRecord> share_record_;
};

// The file object of a handle; ERROR_INVALID_HANDLE when it holds none.
Win32Result<FileObject*> file_object(const Handle& handle);

// The host descriptor of an open file (for the layer's own stores).
Win32Result<int> native_fd(const Handle& handle);

// The current host path of an open file, from /proc/self/fd.
Win32Result<std::string> host_path_of(const Handle& handle);
Win32Result<std::string> host_path_of_fd(int fd);

// Identity of a host path (not following a final link): ERROR_FILE_NOT_FOUND
// when it does not exist.
Win32Result<FileIdentity> identity_of_host_path(const std::string& host_path);

// The Windows error for an errno value.
DWORD error_from_errno(int error);
// The Winsock error (WSAEADDRINUSE and so on) for an errno value of a
// socket call; one Winsock has no code for gives error_from_errno's.
DWORD wsa_error_from_errno(int error);

}  // namespace quillmere::win32::standin
