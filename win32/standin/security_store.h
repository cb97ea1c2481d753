// The machine-root store of security descriptors, for the objects that keep
// no attribute of their own (security_records.h says which): one small file
// under the machine root ("file-security"), replaced durably under its own
// lock ("file-security.lock"), one record per object keyed by file identity
// (and birth time, where the host keeps one, so that a reused inode never
// takes a stale record). Objects without a record have the descriptor their
// nearest recorded ancestor passes down to them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "win32/error.h"
#include "win32/file_identity.h"
#include "win32/security.h"

namespace quillmere::win32::standin {

class SecurityRecordSource;

// What the store knows an object by.
struct ObjectStamp {
  FileIdentity identity;
  std::int64_t birth_ns = 0;  // 0: the host keeps no birth time
  // The host's change time, which every change of the object's attributes
  // moves on; 0 when unknown.
  std::int64_t changed_ns = 0;
  bool is_directory = false;
  bool is_symlink = false;
  bool is_special = false;  // neither file, directory nor link
  std::uint32_t links = 1;  // the names the host gives the object
};
// A file (not a directory) that the host knows by more than one name.
inline bool several_names(const ObjectStamp& stamp) {
  return !stamp.is_directory && stamp.links > 1;
}
// `st` holds the basic stats and the birth time where the host keeps one.
ObjectStamp stamp_of_statx(const struct statx& st);
Win32Result<ObjectStamp> stamp_of_fd(int fd);
// Does not follow a final link.
Win32Result<ObjectStamp> stamp_of_path(const std::string& host_path);

struct SecurityRecord {
  std::int64_t birth_ns = 0;
  SecurityBuffer descriptor;
  std::uint32_t wider_mode = 0;  // security_records.h
};
using SecurityRecords = std::map<FileIdentity, SecurityRecord>;

// The record of the object, when it has a current one.
const SecurityBuffer* find_record(const SecurityRecords& records, const ObjectStamp& stamp);

// All records. The store is only ever replaced whole by a rename, so a read
// needs no lock.
Win32Result<SecurityRecords> read_security_store();
// Reads the records under the exclusive lock, lets `change` edit them and
// writes them back durably when it returns true.
Win32Result<void> update_security_store(
    const std::function<Win32Result<bool>(SecurityRecords&)>& change);

// Serialises the descriptor sets of one object between every thread and
// process of the machine root, wherever its record lives, so that two sets
// of one object never read the same old descriptor and lose one change. An
// open-file-description lock on one byte of a lock file, chosen by the
// object's identity: nothing is written, and it goes with its holder.
class ObjectSetLock {
 public:
  static Win32Result<ObjectSetLock> take(const FileIdentity& identity);
  ObjectSetLock(ObjectSetLock&& other) noexcept;
  ObjectSetLock& operator=(ObjectSetLock&&) = delete;
  ~ObjectSetLock();

 private:
  explicit ObjectSetLock(int fd) : fd_(fd) {}
  int fd_;
};

namespace testing {
// Runs `pause` in every descriptor set of this process between reading the
// object's descriptor and writing the new one (empty: none), so that tests
// can interleave two sets.
void pause_security_sets_after_read(std::function<void()> pause);
}  // namespace testing

// ---------------------------------------------------------------------------
// The rules of Windows for file objects, as pure functions of descriptors.

// The descriptor of the host root when nothing above an object is recorded:
// owner the current user, full control for SYSTEM, Administrators and the
// user, inherited by everything below.
SecurityBuffer root_default_descriptor();

// The descriptor a new object gets under a parent with `parent` (absent: no
// parent), from the creator's descriptor `creator` (absent: none given),
// owned by `owner` (absent: the host user).
Win32Result<SecurityBuffer> new_object_descriptor(std::optional<SecurityView> parent,
                                                  std::optional<SecurityView> creator,
                                                  bool is_directory,
                                                  std::optional<SecurityView> owner = std::nullopt);

// The entries a child inherits from `parent_dacl`, flagged INHERITED_ACE;
// CREATOR OWNER/GROUP become `owner`/`group` in entries that apply to the
// child, whose generic rights are mapped to file rights.
SecurityBuffer inherited_entries(SecurityView parent_dacl, bool is_directory, SecurityView owner,
                                 SecurityView group);

// True when the descriptor's DACL lets nobody but the owner in (its
// effective allow entries name only the owner, OWNER RIGHTS, the current
// user, SYSTEM or Administrators).
bool grants_only_owner(SecurityView descriptor);

// The rights out of `desired` (file rights, generic ones mapped) that the
// current token holds on an object with `descriptor`, as Windows checks
// them: no DACL or a NULL DACL allows everything, an empty one nothing; the
// entries count in order, a right denied before it is allowed stays denied;
// the owner holds READ_CONTROL and WRITE_DAC unless an OWNER RIGHTS entry
// says what the owner holds.
ACCESS_MASK granted_rights(SecurityView descriptor, ACCESS_MASK desired);

// The directory that holds the object at a host path, links on the way
// followed: an object reached through a linked directory inherits from the
// directory that really holds it, as its descriptor on Windows came from
// the directory it was created in.
std::string directory_holding(const std::string& host_path);

// The effective descriptor of the object at a host path. `unrecorded`: the
// object the caller just found without a record of its own, `host_path`
// being the real path the host gave for it (no link in it). While the path
// still names that object unchanged, its record and the links above it are
// not looked up again.
Win32Result<SecurityBuffer> effective_descriptor(SecurityRecordSource& records,
                                                 const std::string& host_path,
                                                 const ObjectStamp* unrecorded = nullptr);

}  // namespace quillmere::win32::standin
