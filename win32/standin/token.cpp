// The current process's token in the stand-in.
#include "win32/standin/token.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>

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

// What a token's SIDs and elevation are made of, kept per thread: a token is
// fixed for a process's life on Windows, but here each check would otherwise
// digest the machine root and read the elevation file anew. The numbers
// follow the machine root (tests switch it); the elevation follows its file,
// which any process of the machine may rewrite (always by a rename), so one
// stat of it tells whether what was read still holds.
struct ElevationStamp {
  std::string path;
  bool present = false;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t changed_ns = 0;
  uid_t euid = 0;
  friend bool operator==(const ElevationStamp&, const ElevationStamp&) = default;
};

struct TokenCache {
  std::string root;
  std::array<DWORD, 3> numbers{};
  std::optional<ElevationStamp> elevation_stamp;
  bool elevated = false;
  // The SIDs of current_token_sids for `sids_for`: the root, euid, elevation.
  std::optional<std::tuple<std::string, uid_t, bool>> sids_for;
  std::vector<SecurityBuffer> sids;
};

TokenCache& token_cache() {
  thread_local TokenCache cache;
  return cache;
}

// The three machine numbers of the local accounts' SIDs.
std::array<DWORD, 3> machine_numbers() {
  TokenCache& cache = token_cache();
  std::string root = machine_root();
  if (!cache.root.empty() && cache.root == root) return cache.numbers;
  std::string seed = "quillmere-machine-sid:" + root;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(seed.data(), seed.size(), digest, &length, EVP_sha256(), nullptr);
  std::array<DWORD, 3> numbers{};
  for (int i = 0; i < 3; ++i) {
    DWORD value = 0;
    for (int b = 0; b < 4; ++b) value |= static_cast<DWORD>(digest[4 * i + b]) << (8 * b);
    numbers[i] = value;
  }
  cache.root = std::move(root);
  cache.numbers = numbers;
  return numbers;
}

}  // namespace

SecurityBuffer machine_account_sid(DWORD relative_id) {
  auto numbers = machine_numbers();
  const DWORD subs[] = {21, numbers[0], numbers[1], numbers[2], relative_id};
  return *AllocateAndInitializeSid(5, subs);
}

namespace {

ElevationStamp stamp_of(const std::string& path) {
  ElevationStamp stamp;
  stamp.path = path;
  stamp.euid = ::geteuid();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.present = true;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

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
  TokenCache& cache = token_cache();
  std::string path = machine_root() + "/" + kElevationFile;
  ElevationStamp stamp = stamp_of(path);
  if (cache.elevation_stamp == stamp) return cache.elevated;
  bool elevated = stamp.euid == 0;
  if (stamp.present) {
    std::ifstream in(path);
    std::string word;
    if (in >> word) {
      if (word == "elevated") elevated = true;
      if (word == "limited") elevated = false;
    }
  }
  cache.elevation_stamp = stamp;
  cache.elevated = elevated;
  return elevated;
}

}  // namespace

DWORD current_user_relative_id() { return 1000 + static_cast<DWORD>(::geteuid()); }

SecurityBuffer current_user_sid() { return machine_account_sid(current_user_relative_id()); }

SecurityBuffer current_primary_group_sid() { return machine_account_sid(513); }

const std::vector<SecurityBuffer>& current_token_sids() {
  TokenCache& cache = token_cache();
  bool elevated = current_token_elevated();
  auto key = std::tuple(machine_root(), ::geteuid(), elevated);
  if (cache.sids_for == key) return cache.sids;
  std::vector<SecurityBuffer> sids{current_user_sid(), current_primary_group_sid()};
  for (std::u16string_view text :
       {u"S-1-1-0", u"S-1-2-0", u"S-1-5-4", u"S-1-5-11", u"S-1-5-32-545"}) {
    sids.push_back(*security_detail::parse_sid_text(text));
  }
  // A limited token holds Administrators for deny entries only: it grants nothing.
  if (elevated) sids.push_back(*security_detail::parse_sid_text(kAdministratorsSid));
  cache.sids = std::move(sids);
  cache.sids_for = std::move(key);
  return cache.sids;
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
