// Local users and groups in one machine-state store ("accounts"): users with
// a salted PBKDF2 hash of their password (never the password), local groups
// with their members' SIDs, and the built-in groups a fresh machine holds,
// under the localised names of a German installation so that callers find
// them by SID and never by an English name.
#include "win32/account.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/native_string.h"
#include "base/sha256.h"
#include "win32/fault.h"
#include "win32/security_internal.h"
#include "win32/standin/account.h"
#include "win32/standin/host_random.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/machine_settings.h"
#include "win32/standin/machine_store.h"
#include "win32/standin/path_map.h"
#include "win32/standin/test_hooks.h"
#include "win32/standin/token.h"

namespace quillmere::win32 {
namespace standin {
namespace {

DWORD missing_group_code() {
  return machine_setting(kMissingGroupFile) == "alias" ? ERROR_NO_SUCH_ALIAS : NERR_GroupNotFound;
}

constexpr char kStoreName[] = "accounts";
constexpr std::u16string_view kBuiltinDomain = u"VORDEFINIERT";
constexpr std::u16string_view kSystemDomain = u"NT-AUTORITÄT";
constexpr int kHashIterations = 10000;
constexpr std::size_t kMaxUserName = 20;

struct StoredUser {
  std::string name;
  DWORD rid = 0;
  std::string salt;  // hex
  std::string hash;  // hex
  DWORD flags = 0;
  std::string comment;
  std::string home_dir;
  std::string script_path;
};
struct StoredGroup {
  std::string name;
  std::string sid;  // text
  std::string comment;
  std::vector<std::string> members;  // SID texts
  bool builtin = false;
};
struct AccountStore {
  bool seeded = false;
  DWORD next_rid = 1001;
  std::vector<StoredUser> users;
  std::vector<StoredGroup> groups;
};

constexpr auto json_record(const StoredUser*) {
  return json::record(
      "StoredUser", json::member<&StoredUser::name>("name"), json::member<&StoredUser::rid>("rid"),
      json::member<&StoredUser::salt>("salt"), json::member<&StoredUser::hash>("hash"),
      json::member<&StoredUser::flags>("flags"), json::member<&StoredUser::comment>("comment"),
      json::member<&StoredUser::home_dir>("home_dir"),
      json::member<&StoredUser::script_path>("script_path"));
}
constexpr auto json_record(const StoredGroup*) {
  return json::record("StoredGroup", json::member<&StoredGroup::name>("name"),
                      json::member<&StoredGroup::sid>("sid"),
                      json::member<&StoredGroup::comment>("comment"),
                      json::member<&StoredGroup::members>("members"),
                      json::member<&StoredGroup::builtin>("builtin"));
}
constexpr auto json_record(const AccountStore*) {
  return json::record("AccountStore", json::member<&AccountStore::seeded>("seeded"),
                      json::member<&AccountStore::next_rid>("next_rid"),
                      json::member<&AccountStore::users>("users"),
                      json::member<&AccountStore::groups>("groups"));
}

struct Builtin {
  const char* sid;
  const char* name;
};
constexpr Builtin kBuiltinGroups[] = {
    {"S-1-5-32-544", "Administratoren"},
    {"S-1-5-32-545", "Benutzer"},
    {"S-1-5-32-546", "Gäste"},
    {"S-1-5-32-547", "Hauptbenutzer"},
    {"S-1-5-32-548", "Konten-Operatoren"},
    {"S-1-5-32-549", "Server-Operatoren"},
    {"S-1-5-32-550", "Druck-Operatoren"},
    {"S-1-5-32-551", "Sicherungs-Operatoren"},
    {"S-1-5-32-552", "Replikations-Operator"},
    {"S-1-5-32-555", "Remotedesktopbenutzer"},
    {"S-1-5-32-556", "Netzwerkkonfigurations-Operatoren"},
    {"S-1-5-32-578", "Hyper-V-Administratoren"},
};
constexpr char kUsersSid[] = "S-1-5-32-545";
constexpr char kAdministratorsSid[] = "S-1-5-32-544";
constexpr char kGuestsSid[] = "S-1-5-32-546";

// A fresh machine holds the built-in groups.
void seed(AccountStore& store) {
  if (store.seeded) return;
  for (const Builtin& builtin : kBuiltinGroups) {
    store.groups.push_back({builtin.name, builtin.sid, "", {}, true});
  }
  store.seeded = true;
}

Win32Result<AccountStore> read_accounts() {
  QM_ASSIGN_OR_RETURN(auto store, read_json_store<AccountStore>(kStoreName));
  seed(store);
  return store;
}

Win32Result<void> update_accounts(FunctionRef<Win32Result<bool>(AccountStore&)> change) {
  return update_json_store<AccountStore>(kStoreName, [&](AccountStore& store) -> Win32Result<bool> {
    seed(store);
    return change(store);
  });
}

std::u16string text16(const std::string& utf8) { return utf8_to_utf16(utf8); }

bool same_name(std::u16string_view a, const std::string& b) {
  std::u16string other = text16(b);
  return a == other || fold_name(a) == fold_name(other);
}

StoredUser* find_user(AccountStore& store, std::u16string_view name) {
  for (auto& user : store.users) {
    if (same_name(name, user.name)) return &user;
  }
  return nullptr;
}
StoredGroup* find_group(AccountStore& store, std::u16string_view name) {
  for (auto& group : store.groups) {
    if (same_name(name, group.name)) return &group;
  }
  return nullptr;
}

std::string sid_string(SecurityView sid) {
  auto text = security_detail::sid_text(sid);
  return text ? utf16_to_utf8_lossy(*text) : std::string();
}

std::string user_sid(const StoredUser& user) { return sid_string(machine_account_sid(user.rid)); }

// An account as the lookups see it.
struct Account {
  std::u16string name;
  std::u16string domain;
  std::string sid;
  SID_NAME_USE use;
};

std::u16string host_user_name() {
  if (struct passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name && *pw->pw_name) {
    return text16(pw->pw_name);
  }
  return u"user";
}

std::vector<Account> all_accounts(const AccountStore& store) {
  std::vector<Account> accounts;
  for (const auto& user : store.users) {
    accounts.push_back(
        {text16(user.name), std::u16string(kComputerDomain), user_sid(user), SidTypeUser});
  }
  for (const auto& group : store.groups) {
    accounts.push_back({text16(group.name),
                        std::u16string(group.builtin ? kBuiltinDomain : kComputerDomain), group.sid,
                        SidTypeAlias});
  }
  accounts.push_back({host_user_name(), std::u16string(kComputerDomain),
                      sid_string(current_user_sid()), SidTypeUser});
  accounts.push_back({u"SYSTEM", std::u16string(kSystemDomain), "S-1-5-18", SidTypeWellKnownGroup});
  return accounts;
}

// "name", "DOMAIN\name" or ".\name".
std::optional<Account> resolve_name(const AccountStore& store, std::u16string_view text) {
  std::u16string_view domain;
  if (auto slash = text.find(u'\\'); slash != std::u16string_view::npos) {
    domain = text.substr(0, slash);
    text = text.substr(slash + 1);
  }
  for (auto& account : all_accounts(store)) {
    if (fold_name(account.name) != fold_name(text)) continue;
    if (!domain.empty() && domain != u"." && fold_name(domain) != fold_name(account.domain)) {
      continue;
    }
    return account;
  }
  return std::nullopt;
}

std::optional<Account> resolve_sid(const AccountStore& store, const std::string& sid) {
  for (auto& account : all_accounts(store)) {
    if (account.sid == sid) return account;
  }
  return std::nullopt;
}

// The groups that hold `sid`, directly or (indirect) through other groups,
// in the store's order.
std::vector<const StoredGroup*> groups_of(const AccountStore& store, const std::string& sid,
                                          bool indirect) {
  std::set<std::string> members{sid};
  std::set<const StoredGroup*> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& group : store.groups) {
      if (found.count(&group)) continue;
      bool holds = std::any_of(group.members.begin(), group.members.end(),
                               [&](const std::string& m) { return members.count(m) > 0; });
      if (!holds) continue;
      found.insert(&group);
      if (indirect) {
        members.insert(group.sid);
        grew = true;
      }
    }
  }
  std::vector<const StoredGroup*> ordered;
  for (const auto& group : store.groups) {
    if (found.count(&group)) ordered.push_back(&group);
  }
  return ordered;
}

bool valid_account_name(std::u16string_view name, std::size_t max_length) {
  if (name.empty() || name.size() > max_length) return false;
  if (name.find_first_not_of(u". ") == std::u16string_view::npos) return false;
  return name.find_first_of(u"\"/\\[]:;|=,+*?<>@") == std::u16string_view::npos &&
         std::none_of(name.begin(), name.end(), [](char16_t c) { return c < 0x20; });
}

std::u16string_view text_at(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

bool is_local(const char16_t* server) { return !server || !*server; }

std::string hash_password(std::u16string_view password, const std::string& salt_hex) {
  std::vector<unsigned char> salt(salt_hex.size() / 2);
  (void)decode_hex(salt_hex, salt);
  std::array<unsigned char, 32> digest = pbkdf2_hmac_sha256(
      {reinterpret_cast<const unsigned char*>(password.data()), password.size() * sizeof(char16_t)},
      salt, kHashIterations);
  std::string hex = to_hex(digest);
  OPENSSL_cleanse(digest.data(), digest.size());
  return hex;
}

void set_password(StoredUser& user, std::u16string_view password) {
  unsigned char salt[16] = {};
  (void)host_random(salt);
  user.salt = to_hex(salt);
  user.hash = hash_password(password, user.salt);
}

// Texts packed behind the fixed records of a NetAPI buffer.
struct Packed {
  BYTE* buffer;
  std::vector<char16_t*> texts;
};
Win32Result<Packed> pack(std::size_t fixed_bytes, const std::vector<std::u16string>& texts) {
  std::size_t bytes = fixed_bytes;
  for (const auto& text : texts) bytes += (text.size() + 1) * sizeof(char16_t);
  QM_ASSIGN_OR_RETURN(BYTE * buffer, net_api_buffer(bytes, fixed_bytes));
  Packed packed{buffer, {}};
  BYTE* at = buffer + fixed_bytes;
  for (const auto& text : texts) {
    std::memcpy(at, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    packed.texts.push_back(reinterpret_cast<char16_t*>(at));
    at += (text.size() + 1) * sizeof(char16_t);
  }
  return packed;
}

// Names as records of one pointer each (LOCALGROUP_USERS_INFO_0,
// USER_INFO_0, LOCALGROUP_INFO_0), handed out with their count.
Win32Result<void> hand_out_names(const std::vector<std::u16string>& names, BYTE** buffer,
                                 DWORD* entries_read, DWORD* total_entries) {
  QM_ASSIGN_OR_RETURN(auto packed, pack(names.size() * sizeof(char16_t*), names));
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::memcpy(packed.buffer + i * sizeof(char16_t*), &packed.texts[i], sizeof(char16_t*));
  }
  *buffer = packed.buffer;
  *entries_read = *total_entries = static_cast<DWORD>(names.size());
  return {};
}

// The size protocol of the lookups for one text.
bool fits(std::u16string_view text, std::span<char16_t> buffer, DWORD* size) {
  bool fit = buffer.size() > text.size();
  if (size) *size = static_cast<DWORD>(text.size() + (fit ? 0 : 1));
  return fit;
}
void copy_text(std::u16string_view text, std::span<char16_t> buffer) {
  std::copy(text.begin(), text.end(), buffer.begin());
  buffer[text.size()] = u'\0';
}

// OpenSSL's SHA-256 block function, deprecated in OpenSSL 3, not removed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The chaining state after `block` from `start`, written big-endian over the
// block's first 32 bytes: the digest, when the block is a padded final one.
void compress_into_block(const SHA256_CTX& start, SHA256_CTX& work, unsigned char* block) {
  std::memcpy(work.h, start.h, sizeof work.h);
  SHA256_Transform(&work, block);
  // Whole words, swapped: bytes shifted out one by one made the rounds an
  // eighth slower.
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint32_t word = work.h[i];
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    std::memcpy(block + 4 * i, &word, sizeof word);
  }
}

}  // namespace

// The key's inner and outer pad states are hashed once. After the first
// round a round's inner and outer messages are each one final block (the
// previous digest, its padding and the bit length of pad block and digest),
// so a round is its two compressions from those states, with no buffering,
// padding or context copies around them.
std::array<unsigned char, 32> pbkdf2_hmac_sha256(std::span<const unsigned char> password,
                                                 std::span<const unsigned char> salt,
                                                 int iterations) {
  constexpr std::size_t kBlock = 64;
  std::array<unsigned char, kBlock> key{};
  if (password.size() > key.size()) {
    Sha256Digest hashed =
        sha256(std::string_view(reinterpret_cast<const char*>(password.data()), password.size()));
    std::memcpy(key.data(), hashed.data(), hashed.size());
    OPENSSL_cleanse(hashed.data(), hashed.size());
  } else if (!password.empty()) {
    std::memcpy(key.data(), password.data(), password.size());
  }
  SHA256_CTX inner, outer, context;
  std::array<unsigned char, kBlock> block;
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = key[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, block.data(), block.size());
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = key[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, block.data(), block.size());

  // The first round, over the salt and the block index.
  std::array<unsigned char, 32> result;
  const unsigned char block_index[4] = {0, 0, 0, 1};
  context = inner;
  SHA256_Update(&context, salt.data(), salt.size());
  SHA256_Update(&context, block_index, sizeof block_index);
  SHA256_Final(result.data(), &context);
  context = outer;
  SHA256_Update(&context, result.data(), result.size());
  SHA256_Final(result.data(), &context);

  block.fill(0);
  std::memcpy(block.data(), result.data(), result.size());
  block[result.size()] = 0x80;
  constexpr std::size_t kBits = 8 * (kBlock + 32);
  block[kBlock - 2] = static_cast<unsigned char>(kBits >> 8);
  block[kBlock - 1] = static_cast<unsigned char>(kBits & 0xFF);
  for (int i = 1; i < iterations; ++i) {
    compress_into_block(inner, context, block.data());
    compress_into_block(outer, context, block.data());
    for (std::size_t j = 0; j < result.size(); ++j) result[j] ^= block[j];
  }
  for (SHA256_CTX* secret : {&inner, &outer, &context}) OPENSSL_cleanse(secret, sizeof *secret);
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(block.data(), block.size());
  return result;
}

#pragma GCC diagnostic pop

Win32Result<LocalLogon> local_logon(std::u16string_view name, std::u16string_view password) {
  QM_ASSIGN_OR_RETURN(auto store, read_accounts());
  StoredUser* user = find_user(store, name);
  if (!user) return Err(ERROR_LOGON_FAILURE);
  std::string hash = hash_password(password, user->salt);
  bool same = hash.size() == user->hash.size() &&
              CRYPTO_memcmp(hash.data(), user->hash.data(), hash.size()) == 0;
  if (!same) return Err(ERROR_LOGON_FAILURE);
  if (user->flags & UF_ACCOUNTDISABLE) return Err(ERROR_ACCOUNT_DISABLED);
  if (user->flags & UF_LOCKOUT) return Err(ERROR_ACCOUNT_LOCKED_OUT);
  LocalLogon logon{machine_account_sid(user->rid), {}};
  for (const StoredGroup* group : groups_of(store, user_sid(*user), /*indirect=*/true)) {
    logon.groups.push_back(group->sid);
  }
  return logon;
}

Win32Result<SecurityBuffer> check_local_logon(std::u16string_view name,
                                              std::u16string_view password) {
  QM_ASSIGN_OR_RETURN(LocalLogon logon, local_logon(name, password));
  return std::move(logon.sid);
}

}  // namespace standin

using standin::AccountStore;
using standin::StoredGroup;
using standin::StoredUser;

Win32Result<void> NetUserAdd(const char16_t* server, DWORD level, const void* buffer,
                             DWORD* parm_err) {
  QM_WIN32_FAULT("NetUserAdd");
  if (!standin::is_local(server)) return Err(ERROR_BAD_NETPATH);
  if (level != 1) return Err(ERROR_INVALID_LEVEL);
  if (!buffer) return Err(ERROR_INVALID_PARAMETER);
  USER_INFO_1 info;
  std::memcpy(&info, buffer, sizeof info);
  auto refuse = [&](DWORD parameter, DWORD code) -> Win32Result<void> {
    if (parm_err) *parm_err = parameter;
    return Err(code);
  };
  std::u16string_view name = standin::text_at(info.usri1_name);
  if (!standin::valid_account_name(name, standin::kMaxUserName)) {
    return refuse(USER_NAME_PARMNUM, NERR_BadUsername);
  }
  if (info.usri1_priv != USER_PRIV_USER) return refuse(USER_PRIV_PARMNUM, ERROR_INVALID_PARAMETER);
  if (!(info.usri1_flags & UF_NORMAL_ACCOUNT)) {
    return refuse(USER_FLAGS_PARMNUM, ERROR_INVALID_PARAMETER);
  }
  return standin::update_accounts([&](AccountStore& store) -> Win32Result<bool> {
    if (standin::find_user(store, name)) return Err(NERR_UserExists);
    if (standin::find_group(store, name)) return Err(NERR_GroupExists);
    StoredUser user;
    user.name = utf16_to_utf8_lossy(name);
    user.rid = store.next_rid++;
    if (user.rid == standin::current_user_relative_id()) user.rid = store.next_rid++;
    standin::set_password(user, standin::text_at(info.usri1_password));
    user.flags = info.usri1_flags & ~UF_LOCKOUT;
    user.comment = utf16_to_utf8_lossy(standin::text_at(info.usri1_comment));
    user.home_dir = utf16_to_utf8_lossy(standin::text_at(info.usri1_home_dir));
    user.script_path = utf16_to_utf8_lossy(standin::text_at(info.usri1_script_path));
    for (auto& group : store.groups) {
      if (group.sid == standin::kUsersSid) group.members.push_back(standin::user_sid(user));
    }
    store.users.push_back(std::move(user));
    return true;
  });
}

Win32Result<void> NetUserSetInfo(const char16_t* server, std::u16string_view user, DWORD level,
                                 const void* buffer, DWORD* parm_err) {
  QM_WIN32_FAULT("NetUserSetInfo");
  if (!standin::is_local(server)) return Err(ERROR_BAD_NETPATH);
  if (level != 1003 && level != 1008) return Err(ERROR_INVALID_LEVEL);
  if (!buffer) return Err(ERROR_INVALID_PARAMETER);
  return standin::update_accounts([&](AccountStore& store) -> Win32Result<bool> {
    StoredUser* stored = standin::find_user(store, user);
    if (!stored) return Err(NERR_UserNotFound);
    if (level == 1003) {
      USER_INFO_1003 info;
      std::memcpy(&info, buffer, sizeof info);
      standin::set_password(*stored, standin::text_at(info.usri1003_password));
      return true;
    }
    USER_INFO_1008 info;
    std::memcpy(&info, buffer, sizeof info);
    if (!(info.usri1008_flags & UF_NORMAL_ACCOUNT)) {
      if (parm_err) *parm_err = USER_FLAGS_PARMNUM;
      return Err(ERROR_INVALID_PARAMETER);
    }
    // A lock-out is the system's to set; a caller can only lift it.
    stored->flags = info.usri1008_flags & ~UF_LOCKOUT;
    return true;
  });
}

Win32Result<void> NetUserGetInfo(const char16_t* server, std::u16string_view user, DWORD level,
                                 BYTE** buffer) {
  QM_WIN32_FAULT("NetUserGetInfo");
  if (!standin::is_local(server)) return Err(ERROR_BAD_NETPATH);
  if (level != 1) return Err(ERROR_INVALID_LEVEL);
  if (!buffer) return Err(ERROR_INVALID_PARAMETER);
  QM_ASSIGN_OR_RETURN(auto store, standin::read_accounts());
  StoredUser* stored = standin::find_user(store, user);
  if (!stored) return Err(NERR_UserNotFound);
  DWORD priv = USER_PRIV_USER;
  for (const StoredGroup* group : standin::groups_of(store, standin::user_sid(*stored), false)) {
    if (group->sid == standin::kAdministratorsSid) priv = USER_PRIV_ADMIN;
    if (group->sid == standin::kGuestsSid && priv == USER_PRIV_USER) priv = USER_PRIV_GUEST;
  }
  QM_ASSIGN_OR_RETURN(
      auto packed,
      standin::pack(sizeof(USER_INFO_1),
                    {standin::text16(stored->name), standin::text16(stored->home_dir),
                     standin::text16(stored->comment), standin::text16(stored->script_path)}));
  USER_INFO_1 info{};
  info.usri1_name = packed.texts[0];
  info.usri1_priv = priv;
  info.usri1_home_dir = packed.texts[1];
  info.usri1_comment = packed.texts[2];
  info.usri1_flags = stored->flags;
  info.usri1_script_path = packed.texts[3];
  std::memcpy(packed.buffer, &info, sizeof info);
  *buffer = packed.buffer;
  return {};
}

Win32Result<void> NetUserGetLocalGroups(const char16_t* server, std::u16string_view user,
                                        DWORD level, DWORD flags, BYTE** buffer,
                                        DWORD preferred_maximum, DWORD* entries_read,
                                        DWORD* total_entries) {
  QM_WIN32_FAULT("NetUserGetLocalGroups");
  (void)preferred_maximum;
  if (!standin::is_local(server)) return Err(ERROR_BAD_NETPATH);
  if (level != 0) return Err(ERROR_INVALID_LEVEL);
  if (!buffer || !entries_read || !total_entries) return Err(ERROR_INVALID_PARAMETER);
  QM_ASSIGN_OR_RETURN(auto store, standin::read_accounts());
  StoredUser* stored = standin::find_user(store, user);
  if (!stored) return Err(NERR_UserNotFound);
  auto groups =
      standin::groups_of(store, standin::user_sid(*stored), (flags & LG_INCLUDE_INDIRECT) != 0);
  std::vector<std::u16string> names;
  for (const StoredGroup* group : groups) names.push_back(standin::text16(group->name));
  return standin::hand_out_names(names, buffer, entries_read, total_entries);
}

Win32Result<void> NetUserEnum(const char16_t* server, DWORD level, DWORD filter, BYTE** buffer,
                              DWORD preferred_maximum, DWORD* entries_read, DWORD* total_entries,
                              DWORD* resume_handle) {
  QM_WIN32_FAULT("NetUserEnum");
  (void)preferred_maximum;
  if (!standin::is_local(server)) return Err(ERROR_BAD_NETPATH);
  if (level != 0) return Err(ERROR_INVALID_LEVEL);
  if (filter != FILTER_NORMAL_ACCOUNT) return Err(ERROR_INVALID_PARAMETER);
  if (!buffer || !entries_read || !total_entries) return Err(ERROR_INVALID_PARAMETER);
  QM_ASSIGN_OR_RETURN(auto store, standin::read_accounts());
  std::vector<std::u16string> names{standin::host_user_name()};
  for (const StoredUser& user : store.users) names.push_back(standin::text16(user.name));
  if (resume_handle) *resume_handle = 0;
  return standin::hand_out_names(names, buffer, entries_read, total_entries);
}

Win32Result<void> NetLocalGroupEnum(const char16_t* server, DWORD level, BYTE** buffer,
                                    DWORD preferred_maximum, DWORD* entries_read,
                                    DWORD* total_entries, std::uintptr_t* resume_handle) {
  QM_WIN32_FAULT("NetLocalGroupEnum");
  (void)preferred_maximum;
  if (!standin::is_local(server)) return Err(ERROR_BAD_NETPATH);
  if (level != 0) return Err(ERROR_INVALID_LEVEL);
  if (!buffer || !entries_read || !total_entries) return Err(ERROR_INVALID_PARAMETER);
  QM_ASSIGN_OR_RETURN(auto store, standin::read_accounts());
  std::vector<std::u16string> names;
  for (const StoredGroup& group : store.groups) names.push_back(standin::text16(group.name));
  if (resume_handle) *resume_handle = 0;
  return standin::hand_out_names(names, buffer, entries_read, total_entries);
}

Win32Result<void> NetUserDel(const char16_t* server, std::u16string_view user) {
  QM_WIN32_FAULT("NetUserDel");
  if (!standin::is_local(server)) return Err(ERROR_BAD_NETPATH);
  return standin::update_accounts([&](AccountStore& store) -> Win32Result<bool> {
    StoredUser* stored = standin::find_user(store, user);
    if (!stored) return Err(NERR_UserNotFound);
    std::string sid = standin::user_sid(*stored);
    for (auto& group : store.groups) std::erase(group.members, sid);
    store.users.erase(store.users.begin() + (stored - store.users.data()));
    return true;
  });
}

Win32Result<void> NetLocalGroupAdd(const char16_t* server, DWORD level, const void* buffer,
                                   DWORD* parm_err) {
  QM_WIN32_FAULT("NetLocalGroupAdd");
  if (!standin::is_local(server)) return Err(ERROR_BAD_NETPATH);
  if (level != 0 && level != 1) return Err(ERROR_INVALID_LEVEL);
  if (!buffer) return Err(ERROR_INVALID_PARAMETER);
  LOCALGROUP_INFO_1 info{};
  std::memcpy(&info, buffer, level == 1 ? sizeof info : sizeof info.lgrpi1_name);
  std::u16string_view name = standin::text_at(info.lgrpi1_name);
  if (!standin::valid_account_name(name, 256)) {
    if (parm_err) *parm_err = 1;
    return Err(NERR_BadUsername);
  }
  return standin::update_accounts([&](AccountStore& store) -> Win32Result<bool> {
    if (standin::find_group(store, name)) return Err(ERROR_ALIAS_EXISTS);
    if (standin::find_user(store, name)) return Err(NERR_UserExists);
    DWORD rid = store.next_rid++;
    if (rid == standin::current_user_relative_id()) rid = store.next_rid++;
    store.groups.push_back({utf16_to_utf8_lossy(name),
                            standin::sid_string(standin::machine_account_sid(rid)),
                            utf16_to_utf8_lossy(standin::text_at(info.lgrpi1_comment)),
                            {},
                            false});
    return true;
  });
}

Win32Result<void> NetLocalGroupAddMembers(const char16_t* server, std::u16string_view group,
                                          DWORD level, const void* buffer, DWORD count) {
  QM_WIN32_FAULT("NetLocalGroupAddMembers");
  if (!standin::is_local(server)) return Err(ERROR_BAD_NETPATH);
  if (level != 3) return Err(ERROR_INVALID_LEVEL);
  if (!buffer && count > 0) return Err(ERROR_INVALID_PARAMETER);
  return standin::update_accounts([&](AccountStore& store) -> Win32Result<bool> {
    StoredGroup* stored = standin::find_group(store, group);
    if (!stored) return Err(NERR_GroupNotFound);
    std::vector<std::string> added;
    for (DWORD i = 0; i < count; ++i) {
      LOCALGROUP_MEMBERS_INFO_3 entry;
      std::memcpy(&entry, static_cast<const BYTE*>(buffer) + i * sizeof entry, sizeof entry);
      auto member = standin::resolve_name(store, standin::text_at(entry.lgrmi3_domainandname));
      if (!member || member->sid == stored->sid) return Err(ERROR_NO_SUCH_MEMBER);
      if (std::count(stored->members.begin(), stored->members.end(), member->sid) ||
          std::count(added.begin(), added.end(), member->sid)) {
        return Err(ERROR_MEMBER_IN_ALIAS);
      }
      added.push_back(member->sid);
    }
    stored->members.insert(stored->members.end(), added.begin(), added.end());
    return !added.empty();
  });
}

Win32Result<void> NetLocalGroupDel(const char16_t* server, std::u16string_view group) {
  QM_WIN32_FAULT("NetLocalGroupDel");
  if (!standin::is_local(server)) return Err(ERROR_BAD_NETPATH);
  return standin::update_accounts([&](AccountStore& store) -> Win32Result<bool> {
    StoredGroup* stored = standin::find_group(store, group);
    // The documentation of NetLocalGroupDel gives both codes for a group that
    // does not exist, NERR_GroupNotFound and ERROR_NO_SUCH_ALIAS: the machine
    // says which it answers ("missing-local-group").
    if (!stored) return Err(standin::missing_group_code());
    std::string sid = stored->sid;
    store.groups.erase(store.groups.begin() + (stored - store.groups.data()));
    for (auto& other : store.groups) std::erase(other.members, sid);
    return true;
  });
}

Win32Result<void> LookupAccountNameW(const char16_t* system, std::u16string_view account_name,
                                     std::span<BYTE> sid, DWORD* sid_size,
                                     std::span<char16_t> domain, DWORD* domain_size,
                                     SID_NAME_USE* use) {
  QM_WIN32_FAULT("LookupAccountNameW");
  return security_detail::noted_error([&]() -> Win32Result<void> {
    if (!standin::is_local(system)) return Err(ERROR_BAD_NETPATH);
    QM_ASSIGN_OR_RETURN(auto store, standin::read_accounts());
    auto account = standin::resolve_name(store, account_name);
    if (!account) return Err(ERROR_NONE_MAPPED);
    QM_ASSIGN_OR_RETURN(auto binary, ConvertStringSidToSidW(standin::text16(account->sid)));
    bool sid_fits = sid.size() >= binary.size();
    if (sid_size) *sid_size = static_cast<DWORD>(binary.size());
    bool domain_fits = standin::fits(account->domain, domain, domain_size);
    if (!sid_fits || !domain_fits) {
      if (domain_size) *domain_size = static_cast<DWORD>(account->domain.size() + 1);
      return Err(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy(binary.begin(), binary.end(), sid.begin());
    standin::copy_text(account->domain, domain);
    if (use) *use = account->use;
    return {};
  }());
}

Win32Result<void> LookupAccountSidW(const char16_t* system, SecurityView sid,
                                    std::span<char16_t> name, DWORD* name_size,
                                    std::span<char16_t> domain, DWORD* domain_size,
                                    SID_NAME_USE* use) {
  QM_WIN32_FAULT("LookupAccountSidW");
  return security_detail::noted_error([&]() -> Win32Result<void> {
    if (!standin::is_local(system)) return Err(ERROR_BAD_NETPATH);
    if (!IsValidSid(sid)) return Err(ERROR_INVALID_SID);
    QM_ASSIGN_OR_RETURN(auto store, standin::read_accounts());
    auto account = standin::resolve_sid(store, standin::sid_string(sid));
    if (!account) return Err(ERROR_NONE_MAPPED);
    bool name_fits = standin::fits(account->name, name, name_size);
    bool domain_fits = standin::fits(account->domain, domain, domain_size);
    if (!name_fits || !domain_fits) {
      if (name_size) *name_size = static_cast<DWORD>(account->name.size() + 1);
      if (domain_size) *domain_size = static_cast<DWORD>(account->domain.size() + 1);
      return Err(ERROR_INSUFFICIENT_BUFFER);
    }
    standin::copy_text(account->name, name);
    standin::copy_text(account->domain, domain);
    if (use) *use = account->use;
    return {};
  }());
}

namespace standin {

void lock_out_user(std::u16string_view user) {
  (void)standin::update_accounts([&](AccountStore& store) -> Win32Result<bool> {
    StoredUser* stored = standin::find_user(store, user);
    if (!stored) return false;
    stored->flags |= UF_LOCKOUT;
    return true;
  });
}

}  // namespace standin
}  // namespace quillmere::win32
