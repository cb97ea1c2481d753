#include "windows/bin/windows_setup/protocol.h"

#include <cstdint>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "policy/path.h"
#include "win32/constants.h"
#include "win32/file.h"
#include "windows/bin/windows_setup/durable_write.h"
#include "windows/contract/io_error.h"
#include "windows/contract/protected_path.h"

namespace quillmere::windows::setup_program {
namespace {

// One byte more than a request may hold, so that a longer one is seen as such.
constexpr std::size_t kRequestReadLimit = kMaxSetupRequestBytes + 1;

SetupFailure request_failure(SetupFailureCode code, std::string detail) {
  return SetupFailure::plain(SetupStage::Request, code, std::move(detail));
}

// What the command line names, or the message of the first check it fails.
struct ProtocolPaths {
  NativeString request;
  NativeString response;
};

Result<ProtocolPaths, std::string_view> parse_command_line(std::span<const NativeString> args) {
  constexpr std::string_view kMissing[] = {"missing --request", "missing request path",
                                           "missing --response", "missing response path"};
  if (args.size() < 4) return Err(kMissing[args.size()]);
  if (args[0] != NativeString("--request") || args[2] != NativeString("--response") ||
      args.size() > 4) {
    return Err(std::string_view("expected --request <absolute-path> --response <absolute-path>"));
  }
  if (!policy::native_path_is_absolute(args[1]) || !policy::native_path_is_absolute(args[3])) {
    return Err(std::string_view("setup protocol paths must be absolute"));
  }
  return ProtocolPaths{args[1], args[3]};
}

std::string error_line(std::string_view message) {
  return std::string(kSetupHelperName) + ": " + std::string(message) + "\n";
}

}  // namespace

NativeString progress_path_for(const NativeString& response_path) {
  std::u16string units = response_path.to_utf16();
  const std::size_t separator = units.find_last_of(u"\\/");
  const std::size_t name = separator == std::u16string::npos ? 0 : separator + 1;
  const std::size_t dot = units.rfind(u'.');
  if (dot != std::u16string::npos && dot > name) units.resize(dot);
  units += u".progress";
  return NativeString::from_utf16(units);
}

void ProgressReporter::report(SetupStage stage, std::string_view message) const {
  auto file = open_protocol_file(path_, /*create_only=*/false);
  if (!file) return;
  (void)write_all_bytes(*file, name_of(stage) + ": " + std::string(message));
}

Result<SetupRequest, SetupFailure> read_setup_request(const NativeString& path) {
  auto read_failure = [&](const IoError& error) {
    return SetupFailure{"failed to read setup request " + path.display() + ": " + error.message(),
                        error.code, SetupStage::Request, SetupFailureCode::RequestRead};
  };
  auto file = win32::CreateFileW(path.to_utf16(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!file) return Err(read_failure(IoError::windows(file.error())));
  std::string bytes(kRequestReadLimit, '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    auto read = win32::ReadFile(
        *file,
        std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + used, bytes.size() - used));
    if (!read) return Err(read_failure(IoError::windows(read.error())));
    if (*read == 0) break;
    used += *read;
  }
  bytes.resize(used);
  if (used > kMaxSetupRequestBytes) {
    return Err(request_failure(SetupFailureCode::RequestTooLarge,
                               "setup request is too large: " + std::to_string(used) +
                                   " bytes exceeds " + std::to_string(kMaxSetupRequestBytes)));
  }
  auto request = SetupRequest::from_json(bytes);
  if (!request) {
    return Err(request_failure(SetupFailureCode::RequestDecode,
                               "failed to decode setup request: " + request.error().display()));
  }
  if (request->version != kSetupProtocolVersion) {
    return Err(request_failure(SetupFailureCode::InvalidProtocolVersion,
                               "expected protocol version " +
                                   std::to_string(kSetupProtocolVersion) + ", found " +
                                   std::to_string(request->version)));
  }
  return std::move(*request);
}

Result<std::string, std::string> encode_setup_response(const std::optional<SetupFailure>& failure) {
  // The writer copies texts as they are: a detail that is no UTF-8 would
  // make a response no reader takes.
  if (failure && !utf8::is_valid(failure->detail)) {
    return Err(std::string("failure detail is not valid UTF-8"));
  }
  std::string out;
  {
    json::StringSink sink(out);
    json::Writer writer(sink, json::Style::kCompact);
    writer.begin_object();
    writer.plain_key("version");
    writer.unsigned_integer(kSetupProtocolVersion);
    writer.plain_key("outcome");
    writer.begin_object();
    writer.plain_key("status");
    if (!failure) {
      writer.string("complete");
    } else {
      writer.string("failed");
      writer.plain_key("stage");
      writer.string(json_name(failure->stage));
      writer.plain_key("code");
      writer.string(json_name(failure->code));
      writer.plain_key("native_code");
      if (failure->native_code) {
        writer.unsigned_integer(*failure->native_code);
      } else {
        writer.null();
      }
      writer.plain_key("detail");
      writer.string(failure->detail);
    }
    writer.end_object();
    writer.end_object();
  }
  return out;
}

Result<win32::Handle, std::string> open_protocol_file(const NativeString& path, bool create_only) {
  // Delete access lets a refused new file be removed again; read-attribute
  // access lets the handle be checked.
  constexpr win32::DWORD kAccess = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;
  const std::u16string units = path.to_utf16();
  bool created = true;
  auto file = win32::CreateFileW(units, kAccess, 0, nullptr, CREATE_NEW,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL);
  if (!file && !create_only && file.error() == ERROR_FILE_EXISTS) {
    created = false;
    file = win32::CreateFileW(units, kAccess, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL);
  }
  if (!file) return Err(IoError::windows(file.error()).message());
  if (auto checked = verify_protected_handle_path(*file, path, /*require_directory=*/false,
                                                  /*verify_final_path=*/true);
      !checked) {
    if (created) (void)win32::SetFileInformationByHandle(*file, win32::FileDispositionInfo{true});
    return Err(checked.error().message());
  }
  if (!created) {
    // A second name is a hard link the caller may have made to a file it
    // cannot write itself.
    auto information = win32::GetFileInformationByHandle(*file);
    if (!information) return Err(IoError::windows(information.error()).message());
    if (information->number_of_links != 1) {
      return Err("refusing to truncate " + path.display() + ", which has " +
                 std::to_string(information->number_of_links) + " names");
    }
    if (auto emptied = win32::SetEndOfFile(*file); !emptied) {
      return Err(IoError::windows(emptied.error()).message());
    }
  }
  return std::move(*file);
}

SetupHelperExit run_setup_helper(std::span<const NativeString> arguments,
                                 ReconcileSetup reconcile) {
  auto paths = parse_command_line(arguments);
  if (!paths) return {kSetupFailureExit, error_line(paths.error())};
  const ProgressReporter reporter(progress_path_for(paths->response));

  std::optional<SetupFailure> failure;
  if (auto request = read_setup_request(paths->request); !request) {
    failure = std::move(request).error();
  } else {
    auto report = [&](SetupStage stage, std::string_view message) {
      reporter.report(stage, message);
    };
    if (auto done = reconcile(*request, report); !done) failure = std::move(done).error();
  }

  auto encoded = encode_setup_response(failure);
  if (!encoded) {
    return {kSetupFailureExit, error_line("failed to encode setup response: " + encoded.error())};
  }
  if (encoded->size() > kMaxSetupResponseBytes) {
    return {kSetupFailureExit,
            error_line("encoded setup response is too large: " + std::to_string(encoded->size()) +
                       " bytes exceeds " + std::to_string(kMaxSetupResponseBytes))};
  }
  auto written = [&]() -> Result<void, std::string> {
    QM_ASSIGN_OR_RETURN(win32::Handle file, open_protocol_file(paths->response, true));
    if (auto all = write_all_bytes(file, *encoded); !all) return Err(all.error().message());
    return {};
  }();
  if (!written) {
    return {kSetupFailureExit, error_line("failed to write setup response " +
                                          paths->response.display() + ": " + written.error())};
  }
  if (failure) {
    return {kSetupFailureExit,
            error_line("elevated setup failed; inspect the structured response")};
  }
  return {kSetupSuccessExit, {}};
}

}  // namespace quillmere::windows::setup_program
