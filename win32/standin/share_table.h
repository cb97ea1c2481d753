// Share modes and delete-on-close between every open of every process of a
// machine root. Each volume has a lock table,
// "<machine root>/opens/<volume>.0", with a slot of bytes per object at an offset given by its file
// index, and each open file object holds open-file-description locks in its object's slot: one byte
// saying it is open, one per access it has, one per share it refuses. The host drops them with the
// open (or its process), so the table needs no content, no durable write and no machine-wide lock:
// a new open takes the slot's own gate byte, tests the bytes that would conflict and takes its own.
// The table is made once and stays, and the descriptions a process opened of it serve its next
// opens, so an open makes and removes no file. Only an object that is pending delete has a file of
// its own,
// "<machine root>/opens/<volume>-<index>", with the marks that outlive the
// opens that set them: its pending delete, which makes new opens fail with
// ERROR_ACCESS_DENIED until the last open goes and takes the name with it,
// and the name to remove: a last open that dies with its process cannot
// remove it, so whichever call next meets the abandoned marks does.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "win32/error.h"
#include "win32/file_identity.h"

namespace quillmere::win32::standin {

class ShareRecord;

// ERROR_SHARING_VIOLATION when an open of the object other than `except`
// does not share delete (removing or renaming one of its names);
// ERROR_FILE_NOT_FOUND when the object was pending delete with no open left
// and its name is now removed.
Win32Result<void> check_delete_sharing(const FileIdentity& identity,
                                       const ShareRecord* except = nullptr);

// Removes the name of an object that is pending delete (or was opened with
// delete-on-close) and whose opens all died with their processes; true when
// it did. Cheap when the object has no marks.
bool remove_abandoned_name(const FileIdentity& identity);
// The same for every entry of a host directory; true when it removed one.
bool remove_abandoned_names_in(const std::string& host_directory);

// Tells the object's marks its new name after a rename, so that a pending
// delete takes the name the object has by then.
void note_renamed(const FileIdentity& identity, const std::string& host_path);

class ShareRecord {
 public:
  // Checks a new open against every open of the object and records it, in
  // one step: ERROR_SHARING_VIOLATION on a conflict, ERROR_ACCESS_DENIED
  // while the object is pending delete, ERROR_FILE_NOT_FOUND when it was
  // pending delete with no open left and its name is now removed (the caller
  // looks again). `host_path` is the name the object is opened by;
  // `delete_on_close` makes the object pending once this open goes, even
  // when it dies with its process.
  static Win32Result<std::unique_ptr<ShareRecord>> open(const FileIdentity& identity, DWORD access,
                                                        DWORD share, bool delete_on_close = false,
                                                        const std::string& host_path = {});
  ~ShareRecord();  // what close() has not done
  ShareRecord(const ShareRecord&) = delete;
  ShareRecord& operator=(const ShareRecord&) = delete;

  // Marks or clears the object's pending delete; `host_path` is its current
  // name.
  Win32Result<void> set_delete_pending(bool pending, const std::string& host_path);
  // Drops this open; `delete_on_close` makes the object pending delete
  // first. When this was the object's last open and it is pending delete,
  // `remove_name` runs before any new open can see the object.
  void close(bool delete_on_close, const std::function<void()>& remove_name);

 private:
  friend Win32Result<void> check_delete_sharing(const FileIdentity&, const ShareRecord*);
  ShareRecord(int fd, off_t slot, std::string table, std::string marks, bool delete_on_close,
              bool marks_possible)
      : fd_(fd),
        slot_(slot),
        table_(std::move(table)),
        marks_(std::move(marks)),
        delete_on_close_(delete_on_close),
        marks_possible_at_open_(marks_possible) {}
  // Lets the gate and every byte of the slot go, and the description serve
  // another open.
  void release();
  int fd_;  // this open's own description of the table
  off_t slot_;
  std::string table_;
  std::string marks_;  // the object's marks file, made only when it has one
  bool delete_on_close_;
  bool marks_possible_at_open_;  // the table's volume could have marks when this open was made
};

// True while the object has an open in any process.
bool is_open_anywhere(const FileIdentity& identity);

}  // namespace quillmere::win32::standin
