// Windows Firewall through its COM server: the layer's interfaces wrap the
// system's INetFwPolicy2, INetFwRules and INetFwRule3 objects, with results
// in place of out-parameters and the layer's own BSTRs on the caller's side.
#include "win32/firewall.h"

#include <atomic>

#include "win32/fault.h"
#include "win32/system/native.h"
#include "win32/test_hooks.h"

namespace quillmere::win32 {
namespace {

// Every call goes through a wrapper that holds one reference on a system object, converts the
// arguments, and turns the HRESULT and out-parameter into a result. CoCreateInstance makes a
// policy or a rule. The policy hands out the rule collection, which hands out rules and adds only
// rules wrapped here. A wrapper starts with one reference, and its last Release deletes it and
// lets the system's object go. The counter below is shared by all wrappers and follows their
// lifetimes, so tests can see one that was never released.
std::atomic<std::size_t> g_live_objects{0};

::GUID system_guid(const GUID& guid) {
  ::GUID out;
  // The bytes are copied as they stand, so both types need the same layout. The assert checks only
  // the size; the order of the fields has to agree as well.
  static_assert(sizeof out == sizeof guid);
  std::memcpy(&out, &guid, sizeof out);
  return out;
}

// The call's HRESULT as the layer's result.
HResult<void> done(::HRESULT result) {
  // FAILED is true only for negative codes, so S_FALSE (1) passes as success and its value is
  // dropped. A caller that needs to tell it from S_OK keeps the raw HRESULT, as CoInitializeEx
  // below does.
  if (FAILED(result)) return Err(static_cast<HRESULT>(result));
  return {};
}

// A layer BSTR for the system's call, as a BSTR of the system's allocator.
class SystemText {
 public:
  // The length is passed separately, so a NUL inside the text does not cut it short. A null text
  // is replaced by a real pointer, since SysAllocStringLen copies nothing from a null one.
  explicit SystemText(BSTR text)
      : text_(::SysAllocStringLen(native::as_wide(text ? text : u""), SysStringLen(text))) {}
  // A copy would free the same BSTR a second time.
  SystemText(const SystemText&) = delete;
  SystemText& operator=(const SystemText&) = delete;
  // The setters build this as a temporary inside the call's arguments. It lives to the end of that
  // full expression, so the text is freed only after the system call has returned.
  ~SystemText() { ::SysFreeString(text_); }
  ::BSTR get() const { return text_; }

 private:
  ::BSTR text_;
};

// The text a system call handed out, as a BSTR of the layer's.
template <class Call>
HResult<BSTR> text_out(Call call) {
  ::BSTR text = nullptr;
  QM_RETURN_IF_ERROR(done(call(&text)));
  // The copy is taken by length, before the system's string is freed; the two strings belong to
  // different allocators and each must go back to its own.
  BSTR out = SysAllocString(native::from_wide(text, ::SysStringLen(text)));
  ::SysFreeString(text);
  // Checked only after the system's string is freed, so a failed copy does not leak it.
  if (!out) return Err(E_OUTOFMEMORY);
  return out;
}

// Leaves the calling method with the injected error before the system is reached, so an injected
// failure changes nothing there. The do-while makes the macro a single statement.
#define QM_COM_FAULT(call_name)                                         \
  do {                                                                  \
    if (auto qm_fault_ = ::quillmere::win32::injected_fault(call_name)) \
      return ::quillmere::Err(static_cast<HRESULT>(*qm_fault_));        \
  } while (0)

// The reference count and the system's object of a wrapper.
template <class Interface, class System>
class Wrapper : public Interface {
 public:
  // Takes over the caller's reference without an AddRef. The pointer must not be null, since the
  // destructor calls Release on it unchecked.
  explicit Wrapper(System* system) : system_(system) { ++g_live_objects; }
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;
  // Virtual because Release deletes through this base, and a derived destructor must run first to
  // drop what it holds besides system_.
  virtual ~Wrapper() {
    system_->Release();
    --g_live_objects;
  }

  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The new count is kept in a local because the member is gone after the delete. Being atomic,
    // the decrement gives zero to one caller only: with a count of 2, two threads releasing at
    // once get 1 and 0, and the second deletes.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // Lends the pointer without a reference of its own, so it is good only while the wrapper lives.
  System* system() const { return system_; }

 protected:
  System* system_;

 private:
  // Starts at 1 for the code that called new, which is why new wrappers are adopted without
  // another AddRef.
  std::atomic<ULONG> references_{1};
};

class ErrorInfoObject final : public Wrapper<IErrorInfo, ::IErrorInfo> {
 public:
  using Wrapper::Wrapper;
  HResult<void*> QueryInterface(const IID& iid) override {
    if (iid != IUnknown::kIid && iid != IErrorInfo::kIid) return Err(E_NOINTERFACE);
    AddRef();
    // The cast to the interface comes first because the caller gets a bare void* and must read it
    // back as that interface's pointer, not as the wrapper's.
    return static_cast<void*>(static_cast<IErrorInfo*>(this));
  }
  HResult<BSTR> GetDescription() override {
    return text_out([&](::BSTR* text) { return system_->GetDescription(text); });
  }
};

// Holds the system's rule by its base interface but offers the INetFwRule3 methods too; those go
// through third(), which may find nothing.
class RuleObject final : public Wrapper<INetFwRule3, ::INetFwRule> {
 public:
  using Wrapper::Wrapper;

  HResult<void*> QueryInterface(const IID& iid) override {
    QM_COM_FAULT("INetFwRule::QueryInterface");
    if (iid == IUnknown::kIid || iid == INetFwRule::kIid || iid == INetFwRule3::kIid) {
      // A system rule without INetFwRule3 can still be used as an INetFwRule; only the request for
      // the newer interface is refused.
      if (iid == INetFwRule3::kIid && !third()) return Err(E_NOINTERFACE);
      // A broken server's answer, when a test asks for it.
      if (detail::take_rule_query_without_object()) return static_cast<void*>(nullptr);
      // Counted only once an object is really handed out, so a refused query leaves the caller
      // nothing to release.
      AddRef();
      return static_cast<void*>(static_cast<INetFwRule3*>(this));
    }
    return Err(E_NOINTERFACE);
  }

  HResult<BSTR> get_Name() override {
    QM_COM_FAULT("INetFwRule::get_Name");
    return text_out([&](::BSTR* text) { return system_->get_Name(text); });
  }
  HResult<void> put_Name(BSTR name) override {
    QM_COM_FAULT("INetFwRule::put_Name");
    return done(system_->put_Name(SystemText(name).get()));
  }
  HResult<BSTR> get_Description() override {
    QM_COM_FAULT("INetFwRule::get_Description");
    return text_out([&](::BSTR* text) { return system_->get_Description(text); });
  }
  HResult<void> put_Description(BSTR description) override {
    QM_COM_FAULT("INetFwRule::put_Description");
    return done(system_->put_Description(SystemText(description).get()));
  }
  HResult<NET_FW_RULE_DIRECTION> get_Direction() override {
    QM_COM_FAULT("INetFwRule::get_Direction");
    ::NET_FW_RULE_DIRECTION direction{};
    QM_RETURN_IF_ERROR(done(system_->get_Direction(&direction)));
    // Only a cast converts the enums, here and in the setters, so the layer's enumerators must
    // have the system's numbers.
    return static_cast<NET_FW_RULE_DIRECTION>(direction);
  }
  HResult<void> put_Direction(NET_FW_RULE_DIRECTION direction) override {
    QM_COM_FAULT("INetFwRule::put_Direction");
    return done(system_->put_Direction(static_cast<::NET_FW_RULE_DIRECTION>(direction)));
  }
  HResult<NET_FW_ACTION> get_Action() override {
    QM_COM_FAULT("INetFwRule::get_Action");
    ::NET_FW_ACTION action{};
    QM_RETURN_IF_ERROR(done(system_->get_Action(&action)));
    return static_cast<NET_FW_ACTION>(action);
  }
  HResult<void> put_Action(NET_FW_ACTION action) override {
    QM_COM_FAULT("INetFwRule::put_Action");
    return done(system_->put_Action(static_cast<::NET_FW_ACTION>(action)));
  }
  HResult<VARIANT_BOOL> get_Enabled() override {
    QM_COM_FAULT("INetFwRule::get_Enabled");
    ::VARIANT_BOOL enabled = 0;
    QM_RETURN_IF_ERROR(done(system_->get_Enabled(&enabled)));
    // A true VARIANT_BOOL is -1 and passes through unchanged, so test it against zero and not
    // against 1.
    return static_cast<VARIANT_BOOL>(enabled);
  }
  HResult<void> put_Enabled(VARIANT_BOOL enabled) override {
    QM_COM_FAULT("INetFwRule::put_Enabled");
    return done(system_->put_Enabled(enabled));
  }
  HResult<LONG> get_Profiles() override {
    QM_COM_FAULT("INetFwRule::get_Profiles");
    ::LONG profiles = 0;
    QM_RETURN_IF_ERROR(done(system_->get_Profiles(&profiles)));
    return static_cast<LONG>(profiles);
  }
  HResult<void> put_Profiles(LONG profiles) override {
    QM_COM_FAULT("INetFwRule::put_Profiles");
    return done(system_->put_Profiles(profiles));
  }
  HResult<LONG> get_Protocol() override {
    QM_COM_FAULT("INetFwRule::get_Protocol");
    ::LONG protocol = 0;
    QM_RETURN_IF_ERROR(done(system_->get_Protocol(&protocol)));
    return static_cast<LONG>(protocol);
  }
  HResult<void> put_Protocol(LONG protocol) override {
    QM_COM_FAULT("INetFwRule::put_Protocol");
    return done(system_->put_Protocol(protocol));
  }
  HResult<BSTR> get_RemoteAddresses() override {
    QM_COM_FAULT("INetFwRule::get_RemoteAddresses");
    return text_out([&](::BSTR* text) { return system_->get_RemoteAddresses(text); });
  }
  HResult<void> put_RemoteAddresses(BSTR addresses) override {
    QM_COM_FAULT("INetFwRule::put_RemoteAddresses");
    return done(system_->put_RemoteAddresses(SystemText(addresses).get()));
  }
  HResult<BSTR> get_RemotePorts() override {
    QM_COM_FAULT("INetFwRule::get_RemotePorts");
    return text_out([&](::BSTR* text) { return system_->get_RemotePorts(text); });
  }
  HResult<void> put_RemotePorts(BSTR ports) override {
    QM_COM_FAULT("INetFwRule::put_RemotePorts");
    return done(system_->put_RemotePorts(SystemText(ports).get()));
  }
  HResult<BSTR> get_LocalUserAuthorizedList() override {
    QM_COM_FAULT("INetFwRule3::get_LocalUserAuthorizedList");
    ::INetFwRule3* rule = third();
    // Fails with the code QueryInterface gives when the system's rule lacks this interface.
    if (!rule) return Err(E_NOINTERFACE);
    return text_out([&](::BSTR* text) { return rule->get_LocalUserAuthorizedList(text); });
  }
  HResult<void> put_LocalUserAuthorizedList(BSTR sddl) override {
    QM_COM_FAULT("INetFwRule3::put_LocalUserAuthorizedList");
    ::INetFwRule3* rule = third();
    if (!rule) return Err(E_NOINTERFACE);
    return done(rule->put_LocalUserAuthorizedList(SystemText(sddl).get()));
  }

  ~RuleObject() override {
    // This is a separate reference gained by QueryInterface; it is dropped here, and the base
    // destructor then releases system_.
    if (third_) third_->Release();
  }

 private:
  // The system rule's INetFwRule3, asked for once.
  ::INetFwRule3* third() {
    // Only a found pointer is kept; after a refusal the next call asks again. The wrapper owns the
    // reference, so callers must not release the result.
    if (!third_) {
      ::GUID iid = system_guid(INetFwRule3::kIid);
      void* found = nullptr;
      if (SUCCEEDED(system_->QueryInterface(iid, &found)))
        third_ = static_cast<::INetFwRule3*>(found);
    }
    return third_;
  }
  ::INetFwRule3* third_ = nullptr;
};

class RulesObject final : public Wrapper<INetFwRules, ::INetFwRules> {
 public:
  using Wrapper::Wrapper;
  HResult<void*> QueryInterface(const IID& iid) override {
    if (iid != IUnknown::kIid && iid != INetFwRules::kIid) return Err(E_NOINTERFACE);
    AddRef();
    return static_cast<void*>(static_cast<INetFwRules*>(this));
  }
  HResult<LONG> get_Count() override {
    QM_COM_FAULT("INetFwRules::get_Count");
    ::LONG count = 0;
    QM_RETURN_IF_ERROR(done(system_->get_Count(&count)));
    return static_cast<LONG>(count);
  }
  HResult<void> Add(INetFwRule* rule) override {
    QM_COM_FAULT("INetFwRules::Add");
    // Tested before the cast, because dynamic_cast also gives null for a null rule and the caller
    // would then get E_INVALIDARG.
    if (!rule) return Err(E_POINTER);
    // The system needs its own rule object, which only a RuleObject can supply; another
    // implementation of INetFwRule is refused.
    auto* ours = dynamic_cast<RuleObject*>(rule);
    if (!ours) return Err(E_INVALIDARG);
    return done(system_->Add(ours->system()));
  }
  HResult<void> Remove(BSTR name) override {
    QM_COM_FAULT("INetFwRules::Remove");
    return done(system_->Remove(SystemText(name).get()));
  }
  HResult<ComPtr<INetFwRule>> Item(BSTR name) override {
    QM_COM_FAULT("INetFwRules::Item");
    ::INetFwRule* rule = nullptr;
    QM_RETURN_IF_ERROR(done(system_->Item(SystemText(name).get(), &rule)));
    // The reference Item returned passes to the wrapper, and the wrapper's first reference to the
    // ComPtr.
    return ComPtr<INetFwRule>::adopt(new RuleObject(rule));
  }
};

class PolicyObject final : public Wrapper<INetFwPolicy2, ::INetFwPolicy2> {
 public:
  using Wrapper::Wrapper;
  HResult<void*> QueryInterface(const IID& iid) override {
    if (iid != IUnknown::kIid && iid != INetFwPolicy2::kIid) return Err(E_NOINTERFACE);
    AddRef();
    return static_cast<void*>(static_cast<INetFwPolicy2*>(this));
  }
  HResult<NET_FW_MODIFY_STATE> get_LocalPolicyModifyState() override {
    QM_COM_FAULT("INetFwPolicy2::get_LocalPolicyModifyState");
    ::NET_FW_MODIFY_STATE state{};
    QM_RETURN_IF_ERROR(done(system_->get_LocalPolicyModifyState(&state)));
    return static_cast<NET_FW_MODIFY_STATE>(state);
  }
  HResult<LONG> get_CurrentProfileTypes() override {
    QM_COM_FAULT("INetFwPolicy2::get_CurrentProfileTypes");
    ::LONG profiles = 0;
    QM_RETURN_IF_ERROR(done(system_->get_CurrentProfileTypes(&profiles)));
    // This is a bit mask, as several profiles can be active at once: 6 means private (2) and
    // public (4).
    return static_cast<LONG>(profiles);
  }
  HResult<VARIANT_BOOL> get_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile) override {
    QM_COM_FAULT("INetFwPolicy2::get_FirewallEnabled");
    ::VARIANT_BOOL enabled = 0;
    QM_RETURN_IF_ERROR(
        done(system_->get_FirewallEnabled(static_cast<::NET_FW_PROFILE_TYPE2>(profile), &enabled)));
    return static_cast<VARIANT_BOOL>(enabled);
  }
  HResult<void> put_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile, VARIANT_BOOL enabled) override {
    QM_COM_FAULT("INetFwPolicy2::put_FirewallEnabled");
    return done(
        system_->put_FirewallEnabled(static_cast<::NET_FW_PROFILE_TYPE2>(profile), enabled));
  }
  HResult<ComPtr<INetFwRules>> get_Rules() override {
    QM_COM_FAULT("INetFwPolicy2::get_Rules");
    ::INetFwRules* rules = nullptr;
    QM_RETURN_IF_ERROR(done(system_->get_Rules(&rules)));
    // Each call makes a new wrapper, so two results are different objects even for the same rules.
    return ComPtr<INetFwRules>::adopt(new RulesObject(rules));
  }
};

// The system's object of a class, as its interface `System`.
template <class System>
HResult<System*> create_system(const CLSID& clsid, DWORD context, const IID& iid) {
  ::GUID class_id = system_guid(clsid);
  ::GUID interface_id = system_guid(iid);
  void* object = nullptr;
  QM_RETURN_IF_ERROR(done(::CoCreateInstance(class_id, nullptr, context, interface_id, &object)));
  // The cast is right only when `iid` names the interface `System`; callers must pass the two as a
  // pair.
  return static_cast<System*>(object);
}

}  // namespace

HResult<HRESULT> CoInitializeEx(void* reserved, DWORD coinit) {
  QM_COM_FAULT("CoInitializeEx");
  if (reserved) return Err(E_INVALIDARG);
  ::HRESULT result = ::CoInitializeEx(nullptr, coinit);
  QM_RETURN_IF_ERROR(done(result));
  // The raw code is returned so that the caller can tell S_OK from S_FALSE, which means COM was
  // already initialized on this thread.
  return static_cast<HRESULT>(result);
}

// Owed once on the same thread for each CoInitializeEx that succeeded, S_FALSE included.
void CoUninitialize() { ::CoUninitialize(); }

HResult<ComPtr<IErrorInfo>> GetErrorInfo(ULONG reserved) {
  ::IErrorInfo* info = nullptr;
  QM_RETURN_IF_ERROR(done(::GetErrorInfo(reserved, &info)));
  // With no error object set, the system returns S_FALSE and a null pointer. That counts as
  // success here, so callers must test for an empty ComPtr. Reading the object also clears it for
  // the thread.
  if (!info) return ComPtr<IErrorInfo>();
  return ComPtr<IErrorInfo>::adopt(new ErrorInfoObject(info));
}

HResult<void*> CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context,
                                const IID& iid) {
  QM_COM_FAULT("CoCreateInstance");
  if (outer) return Err(CLASS_E_NOAGGREGATION);
  IUnknown* object = nullptr;
  if (clsid == CLSID_NetFwPolicy2) {
    // The system's object is always asked for by its base interface; the caller's `iid` is
    // answered by the wrapper further down.
    QM_ASSIGN_OR_RETURN(auto* policy,
                        create_system<::INetFwPolicy2>(clsid, context, INetFwPolicy2::kIid));
    object = new PolicyObject(policy);
  } else if (clsid == CLSID_NetFwRule) {
    QM_ASSIGN_OR_RETURN(auto* rule, create_system<::INetFwRule>(clsid, context, INetFwRule::kIid));
    object = new RuleObject(rule);
  } else {
    return Err(REGDB_E_CLASSNOTREG);
  }
  auto found = object->QueryInterface(iid);
  // Drops the creator's reference. After a successful query the count goes from 2 to 1, which is
  // the caller's; after a refused one it goes from 1 to 0, and the wrapper and its system object
  // are gone before the error is returned.
  object->Release();
  return found;
}

namespace testing {
// Counts wrappers, not the system's own objects.
std::size_t live_com_objects() { return g_live_objects.load(); }
}  // namespace testing
}  // namespace quillmere::win32
