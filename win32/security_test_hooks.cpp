// A test seam: the shipped programs' descriptors pass unbent.
#include "win32/security_test_hooks.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "win32/file_security.h"
#include "win32/security_internal.h"

namespace quillmere::win32 {
#if QUILLMERE_TEST_SEAMS
namespace security_detail {
namespace {

// OmitEntry reads the index; PadEntries ignores it.
struct ArmedChange {
  StoredDaclChange change;
  WORD index;
};

// Guards g_slots. It is held only while a slot is set or taken, not while an ACL is edited.
std::mutex g_slots_mutex;
// Indexed by the value of StoredDaclSlot, so a new enumerator needs a larger array.
std::optional<ArmedChange> g_slots[2];

Win32Result<void> omit_entry(SecurityBuffer& acl, WORD index) {
  QM_ASSIGN_OR_RETURN(ACL_SIZE_INFORMATION info, acl_size_information(acl));
  // An index past the last entry leaves the ACL unchanged and still counts as success.
  if (index >= info.AceCount) return {};
  std::size_t offset = *ace_at(acl, index) - acl.data();
  // Read before the erase, after which this offset belongs to the next entry or the tail.
  WORD size = read16(&acl[offset + 2]);
  acl.erase(acl.begin() + static_cast<std::ptrdiff_t>(offset),
            acl.begin() + static_cast<std::ptrdiff_t>(offset + size));
  // The size field shrinks by exactly the bytes removed. Dropping the first entry of 8 + 20 + 24 =
  // 52 bytes leaves 32.
  write16(&acl[2], static_cast<WORD>(read16(&acl[2]) - size));
  write16(&acl[4], static_cast<WORD>(info.AceCount - 1));
  return {};
}

Win32Result<void> pad_entries(SecurityBuffer& acl) {
  QM_ASSIGN_OR_RETURN(ACL_SIZE_INFORMATION info, acl_size_information(acl));
  // Starts from the old 8-byte header, whose entry count stays right. The size field is stale
  // until it is rewritten after the loop, and free space behind the last entry isn't copied.
  SecurityBuffer padded(acl.begin(), acl.begin() + 8);
  for (DWORD i = 0; i < info.AceCount; ++i) {
    const BYTE* ace = *ace_at(acl, i);
    WORD size = read16(ace + 2);
    std::size_t at = padded.size();
    padded.insert(padded.end(), ace, ace + size);
    padded.insert(padded.end(), 4, 0);
    // The entry has to claim its padding, or a walk by sizes would land in the zeros. A 20-byte
    // entry becomes 24, still a multiple of four.
    write16(&padded[at + 2], static_cast<WORD>(size + 4));
  }
  write16(&padded[2], static_cast<WORD>(padded.size()));
  acl = std::move(padded);
  return {};
}

// Holds a MalformedEntry as an int, or -1 when nothing is armed.
std::atomic<int> g_malformed_entry{-1};

}  // namespace

// Arming a slot again before it is used replaces the earlier change.
void arm_stored_dacl_change(StoredDaclSlot slot, StoredDaclChange change, WORD index) {
  std::lock_guard lock(g_slots_mutex);
  g_slots[static_cast<int>(slot)] = ArmedChange{change, index};
}

Win32Result<void> apply_stored_dacl_change(StoredDaclSlot slot,
                                           std::optional<SecurityBuffer>& dacl) {
  std::optional<ArmedChange> armed;
  {
    std::lock_guard lock(g_slots_mutex);
    // Taken and cleared in one step under the lock, so two writers can't both get it. It is spent
    // even if the write carries no DACL.
    armed = std::exchange(g_slots[static_cast<int>(slot)], std::nullopt);
  }
  if (!armed || !dacl) return {};
  switch (armed->change) {
    case StoredDaclChange::OmitEntry:
      return omit_entry(*dacl, armed->index);
    case StoredDaclChange::PadEntries:
      return pad_entries(*dacl);
  }
  return {};
}

void apply_malformed_entry(SecurityBuffer& descriptor) {
  // Disarms before any check, so a descriptor without a usable DACL also uses up the request.
  int how = g_malformed_entry.exchange(-1);
  if (how < 0 || descriptor.size() < 20) return;
  if (!(read16(&descriptor[2]) & SE_DACL_PRESENT)) return;
  DWORD dacl = read32(&descriptor[16]);
  // Offset 0 with the present bit set is a null DACL; neither that nor an empty ACL has an entry
  // to bend.
  if (dacl == 0 || dacl + 8 + 8 > descriptor.size() || read16(&descriptor[dacl + 4]) == 0) return;
  BYTE* ace = &descriptor[dacl + 8];
  WORD acl_size = read16(&descriptor[dacl + 2]);
  switch (static_cast<testing::MalformedEntry>(how)) {
    case testing::MalformedEntry::Unaligned:
      // Takes a size such as 20 to 18, no longer a multiple of four.
      write16(ace + 2, static_cast<WORD>(read16(ace + 2) - 2));
      break;
    case testing::MalformedEntry::SizePastEnd:
      // Larger than the whole ACL, so the entry overruns it wherever it starts.
      write16(ace + 2, static_cast<WORD>(acl_size + 4));
      break;
    case testing::MalformedEntry::SidPastEntry:
      // Fifteen sub-authorities make the SID claim 8 + 4 * 15 = 68 bytes, while a 20-byte entry
      // has room for 12.
      ace[8 + 1] = SID_MAX_SUB_AUTHORITIES;  // the SID's sub-authority count
      break;
  }
}

}  // namespace security_detail

namespace testing {

// The index counts from 0. The change waits for the next write to the kernel-object slot; file
// writes don't consume it.
void omit_entry_in_next_kernel_write(WORD index) {
  security_detail::arm_stored_dacl_change(security_detail::StoredDaclSlot::KernelObject,
                                          security_detail::StoredDaclChange::OmitEntry, index);
}

void pad_entries_in_next_file_write() {
  security_detail::arm_stored_dacl_change(security_detail::StoredDaclSlot::File,
                                          security_detail::StoredDaclChange::PadEntries);
}

void corrupt_next_security_info(MalformedEntry how) {
  security_detail::g_malformed_entry.store(static_cast<int>(how));
}

}  // namespace testing
#else
// Without the test seams both apply functions still exist, so their callers build unchanged, but
// they leave the bytes as they are.
Win32Result<void> security_detail::apply_stored_dacl_change(StoredDaclSlot,
                                                            std::optional<SecurityBuffer>&) {
  return {};
}
void security_detail::apply_malformed_entry(SecurityBuffer&) {}
#endif
}  // namespace quillmere::win32
