/*
 * Replaces a protected file by staging the contents under a random name beside the target,
 * flushing them and moving the staged file over it. One handle stays open from creation to the
 * last check, so the path and descriptor checks after the move apply to the very file that was
 * written. StagedFile ties the clean-up to that handle: an early return before commit marks the
 * file for deletion. The read and write helpers loop over the raw calls and return plain I/O
 * errors, which setup steps turn into failures with their own stage and code.
 */
#include "windows/bin/windows_setup/durable_write.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/hex.h"
#include "policy/path.h"
#include "policy/path_join.h"
#include "win32/constants.h"
#include "win32/file.h"
#include "win32/random.h"
#include "windows/contract/io_error.h"
#include "windows/contract/protected_path.h"

namespace quillmere::windows::setup_program {
namespace {

// The staged file while it exists. Until the whole write has succeeded,
// dropping it marks the file for deletion through its handle, and the file
// goes when the handle closes: before the move that is the staged name,
// after it the file then standing at the target path.
class StagedFile {
 public:
  // Takes over the handle, which must carry delete access for the destructor's mark to work.
  StagedFile(NativeString path, win32::Handle handle)
      : path_(std::move(path)), handle_(std::move(handle)) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // The body runs while handle_ is still open; the member is destroyed afterwards, and that close
  // lets the marked file go.
  ~StagedFile() {
    if (pending_delete_) {
      (void)win32::SetFileInformationByHandle(handle_, win32::FileDispositionInfo{true});
    }
  }

  const NativeString& path() const { return path_; }
  const win32::Handle& handle() const { return handle_; }
  // Call this only after the last check, since from then on the destructor merely closes the
  // handle.
  void commit() { pending_delete_ = false; }

 private:
  NativeString path_;
  win32::Handle handle_;
  bool pending_delete_ = true;
};

SetupFailure io_failure(const DurableWriteTarget& how, SetupFailureCode code, std::string detail,
                        const IoError& error) {
  return SetupFailure{std::move(detail) + ": " + error.message(), error.code, how.stage, code};
}

}  // namespace

Result<void, IoError> write_all_bytes(const win32::Handle& file, std::string_view bytes) {
  auto rest = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // One call may take less than it was offered: if 4 of 10 bytes are written, the next round
  // offers the other 6. Empty contents skip the loop and succeed without a write.
  while (!rest.empty()) {
    auto written = win32::WriteFile(file, rest);
    if (!written) return Err(IoError::windows(written.error()));
    // A successful write of zero bytes would leave the rest unchanged and the loop endless, so it
    // counts as a failure.
    if (*written == 0) return Err(IoError::invalid_data("failed to write whole buffer"));
    rest = rest.subspan(*written);
  }
  return {};
}

Result<std::string, IoError> read_all_bytes(const NativeString& path) {
  auto file = win32::CreateFileW(path.to_utf16(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!file) return Err(IoError::windows(file.error()));
  return read_to_end(*file);
}

Result<std::string, IoError> read_to_end(const win32::Handle& file) {
  std::string bytes;
  // Reading starts at the handle's current position and ends at the first read of zero bytes. A
  // file of 70000 bytes arrives as 65536, then 4464, then 0.
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    auto read = win32::ReadFile(file, buffer);
    if (!read) return Err(IoError::windows(read.error()));
    if (*read == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *read);
  }
}

SetupStep<void> write_protected_file_durably(const NativeString& target, std::string_view owner_sid,
                                             const ProtectedDescriptor& descriptor,
                                             std::string_view contents,
                                             const DurableWriteTarget& how) {
  const std::string label(how.label);
  const std::string shown = target.display();
  // The shared path and descriptor helpers return failures with a stage and code of their own;
  // this puts the target's stage and ACL code in their place.
  auto restamp = [&](SetupFailure failure) {
    return Err(std::move(failure).restamped(how.stage, how.acl_code));
  };

  auto parent = policy::parent_of(policy::ParsedPath(target));
  if (!parent) {
    return Err(
        SetupFailure::plain(how.stage, how.acl_code, label + " path has no parent: " + shown));
  }
  // Held to the end: the parent directories cannot move meanwhile.
  auto chain = verify_directory_chain(*parent);
  if (!chain) return restamp(std::move(chain).error());

  std::optional<StagedFile> staged;
  for (int attempt = 0; attempt < kStagedNameAttempts && !staged; ++attempt) {
    std::array<std::uint8_t, 16> random{};
    if (!win32::ProcessPrng(random)) {
      return Err(SetupFailure::plain(
          how.stage, how.write_code,
          "failed to generate staged " + label + " name: unexpected situation"));
    }
    // The staged file shares the target's directory and so its volume, which lets the move be a
    // rename. Sixteen random bytes give 32 hex digits between the prefix and ".tmp".
    NativeString path =
        policy::join_native_path(*parent, NativeString(".quillmere-" + to_hex(random) + ".tmp"));
    // The descriptor is applied at creation, before any content is written, so the contents do not
    // sit under a wider one first.
    auto created = create_protected_file(path, owner_sid, descriptor);
    if (created) {
      staged.emplace(std::move(path), std::move(*created));
      break;
    }
    SetupFailure failure = std::move(created).error();
    // Only a name already taken leads to another attempt with fresh random bytes; any other
    // failure would likely repeat and is returned at once.
    if (failure.native_code != ERROR_FILE_EXISTS && failure.native_code != ERROR_ALREADY_EXISTS) {
      return restamp(std::move(failure));
    }
  }
  if (!staged) {
    return Err(SetupFailure::plain(how.stage, how.write_code,
                                   "failed to reserve a unique staged " + label + " name after " +
                                       std::to_string(kStagedNameAttempts) +
                                       " cryptographic attempts"));
  }

  if (auto written = write_all_bytes(staged->handle(), contents); !written) {
    return Err(io_failure(how, how.write_code, "failed to write staged " + label + " " + shown,
                          written.error()));
  }
  // The contents must reach the disk before the rename does, or a crash in between could leave the
  // target name on incomplete data.
  if (auto flushed = win32::FlushFileBuffers(staged->handle()); !flushed) {
    return Err(io_failure(how, how.write_code, "failed to flush staged " + label + " " + shown,
                          IoError::windows(flushed.error())));
  }
  // The staged handle stays open across the move.
  if (auto moved = win32::MoveFileExW(staged->path().to_utf16(), target.to_utf16(),
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      !moved) {
    return Err(SetupFailure::windows(how.stage, how.write_code, moved.error(),
                                     "failed to atomically replace " + label + " " + shown));
  }
  // The file now standing at the target must be the one written here.
  if (auto checked = verify_protected_handle_path(staged->handle(), target,
                                                  /*require_directory=*/false,
                                                  /*verify_final_path=*/true);
      !checked) {
    // The earlier contents are already replaced at this point. Returning without commit deletes
    // the new file too, so a failed check leaves nothing of either at the target.
    return Err(SetupFailure::plain(
        how.stage, how.acl_code,
        "replaced " + label + " path is unsafe at " + shown + ": " + checked.error().message()));
  }
  // The descriptor is read from the handle once the move is done, so what is verified is the state
  // in which the file stays.
  if (auto verified = verify_protected_dacl(staged->handle(), target, owner_sid, descriptor);
      !verified) {
    return restamp(std::move(verified).error());
  }
  staged->commit();
  return {};
}

}  // namespace quillmere::windows::setup_program
