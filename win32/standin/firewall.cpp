// Windows Firewall in the stand-in: the policy and the rules in one
// machine-state store ("firewall"), texts kept as UTF-8; the COM apartment
// of each thread; the objects and the thread's error object.
#include "win32/firewall.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "win32/fault.h"
#include "win32/security.h"
#include "win32/standin/apartment.h"
#include "win32/standin/firewall_spelling.h"
#include "win32/standin/machine_store.h"
#include "win32/standin/outbound_policy.h"
#include "win32/standin/test_hooks.h"
#include "win32/test_hooks.h"

namespace quillmere::win32 {
namespace standin {

namespace {

constexpr char kStoreName[] = "firewall";

// Signed numbers are kept 64 bits wide (the JSON records' signed width).
struct StoredRule {
  std::uint64_t id = 0;
  std::string name;
  std::string description;
  std::int64_t direction = NET_FW_RULE_DIR_IN;
  std::int64_t action = NET_FW_ACTION_ALLOW;
  bool enabled = false;
  std::int64_t profiles = NET_FW_PROFILE2_ALL;
  std::int64_t protocol = NET_FW_IP_PROTOCOL_ANY;
  std::string remote_addresses = "*";
  std::string remote_ports = "*";
  std::string local_user_authorized_list;
};
struct FirewallStore {
  std::int64_t local_policy_modify_state = NET_FW_MODIFY_STATE_OK;
  std::int64_t current_profile_types = NET_FW_PROFILE2_PUBLIC;
  bool domain_enabled = true;
  bool private_enabled = true;
  bool public_enabled = true;
  bool windows_spelling = false;
  std::uint64_t next_rule_id = 1;
  std::vector<StoredRule> rules;
};

constexpr auto json_record(const StoredRule*) {
  return json::record(
      "StoredRule", json::member<&StoredRule::id>("id"), json::member<&StoredRule::name>("name"),
      json::member<&StoredRule::description>("description"),
      json::member<&StoredRule::direction>("direction"),
      json::member<&StoredRule::action>("action"), json::member<&StoredRule::enabled>("enabled"),
      json::member<&StoredRule::profiles>("profiles"),
      json::member<&StoredRule::protocol>("protocol"),
      json::member<&StoredRule::remote_addresses>("remote_addresses"),
      json::member<&StoredRule::remote_ports>("remote_ports"),
      json::member<&StoredRule::local_user_authorized_list>("local_user_authorized_list"));
}
constexpr auto json_record(const FirewallStore*) {
  return json::record(
      "FirewallStore",
      json::member<&FirewallStore::local_policy_modify_state>("local_policy_modify_state"),
      json::member<&FirewallStore::current_profile_types>("current_profile_types"),
      json::member<&FirewallStore::domain_enabled>("domain_enabled"),
      json::member<&FirewallStore::private_enabled>("private_enabled"),
      json::member<&FirewallStore::public_enabled>("public_enabled"),
      json::member<&FirewallStore::windows_spelling>("windows_spelling"),
      json::member<&FirewallStore::next_rule_id>("next_rule_id"),
      json::member<&FirewallStore::rules>("rules"));
}

constexpr HRESULT kNoSuchRule = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

HResult<FirewallStore> read_store() {
  auto store = read_json_store<FirewallStore>(kStoreName);
  if (!store) return Err(HRESULT_FROM_WIN32(store.error()));
  return std::move(*store);
}

HResult<void> update_store(FunctionRef<HResult<bool>(FirewallStore&)> change) {
  HRESULT failed = S_OK;
  auto updated =
      update_json_store<FirewallStore>(kStoreName, [&](FirewallStore& store) -> Win32Result<bool> {
        auto changed = change(store);
        if (changed) return *changed;
        failed = changed.error();
        return Err(ERROR_CANCELLED);
      });
  if (failed != S_OK) return Err(failed);
  if (!updated) return Err(HRESULT_FROM_WIN32(updated.error()));
  return {};
}

bool* profile_enabled(FirewallStore& store, NET_FW_PROFILE_TYPE2 profile) {
  switch (profile) {
    case NET_FW_PROFILE2_DOMAIN:
      return &store.domain_enabled;
    case NET_FW_PROFILE2_PRIVATE:
      return &store.private_enabled;
    case NET_FW_PROFILE2_PUBLIC:
      return &store.public_enabled;
    default:
      return nullptr;
  }
}

std::string text_of(BSTR text) { return utf16_to_utf8_lossy({text, SysStringLen(text)}); }

HResult<BSTR> bstr_of(std::string_view text) {
  BSTR out = SysAllocString(utf8_to_utf16(text));
  if (!out) return Err(E_OUTOFMEMORY);
  return out;
}

bool carries_ports(std::int32_t protocol) {
  return protocol == NET_FW_IP_PROTOCOL_TCP || protocol == NET_FW_IP_PROTOCOL_UDP;
}

// ---------------------------------------------------------------------------
// Objects and the thread's error object.

std::atomic<std::size_t> g_live_objects{0};

template <class Interface>
class ComObject : public Interface {
 public:
  ComObject() { g_live_objects.fetch_add(1); }
  virtual ~ComObject() { g_live_objects.fetch_sub(1); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

class ErrorInfo final : public ComObject<IErrorInfo> {
 public:
  explicit ErrorInfo(std::string description) : description_(std::move(description)) {}
  HResult<void*> QueryInterface(const IID& iid) override {
    QM_WIN32_FAULT("IErrorInfo::QueryInterface");
    if (iid != IUnknown::kIid && iid != IErrorInfo::kIid) return Err(E_NOINTERFACE);
    AddRef();
    return static_cast<void*>(static_cast<IErrorInfo*>(this));
  }
  HResult<BSTR> GetDescription() override {
    QM_WIN32_FAULT("IErrorInfo::GetDescription");
    return bstr_of(description_);
  }

 private:
  std::string description_;
};

thread_local ComPtr<IErrorInfo> t_error_info;

// One call of the firewall: its fault point first, then the body; a failure
// leaves its error object on the thread, replacing an older one.
template <class Body>
auto com_call(std::string_view call, Body&& body) -> decltype(body()) {
  auto result = [&]() -> decltype(body()) {
    QM_WIN32_FAULT(call);
    return body();
  }();
  if (!result)
    t_error_info = ComPtr<IErrorInfo>::adopt(new ErrorInfo(system_message(result.error())));
  return result;
}

// ---------------------------------------------------------------------------
// Rules.

class NetFwRule final : public ComObject<INetFwRule3> {
 public:
  NetFwRule() = default;
  explicit NetFwRule(std::uint64_t id) : id_(id) {}

  std::optional<std::uint64_t> id() const { return id_; }
  const StoredRule& detached() const { return detached_; }
  void bind(std::uint64_t id) { id_ = id; }

 private:
  // The rule as it stands: the stand-alone one, or the stored one with the
  // store (whose spelling switch applies to stored rules only).
  template <class Get>
  auto read(Get&& get)
      -> decltype(get(std::declval<const StoredRule&>(), std::declval<const FirewallStore&>())) {
    if (!id_) return get(detached_, FirewallStore{});
    QM_ASSIGN_OR_RETURN(FirewallStore store, read_store());
    for (const StoredRule& rule : store.rules) {
      if (rule.id == *id_) return get(rule, store);
    }
    return Err(kNoSuchRule);
  }
  HResult<void> write(FunctionRef<HResult<void>(StoredRule&)> edit) {
    if (!id_) return edit(detached_);
    return update_store([&](FirewallStore& store) -> HResult<bool> {
      for (StoredRule& rule : store.rules) {
        if (rule.id != *id_) continue;
        QM_RETURN_IF_ERROR(edit(rule));
        return true;
      }
      return Err(kNoSuchRule);
    });
  }
  // One property read or write as a call of its own name.
  template <class Get>
  auto get(std::string_view call, Get&& get) {
    return com_call(call, [&] { return read(get); });
  }
  HResult<void> put(std::string_view call, FunctionRef<HResult<void>(StoredRule&)> edit) {
    return com_call(call, [&] { return write(edit); });
  }
  HResult<BSTR> get_text(std::string_view call, std::string StoredRule::* member) {
    return get(call,
               [&](const StoredRule& rule, const FirewallStore&) { return bstr_of(rule.*member); });
  }
  HResult<void> put_text(std::string_view call, std::string StoredRule::* member, BSTR text) {
    return put(call, [&](StoredRule& rule) -> HResult<void> {
      rule.*member = text_of(text);
      return {};
    });
  }

 public:
  HResult<void*> QueryInterface(const IID& iid) override {
    QM_WIN32_FAULT("INetFwRule::QueryInterface");
    if (win32::detail::take_rule_query_without_object()) return nullptr;
    return interface_for(iid);
  }
  HResult<void*> interface_for(const IID& iid) {
    void* found = nullptr;
    if (iid == IUnknown::kIid || iid == INetFwRule::kIid) {
      found = static_cast<INetFwRule*>(this);
    } else if (iid == INetFwRule3::kIid) {
      found = static_cast<INetFwRule3*>(this);
    } else {
      return Err(E_NOINTERFACE);
    }
    AddRef();
    return found;
  }

  HResult<BSTR> get_Name() override { return get_text("INetFwRule::get_Name", &StoredRule::name); }
  HResult<void> put_Name(BSTR name) override {
    return put_text("INetFwRule::put_Name", &StoredRule::name, name);
  }
  HResult<BSTR> get_Description() override {
    return get_text("INetFwRule::get_Description", &StoredRule::description);
  }
  HResult<void> put_Description(BSTR description) override {
    return put_text("INetFwRule::put_Description", &StoredRule::description, description);
  }
  HResult<NET_FW_RULE_DIRECTION> get_Direction() override {
    return get("INetFwRule::get_Direction", [](const StoredRule& rule, const FirewallStore&) {
      return HResult<NET_FW_RULE_DIRECTION>(static_cast<NET_FW_RULE_DIRECTION>(rule.direction));
    });
  }
  HResult<void> put_Direction(NET_FW_RULE_DIRECTION direction) override {
    return put("INetFwRule::put_Direction", [&](StoredRule& rule) -> HResult<void> {
      if (direction != NET_FW_RULE_DIR_IN && direction != NET_FW_RULE_DIR_OUT) {
        return Err(E_INVALIDARG);
      }
      rule.direction = direction;
      return {};
    });
  }
  HResult<NET_FW_ACTION> get_Action() override {
    return get("INetFwRule::get_Action", [](const StoredRule& rule, const FirewallStore&) {
      return HResult<NET_FW_ACTION>(static_cast<NET_FW_ACTION>(rule.action));
    });
  }
  HResult<void> put_Action(NET_FW_ACTION action) override {
    return put("INetFwRule::put_Action", [&](StoredRule& rule) -> HResult<void> {
      if (action != NET_FW_ACTION_BLOCK && action != NET_FW_ACTION_ALLOW) return Err(E_INVALIDARG);
      rule.action = action;
      return {};
    });
  }
  HResult<VARIANT_BOOL> get_Enabled() override {
    return get("INetFwRule::get_Enabled", [](const StoredRule& rule, const FirewallStore&) {
      return HResult<VARIANT_BOOL>(rule.enabled ? VARIANT_TRUE : VARIANT_FALSE);
    });
  }
  HResult<void> put_Enabled(VARIANT_BOOL enabled) override {
    return put("INetFwRule::put_Enabled", [&](StoredRule& rule) -> HResult<void> {
      rule.enabled = enabled != VARIANT_FALSE;
      return {};
    });
  }
  HResult<LONG> get_Profiles() override {
    return get("INetFwRule::get_Profiles", [](const StoredRule& rule, const FirewallStore&) {
      return HResult<LONG>(static_cast<LONG>(rule.profiles));
    });
  }
  HResult<void> put_Profiles(LONG profiles) override {
    return put("INetFwRule::put_Profiles", [&](StoredRule& rule) -> HResult<void> {
      rule.profiles = profiles;
      return {};
    });
  }
  HResult<LONG> get_Protocol() override {
    return get("INetFwRule::get_Protocol", [](const StoredRule& rule, const FirewallStore&) {
      return HResult<LONG>(static_cast<LONG>(rule.protocol));
    });
  }
  HResult<void> put_Protocol(LONG protocol) override {
    return put("INetFwRule::put_Protocol", [&](StoredRule& rule) -> HResult<void> {
      if (protocol < 0 || protocol > NET_FW_IP_PROTOCOL_ANY) return Err(E_INVALIDARG);
      // Ports belong to TCP and UDP only.
      if (!carries_ports(protocol) && rule.remote_ports != "*") return Err(E_INVALIDARG);
      rule.protocol = protocol;
      return {};
    });
  }
  HResult<BSTR> get_RemoteAddresses() override {
    return get(
        "INetFwRule::get_RemoteAddresses", [](const StoredRule& rule, const FirewallStore& store) {
          return bstr_of(store.windows_spelling ? windows_spelled_addresses(rule.remote_addresses)
                                                : rule.remote_addresses);
        });
  }
  HResult<void> put_RemoteAddresses(BSTR addresses) override {
    return put_text("INetFwRule::put_RemoteAddresses", &StoredRule::remote_addresses, addresses);
  }
  HResult<BSTR> get_RemotePorts() override {
    return get("INetFwRule::get_RemotePorts",
               [](const StoredRule& rule, const FirewallStore& store) {
                 return bstr_of(store.windows_spelling ? windows_spelled_ports(rule.remote_ports)
                                                       : rule.remote_ports);
               });
  }
  HResult<void> put_RemotePorts(BSTR ports) override {
    return put("INetFwRule::put_RemotePorts", [&](StoredRule& rule) -> HResult<void> {
      if (!carries_ports(rule.protocol)) return Err(E_INVALIDARG);
      rule.remote_ports = text_of(ports);
      return {};
    });
  }
  HResult<BSTR> get_LocalUserAuthorizedList() override {
    return get_text("INetFwRule3::get_LocalUserAuthorizedList",
                    &StoredRule::local_user_authorized_list);
  }
  HResult<void> put_LocalUserAuthorizedList(BSTR sddl) override {
    return put_text("INetFwRule3::put_LocalUserAuthorizedList",
                    &StoredRule::local_user_authorized_list, sddl);
  }

 private:
  std::optional<std::uint64_t> id_;  // absent: not in the collection yet
  StoredRule detached_;
};

std::vector<StoredRule>::iterator first_named(FirewallStore& store, const std::string& name) {
  return std::find_if(store.rules.begin(), store.rules.end(),
                      [&](const StoredRule& rule) { return rule.name == name; });
}

class NetFwRules final : public ComObject<INetFwRules> {
 public:
  HResult<void*> QueryInterface(const IID& iid) override {
    QM_WIN32_FAULT("INetFwRules::QueryInterface");
    if (iid != IUnknown::kIid && iid != INetFwRules::kIid) return Err(E_NOINTERFACE);
    AddRef();
    return static_cast<void*>(static_cast<INetFwRules*>(this));
  }
  HResult<LONG> get_Count() override {
    return com_call("INetFwRules::get_Count", []() -> HResult<LONG> {
      QM_ASSIGN_OR_RETURN(FirewallStore store, read_store());
      return static_cast<LONG>(store.rules.size());
    });
  }
  HResult<void> Add(INetFwRule* rule) override {
    return com_call("INetFwRules::Add", [&]() -> HResult<void> {
      if (!rule) return Err(E_POINTER);
      auto* ours = dynamic_cast<NetFwRule*>(rule);
      if (!ours) return Err(E_INVALIDARG);
      if (ours->id()) return Err(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
      if (ours->detached().name.empty()) return Err(E_INVALIDARG);
      std::uint64_t id = 0;
      QM_RETURN_IF_ERROR(update_store([&](FirewallStore& store) -> HResult<bool> {
        id = store.next_rule_id++;
        StoredRule stored = ours->detached();
        stored.id = id;
        store.rules.push_back(std::move(stored));
        return true;
      }));
      ours->bind(id);
      return {};
    });
  }
  HResult<void> Remove(BSTR name) override {
    return com_call("INetFwRules::Remove", [&] {
      return update_store([&](FirewallStore& store) -> HResult<bool> {
        auto found = first_named(store, text_of(name));
        if (found == store.rules.end()) return false;
        store.rules.erase(found);
        return true;
      });
    });
  }
  HResult<ComPtr<INetFwRule>> Item(BSTR name) override {
    return com_call("INetFwRules::Item", [&]() -> HResult<ComPtr<INetFwRule>> {
      QM_ASSIGN_OR_RETURN(FirewallStore store, read_store());
      auto found = first_named(store, text_of(name));
      if (found == store.rules.end()) return Err(kNoSuchRule);
      return ComPtr<INetFwRule>::adopt(new NetFwRule(found->id));
    });
  }
};

class NetFwPolicy2 final : public ComObject<INetFwPolicy2> {
 public:
  HResult<void*> QueryInterface(const IID& iid) override {
    QM_WIN32_FAULT("INetFwPolicy2::QueryInterface");
    return interface_for(iid);
  }
  HResult<void*> interface_for(const IID& iid) {
    if (iid != IUnknown::kIid && iid != INetFwPolicy2::kIid) return Err(E_NOINTERFACE);
    AddRef();
    return static_cast<void*>(static_cast<INetFwPolicy2*>(this));
  }
  HResult<NET_FW_MODIFY_STATE> get_LocalPolicyModifyState() override {
    return com_call("INetFwPolicy2::get_LocalPolicyModifyState",
                    []() -> HResult<NET_FW_MODIFY_STATE> {
                      QM_ASSIGN_OR_RETURN(FirewallStore store, read_store());
                      return static_cast<NET_FW_MODIFY_STATE>(store.local_policy_modify_state);
                    });
  }
  HResult<LONG> get_CurrentProfileTypes() override {
    return com_call("INetFwPolicy2::get_CurrentProfileTypes", []() -> HResult<LONG> {
      QM_ASSIGN_OR_RETURN(FirewallStore store, read_store());
      return static_cast<LONG>(store.current_profile_types);
    });
  }
  HResult<VARIANT_BOOL> get_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile) override {
    return com_call("INetFwPolicy2::get_FirewallEnabled", [&]() -> HResult<VARIANT_BOOL> {
      QM_ASSIGN_OR_RETURN(FirewallStore store, read_store());
      bool* enabled = profile_enabled(store, profile);
      if (!enabled) return Err(E_INVALIDARG);
      return *enabled ? VARIANT_TRUE : VARIANT_FALSE;
    });
  }
  HResult<void> put_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile, VARIANT_BOOL enabled) override {
    return com_call("INetFwPolicy2::put_FirewallEnabled", [&] {
      return update_store([&](FirewallStore& store) -> HResult<bool> {
        bool* stored = profile_enabled(store, profile);
        if (!stored) return Err(E_INVALIDARG);
        *stored = enabled != VARIANT_FALSE;
        return true;
      });
    });
  }
  HResult<ComPtr<INetFwRules>> get_Rules() override {
    return com_call("INetFwPolicy2::get_Rules", [] {
      return HResult<ComPtr<INetFwRules>>(ComPtr<INetFwRules>::adopt(new NetFwRules()));
    });
  }
};

// ---------------------------------------------------------------------------
// Apartments.

struct Apartment {
  int entries = 0;  // successful CoInitializeEx calls not yet balanced
  bool single_threaded = false;
};
thread_local Apartment t_apartment;

}  // namespace

// ---------------------------------------------------------------------------
// The rules' effect on a connect of this process.

namespace {

std::optional<std::uint32_t> ipv4_of(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  while (parts < 4) {
    std::size_t used = 0;
    unsigned part = 0;
    while (used < text.size() && used < 3 && text[used] >= '0' && text[used] <= '9') {
      part = part * 10 + unsigned(text[used++] - '0');
    }
    if (used == 0 || part > 255) return std::nullopt;
    value = value << 8 | part;
    text.remove_prefix(used);
    if (++parts < 4) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

// "*" covers everything; otherwise one of the comma-separated entries must.
bool any_entry(std::string_view list, FunctionRef<bool(std::string_view)> covers) {
  if (list == "*") return true;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (covers(list.substr(0, comma))) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// "*", or a list of addresses, ranges (a-b), prefixes (a/n) and netmasks;
// IPv6 entries never cover an IPv4 destination.
bool addresses_cover(std::string_view list, std::uint32_t address) {
  return any_entry(list, [&](std::string_view entry) {
    if (std::size_t dash = entry.find('-'); dash != std::string_view::npos) {
      auto low = ipv4_of(entry.substr(0, dash)), high = ipv4_of(entry.substr(dash + 1));
      return low && high && *low <= address && address <= *high;
    }
    if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      auto base = ipv4_of(entry.substr(0, slash));
      std::string_view suffix = entry.substr(slash + 1);
      std::optional<std::uint32_t> mask = ipv4_of(suffix);
      if (!mask && !suffix.empty() && suffix.size() <= 2) {
        unsigned bits = 0;
        for (char c : suffix) bits = c >= '0' && c <= '9' ? bits * 10 + unsigned(c - '0') : 99;
        if (bits <= 32) mask = bits == 0 ? 0u : ~std::uint32_t(0) << (32 - bits);
      }
      return base && mask && (*base & *mask) == (address & *mask);
    }
    auto single = ipv4_of(entry);
    return single && *single == address;
  });
}

bool ports_cover(std::string_view list, std::uint16_t port) {
  return any_entry(list, [&](std::string_view entry) {
    std::size_t dash = entry.find('-');
    auto number = [](std::string_view text) -> std::optional<unsigned> {
      if (text.empty() || text.size() > 5) return std::nullopt;
      unsigned value = 0;
      for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
      }
      return value;
    };
    auto low = number(entry.substr(0, dash));
    auto high = dash == std::string_view::npos ? low : number(entry.substr(dash + 1));
    return low && high && *low <= port && port <= *high;
  });
}

// A rule's authorized users are a user condition (outbound_policy.h) of
// the rule's own descriptor.
bool authorizes_current_user(const std::string& sddl) {
  if (sddl.empty()) return true;
  auto descriptor = ConvertStringSecurityDescriptorToSecurityDescriptorW(utf8_to_utf16(sddl), 1);
  return descriptor && token_meets_user_condition(SecurityView(*descriptor));
}

}  // namespace

bool firewall_blocks_connect(std::uint32_t address, std::uint16_t port) {
  auto store = read_store();
  if (!store) return false;
  // Under a group policy's override the local rules take no effect; with
  // unsolicited inbound traffic blocked, outbound rules still do (the
  // NET_FW_MODIFY_STATE enumeration's documentation).
  if (store->local_policy_modify_state == NET_FW_MODIFY_STATE_GP_OVERRIDE) return false;
  for (const StoredRule& rule : store->rules) {
    if (!rule.enabled || rule.direction != NET_FW_RULE_DIR_OUT ||
        rule.action != NET_FW_ACTION_BLOCK) {
      continue;
    }
    bool active = false;
    for (auto profile : {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
      if ((store->current_profile_types & profile) && (rule.profiles & profile) &&
          *profile_enabled(*store, profile)) {
        active = true;
      }
    }
    if (!active) continue;
    if (rule.protocol != NET_FW_IP_PROTOCOL_TCP && rule.protocol != NET_FW_IP_PROTOCOL_ANY) {
      continue;
    }
    if (!addresses_cover(rule.remote_addresses, address)) continue;
    if (!ports_cover(rule.remote_ports, port)) continue;
    if (authorizes_current_user(rule.local_user_authorized_list)) return true;
  }
  return false;
}
}  // namespace standin

HResult<HRESULT> CoInitializeEx(void* reserved, DWORD coinit) {
  QM_WIN32_FAULT("CoInitializeEx");
  if (reserved) return Err(E_INVALIDARG);
  bool single_threaded = (coinit & COINIT_APARTMENTTHREADED) != 0;
  standin::Apartment& apartment = standin::t_apartment;
  if (apartment.entries > 0 && apartment.single_threaded != single_threaded) {
    return Err(RPC_E_CHANGED_MODE);
  }
  apartment.single_threaded = single_threaded;
  return apartment.entries++ == 0 ? S_OK : S_FALSE;
}

namespace standin {
bool thread_in_apartment() { return t_apartment.entries > 0; }
}  // namespace standin

void CoUninitialize() {
  standin::Apartment& apartment = standin::t_apartment;
  if (apartment.entries > 0) --apartment.entries;
}

HResult<ComPtr<IErrorInfo>> GetErrorInfo(ULONG reserved) {
  QM_WIN32_FAULT("GetErrorInfo");
  if (reserved != 0) return Err(E_INVALIDARG);
  return std::exchange(standin::t_error_info, ComPtr<IErrorInfo>());
}

HResult<void*> CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context,
                                const IID& iid) {
  QM_WIN32_FAULT("CoCreateInstance");
  if (standin::t_apartment.entries == 0) return Err(CO_E_NOTINITIALIZED);
  if (outer) return Err(CLASS_E_NOAGGREGATION);
  if (!(context & CLSCTX_INPROC_SERVER)) return Err(REGDB_E_CLASSNOTREG);
  // The new object's own reference goes once the caller holds the interface.
  if (clsid == CLSID_NetFwPolicy2) {
    return ComPtr<standin::NetFwPolicy2>::adopt(new standin::NetFwPolicy2())->interface_for(iid);
  }
  if (clsid == CLSID_NetFwRule) {
    return ComPtr<standin::NetFwRule>::adopt(new standin::NetFwRule())->interface_for(iid);
  }
  return Err(REGDB_E_CLASSNOTREG);
}

namespace standin {

void set_firewall_policy(NET_FW_MODIFY_STATE modify_state, LONG current_profile_types) {
  (void)standin::update_store([&](standin::FirewallStore& store) -> HResult<bool> {
    store.local_policy_modify_state = modify_state;
    store.current_profile_types = current_profile_types;
    return true;
  });
}

void set_firewall_windows_spelling(bool on) {
  (void)standin::update_store([&](standin::FirewallStore& store) -> HResult<bool> {
    store.windows_spelling = on;
    return true;
  });
}

}  // namespace standin

namespace testing {
std::size_t live_com_objects() { return standin::g_live_objects.load(); }
}  // namespace testing
}  // namespace quillmere::win32
