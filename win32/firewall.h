// Windows Firewall through its COM interfaces: a thread's apartment, the
// policy object with its profiles and rule collection, and the rules. The
// interfaces are shaped after INetFwPolicy2, INetFwRules, INetFwRule and
// INetFwRule3 (reference-counted, asked for by interface id) with results in
// place of out-parameters; they are not real COM. The stand-in keeps the
// policy and the rules in a machine-root store: it records rules, it filters
// no connection of the host.
//
//   QM_ASSIGN_OR_RETURN(HRESULT entered, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
//   auto policy = CoCreateInstance<INetFwPolicy2>(CLSID_NetFwPolicy2, nullptr,
//                                                 CLSCTX_INPROC_SERVER);
//   auto rules = (*policy)->get_Rules();
//   BSTR name = SysAllocString(u"Quillmere.c169ebe52e9c0ba4.loopback-tcp");
//   auto rule = (*rules)->Item(name);     // 0x80070002 when there is none
//   SysFreeString(name);
//   ...
//   CoUninitialize();                      // once for each successful CoInitializeEx
//
// Every call fails on demand (win32/fault.h) under "Interface::method", for
// example "INetFwRules::Add" or "INetFwRule::put_RemotePorts"; a failed call
// leaves an error object for GetErrorInfo, as the firewall's calls do.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/guid.h"
#include "win32/memory.h"

#ifdef _WIN32
// The COM constants callers pass (COINIT_, CLSCTX_, VARIANT_TRUE) are the SDK's here.
#include "win32/windows_sdk.h"
#endif

namespace quillmere::win32 {

using LONG = std::int32_t;
using ULONG = std::uint32_t;
using VARIANT_BOOL = std::int16_t;
using IID = GUID;
using CLSID = GUID;

// ---------------------------------------------------------------------------
// Apartments, per thread.

// S_OK when the thread enters an apartment of the mode (COINIT_APARTMENTTHREADED
// set: single-threaded; clear: the multithreaded one), S_FALSE when it is
// already in one of that mode (each success wants its CoUninitialize);
// RPC_E_CHANGED_MODE, counting nothing, when it is in the other mode.
// E_INVALIDARG for a reserved pointer.
HResult<HRESULT> CoInitializeEx(void* reserved, DWORD coinit);
// Balances one successful CoInitializeEx; the thread leaves its apartment
// with the last. Without one it does nothing.
void CoUninitialize();

// ---------------------------------------------------------------------------
// Objects.

class IUnknown {
 public:
  static constexpr IID kIid{
      0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  virtual ULONG AddRef() = 0;
  // Frees the object with its last reference.
  virtual ULONG Release() = 0;
  // The object's interface `iid` (a pointer to that interface), with a new
  // reference for the caller; E_NOINTERFACE when it has none such.
  virtual HResult<void*> QueryInterface(const IID& iid) = 0;

 protected:
  ~IUnknown() = default;
};

// An owned reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller holds.
  static ComPtr adopt(T* object) {
    ComPtr owned;
    owned.object_ = object;
    return owned;
  }
  ComPtr(const ComPtr& other) : object_(other.object_) {
    if (object_) object_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (auto* object = std::exchange(object_, nullptr)) object->Release();
  }
  // Hands the reference to the caller.
  T* detach() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

// QueryInterface for the interface type `U` (which names its id as kIid).
template <class U, class T>
HResult<ComPtr<U>> query_interface(T* object) {
  if (!object) return Err(E_POINTER);
  QM_ASSIGN_OR_RETURN(void* found, object->QueryInterface(U::kIid));
  return ComPtr<U>::adopt(static_cast<U*>(found));
}

// The error object a failed call leaves on its thread.
class IErrorInfo : public IUnknown {
 public:
  static constexpr IID kIid{
      0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
  // The failure's text, a BSTR the caller frees.
  virtual HResult<BSTR> GetDescription() = 0;

 protected:
  ~IErrorInfo() = default;
};

// Takes the thread's error object: null with S_FALSE when there is none. The
// caller releases it (the ComPtr does).
HResult<ComPtr<IErrorInfo>> GetErrorInfo(ULONG reserved);

// ---------------------------------------------------------------------------
// The firewall's interfaces.

enum NET_FW_MODIFY_STATE : LONG {
  NET_FW_MODIFY_STATE_OK = 0,
  NET_FW_MODIFY_STATE_GP_OVERRIDE = 1,
  NET_FW_MODIFY_STATE_INBOUND_BLOCKED = 2,
};
enum NET_FW_PROFILE_TYPE2 : LONG {
  NET_FW_PROFILE2_DOMAIN = 0x1,
  NET_FW_PROFILE2_PRIVATE = 0x2,
  NET_FW_PROFILE2_PUBLIC = 0x4,
  NET_FW_PROFILE2_ALL = 0x7FFFFFFF,
};
enum NET_FW_RULE_DIRECTION : LONG { NET_FW_RULE_DIR_IN = 1, NET_FW_RULE_DIR_OUT = 2 };
enum NET_FW_ACTION : LONG { NET_FW_ACTION_BLOCK = 0, NET_FW_ACTION_ALLOW = 1 };
enum NET_FW_IP_PROTOCOL : LONG {
  NET_FW_IP_PROTOCOL_TCP = 6,
  NET_FW_IP_PROTOCOL_UDP = 17,
  NET_FW_IP_PROTOCOL_ANY = 256,
};

// One rule. A new rule (CLSID_NetFwRule) stands alone until it is added to
// the collection; a rule of the collection reads and writes the stored rule,
// so another process sees a change at once. Texts come back as BSTRs the
// caller frees; a rule that was removed meanwhile fails with 0x80070002.
//
// A new rule: no name, inbound, allow, disabled, every profile, any
// protocol, addresses and ports "*", no local user authorization.
class INetFwRule : public IUnknown {
 public:
  static constexpr IID kIid{
      0xAF230D27, 0xBABA, 0x4E42, {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};
  virtual HResult<BSTR> get_Name() = 0;
  virtual HResult<void> put_Name(BSTR name) = 0;
  virtual HResult<BSTR> get_Description() = 0;
  virtual HResult<void> put_Description(BSTR description) = 0;
  // Writing a direction other than in and out is E_INVALIDARG.
  virtual HResult<NET_FW_RULE_DIRECTION> get_Direction() = 0;
  virtual HResult<void> put_Direction(NET_FW_RULE_DIRECTION direction) = 0;
  // Writing an action other than block and allow is E_INVALIDARG.
  virtual HResult<NET_FW_ACTION> get_Action() = 0;
  virtual HResult<void> put_Action(NET_FW_ACTION action) = 0;
  // VARIANT_TRUE or VARIANT_FALSE; writing any other value sets VARIANT_TRUE.
  virtual HResult<VARIANT_BOOL> get_Enabled() = 0;
  virtual HResult<void> put_Enabled(VARIANT_BOOL enabled) = 0;
  virtual HResult<LONG> get_Profiles() = 0;
  virtual HResult<void> put_Profiles(LONG profiles) = 0;
  // 0 to 256 (256: any). E_INVALIDARG outside it, and for a protocol other
  // than TCP and UDP while the rule has ports other than "*": the protocol is
  // set before the ports.
  virtual HResult<LONG> get_Protocol() = 0;
  virtual HResult<void> put_Protocol(LONG protocol) = 0;
  // The text as written, or in Windows' own spelling when the machine says
  // so (testing::set_firewall_windows_spelling).
  virtual HResult<BSTR> get_RemoteAddresses() = 0;
  virtual HResult<void> put_RemoteAddresses(BSTR addresses) = 0;
  // "*" for a rule whose protocol has no ports. Writing ports is
  // E_INVALIDARG unless the protocol is TCP or UDP.
  virtual HResult<BSTR> get_RemotePorts() = 0;
  virtual HResult<void> put_RemotePorts(BSTR ports) = 0;

 protected:
  ~INetFwRule() = default;
};

class INetFwRule3 : public INetFwRule {
 public:
  static constexpr IID kIid{
      0xB21563FF, 0xD696, 0x4222, {0xAB, 0x46, 0x4E, 0x89, 0xB7, 0x3A, 0xB3, 0x4A}};
  // The SDDL text of the users the rule applies to, kept as written.
  virtual HResult<BSTR> get_LocalUserAuthorizedList() = 0;
  virtual HResult<void> put_LocalUserAuthorizedList(BSTR sddl) = 0;

 protected:
  ~INetFwRule3() = default;
};

// The machine's rules, in the order they were added. Names need not be
// unique; they are compared exactly.
class INetFwRules : public IUnknown {
 public:
  static constexpr IID kIid{
      0x9C4C6277, 0x5027, 0x441E, {0xAF, 0xAE, 0xCA, 0x1F, 0x54, 0x2D, 0xA0, 0x09}};
  virtual HResult<LONG> get_Count() = 0;
  // Stores a copy of a new rule, which from then on is that stored rule.
  // E_POINTER for null, E_INVALIDARG for a rule without a name or of
  // another implementation, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) for a
  // rule that is already in the collection.
  virtual HResult<void> Add(INetFwRule* rule) = 0;
  // Removes the first rule of the name (the one Item gives); nothing to
  // remove is success.
  virtual HResult<void> Remove(BSTR name) = 0;
  // The first rule of the name; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
  // when there is none.
  virtual HResult<ComPtr<INetFwRule>> Item(BSTR name) = 0;

 protected:
  ~INetFwRules() = default;
};

class INetFwPolicy2 : public IUnknown {
 public:
  static constexpr IID kIid{
      0x98325047, 0xC671, 0x4174, {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};
  // NET_FW_MODIFY_STATE_OK unless the machine says otherwise
  // (testing::set_firewall_policy).
  virtual HResult<NET_FW_MODIFY_STATE> get_LocalPolicyModifyState() = 0;
  // The mask of active profiles (1 to 7 on a sound machine).
  virtual HResult<LONG> get_CurrentProfileTypes() = 0;
  // One profile (domain, private or public; E_INVALIDARG otherwise).
  virtual HResult<VARIANT_BOOL> get_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile) = 0;
  virtual HResult<void> put_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile, VARIANT_BOOL enabled) = 0;
  virtual HResult<ComPtr<INetFwRules>> get_Rules() = 0;

 protected:
  ~INetFwPolicy2() = default;
};

inline constexpr CLSID CLSID_NetFwPolicy2{
    0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
inline constexpr CLSID CLSID_NetFwRule{
    0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};

// A new object of the class, as its interface `iid` (a pointer to that
// interface) with the caller's reference. CO_E_NOTINITIALIZED on a thread
// outside an apartment, CLASS_E_NOAGGREGATION with an outer object,
// REGDB_E_CLASSNOTREG for another class or a context without
// CLSCTX_INPROC_SERVER, E_NOINTERFACE when the object has no such interface.
HResult<void*> CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid);
template <class U>
HResult<ComPtr<U>> CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context) {
  QM_ASSIGN_OR_RETURN(void* object, CoCreateInstance(clsid, outer, context, U::kIid));
  return ComPtr<U>::adopt(static_cast<U*>(object));
}

namespace testing {
// The machine's effective policy state and active profiles, as group
// policy and the network would set them.
void set_firewall_policy(NET_FW_MODIFY_STATE modify_state, LONG current_profile_types);
// While on, rules report their addresses and ports in another spelling than
// was written, as Windows does: IPv4 prefixes as netmasks (host bits
// cleared), the address entries in reverse order, port ranges merged where
// they touch and listed from the highest. Texts the switch cannot read are
// reported as written.
void set_firewall_windows_spelling(bool on);
// The next `count` INetFwRule::QueryInterface calls of this process succeed
// without returning an object, as a broken COM server may answer.
void answer_rule_queries_without_object(int count);
// The objects of the firewall and its error objects still alive in this
// process, so that tests can see that a caller released everything.
std::size_t live_com_objects();
}  // namespace testing

}  // namespace quillmere::win32
