#include "windows/bin/windows_runner/authentication.h"

#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "policy/path.h"
#include "win32/constants.h"
#include "win32/environment.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/token.h"
#include "windows/contract/account_identity.h"
#include "windows/contract/acl_contract.h"
#include "windows/contract/io_error.h"
#include "windows/contract/protected_path.h"
#include "windows/contract/wide_string.h"

namespace quillmere::windows::runner_program {

namespace {

using Kind = RunnerAuthenticationError::Kind;

struct Row {
  std::string_view name;
  std::string_view text;
  runner::RunnerFailureCode code;
  bool native;
  std::uint32_t category;
};

#define QM_AUTHENTICATION_ROW(Name, text, code, native, category) \
  {#Name, text, runner::RunnerFailureCode::code, native, category},
constexpr Row kRows[] = {QM_RUNNER_AUTHENTICATION_ERROR_KINDS(QM_AUTHENTICATION_ROW)};
#undef QM_AUTHENTICATION_ROW

const Row& row_of(Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

RunnerAuthenticationError failure(Kind kind) { return RunnerAuthenticationError::of(kind); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_case_insensitive_equals(a, b);
}

// The parent directory and the last component, split at the last
// separator; nothing for a path without a name below a parent.
std::optional<std::pair<NativeString, NativeString>> split_parent(const NativeString& path) {
  std::u16string units = path.to_utf16();
  while (units.size() > 1 && (units.back() == u'\\' || units.back() == u'/')) units.pop_back();
  std::size_t slash = units.find_last_of(u"\\/");
  if (slash == std::u16string::npos || slash + 1 == units.size()) return std::nullopt;
  std::u16string parent = units.substr(0, slash);
  // A drive root keeps its separator ("C:\").
  if (parent.size() == 2 && parent[1] == u':') parent.push_back(u'\\');
  if (parent.empty()) return std::nullopt;
  return std::pair{NativeString::from_utf16(parent),
                   NativeString::from_utf16(std::u16string_view(units).substr(slash + 1))};
}

// Reads the handle to its end, handing each chunk to `consume`. The buffer
// is left unfilled and kept small: a zeroed megabyte cost more in page
// faults than the reads it saved.
template <class Consume>
Result<void, IoError> read_chunks(const win32::Handle& handle, Consume consume) {
  constexpr std::size_t kChunkBytes = 128 * 1024;
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes);
  std::span<std::uint8_t> chunk(buffer.get(), kChunkBytes);
  for (;;) {
    auto read = win32::ReadFile(handle, chunk);
    if (!read) return Err(IoError::windows(read.error()));
    if (*read == 0) return {};
    consume(std::span<const std::uint8_t>(chunk.data(), *read));
  }
}

Result<std::string, IoError> read_to_end(const win32::Handle& handle) {
  std::string bytes;
  QM_RETURN_IF_ERROR(read_chunks(handle, [&](std::span<const std::uint8_t> part) {
    bytes.append(reinterpret_cast<const char*>(part.data()), part.size());
  }));
  return bytes;
}

// The executable is hashed as it is read: it is never held whole.
Result<std::string, IoError> digest_to_end(const win32::Handle& handle) {
  Sha256 hasher;
  QM_RETURN_IF_ERROR(
      read_chunks(handle, [&](std::span<const std::uint8_t> part) { hasher.update(part); }));
  return to_hex(hasher.finish());
}

struct OpenedResource {
  win32::Handle handle;
  NativeString final_path;
};

// The protected open without its final-path comparison (the path text
// checks and the refusal of a reparse point still apply), then the
// handle's final path.
Result<OpenedResource, RunnerAuthenticationError> open_installed(const NativeString& path) {
  auto unsafe = [&](ProtectedPathError error) {
    InstalledResourceError resource =
        InstalledResourceErrorVariants::UnsafePath{path, std::move(error)};
    return RunnerAuthenticationError::with_source(Kind::ResourceSecurity, resource.message());
  };
  auto opened = open_protected_path(path, FILE_GENERIC_READ, FILE_SHARE_READ,
                                    /*require_directory=*/false, /*verify_final_path=*/false);
  if (!opened) return Err(unsafe(std::move(opened).error()));
  auto final_path = pin_steps::read_final_path(*opened, path);
  if (!final_path) {
    EnforcementPathError error = std::move(final_path).error();
    auto kind = error.kind == EnforcementPathError::Kind::FinalPathRead
                    ? ProtectedPathError::Kind::FinalPathRead
                    : ProtectedPathError::Kind::FinalPathLength;
    return Err(unsafe(ProtectedPathError{kind, path, error.code}));
  }
  return OpenedResource{std::move(*opened), std::move(*final_path)};
}

AuthenticationResult<win32::DWORD> server_process_id(const win32::Handle& pipe,
                                                     PipeDirection direction) {
  auto id = win32::GetNamedPipeServerProcessId(pipe);
  if (!id)
    return Err(RunnerAuthenticationError::pipe(Kind::PipeServerPidQuery, direction, id.error()));
  if (*id == 0) return Err(RunnerAuthenticationError::pipe(Kind::PipeServerPidZero, direction));
  return *id;
}

}  // namespace

std::string_view name_of(PipeDirection direction) {
  return direction == PipeDirection::Read ? "Read" : "Write";
}

std::string_view RunnerAuthenticationError::variant_name() const { return row_of(kind).name; }

std::string RunnerAuthenticationError::display() const {
  std::string_view text = row_of(kind).text;
  switch (kind) {
    case Kind::PipeOpenFailed:
    case Kind::PipeServerPidQuery:
      return fill(text, {name_of(direction), std::to_string(code)});
    case Kind::ParentProcessIdMismatch:
      return fill(text, {std::to_string(handle_process_id), std::to_string(server_process_id)});
    default:
      return row_of(kind).native ? fill(text, {std::to_string(code)}) : fill(text, {source});
  }
}

runner::RunnerFailureCode RunnerAuthenticationError::failure_code() const {
  return row_of(kind).code;
}

std::optional<std::uint32_t> RunnerAuthenticationError::native_code() const {
  if (row_of(kind).native) return code;
  return std::nullopt;
}

std::uint32_t RunnerAuthenticationError::exit_category() const {
  if (kind == Kind::PipeOpenFailed) return direction == PipeDirection::Read ? 127 : 128;
  return row_of(kind).category;
}

runner::WindowsRunnerFailure RunnerAuthenticationError::failure() const {
  return runner::WindowsRunnerFailure{runner::RunnerStage::Authentication, failure_code(),
                                      native_code(), display()};
}

bool sid_within_buffer(const std::uint8_t* buffer, std::size_t length, const void* sid) {
  if (buffer == nullptr || sid == nullptr) return false;
  auto start = reinterpret_cast<std::uintptr_t>(buffer);
  auto at = reinterpret_cast<std::uintptr_t>(sid);
  if (at < start || at - start > length) return false;
  std::size_t offset = at - start;
  if (length - offset < 8) return false;
  std::size_t sub_authorities = buffer[offset + 1];
  return length - offset - 8 >= 4 * sub_authorities;
}

AuthenticationResult<win32::Handle> open_runner_pipe(const NativeString& name,
                                                     PipeDirection direction) {
  const std::string& bytes = name.wtf8();
  if (bytes.size() < kRunnerPipePrefix.size() || !bytes.starts_with(kRunnerPipePrefix) ||
      bytes.find('\0') != std::string::npos) {
    return Err(failure(Kind::PipeOutsideNamespace));
  }
  // The response pipe: FILE_GENERIC_WRITE without FILE_APPEND_DATA, plus
  // FILE_READ_ATTRIBUTES.
  win32::DWORD access = direction == PipeDirection::Read ? 0x00120089u : 0x00120192u;
  auto pipe = win32::CreateFileW(name.to_utf16(), access, 0, nullptr, OPEN_EXISTING, 0);
  if (!pipe) {
    return Err(RunnerAuthenticationError::pipe(Kind::PipeOpenFailed, direction, pipe.error()));
  }
  return std::move(*pipe);
}

AuthenticationResult<RunnerManifest> verify_installed_manifest() {
  auto executable = win32::module_file_name(nullptr);
  if (!executable) {
    return Err(RunnerAuthenticationError::with_source(
        Kind::ExecutableLocate, IoError::windows(executable.error()).message()));
  }
  return verify_installed_manifest_at(NativeString::from_utf16(*executable));
}

AuthenticationResult<RunnerManifest> verify_installed_manifest_at(
    const NativeString& executable_path) {
  auto parent = split_parent(executable_path);
  if (!parent) return Err(failure(Kind::ExecutableNoParent));
  std::u16string manifest_units = parent->first.to_utf16();
  if (manifest_units.back() != u'\\') manifest_units.push_back(u'\\');
  manifest_units += utf8_to_utf16(kRunnerManifestFileName);
  NativeString manifest_path = NativeString::from_utf16(manifest_units);

  QM_ASSIGN_OR_RETURN(OpenedResource manifest_file, open_installed(manifest_path));
  QM_ASSIGN_OR_RETURN(OpenedResource executable_file, open_installed(executable_path));

  auto manifest_final = split_parent(manifest_file.final_path);
  auto executable_final = split_parent(executable_file.final_path);
  if (!manifest_final || !executable_final ||
      !policy::native_paths_equal(manifest_final->first, executable_final->first) ||
      !policy::native_paths_equal(manifest_final->second, NativeString(kRunnerManifestFileName))) {
    return Err(failure(Kind::ManifestNotAdjacent));
  }

  auto manifest_bytes = read_to_end(manifest_file.handle);
  if (!manifest_bytes) {
    return Err(RunnerAuthenticationError::with_source(Kind::ManifestReadFailed,
                                                      manifest_bytes.error().message()));
  }
  auto decoded = decode_runner_manifest(*manifest_bytes);
  if (!decoded) {
    return Err(RunnerAuthenticationError::with_source(Kind::ManifestDecodeFailed,
                                                      decoded.error().display()));
  }
  RunnerManifest manifest = std::move(*decoded);
  if (manifest.version != kInstallationRecordVersion) {
    return Err(failure(Kind::ManifestVersionMismatch));
  }

  AccountIdentity names = build_account_identity(manifest.owner_sid);
  if (!equal_ignoring_ascii_case(names.offline_name, manifest.offline_name) ||
      !equal_ignoring_ascii_case(names.online_name, manifest.online_name) ||
      !equal_ignoring_ascii_case(names.group_name, manifest.group_name)) {
    return Err(failure(Kind::ManifestNamesNotDerived));
  }

  auto secure = [&](const OpenedResource& file, bool data_file) -> AuthenticationResult<void> {
    auto checked = verify_installed_resource_security(
        file.handle, file.final_path, manifest.owner_sid, manifest.group_sid, data_file);
    if (!checked) {
      return Err(RunnerAuthenticationError::with_source(Kind::ResourceSecurity,
                                                        checked.error().message()));
    }
    return {};
  };
  QM_RETURN_IF_ERROR(secure(executable_file, /*data_file=*/false));
  QM_RETURN_IF_ERROR(secure(manifest_file, /*data_file=*/true));

  auto executable_digest = digest_to_end(executable_file.handle);
  if (!executable_digest) {
    return Err(RunnerAuthenticationError::with_source(Kind::ExecutableReadFailed,
                                                      executable_digest.error().message()));
  }
  if (!equal_ignoring_ascii_case(*executable_digest, manifest.command_runner_sha256)) {
    return Err(failure(Kind::ExecutableDigestMismatch));
  }
  return manifest;
}

AuthenticationResult<std::string> identity_token_user_sid(const win32::Handle& token) {
  win32::DWORD needed = 0;
  auto probe = win32::GetTokenInformation(token, win32::TokenUser, {}, &needed);
  win32::DWORD probe_code = probe ? win32::GetLastError() : probe.error();
  if (probe_code != ERROR_INSUFFICIENT_BUFFER || needed < 16) {
    return Err(RunnerAuthenticationError::with_code(Kind::TokenUserReadFailed, probe_code));
  }
  std::vector<std::uint8_t> buffer(needed);
  win32::DWORD returned = 0;
  if (auto read = win32::GetTokenInformation(token, win32::TokenUser, buffer, &returned); !read) {
    return Err(RunnerAuthenticationError::with_code(Kind::TokenUserReadFailed, read.error()));
  }
  if (returned > buffer.size() || returned < 16) return Err(failure(Kind::TokenUserInvalid));
  win32::TOKEN_USER user;
  std::memcpy(&user, buffer.data(), sizeof user);
  if (!sid_within_buffer(buffer.data(), returned, user.User.Sid)) {
    return Err(failure(Kind::TokenUserInvalid));
  }
  std::size_t offset = static_cast<const std::uint8_t*>(user.User.Sid) - buffer.data();
  win32::SecurityView sid(buffer.data() + offset, returned - offset);
  char16_t* text = nullptr;
  if (auto converted = win32::ConvertSidToStringSidW(sid, &text); !converted) {
    return Err(
        RunnerAuthenticationError::with_code(Kind::TokenUserFormatFailed, converted.error()));
  }
  std::optional<std::string> sid_text = local_wide_string_to_string(text);
  if (!sid_text) {
    return Err(
        RunnerAuthenticationError::with_code(Kind::TokenUserFormatFailed, ERROR_INVALID_DATA));
  }
  return std::move(*sid_text);
}

AuthenticationResult<std::string> current_process_token_user_sid() {
  auto token = win32::OpenProcessToken(win32::GetCurrentProcess(), TOKEN_QUERY);
  if (!token) {
    return Err(RunnerAuthenticationError::with_code(Kind::RunnerTokenOpenFailed, token.error()));
  }
  return identity_token_user_sid(*token);
}

AuthenticationResult<AuthenticatedRunnerAccount> authenticate_parent(
    const RunnerManifest& manifest, const win32::Handle& request_pipe,
    const win32::Handle& response_pipe, const win32::Handle& parent_process,
    const win32::Handle& parent_token) {
  QM_ASSIGN_OR_RETURN(win32::DWORD request_server,
                      server_process_id(request_pipe, PipeDirection::Read));
  QM_ASSIGN_OR_RETURN(win32::DWORD response_server,
                      server_process_id(response_pipe, PipeDirection::Write));
  if (request_server != response_server) return Err(failure(Kind::PipeServersDiffer));

  auto parent_id = win32::GetProcessId(parent_process);
  if (!parent_id || *parent_id == 0) {
    return Err(RunnerAuthenticationError::with_code(
        Kind::ParentProcessHandleInvalid, parent_id ? win32::GetLastError() : parent_id.error()));
  }
  if (*parent_id != request_server) {
    RunnerAuthenticationError error = failure(Kind::ParentProcessIdMismatch);
    error.handle_process_id = *parent_id;
    error.server_process_id = request_server;
    return Err(std::move(error));
  }

  auto parent_user = identity_token_user_sid(parent_token);
  if (!parent_user) {
    const RunnerAuthenticationError& error = parent_user.error();
    win32::DWORD code = error.kind == Kind::TokenUserInvalid ? ERROR_INVALID_HANDLE : error.code;
    return Err(RunnerAuthenticationError::with_code(Kind::ParentTokenUnreadable, code));
  }
  if (!equal_ignoring_ascii_case(*parent_user, manifest.owner_sid)) {
    return Err(failure(Kind::ServerNotSetupOwner));
  }

  QM_ASSIGN_OR_RETURN(std::string own_sid, current_process_token_user_sid());
  if (equal_ignoring_ascii_case(own_sid, manifest.offline_sid)) {
    return AuthenticatedRunnerAccount{runner::SandboxAccountKind::Offline, manifest.offline_sid};
  }
  if (equal_ignoring_ascii_case(own_sid, manifest.online_sid)) {
    return AuthenticatedRunnerAccount{runner::SandboxAccountKind::Online, manifest.online_sid};
  }
  return Err(failure(Kind::NotSandboxAccount));
}

}  // namespace quillmere::windows::runner_program
