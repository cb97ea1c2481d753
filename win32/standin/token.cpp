// The current process's token in the stand-in.
#include "win32/standin/token.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "win32/fault.h"
#include "win32/security_internal.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/process_object.h"
#include "win32/standin/process_registry.h"
#include "win32/token.h"

namespace quillmere::win32 {
namespace standin {
namespace {

constexpr char kElevationFile[] = "token-elevation";

// The three machine numbers of the local accounts' SIDs.
std::array<DWORD, 3> machine_numbers() {
  std::string seed = "quillmere-machine-sid:" + machine_root();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(seed.data(), seed.size(), digest, &length, EVP_sha256(), nullptr);
  std::array<DWORD, 3> numbers{};
  for (int i = 0; i < 3; ++i) {
    DWORD value = 0;
    for (int b = 0; b < 4; ++b) value |= static_cast<DWORD>(digest[4 * i + b]) << (8 * b);
    numbers[i] = value;
  }
  return numbers;
}

}  // namespace

SecurityBuffer machine_account_sid(DWORD relative_id) {
  auto numbers = machine_numbers();
  const DWORD subs[] = {21, numbers[0], numbers[1], numbers[2], relative_id};
  return *AllocateAndInitializeSid(5, subs);
}

namespace {

// The token of a process: the same host user for every process, the
// elevation that process has.
class TokenObject final : public KernelObject {
 public:
  explicit TokenObject(ProcessIdentity owner) : owner_(owner) {}
  const ProcessIdentity& owner() const { return owner_; }
  Win32Result<ObjectTransfer> transfer() const override {
    return ObjectTransfer{"token", {}, owner_.text()};
  }

 private:
  ProcessIdentity owner_;
};

bool machine_elevation_default() {
  std::ifstream in(machine_root() + "/" + kElevationFile);
  std::string word;
  if (in >> word) {
    if (word == "elevated") return true;
    if (word == "limited") return false;
  }
  return ::geteuid() == 0;
}

}  // namespace

DWORD current_user_relative_id() { return 1000 + static_cast<DWORD>(::geteuid()); }

SecurityBuffer current_user_sid() { return machine_account_sid(current_user_relative_id()); }

SecurityBuffer current_primary_group_sid() { return machine_account_sid(513); }

std::vector<SecurityBuffer> current_token_sids() {
  std::vector<SecurityBuffer> sids{current_user_sid(), current_primary_group_sid()};
  for (std::u16string_view text :
       {u"S-1-1-0", u"S-1-2-0", u"S-1-5-4", u"S-1-5-11", u"S-1-5-32-545"}) {
    sids.push_back(*security_detail::parse_sid_text(text));
  }
  // A limited token holds Administrators for deny entries only: it grants nothing.
  if (current_token_elevated())
    sids.push_back(*security_detail::parse_sid_text(kAdministratorsSid));
  return sids;
}

bool current_token_elevated() { return process_token_elevated(current_identity()); }

bool process_token_elevated(const ProcessIdentity& process) {
  // A process the layer started with an elevation of its own ("runas")
  // keeps it; every other one has the machine's default.
  const auto& own =
      process == current_identity() ? own_startup_record() : std::optional<StartupRecord>();
  std::optional<StartupRecord> other;
  if (process != current_identity()) other = read_startup_record(process);
  const auto& record = own ? own : other;
  if (record && record->elevated) return *record->elevated;
  return machine_elevation_default();
}

Win32Result<std::shared_ptr<KernelObject>> import_token(std::vector<int> fds,
                                                        const std::string& state) {
  for (int fd : fds) ::close(fd);
  auto owner = ProcessIdentity::parse(state);
  if (!owner) return Err(ERROR_INVALID_HANDLE);
  return std::shared_ptr<KernelObject>(std::make_shared<TokenObject>(*owner));
}

}  // namespace standin

using security_detail::noted_error;

Win32Result<Handle> OpenProcessToken(const Handle& process, DWORD desired_access) {
  QM_WIN32_FAULT("OpenProcessToken");
  return noted_error([&]() -> Win32Result<Handle> {
    QM_ASSIGN_OR_RETURN(standin::ProcessObject * object, standin::queryable_process(process));
    if (desired_access & MAXIMUM_ALLOWED) desired_access = TOKEN_ALL_ACCESS;
    return Handle(std::make_shared<standin::TokenObject>(object->identity()), desired_access);
  }());
}

Win32Result<void> GetTokenInformation(const Handle& token,
                                      TOKEN_INFORMATION_CLASS information_class,
                                      std::span<BYTE> buffer, DWORD* return_length) {
  QM_WIN32_FAULT("GetTokenInformation");
  return noted_error([&]() -> Win32Result<void> {
    QM_ASSIGN_OR_RETURN(auto* object,
                        standin::object_with_access<standin::TokenObject>(token, TOKEN_QUERY));
    switch (information_class) {
      case TokenUser: {
        SecurityBuffer sid = standin::current_user_sid();
        DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
        if (return_length) *return_length = needed;
        if (buffer.size() < needed) return Err(ERROR_INSUFFICIENT_BUFFER);
        TOKEN_USER record{{buffer.data() + sizeof(TOKEN_USER), 0}};
        std::memset(buffer.data(), 0, sizeof(TOKEN_USER));
        std::memcpy(buffer.data(), &record.User.Sid, sizeof record.User.Sid);
        std::memcpy(buffer.data() + sizeof(TOKEN_USER), sid.data(), sid.size());
        return {};
      }
      case TokenElevation: {
        DWORD needed = sizeof(TOKEN_ELEVATION);
        if (return_length) *return_length = needed;
        if (buffer.size() < needed) return Err(ERROR_INSUFFICIENT_BUFFER);
        TOKEN_ELEVATION record{standin::process_token_elevated(object->owner()) ? 1u : 0u};
        std::memcpy(buffer.data(), &record, sizeof record);
        return {};
      }
      default:
        return Err(ERROR_INVALID_PARAMETER);
    }
  }());
}

namespace testing {

void set_token_elevation(std::optional<bool> elevated) {
  auto path = standin::machine_state_path(standin::kElevationFile);
  if (!path) return;
  if (!elevated) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    return;
  }
  (void)standin::write_machine_file(*path, *elevated ? "elevated\n" : "limited\n");
}

}  // namespace testing
}  // namespace quillmere::win32
