/*
 * Creates the runner's named pipes under restrictive descriptors and accepts the one expected
 * client process on them. Creation builds the descriptor from SDDL, reads it back from the new
 * pipe, and returns a RunnerPipe only if the two agree entry by entry. Accepting runs the blocking
 * connect on a thread of its own, which first publishes a handle to itself on one channel, then
 * sends its outcome on a second and wakes the caller. The caller polls until the deadline and
 * afterwards uses that handle to break the connect off. Two process-wide atomic counters record
 * live connect threads and cancel attempts for the testing functions at the end.
 */
#include "windows/runner/pipe.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "base/hex.h"
#include "base/native_string.h"
#include "base/quote.h"
#include "win32/constants.h"
#include "win32/file_security.h"
#include "win32/pipe.h"
#include "win32/random.h"
#include "win32/thread.h"
#include "win32/time.h"
#include "windows/contract/acl_contract.h"
#include "windows/runner/pipe_seams.h"

namespace quillmere::windows::runner {

using win32::DWORD;
using win32::Handle;
using win32::SecurityView;
using Kind = RunnerPipeError::Kind;

namespace {

struct Entry {
  std::string_view name;
  std::string_view text;
};

// Looked up by the numeric value of a kind, without a bounds check, so the entry at position n
// must belong to the kind whose value is n.
constexpr Entry kEntries[] = {QM_RUNNER_PIPE_ERROR_KINDS(QM_KIND_ENTRY)};

// The random generator's error, which says no more than this.
struct RandomSourceError {
  std::string display() const { return "unexpected situation"; }
  std::string debug() const { return "Unexpected"; }
};
// Has static lifetime, so what source() refers to does not depend on the error object that was
// asked.
const RandomSourceError kRandomSource;

// Widens character by character, which is right only for ASCII. The callers pass hex identities,
// SIDs and SDDL text.
std::u16string ascii16(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Always writes at least eight digits, so 0x1234 becomes "0x00001234". The longest result is ten
// characters and the terminator, which fits the buffer.
std::string mask_text(DWORD mask) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08x", mask);
  return buffer;
}

// Raised and lowered by the connect thread itself, so a thread that was abandoned still counts
// until it really ends.
std::atomic<int> g_live_connect_threads{0};
std::atomic<int> g_connect_cancels{0};

}  // namespace

std::string_view name_of(RunnerPipeDirection direction) {
  return direction == RunnerPipeDirection::Request ? "Request" : "Response";
}

// The same mask serves two places that must agree: the client's entry in the pipe's descriptor,
// and the access the host asks for when it connects to its own pipe to release a blocked thread.
DWORD client_access_mask(RunnerPipeDirection direction) {
  return direction == RunnerPipeDirection::Request ? kRequestClientMask : kResponseClientMask;
}

std::string DescriptorDifference::display() const {
  switch (kind) {
    case Kind::ExpectedInvalid:
      return "expected security descriptor is invalid";
    case Kind::ActualInvalid:
      return "read-back security descriptor is invalid";
    case Kind::Owner:
      return "owner";
    case Kind::ProtectedDacl:
      return "protected DACL state";
    case Kind::Dacl:
      return "DACL revision";
    case Kind::AceCount:
      return "ACE count";
    case Kind::Ace:
      return "ACE at index " + std::to_string(index);
  }
  // Reached only with a value that is not one of the enumerators.
  return "";
}

std::string DescriptorDifference::debug() const {
  switch (kind) {
    case Kind::ExpectedInvalid:
      return "ExpectedInvalid";
    case Kind::ActualInvalid:
      return "ActualInvalid";
    case Kind::Owner:
      return "Owner";
    case Kind::ProtectedDacl:
      return "ProtectedDacl";
    case Kind::Dacl:
      return "Dacl";
    case Kind::AceCount:
      return "AceCount";
    case Kind::Ace:
      return "Ace { index: " + std::to_string(index) + " }";
  }
  return "";
}

std::string_view name_of(RunnerPipeError::Kind kind) {
  return kEntries[static_cast<std::size_t>(kind)].name;
}

// Fills the kind's text from the table. The values are handed over in the order in which the text
// uses them, so changing a text may mean changing its case here.
std::string RunnerPipeError::display() const {
  std::string_view text = kEntries[static_cast<std::size_t>(kind)].text;
  std::string_view way = name_of(direction);
  std::string number = std::to_string(code);
  switch (kind) {
    case Kind::Random:
      return fill(text, {kRandomSource.display()});
    case Kind::DescriptorParse:
      return fill(text, {number});
    case Kind::DescriptorMismatch: {
      std::string component_text = component.display();
      return fill(text, {way, component_text});
    }
    case Kind::ConnectThreadMissing:
    case Kind::ConnectTimeout:
    case Kind::ConnectThreadPanic:
      return fill(text, {way});
    // Passes the client's pid (actual) before the runner's (expected), while debug() prints
    // expected first.
    case Kind::ClientPidMismatch: {
      std::string client = std::to_string(actual), runner = std::to_string(expected);
      return fill(text, {way, client, runner});
    }
    // Covers the kinds that consist of a direction and a Windows error code. A new kind with other
    // fields needs a case of its own here and in debug().
    default:
      return fill(text, {way, number});
  }
}

std::string RunnerPipeError::debug() const {
  std::string name(name_of(kind));
  std::string way(name_of(direction));
  switch (kind) {
    case Kind::Random:
      return name + " { source: " + kRandomSource.debug() + " }";
    case Kind::DescriptorParse:
      return name + " { code: " + std::to_string(code) + " }";
    case Kind::DescriptorMismatch:
      return name + " { direction: " + way + ", component: " + component.debug() + " }";
    case Kind::ConnectThreadMissing:
    case Kind::ConnectTimeout:
    case Kind::ConnectThreadPanic:
      return name + " { direction: " + way + " }";
    case Kind::ClientPidMismatch:
      return name + " { direction: " + way + ", expected: " + std::to_string(expected) +
             ", actual: " + std::to_string(actual) + " }";
    default:
      return name + " { direction: " + way + ", code: " + std::to_string(code) + " }";
  }
}

std::optional<ErrorRef> RunnerPipeError::source() const {
  if (kind == Kind::Random) return ErrorRef(kRandomSource);
  return std::nullopt;
}

RunnerPipeResult<std::string> draw_pipe_identity() {
  // Sixteen random bytes turn into an identity of 32 hex digits, which the name functions below
  // put into the pipe names.
  std::array<std::uint8_t, 16> bytes{};
  if (!win32::ProcessPrng(bytes)) {
    // The direction is only there because the constructor function takes one; neither display()
    // nor debug() prints it for this kind.
    return Err(RunnerPipeError::of(Kind::Random, RunnerPipeDirection::Request));
  }
  std::string identity;
  push_hex_bytes(bytes, identity);
  return identity;
}

RunnerPipeNames runner_pipe_names(std::string_view identity) {
  // For an identity ab12 the base is \\.\pipe\Quillmere-runner-ab12, and the pair differs only in
  // the endings -request and -response. One identity must therefore serve only one pair at a time.
  std::u16string base = u"\\\\.\\pipe\\Quillmere-runner-" + ascii16(identity);
  return {base + u"-request", base + u"-response"};
}

std::u16string report_pipe_name(std::string_view identity) {
  // The prefix differs from that of the runner pair, so the names stay apart even when the
  // identity is the same.
  return u"\\\\.\\pipe\\Quillmere-bootstrap-" + ascii16(identity) + u"-report";
}

// Gives system, administrators and owner full access and the client just the mask for its
// direction. The P flag is required by compare_pipe_descriptors, which also goes through the four
// entries by position, so their order is part of the result.
std::u16string runner_pipe_sddl(std::string_view owner_sid, std::string_view client_sid,
                                RunnerPipeDirection direction) {
  std::string owner(owner_sid);
  std::string text = "O:" + owner + "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + owner + ")(A;;" +
                     mask_text(client_access_mask(direction)) + ";;;" + std::string(client_sid) +
                     ")";
  return ascii16(text);
}

// Lists the same three trustees as the pipe descriptor but has no client entry. The mask is
// written as a number because FA stands for file rights.
std::u16string runner_object_sddl(std::string_view owner_sid) {
  std::string owner(owner_sid);
  std::string all = mask_text(0x001fffff);
  return ascii16("O:" + owner + "D:P(A;;" + all + ";;;SY)(A;;" + all + ";;;BA)(A;;" + all + ";;;" +
                 owner + ")");
}

// --- Descriptor comparison ------------------------------------------------

std::optional<AclExtent> acl_entry_count(SecurityView dacl) {
  auto size = win32::GetAclInformation(dacl, win32::AclSizeInformation);
  if (!size) return std::nullopt;
  // An ACL begins with a header of 8 bytes, so fewer bytes in use cannot be a valid one. The count
  // has to stay below 65536 because entries are indexed with 16 bits.
  if (size->AclBytesInUse < 8 || size->AceCount >= 65536) return std::nullopt;
  auto start = reinterpret_cast<std::uintptr_t>(dacl.data());
  // Refuses an extent whose end would wrap around the address space, so the range checks on single
  // entries can compare plain addresses.
  if (start > UINTPTR_MAX - size->AclBytesInUse) return std::nullopt;
  // The end is set by the bytes in use and not by the size of the view, so unused space behind the
  // last entry is outside the extent.
  return AclExtent{dacl.data(), dacl.data() + size->AclBytesInUse, size->AceCount};
}

namespace {

struct EntryView {
  const win32::BYTE* at = nullptr;
  std::uint16_t size = 0;
};

// The entry at `index` when it lies whole, aligned, inside the extent.
std::optional<EntryView> entry_in_extent(SecurityView acl, std::uint16_t index,
                                         const AclExtent& extent) {
  auto ace = win32::GetAce(acl, index);
  if (!ace || *ace == nullptr) return std::nullopt;
  auto at = reinterpret_cast<std::uintptr_t>(*ace);
  auto start = reinterpret_cast<std::uintptr_t>(extent.start);
  auto end = reinterpret_cast<std::uintptr_t>(extent.end);
  // The order of the tests matters: `at > end` is ruled out before `end - at` is formed, which
  // would otherwise wrap to a huge number. The 4 bytes required are the entry's header, which
  // holds the size read next.
  if (at < start || at > end || end - at < 4 || at % 4 != 0) return std::nullopt;
  std::uint16_t size = 0;
  // The entry header is type, flags, then a 16-bit size at offset 2.
  std::memcpy(&size, *ace + 2, sizeof size);
  // With 20 bytes left in the extent, an entry that claims 24 is refused here, before its body is
  // read.
  if (size > end - at) return std::nullopt;
  return EntryView{*ace, size};
}

std::uint32_t read_u32(const win32::BYTE* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

// True only when both entries at this position are plain allow entries with equal masks and equal
// SIDs. Everything that can't be read or is malformed counts as unequal. Both extents must come
// from acl_entry_count for the same two ACLs.
bool compare_acl_entries(SecurityView expected, SecurityView actual, std::uint16_t index,
                         const AclExtent& expected_extent, const AclExtent& actual_extent) {
  auto want = entry_in_extent(expected, index, expected_extent);
  auto got = entry_in_extent(actual, index, actual_extent);
  if (!want || !got) return false;
  // The mask lies at offset 4 and the SID starts at 8, so 12 bytes are the least that hold both
  // and the first four bytes of the SID.
  if (want->size < 12 || got->size < 12) return false;
  // The space for the SID is checked first, because IsValidSid and GetLengthSid go by a count
  // stored in the SID itself.
  if (!sid_fits_in_acl(want->at, want->size, 8) || !sid_fits_in_acl(got->at, got->size, 8)) {
    return false;
  }
  for (const EntryView* entry : {&*want, &*got}) {
    if (entry->at[0] != 0 || entry->at[1] != 0) return false;  // allowed, no flags
  }
  if (read_u32(want->at + 4) != read_u32(got->at + 4)) return false;
  SecurityView want_sid(want->at + 8, want->size - 8u);
  SecurityView got_sid(got->at + 8, got->size - 8u);
  if (!win32::IsValidSid(want_sid) || !win32::IsValidSid(got_sid)) return false;
  // The entry has to end exactly where its SID ends. S-1-5-18 is 12 bytes long, so its entry must
  // be 20 bytes; one of 24 with trailing bytes is refused even if the SID matches.
  if (want->size != 8 + win32::GetLengthSid(want_sid)) return false;
  if (got->size != 8 + win32::GetLengthSid(got_sid)) return false;
  return win32::EqualSid(want_sid, got_sid);
}

namespace {

struct DescriptorParts {
  SecurityView owner;
  SecurityView dacl;
};

// A failed call, an absent owner and a malformed SID all come back empty, so the caller reports
// each of them as an owner difference.
std::optional<SecurityView> valid_owner(SecurityView descriptor) {
  auto owner = win32::GetSecurityDescriptorOwner(descriptor);
  if (!owner || !owner->sid || !win32::IsValidSid(*owner->sid)) return std::nullopt;
  return *owner->sid;
}

// A descriptor without a DACL, or with a NULL one, gives nothing. Windows reads a NULL DACL as
// full access for everyone, so it must not pass for an empty list.
std::optional<SecurityView> present_dacl(SecurityView descriptor) {
  auto dacl = win32::GetSecurityDescriptorDacl(descriptor);
  if (!dacl || !dacl->present || !dacl->dacl) return std::nullopt;
  return *dacl->dacl;
}

// If the control bits can't be read the DACL counts as unprotected, which makes the comparison
// fail.
bool dacl_protected(SecurityView descriptor) {
  auto control = win32::GetSecurityDescriptorControl(descriptor);
  return control && (*control & SE_DACL_PROTECTED) != 0;
}

// Reads the 16-bit entry count at offset 4 of the ACL header; the caller must have checked that at
// least 8 bytes are there.
std::uint16_t header_count(SecurityView acl) {
  std::uint16_t count = 0;
  std::memcpy(&count, acl.data() + 4, sizeof count);
  return count;
}

}  // namespace

// Returns nothing when the descriptors agree, otherwise the first difference found. Validity,
// owner and DACL are settled before single entries are read, since the later steps rely on them.
// Entries are compared by position, so the same entries in another order count as a difference.
std::optional<DescriptorDifference> compare_pipe_descriptors(SecurityView expected,
                                                             SecurityView actual) {
  using D = DescriptorDifference::Kind;
  auto differ = [](D kind, std::uint16_t index = 0) {
    return std::optional<DescriptorDifference>(DescriptorDifference{kind, index});
  };
  if (!win32::IsValidSecurityDescriptor(expected)) return differ(D::ExpectedInvalid);
  if (!win32::IsValidSecurityDescriptor(actual)) return differ(D::ActualInvalid);
  auto expected_owner = valid_owner(expected);
  if (!expected_owner) return differ(D::Owner);
  auto expected_dacl = present_dacl(expected);
  if (!expected_dacl) return differ(D::Dacl);
  auto actual_owner = valid_owner(actual);
  if (!actual_owner) return differ(D::Owner);
  auto actual_dacl = present_dacl(actual);
  if (!actual_dacl) return differ(D::Dacl);
  if (!win32::EqualSid(*expected_owner, *actual_owner)) return differ(D::Owner);
  // Both sides must be protected, not merely alike: two unprotected descriptors are reported as
  // different as well.
  if (!dacl_protected(expected) || !dacl_protected(actual)) return differ(D::ProtectedDacl);
  if (expected_dacl->size() < 8 || actual_dacl->size() < 8) return differ(D::Dacl);
  // The first byte of an ACL is its revision; the size check above makes this read and
  // header_count valid.
  if ((*expected_dacl)[0] != (*actual_dacl)[0]) return differ(D::Dacl);
  auto expected_extent = acl_entry_count(*expected_dacl);
  if (!expected_extent) return differ(D::Dacl);
  auto actual_extent = acl_entry_count(*actual_dacl);
  if (!actual_extent) return differ(D::Dacl);
  std::uint16_t count = header_count(*expected_dacl);
  // Four counts have to agree: each header's own and the one GetAclInformation gives for each ACL.
  // Otherwise the loop below could stop early and leave an entry uncompared.
  if (count != header_count(*actual_dacl) || count != expected_extent->count ||
      header_count(*actual_dacl) != actual_extent->count) {
    return differ(D::AceCount);
  }
  for (std::uint16_t index = 0; index < count; ++index) {
    if (!compare_acl_entries(*expected_dacl, *actual_dacl, index, *expected_extent,
                             *actual_extent)) {
      return differ(D::Ace, index);
    }
  }
  return std::nullopt;
}

// Returns the pipe only after its descriptor was read back and matched. The failures come in the
// order of the steps: DescriptorParse, Create, DescriptorReadBack, DescriptorMismatch.
RunnerPipeResult<RunnerPipe> create_runner_pipe(std::u16string_view name,
                                                std::string_view owner_sid,
                                                std::string_view client_sid,
                                                RunnerPipeDirection direction) {
  auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      runner_pipe_sddl(owner_sid, client_sid, direction), SDDL_REVISION_1);
  if (!descriptor)
    return Err(RunnerPipeError::of(Kind::DescriptorParse, direction, descriptor.error()));
  win32::SecurityAttributes attributes;
  attributes.security_descriptor = *descriptor;
  attributes.inherit_handle = false;
  // The first-instance flag makes creation fail if a pipe of this name already exists, instead of
  // joining it. Directions are seen from the host: it writes requests (outbound) and reads
  // responses (inbound).
  DWORD open_mode =
      FILE_FLAG_FIRST_PIPE_INSTANCE |
      (direction == RunnerPipeDirection::Request ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND);
  // Allows one instance and turns away remote clients. No wait flag is given, so the pipe is a
  // blocking one, and that is why the connect needs a thread of its own.
  auto pipe = win32::CreateNamedPipeW(name, open_mode, PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
                                      0, &attributes);
  if (!pipe) return Err(RunnerPipeError::of(Kind::Create, direction, pipe.error()));
  // Sits between creation and read-back, so a change made to the pipe's descriptor at this point
  // is caught by the comparison that follows.
  seams::pipe_created(*pipe);
  auto read_back = win32::GetSecurityInfo(*pipe, win32::SE_KERNEL_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  if (!read_back)
    return Err(RunnerPipeError::of(Kind::DescriptorReadBack, direction, read_back.error()));
  // Only owner and DACL were requested above, so a group or an audit list takes no part in the
  // comparison.
  if (auto difference = compare_pipe_descriptors(*descriptor, *read_back)) {
    RunnerPipeError error = RunnerPipeError::of(Kind::DescriptorMismatch, direction);
    error.component = *difference;
    return Err(error);
  }
  return RunnerPipe(std::move(*pipe), direction, std::u16string(name));
}

// --- Accept ----------------------------------------------------------------

namespace {

using HandleMessage = Result<Handle, RunnerPipeError>;
using Outcome = RunnerPipeResult<void>;

// After the deadline the connect thread is cancelled every 2 ms; one that
// is still blocked after 1 s (it published its handle before it entered
// ConnectNamedPipe, so a cancel can miss it) is released by a client of our
// own; past 3 s it is left to end on its own.
constexpr std::uint64_t kCancelRetryMs = 2;
constexpr std::uint64_t kSelfConnectAfterMs = 1000;
constexpr std::uint64_t kAbandonAfterMs = 3000;
// Before the deadline the worker looks at the channel this often. The
// connect thread's wake-up ends its sleep as soon as an outcome is sent (an
// alertable sleep runs a call queued before it at once), so the look only
// bounds the wait of a worker that has no handle of its own to be woken by.
constexpr std::uint64_t kPollMs = 2;

// The call queued to the waiting worker: its only effect is the wake-up.
void wake_worker(std::uintptr_t) {}

// Everything is passed by value or shared pointer because the caller may give up and detach this
// thread. The pipe handle, the worker handle and the flag then stay alive until the thread ends.
void pipe_connect_thread(std::shared_ptr<Handle> pipe, RunnerPipeDirection direction,
                         DWORD expected_process_id, Channel<HandleMessage>::Sender handles,
                         Channel<Outcome>::Sender outcomes, std::shared_ptr<Handle> worker,
                         std::shared_ptr<std::atomic<bool>> panicked) {
  ++g_live_connect_threads;
  // Lowers the counter on each way out, including the early returns and an exception.
  struct Count {
    ~Count() { --g_live_connect_threads; }
  } count;
  try {
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it. Only a duplicate
    // names this thread when the worker passes it to CancelSynchronousIo.
    auto self = win32::DuplicateHandle(win32::GetCurrentThread(), 0, false, DUPLICATE_SAME_ACCESS);
    if (!self) {
      handles.send(Err(RunnerPipeError::of(Kind::ConnectThreadHandle, direction, self.error())));
      return;
    }
    if (!handles.send(HandleMessage(std::move(*self)))) return;
    handles.release();
    // Lies between publishing the handle and the blocking call, the stretch in which a cancel
    // finds nothing to cancel.
    seams::connect_thread_pause();
    Outcome outcome{};
    auto connected = win32::ConnectNamedPipe(*pipe);
    // A client may have come, written and closed before this call: the
    // pipe is then closing (ERROR_NO_DATA), with its bytes and its
    // client's id still there, and is accepted as connected.
    if (!connected && connected.error() != ERROR_PIPE_CONNECTED &&
        connected.error() != ERROR_NO_DATA) {
      outcome = Err(RunnerPipeError::of(Kind::Connect, direction, connected.error()));
    } else if (auto client = win32::GetNamedPipeClientProcessId(*pipe); !client) {
      outcome = Err(RunnerPipeError::of(Kind::ClientPidRead, direction, client.error()));
    } else if (*client != expected_process_id) {
      // A connected client is not enough: its process id has to be the expected one, and the error
      // carries both ids.
      RunnerPipeError error = RunnerPipeError::of(Kind::ClientPidMismatch, direction);
      error.expected = expected_process_id;
      error.actual = *client;
      outcome = Err(error);
    }
    // The outcome has to be sent before the wake-up is queued, or the worker could look at an
    // empty channel and go back to sleep.
    outcomes.send(std::move(outcome));
    // The worker sleeps alertably between its looks at the channel.
    if (*worker) (void)win32::QueueUserAPC(wake_worker, *worker, 0);
  } catch (...) {
    // An exception leaving a thread's function would end the whole process. The flag is set before
    // the senders are destroyed, and the worker reads it after joining, where it replaces the
    // ConnectThreadMissing found on the closed channel.
    panicked->store(true);
  }
}

std::uint64_t now_ms() { return win32::GetTickCount64(); }

// Up to the next look at the channel, ended early by the connect thread's
// wake-up once its outcome is sent.
void sleep_until_next_poll(std::uint64_t deadline) {
  // Sleeps 2 ms, or less if the deadline is nearer: with 50 ms left it is 2, with 1 left it is 1.
  // With none left it is still 1, so the loop doesn't spin.
  std::uint64_t now = now_ms();
  std::uint64_t left = deadline > now ? deadline - now : 0;
  (void)win32::SleepEx(DWORD(left < kPollMs ? (left == 0 ? 1 : left) : kPollMs), true);
}

// After the deadline: ends the connect thread's wait. The result is
// ConnectTimeout, or ConnectCancel when the first cancel failed otherwise
// than by finding nothing to cancel. False when the thread is still blocked
// after every means.
bool end_blocked_connect(const RunnerPipe& pipe, const Handle& thread, Channel<Outcome>& outcomes,
                         Outcome& result) {
  result = Err(RunnerPipeError::of(Kind::ConnectTimeout, pipe.direction()));
  std::uint64_t start = now_ms();
  // Declared outside the loop so that the connection stays open through the later rounds; a failed
  // open leaves it empty and is tried again in the next one.
  Handle own_client;
  bool first = true;
  while (true) {
    ++g_connect_cancels;
    auto cancelled = win32::CancelSynchronousIo(thread);
    // ERROR_NOT_FOUND means that the thread is in no blocking call at the moment, for instance
    // because it has not reached ConnectNamedPipe yet. The timeout result stands and the loop
    // tries again.
    if (first && !cancelled && cancelled.error() != ERROR_NOT_FOUND) {
      result = Err(RunnerPipeError::of(Kind::ConnectCancel, pipe.direction(), cancelled.error()));
    }
    first = false;
    std::optional<Outcome> late;
    // Any outcome that arrives now is discarded, even a successful connect, so a client that comes
    // after the deadline is still reported as a timeout. A closed channel also means that the
    // thread is finishing and can be joined.
    if (outcomes.try_receive(late) != Channel<Outcome>::Poll::Empty) return true;  // dropped
    std::uint64_t waited = now_ms() - start;
    if (waited >= kAbandonAfterMs) return false;
    if (waited >= kSelfConnectAfterMs && !own_client) {
      // The host serves the pipe and is admitted by its descriptor.
      auto client = win32::CreateFileW(pipe.name(), client_access_mask(pipe.direction()), 0,
                                       nullptr, OPEN_EXISTING, 0);
      if (client) own_client = std::move(*client);
    }
    (void)win32::SleepEx(DWORD(kCancelRetryMs), true);
  }
}

}  // namespace

// Blocks until the expected process has connected, an error occurs or the time is up. It succeeds
// only if the connect thread saw a client with `expected_process_id`. Past the deadline it can
// take about three more seconds to get the thread loose.
RunnerPipeResult<void> accept_runner_pipe(const RunnerPipe& pipe, DWORD expected_process_id,
                                          std::chrono::nanoseconds timeout,
                                          ReadinessChannel::Sender ready) {
  Channel<HandleMessage> handles;
  Channel<Outcome> outcomes;
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  // Without a handle of its own the worker is not woken and looks at the
  // channel at the end of each pause.
  auto worker = std::make_shared<Handle>();
  if (auto self =
          win32::DuplicateHandle(win32::GetCurrentThread(), 0, false, DUPLICATE_SAME_ACCESS)) {
    *worker = std::move(*self);
  }
  std::thread connect(pipe_connect_thread, pipe.shared_handle(), pipe.direction(),
                      expected_process_id, handles.sender(), outcomes.sender(), worker, panicked);
  bool joinable = true;
  Outcome result{};

  // Waits without a time limit, which is sound because the thread publishes a handle or an error,
  // or ends, before it enters the blocking connect.
  std::optional<HandleMessage> published = handles.receive();
  if (!published) {
    result = Err(RunnerPipeError::of(Kind::ConnectThreadMissing, pipe.direction()));
  } else if (!*published) {
    result = Err(published->error());
  } else {
    Handle thread = std::move(**published);
    // Sent only once the thread's handle has arrived, so from here on the wait can be broken off.
    // The two failure branches above send no readiness at all.
    ready.send(std::monostate{});
    ready.release();
    // Rounds up so that the wait isn't cut short: 1.5 ms becomes 2. A negative timeout is treated
    // as 0.
    auto timeout_ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    std::uint64_t deadline = now_ms() + std::uint64_t(timeout_ms < 0 ? 0 : timeout_ms);
    while (true) {
      std::optional<Outcome> outcome;
      // Looking at the channel comes before the deadline test, so an outcome that is already there
      // wins even if time has run out, and a timeout of 0 still gets one look.
      auto poll = outcomes.try_receive(outcome);
      if (poll == Channel<Outcome>::Poll::Message) {
        result = std::move(*outcome);
        break;
      }
      if (poll == Channel<Outcome>::Poll::Disconnected) {
        result = Err(RunnerPipeError::of(Kind::ConnectThreadMissing, pipe.direction()));
        break;
      }
      if (now_ms() >= deadline) {
        // False means that the thread is still stuck in its connect, where joining it would block
        // this caller as well.
        joinable = end_blocked_connect(pipe, thread, outcomes, result);
        break;
      }
      sleep_until_next_poll(deadline);
    }
  }
  if (joinable) {
    // The flag is read after the join, when the thread can no longer change it. It overrides
    // whatever result was found, because an exception also closes the channel and would otherwise
    // look like a missing thread.
    connect.join();
    if (panicked->load()) {
      result = Err(RunnerPipeError::of(Kind::ConnectThreadPanic, pipe.direction()));
    }
    // Its wake-up, when it came after the last look, is not left queued.
    (void)win32::SleepEx(0, true);
  } else {
    // The thread keeps its share of the pipe handle, so the handle remains valid for the connect
    // that is still pending even after the RunnerPipe is gone.
    connect.detach();
  }
  return result;
}

namespace testing {
// Falls back to its earlier value only when a detached thread has ended too, so a test may have to
// wait for that.
int live_connect_threads() { return g_live_connect_threads.load(); }
int connect_cancels() { return g_connect_cancels.load(); }
}  // namespace testing

}  // namespace quillmere::windows::runner
