/*
 * Builds the list of packet-filter rules that confine one offline account, and checks rules read
 * back from the engine against that same list. Building goes from the fixed block table and the
 * proxy ports to specs, each with a name, key, layer, action, weight and ordered conditions, and
 * from those conditions to the platform's structures. Checking takes a fetched filter in two
 * steps, the plain fields with the condition count first, then each condition by position, opening
 * security descriptors down to their single access entries. Nothing here talks to the engine or
 * keeps state between calls. Whatever can't be parsed in a fetched descriptor counts as a
 * difference.
 */
#include "windows/contract/wfp_contract.h"

#include <cstring>
#include <optional>

#include "base/native_string.h"
#include "win32/security.h"
#include "windows/contract/firewall_contract.h"

namespace quillmere::windows {
namespace {

using win32::FWPM_FILTER_CONDITION0;
using win32::GUID;
using Match = WfpFixedBlock::Match;
using Layer = WfpFixedBlock::Layer;

// Goes in front of each description. Descriptions take no part in the read-back comparison, so the
// wording can change without making installed filters differ.
constexpr std::string_view kFilterDescriptionPrefix = "Quillmere offline identity - ";

struct DisplayName {
  std::string_view identifier;
  std::string_view text;
};
// Rows are found by identifier, not by position. A block added to kWfpFixedBlocks needs a row here
// too, or its description falls back to the generic text.
constexpr DisplayName kDisplayNames[] = {
    {"icmp-connect-v4", "Block ICMP connect v4"},
    {"icmp-connect-v6", "Block ICMP connect v6"},
    {"icmp-assign-v4", "Block ICMP resource assignment v4"},
    {"icmp-assign-v6", "Block ICMP resource assignment v6"},
    {"dns-53-v4", "Block DNS port 53 v4"},
    {"dns-53-v6", "Block DNS port 53 v6"},
    {"dns-853-v4", "Block DNS over TLS v4"},
    {"dns-853-v6", "Block DNS over TLS v6"},
    {"smb-445-v4", "Block SMB port 445 v4"},
    {"smb-445-v6", "Block SMB port 445 v6"},
    {"smb-139-v4", "Block NetBIOS SMB port 139 v4"},
    {"smb-139-v6", "Block NetBIOS SMB port 139 v6"},
};

// Builds the name and the key from the same owner and identifier, so the two can't drift apart.
// The key is what a filter is fetched by, which means an identifier must stay unique within one
// owner's list and stable between installing and reading back.
WfpFilterSpec filter(std::string_view owner_sid, std::string_view identifier,
                     std::string description, std::vector<WfpCondition> conditions,
                     const GUID& layer, std::uint32_t action, std::uint8_t weight) {
  return WfpFilterSpec{wfp_filter_name(owner_sid, identifier),
                       std::string(kFilterDescriptionPrefix) + description,
                       std::move(conditions),
                       wfp_filter_key(owner_sid, identifier),
                       layer,
                       action,
                       weight};
}

// One entry of a DACL, read whole.
struct MatchEntry {
  win32::BYTE type;
  win32::SecurityView sid;
};

// The DACL's entry at `index`, when the entry lies wholly inside the bytes
// the ACL says are in use and allows or denies the match right alone,
// without flags.
std::optional<MatchEntry> match_entry(win32::SecurityView acl_bytes, std::size_t bytes_in_use,
                                      win32::DWORD index) {
  // The checks below go from the outside in: position, header, declared size, then the contents,
  // so that no byte is read before the range holding it has been checked.
  auto found = win32::GetAce(acl_bytes, index);
  if (!found) return std::nullopt;
  const win32::BYTE* acl = acl_bytes.data();
  const win32::BYTE* ace = *found;
  // Entries of an ACL are DWORD-aligned. The order check comes before the subtraction below, where
  // a pointer in front of the ACL would turn into a huge unsigned offset.
  if (reinterpret_cast<std::uintptr_t>(ace) % 4 != 0 || ace < acl) return std::nullopt;
  const std::size_t offset = static_cast<std::size_t>(ace - acl);
  // The smaller of what the ACL claims to use and what the view really holds, so an overstated
  // count can't widen the range.
  const std::size_t in_use = std::min(bytes_in_use, acl_bytes.size());
  if (offset + sizeof(win32::ACE_HEADER) > in_use) return std::nullopt;
  win32::ACE_HEADER header;
  std::memcpy(&header, ace, sizeof header);
  // 16 bytes is the smallest entry possible: 4 of header, 4 of mask and 8 of a SID without
  // sub-authorities.
  if (header.AceSize < 16 || offset + header.AceSize > in_use) return std::nullopt;
  // The SID starts at byte 8 with its revision, and byte 9 is its sub-authority count. Everyone,
  // S-1-1-0, has one, so its entry needs at least 16 + 4 = 20 bytes; an entry declaring 16 would
  // let the SID run past its own end.
  const std::size_t sub_authorities = ace[9];
  if (header.AceSize < 16 + 4 * sub_authorities) return std::nullopt;
  // Only plain allow and deny entries share the layout read here; object and callback entries put
  // other data after the mask. Flags are refused because an inherit-only entry, for one, would be
  // listed and yet not apply.
  if ((header.AceType != ACCESS_ALLOWED_ACE_TYPE && header.AceType != ACCESS_DENIED_ACE_TYPE) ||
      header.AceFlags != 0) {
    return std::nullopt;
  }
  win32::DWORD mask = 0;
  std::memcpy(&mask, ace + 4, sizeof mask);
  // Equality, not a bit test: an entry granting the match right together with others is refused as
  // well.
  if (mask != FWP_ACTRL_MATCH_FILTER) return std::nullopt;
  const win32::SecurityView sid(ace + 8, header.AceSize - 8u);
  if (!win32::IsValidSid(sid)) return std::nullopt;
  return MatchEntry{header.AceType, sid};
}

// The entries of a user condition's descriptor, each of the match right
// alone and without flags; nothing when the condition is not a well-formed
// descriptor of the user field, or an entry is not of that form.
// The descriptor of a user condition, when it is a well-formed one of the
// user field.
std::optional<win32::SecurityView> user_condition_descriptor(
    const FWPM_FILTER_CONDITION0& fetched) {
  // The type is tested before `sd` is read, since the value is a union and another type would make
  // the pointer meaningless.
  if (fetched.fieldKey != win32::FWPM_CONDITION_ALE_USER_ID ||
      fetched.conditionValue.type != win32::FWP_SECURITY_DESCRIPTOR_TYPE) {
    return std::nullopt;
  }
  const win32::FWP_BYTE_BLOB* blob = fetched.conditionValue.sd;
  if (blob == nullptr || blob->size == 0 || blob->data == nullptr) return std::nullopt;
  const win32::SecurityView descriptor(blob->data, blob->size);
  if (!win32::IsValidSecurityDescriptor(descriptor)) return std::nullopt;
  const win32::DWORD length = win32::GetSecurityDescriptorLength(descriptor);
  // The length the descriptor computes for itself must fit in the blob that carried it. A longer
  // blob is accepted.
  if (length == 0 || length > blob->size) return std::nullopt;
  return descriptor;
}

// Reads the DACL all or nothing: the result holds each entry in ACL order, or there is no result.
// An empty DACL gives an empty vector, which both callers then refuse by its size.
std::optional<std::vector<MatchEntry>> user_condition_entries(
    const FWPM_FILTER_CONDITION0& fetched) {
  auto descriptor = user_condition_descriptor(fetched);
  if (!descriptor) return std::nullopt;
  auto dacl = win32::GetSecurityDescriptorDacl(*descriptor);
  // A missing or null DACL grants everyone every right, the opposite of an empty one, so it must
  // not pass for a list without entries.
  if (!dacl || !dacl->present || !dacl->dacl) return std::nullopt;
  auto size = win32::GetAclInformation(*dacl->dacl, win32::AclSizeInformation);
  // 8 bytes is the ACL's own header; fewer in use can't be a real ACL.
  if (!size || size->AclBytesInUse < 8) return std::nullopt;
  std::vector<MatchEntry> entries;
  for (win32::DWORD i = 0; i < size->AceCount; ++i) {
    auto entry = match_entry(*dacl->dacl, size->AclBytesInUse, i);
    // One unreadable entry refuses the whole list. Skipping it would hide an extra grant from the
    // callers, which count entries.
    if (!entry) return std::nullopt;
    entries.push_back(*entry);
  }
  return entries;
}

// Exactly two allow entries, one for each SID, in either order.
bool user_condition_matches(const FWPM_FILTER_CONDITION0& fetched, std::string_view offline_sid,
                            std::string_view namespace_rid_sid) {
  auto entries = user_condition_entries(fetched);
  auto account = win32::ConvertStringSidToSidW(utf8_to_utf16(offline_sid));
  auto fixed = win32::ConvertStringSidToSidW(utf8_to_utf16(namespace_rid_sid));
  // A SID string that doesn't convert counts as a mismatch, like a malformed descriptor.
  if (!entries || entries->size() != 2 || !account || !fixed) return false;
  const MatchEntry& first = (*entries)[0];
  const MatchEntry& second = (*entries)[1];
  if (first.type != ACCESS_ALLOWED_ACE_TYPE || second.type != ACCESS_ALLOWED_ACE_TYPE) {
    return false;
  }
  // Each SID must be matched by a different entry. Two entries both naming the account fail either
  // pairing, because the namespace SID is then left without one.
  return (win32::EqualSid(first.sid, *account) && win32::EqualSid(second.sid, *fixed)) ||
         (win32::EqualSid(first.sid, *fixed) && win32::EqualSid(second.sid, *account));
}

// The SIDs every other token is let through by, after the account's deny
// entry (wfp_other_users_sddl).
constexpr std::string_view kOtherUsersSids[] = {
    "S-1-1-0",     // Everyone
    "S-1-5-12",    // RESTRICTED
    "S-1-5-33",    // WRITE RESTRICTED
    "S-1-0-0",     // NULL
    "S-1-15-2-1",  // ALL APPLICATION PACKAGES
    "S-1-15-2-2",  // ALL RESTRICTED APPLICATION PACKAGES
};

// The label of wfp_other_users_sddl: untrusted, the lowest level, with
// no-write-up.
constexpr std::string_view kOtherUsersLabelSid = "S-1-16-0";

// No label entry at all, or a SACL of that one label entry, without
// flags, lying inside the bytes the ACL says are in use. Whether the engine
// gives a fetched condition's SACL back is not documented, and one that
// leaves it out would fail every read-back; a permit without the label only
// admits fewer tokens (those below medium meet the block where the label is
// applied), so its absence opens nothing. Any other SACL is refused.
bool carries_lowest_label_or_none(win32::SecurityView descriptor) {
  // The absolute form gives the SACL as a buffer of its own, or none when the descriptor has no
  // SACL, which the next check accepts.
  auto absolute = win32::MakeAbsoluteSD(descriptor);
  if (!absolute) return false;
  if (!absolute->Sacl) return true;
  const win32::SecurityBuffer& sacl = *absolute->Sacl;
  auto size = win32::GetAclInformation(sacl, win32::AclSizeInformation);
  if (!size || size->AclBytesInUse > sacl.size()) return false;
  // A SACL that is present but empty sets no label, so it counts the same as none.
  if (size->AceCount == 0) return true;
  if (size->AceCount != 1) return false;
  auto found = win32::GetAce(sacl, 0);
  if (!found) return false;
  const win32::BYTE* ace = *found;
  const std::size_t offset = static_cast<std::size_t>(ace - sacl.data());
  win32::ACE_HEADER header;
  std::memcpy(&header, ace, sizeof header);
  // The type must be the mandatory label; an audit entry in the same place is refused. The size
  // rules are those of match_entry: at least 16 bytes, ending within the bytes in use.
  if (header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE || header.AceFlags != 0 ||
      header.AceSize < 16 || offset + header.AceSize > size->AclBytesInUse) {
    return false;
  }
  win32::DWORD mask = 0;
  std::memcpy(&mask, ace + 4, sizeof mask);
  auto expected = win32::ConvertStringSidToSidW(utf8_to_utf16(kOtherUsersLabelSid));
  const win32::SecurityView sid(ace + 8, header.AceSize - 8u);
  // The mask must be no-write-up and nothing more; adding no-read-up or no-execute-up makes it
  // differ.
  return mask == SYSTEM_MANDATORY_LABEL_NO_WRITE_UP && expected && win32::IsValidSid(sid) &&
         win32::EqualSid(sid, *expected);
}

// Exactly the entries of wfp_other_users_sddl, in its order, and its label
// or none.
bool other_users_condition_matches(const FWPM_FILTER_CONDITION0& fetched,
                                   std::string_view offline_sid) {
  auto descriptor = user_condition_descriptor(fetched);
  if (!descriptor || !carries_lowest_label_or_none(*descriptor)) return false;
  auto entries = user_condition_entries(fetched);
  // One deny entry and six allow entries, seven in all. Fixing the count first keeps the indexing
  // below in range and refuses anything appended.
  if (!entries || entries->size() != 1 + std::size(kOtherUsersSids)) return false;
  const auto is = [](const MatchEntry& entry, win32::BYTE type, std::string_view sid) {
    auto expected = win32::ConvertStringSidToSidW(utf8_to_utf16(sid));
    return expected && entry.type == type && win32::EqualSid(entry.sid, *expected);
  };
  // Position matters here, unlike in user_condition_matches: an access check walks the entries in
  // order, and an allow for Everyone ahead of the deny would grant the right to the account first.
  if (!is((*entries)[0], ACCESS_DENIED_ACE_TYPE, offline_sid)) return false;
  for (std::size_t i = 0; i < std::size(kOtherUsersSids); ++i) {
    if (!is((*entries)[i + 1], ACCESS_ALLOWED_ACE_TYPE, kOtherUsersSids[i])) return false;
  }
  return true;
}

// Compares one fetched condition with the expected one. For the numeric kinds the field and value
// type are tested before the value, because the type says which union member is set; a port
// delivered as FWP_UINT32 differs even when the number is equal.
bool condition_matches(const FWPM_FILTER_CONDITION0& fetched, const WfpCondition& expected,
                       std::string_view offline_sid, std::string_view namespace_rid_sid) {
  if (fetched.matchType != win32::FWP_MATCH_EQUAL) return false;
  const win32::FWP_VALUE0& value = fetched.conditionValue;
  switch (expected.kind) {
    case WfpCondition::Kind::User:
      return user_condition_matches(fetched, offline_sid, namespace_rid_sid);
    case WfpCondition::Kind::OtherUsers:
      return other_users_condition_matches(fetched, offline_sid);
    case WfpCondition::Kind::Protocol:
      return fetched.fieldKey == win32::FWPM_CONDITION_IP_PROTOCOL &&
             value.type == win32::FWP_UINT8 && value.uint8 == expected.value;
    case WfpCondition::Kind::RemoteAddressV4:
      return fetched.fieldKey == win32::FWPM_CONDITION_IP_REMOTE_ADDRESS &&
             value.type == win32::FWP_UINT32 && value.uint32 == expected.value;
    case WfpCondition::Kind::RemotePort:
      return fetched.fieldKey == win32::FWPM_CONDITION_IP_REMOTE_PORT &&
             value.type == win32::FWP_UINT16 && value.uint16 == expected.value;
  }
  // Reached only by a kind outside the enumeration, which matches nothing.
  return false;
}

}  // namespace

// Protocol 1 is ICMP and 58 is ICMPv6, so the number changes with the address family. The column a
// row's match doesn't use is 0 and is never read. Row order is the order of the built filters, and
// the identifier feeds both name and key, so renaming one makes it a different filter.
const std::array<WfpFixedBlock, 12> kWfpFixedBlocks = {{
    {"icmp-connect-v4", Match::Protocol, 1, 0, Layer::ConnectV4},
    {"icmp-connect-v6", Match::Protocol, 58, 0, Layer::ConnectV6},
    {"icmp-assign-v4", Match::Protocol, 1, 0, Layer::AssignmentV4},
    {"icmp-assign-v6", Match::Protocol, 58, 0, Layer::AssignmentV6},
    {"dns-53-v4", Match::RemotePort, 0, 53, Layer::ConnectV4},
    {"dns-53-v6", Match::RemotePort, 0, 53, Layer::ConnectV6},
    {"dns-853-v4", Match::RemotePort, 0, 853, Layer::ConnectV4},
    {"dns-853-v6", Match::RemotePort, 0, 853, Layer::ConnectV6},
    {"smb-445-v4", Match::RemotePort, 0, 445, Layer::ConnectV4},
    {"smb-445-v6", Match::RemotePort, 0, 445, Layer::ConnectV6},
    {"smb-139-v4", Match::RemotePort, 0, 139, Layer::ConnectV4},
    {"smb-139-v6", Match::RemotePort, 0, 139, Layer::ConnectV6},
}};

const GUID& wfp_layer_key(Layer layer) {
  switch (layer) {
    case Layer::ConnectV4:
      return win32::FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    case Layer::ConnectV6:
      return win32::FWPM_LAYER_ALE_AUTH_CONNECT_V6;
    case Layer::AssignmentV4:
      return win32::FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4;
    case Layer::AssignmentV6:
      break;
  }
  // AssignmentV6 leaves the switch to end here, so every path returns a reference to a GUID that
  // outlives the call.
  return win32::FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6;
}

// With a match right of 1 and an account SID written as X the result reads
// D:(D;;0x1;;;X)(A;;0x1;;;S-1-1-0), the five other allow entries, then S:(ML;;NW;;;S-1-16-0). The
// entries come from the same array other_users_condition_matches walks, so writer and checker
// change together. The SID is inserted as given, without validation.
std::string wfp_other_users_sddl(std::string_view offline_sid) {
  // The match right in hexadecimal, as the entries of the account's own
  // user condition carry it (one digit, the same in decimal).
  static_assert(FWP_ACTRL_MATCH_FILTER < 10);
  const std::string right = "0x" + std::to_string(FWP_ACTRL_MATCH_FILTER);
  std::string sddl = "D:(D;;" + right + ";;;" + std::string(offline_sid) + ")";
  for (std::string_view sid : kOtherUsersSids)
    sddl += "(A;;" + right + ";;;" + std::string(sid) + ")";
  // No token is below untrusted, so a check that applies the label takes
  // no right from any: unlabeled, the descriptor would count as medium
  // with no-write-up, and every token below medium (AppContainer and
  // low-integrity processes) would fail the match right where it counts as
  // a write, and meet the block of the rest.
  return sddl + "S:(ML;;NW;;;" + std::string(kOtherUsersLabelSid) + ")";
}

std::string wfp_filter_name(std::string_view owner_sid, std::string_view identifier) {
  return "quillmere_" + std::string(identifier) + "_" + wfp_owner_tag(owner_sid);
}

// The views point at string literals, so the result stays valid for the whole run.
std::string_view wfp_filter_display_name(std::string_view identifier) {
  for (const DisplayName& name : kDisplayNames) {
    if (name.identifier == identifier) return name.text;
  }
  return "Quillmere offline identity filter";
}

// Each block needs both of its conditions to hold, the user and the protocol or port, so other
// accounts' traffic passes it by. The user condition goes first, and the read-back compares by
// position, so this order is part of the contract.
std::vector<WfpFilterSpec> build_fixed_block_filters(std::string_view owner_sid) {
  std::vector<WfpFilterSpec> filters;
  filters.reserve(kWfpFixedBlocks.size());
  for (const WfpFixedBlock& entry : kWfpFixedBlocks) {
    const WfpCondition match = entry.match == Match::Protocol
                                   ? WfpCondition::protocol(entry.protocol)
                                   : WfpCondition::remote_port(entry.port);
    filters.push_back(filter(owner_sid, entry.identifier,
                             std::string(wfp_filter_display_name(entry.identifier)),
                             {WfpCondition::user(), match}, wfp_layer_key(entry.layer),
                             FWP_ACTION_BLOCK, kWfpDenyWeight));
  }
  return filters;
}

// Two proxy ports give 12 + 2 + 6 = 20 filters. A connect by the account to a listed loopback port
// meets the permit at weight 3 before the denies at 2. Another user's connect matches no user
// condition and is let through at weight 1. What neither group takes falls to the block at weight
// 0.
std::vector<WfpFilterSpec> build_wfp_filter_list(std::string_view owner_sid,
                                                 std::span<const std::uint16_t> proxy_ports) {
  std::vector<WfpFilterSpec> filters = build_fixed_block_filters(owner_sid);
  for (std::uint16_t port : proxy_ports) {
    const std::string number = std::to_string(port);
    filters.push_back(
        filter(owner_sid, "proxy-v4-" + number, "permit exact IPv4 loopback proxy port " + number,
               {WfpCondition::user(), WfpCondition::protocol(6),
                WfpCondition::remote_address_v4(kLoopbackV4), WfpCondition::remote_port(port)},
               win32::FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWP_ACTION_PERMIT, kWfpProxyPermitWeight));
  }
  struct Family {
    std::string_view name;
    const GUID& layer;
  };
  const Family families[] = {{"v4", win32::FWPM_LAYER_ALE_AUTH_CONNECT_V4},
                             {"v6", win32::FWPM_LAYER_ALE_AUTH_CONNECT_V6}};
  // Adds one filter per address family: "default-deny" gives default-deny-v4 and default-deny-v6,
  // described as "block all outbound v4 connects" and the same for v6. The conditions are copied
  // for each, as both specs own theirs.
  const auto add = [&](std::string_view kind, std::string_view description,
                       std::vector<WfpCondition> conditions, std::uint32_t action,
                       std::uint8_t weight) {
    for (const Family& family : families) {
      const std::string name(family.name);
      filters.push_back(filter(owner_sid, std::string(kind) + "-" + name,
                               std::string(description) + " " + name + " connects", conditions,
                               family.layer, action, weight));
    }
  };
  add("default-deny", "block all outbound", {WfpCondition::user()}, FWP_ACTION_BLOCK,
      kWfpDenyWeight);
  add("permit-others", "permit the other tokens'", {WfpCondition::other_users()}, FWP_ACTION_PERMIT,
      kWfpOtherUsersWeight);
  // A filter without conditions matches everything at its layer. It must keep the lowest weight,
  // or it would cut off every account on the machine.
  add("block-all", "block the remaining", {}, FWP_ACTION_BLOCK, kWfpBlockAllWeight);
  return filters;
}

// Gives one platform condition per expected one, in the same order. Only the descriptor pointers
// are stored, and they aren't checked: a list with an OtherUsers condition needs `other_users`
// passed, since its default is null.
std::vector<win32::FWPM_FILTER_CONDITION0> build_wfp_conditions(
    std::span<const WfpCondition> expected, win32::FWP_BYTE_BLOB* user,
    win32::FWP_BYTE_BLOB* other_users) {
  std::vector<win32::FWPM_FILTER_CONDITION0> conditions;
  for (const WfpCondition& c : expected) {
    win32::FWPM_FILTER_CONDITION0 condition{};
    condition.matchType = win32::FWP_MATCH_EQUAL;
    win32::FWP_VALUE0& value = condition.conditionValue;
    switch (c.kind) {
      case WfpCondition::Kind::User:
      case WfpCondition::Kind::OtherUsers:
        condition.fieldKey = win32::FWPM_CONDITION_ALE_USER_ID;
        value.type = win32::FWP_SECURITY_DESCRIPTOR_TYPE;
        value.sd = c.kind == WfpCondition::Kind::User ? user : other_users;
        break;
      case WfpCondition::Kind::Protocol:
        condition.fieldKey = win32::FWPM_CONDITION_IP_PROTOCOL;
        value.type = win32::FWP_UINT8;
        // The protocol and port factories take 8 and 16 bits, so narrowing their values back here
        // loses nothing.
        value.uint8 = static_cast<win32::UINT8>(c.value);
        break;
      case WfpCondition::Kind::RemoteAddressV4:
        condition.fieldKey = win32::FWPM_CONDITION_IP_REMOTE_ADDRESS;
        value.type = win32::FWP_UINT32;
        value.uint32 = c.value;
        break;
      case WfpCondition::Kind::RemotePort:
        condition.fieldKey = win32::FWPM_CONDITION_IP_REMOTE_PORT;
        value.type = win32::FWP_UINT16;
        value.uint16 = static_cast<win32::UINT16>(c.value);
        break;
    }
    conditions.push_back(condition);
  }
  return conditions;
}

// Must run before verify_wfp_user_condition, because it settles that the condition count is equal
// and the array is there to read. The chain stops at the first difference, which keeps the
// provider key from being dereferenced when null and the weight from being read as the wrong union
// member. For block-all a null condition array is fine.
bool wfp_filter_fields_match(const win32::FWPM_FILTER0& fetched, const WfpFilterSpec& spec) {
  // A disabled filter filters nothing: refused.
  return fetched.filterKey == spec.key && (fetched.flags & FWPM_FILTER_FLAG_PERSISTENT) != 0 &&
         (fetched.flags & FWPM_FILTER_FLAG_DISABLED) == 0 && fetched.layerKey == spec.layer &&
         fetched.subLayerKey == kWfpSublayerKey && fetched.providerKey != nullptr &&
         *fetched.providerKey == kWfpProviderKey && fetched.action.type == spec.action &&
         fetched.weight.type == win32::FWP_UINT8 && fetched.weight.uint8 == spec.weight &&
         fetched.numFilterConditions == spec.conditions.size() &&
         (spec.conditions.empty() || fetched.filterCondition != nullptr);
}

// The result is inverted against the helpers: true means a difference. For block-all both lists
// are empty and the answer is false.
bool verify_wfp_user_condition(std::span<const FWPM_FILTER_CONDITION0> fetched,
                               std::span<const WfpCondition> expected, std::string_view offline_sid,
                               std::string_view namespace_rid_sid) {
  // Bounds the walk only. A difference in length isn't reported here; the count test in
  // wfp_filter_fields_match covers it.
  const std::size_t count = std::min(fetched.size(), expected.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (!condition_matches(fetched[i], expected[i], offline_sid, namespace_rid_sid)) return true;
  }
  return false;
}

}  // namespace quillmere::windows
