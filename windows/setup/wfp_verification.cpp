#include "windows/setup/wfp_verification.h"

#include <string>

#include "base/ascii.h"
#include "win32/constants.h"
#include "win32/filtering.h"
#include "win32/memory.h"
#include "windows/contract/wfp_contract.h"

namespace quillmere::windows {

namespace {

using V = SetupVerificationErrorVariants;

// A block the platform handed out, freed on every path.
template <class T>
struct Fetched {
  T* data = nullptr;
  Fetched() = default;
  explicit Fetched(T* data) : data(data) {}
  Fetched(const Fetched&) = delete;
  Fetched& operator=(const Fetched&) = delete;
  ~Fetched() { win32::FwpmFreeMemory0(reinterpret_cast<void**>(&data)); }
};

// The session, closed on every path; the close ends its transaction.
struct Engine {
  win32::Handle handle;
  ~Engine() { (void)win32::FwpmEngineClose0(handle); }
};

}  // namespace

Result<void, SetupVerificationError> verify_wfp_policy(const InstalledSetup& installed,
                                                       std::string_view namespace_rid_sid) {
  const std::string provider_id = "{" + win32::guid_text(kWfpProviderKey) + "}";
  if (!ascii_case_insensitive_equals(provider_id, installed.wfp_provider_id))
    return Err(SetupVerificationError(V::WfpProvider{0}));

  std::u16string session_name(kWfpVerificationSessionName);
  win32::FWPM_SESSION0 session{};
  session.displayData.name = session_name.data();
  session.txnWaitTimeoutInMSec = kWfpTransactionWaitMs;
  auto opened = win32::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &session);
  if (!opened) return Err(SetupVerificationError(V::WfpEngineOpen{opened.error()}));
  Engine engine{std::move(*opened)};
  // One read-only transaction for every read below: they see one state of
  // the engine, which no setup run changes meanwhile.
  if (auto begun = win32::FwpmTransactionBegin0(engine.handle, FWPM_TXN_READ_ONLY); !begun) {
    return Err(SetupVerificationError(V::WfpEngineOpen{begun.error()}));
  }

  {
    auto fetched = win32::FwpmProviderGetByKey0(engine.handle, kWfpProviderKey);
    if (!fetched) return Err(SetupVerificationError(V::WfpProvider{fetched.error()}));
    Fetched<win32::FWPM_PROVIDER0> provider(*fetched);
    // A disabled provider's filters filter nothing: refused.
    if (provider.data == nullptr || !(provider.data->providerKey == kWfpProviderKey) ||
        (provider.data->flags & FWPM_PROVIDER_FLAG_PERSISTENT) == 0 ||
        (provider.data->flags & FWPM_PROVIDER_FLAG_DISABLED) != 0) {
      return Err(SetupVerificationError(V::WfpProvider{0}));
    }
  }
  {
    auto fetched = win32::FwpmSubLayerGetByKey0(engine.handle, kWfpSublayerKey);
    if (!fetched) return Err(SetupVerificationError(V::WfpSublayer{fetched.error()}));
    Fetched<win32::FWPM_SUBLAYER0> sublayer(*fetched);
    if (sublayer.data == nullptr || !(sublayer.data->subLayerKey == kWfpSublayerKey) ||
        (sublayer.data->flags & FWPM_SUBLAYER_FLAG_PERSISTENT) == 0 ||
        sublayer.data->providerKey == nullptr ||
        !(*sublayer.data->providerKey == kWfpProviderKey)) {
      return Err(SetupVerificationError(V::WfpSublayer{0}));
    }
  }
  for (const WfpFilterSpec& spec :
       build_wfp_filter_list(installed.owner_sid, installed.proxy_ports)) {
    auto fetched = win32::FwpmFilterGetByKey0(engine.handle, spec.key);
    if (!fetched) return Err(SetupVerificationError(V::WfpFilter{spec.name, fetched.error()}));
    Fetched<win32::FWPM_FILTER0> filter(*fetched);
    if (filter.data == nullptr || !wfp_filter_fields_match(*filter.data, spec) ||
        verify_wfp_user_condition({filter.data->filterCondition, filter.data->numFilterConditions},
                                  spec.conditions, installed.accounts.offline_sid,
                                  namespace_rid_sid)) {
      return Err(SetupVerificationError(V::WfpFilter{spec.name, 0}));
    }
  }
  return {};
}

}  // namespace quillmere::windows
