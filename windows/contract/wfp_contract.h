// What the setup program installs on the filtering platform for the offline
// account and the setup client reads back: the provider and sublayer every
// installation shares, the owner's filter list (twelve fixed blocks, one
// loopback permit per ingress port, two default denies, then per address
// family a permit of every token that holds the account in no form and a
// block of all the rest) and the comparison of
// a fetched filter's fields and conditions with the expected ones. Pure
// functions, compiled into the extension module and the setup program alike,
// so that both sides expect exactly what the other writes.
//
//   for (const WfpFilterSpec& spec : build_wfp_filter_list(owner_sid, proxy_ports)) {
//     ...  // fetch spec.key
//     if (!wfp_filter_fields_match(*fetched, spec) ||
//         verify_wfp_user_condition({fetched->filterCondition, fetched->numFilterConditions},
//                                   spec.conditions, offline_sid, namespace_rid_sid))
//       ...  // true: differs
//   }
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win32/filtering.h"
#include "win32/guid.h"

namespace quillmere::windows {

inline constexpr win32::GUID kWfpProviderKey{
    0x6d27a6ef, 0x979d, 0x42bf, {0x97, 0xe7, 0x6c, 0x7a, 0x61, 0xc8, 0x62, 0x81}};
inline constexpr win32::GUID kWfpSublayerKey{
    0x199a41a9, 0x8e19, 0x4830, {0x82, 0x13, 0x6d, 0xb9, 0xdb, 0x99, 0x52, 0x24}};
inline constexpr std::u16string_view kWfpObjectName = u"Quillmere Windows Sandbox WFP";
inline constexpr std::u16string_view kWfpProviderDescription =
    u"Persistent provider for Quillmere offline identities";
inline constexpr std::u16string_view kWfpSublayerDescription =
    u"Persistent Quillmere offline-account filters";
inline constexpr std::uint16_t kWfpSublayerWeight = 0x8000;
inline constexpr std::uint32_t kWfpTransactionWaitMs = 15000;
inline constexpr std::uint32_t kLoopbackV4 = 0x7F000001;  // 127.0.0.1

// One condition of a filter; every one matches with FWP_MATCH_EQUAL.
struct WfpCondition {
  enum class Kind : std::uint8_t { User, OtherUsers, Protocol, RemoteAddressV4, RemotePort };
  Kind kind = Kind::User;
  // The protocol, address or port; nothing for User (the descriptor of the
  // run naming the offline account and the namespace fixed SID) and
  // OtherUsers (wfp_other_users_sddl).
  std::uint32_t value = 0;

  static WfpCondition user() { return {Kind::User, 0}; }
  static WfpCondition other_users() { return {Kind::OtherUsers, 0}; }
  static WfpCondition protocol(std::uint8_t protocol) { return {Kind::Protocol, protocol}; }
  static WfpCondition remote_address_v4(std::uint32_t address) {
    return {Kind::RemoteAddressV4, address};
  }
  static WfpCondition remote_port(std::uint16_t port) { return {Kind::RemotePort, port}; }

  friend bool operator==(const WfpCondition&, const WfpCondition&) = default;
};

// The weights of the sublayer's filters, highest first: within the
// sublayer the weightiest filter that matches decides. The offline
// account's own filters come first, so its tokens meet them before the
// permit of other tokens; the block of every token comes last.
inline constexpr std::uint8_t kWfpProxyPermitWeight = 3;
inline constexpr std::uint8_t kWfpDenyWeight = 2;  // the fixed blocks and the default denies
inline constexpr std::uint8_t kWfpOtherUsersWeight = 1;
inline constexpr std::uint8_t kWfpBlockAllWeight = 0;

// The descriptor of the OtherUsers condition, in SDDL: a deny entry of the
// match right for the offline account, then allow entries of it for
// Everyone, RESTRICTED, WRITE RESTRICTED, NULL, ALL APPLICATION PACKAGES
// and ALL RESTRICTED APPLICATION PACKAGES. A deny entry meets the SID held
// for deny only and as a restricting SID too, so any token that holds the
// account in any form fails it, a copy a command restricted further
// included; the allow entries let every other token pass each pass of the
// check (its normal SIDs, its restricting SIDs, an AppContainer's package
// SIDs). Its SACL holds the mandatory label S:(ML;;NW;;;S-1-16-0), the
// lowest level, so that no token is below it: an access check that applies
// the label would otherwise count the descriptor as medium and refuse the
// match right, where it counts as a write, to every token below medium.
std::string wfp_other_users_sddl(std::string_view offline_sid);

// One entry of the fixed block table.
struct WfpFixedBlock {
  enum class Match : std::uint8_t { Protocol, RemotePort };
  enum class Layer : std::uint8_t { ConnectV4, ConnectV6, AssignmentV4, AssignmentV6 };
  std::string_view identifier;
  Match match;
  std::uint8_t protocol;  // Match::Protocol
  std::uint16_t port;     // Match::RemotePort
  Layer layer;
};
extern const std::array<WfpFixedBlock, 12> kWfpFixedBlocks;

const win32::GUID& wfp_layer_key(WfpFixedBlock::Layer layer);

// One filter of the owner's set.
struct WfpFilterSpec {
  std::string name;  // "quillmere_{identifier}_{owner tag}", the display name
  std::string description;
  std::vector<WfpCondition> conditions;
  win32::GUID key;
  win32::GUID layer;
  std::uint32_t action = FWP_ACTION_BLOCK;
  std::uint8_t weight = kWfpDenyWeight;
};

// "quillmere_{identifier}_{owner tag}".
std::string wfp_filter_name(std::string_view owner_sid, std::string_view identifier);
// The display text of a fixed block ("Block DNS over TLS v4"), or
// "Quillmere offline identity filter" for any other identifier.
std::string_view wfp_filter_display_name(std::string_view identifier);
// The twelve blocks, in table order.
std::vector<WfpFilterSpec> build_fixed_block_filters(std::string_view owner_sid);
// The blocks, a TCP permit to 127.0.0.1 per port in the given order, then
// default-deny-v4 and default-deny-v6, permit-others-v4 and -v6 (an
// OtherUsers condition alone) and block-all-v4 and -v6 (no condition: it
// takes every connect the filters above let through to it, which are those
// of tokens holding the account in some form). The user identity's
// presence at the connect layers is not promised by the documentation,
// which lists it among the layers' conditions only: a connect without one
// meets no user condition and is blocked, which fails closed; keying the
// block on a user condition instead would let any token that fails that
// condition's check through.
std::vector<WfpFilterSpec> build_wfp_filter_list(std::string_view owner_sid,
                                                 std::span<const std::uint16_t> proxy_ports);

// The platform's form of the conditions, the User ones pointing at `user`,
// the OtherUsers ones at `other_users` (the descriptor blobs must outlive
// the result).
std::vector<win32::FWPM_FILTER_CONDITION0> build_wfp_conditions(
    std::span<const WfpCondition> conditions, win32::FWP_BYTE_BLOB* user,
    win32::FWP_BYTE_BLOB* other_users = nullptr);

// The fields of a fetched filter that matter for enforcement, in this order:
// key, the persistent flag, layer, sublayer, the provider, action type, an
// 8-bit weight of the expected value, the condition count and a condition
// array present where conditions are expected. Names and descriptions are
// not compared.
bool wfp_filter_fields_match(const win32::FWPM_FILTER0& fetched, const WfpFilterSpec& spec);

// True when any fetched condition differs from the expected one at its
// position (as many positions as the shorter list holds): an equality match
// on the expected field and value type and value; for User a well-formed
// descriptor whose DACL holds exactly two allow entries of the match right,
// without flags, one for the offline account and one for the namespace
// fixed SID, in either order (whom they name and why: FirewallRuleSpec,
// windows/firewall_contract.h); for OtherUsers a well-formed descriptor
// whose DACL holds exactly the entries of wfp_other_users_sddl, in its
// order, each of the match right alone and without flags, and whose SACL
// holds its label alone, without flags, or no entry at all (the engine may
// give a fetched descriptor back without it).
bool verify_wfp_user_condition(std::span<const win32::FWPM_FILTER_CONDITION0> fetched,
                               std::span<const WfpCondition> expected, std::string_view offline_sid,
                               std::string_view namespace_rid_sid);

}  // namespace quillmere::windows
