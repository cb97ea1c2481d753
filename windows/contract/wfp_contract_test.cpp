#include "windows/contract/wfp_contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "win32/security.h"
#include "windows/contract/owner_testing.h"

namespace quillmere::windows {
namespace {

using testing::kOwner;
using win32::FWPM_FILTER_CONDITION0;

constexpr std::string_view kOffline = "S-1-5-21-1-2-3-3001";
constexpr std::string_view kFixed = "S-1-5-21-4-5-6-7-1";  // a namespace fixed SID

TEST(WfpFilterList, TwentyFiltersOfTwoPortsInTheirOrder) {
  const std::uint16_t ports[] = {40002, 40001};
  auto filters = build_wfp_filter_list(kOwner, ports);
  ASSERT_EQ(filters.size(), 20u);
  EXPECT_EQ(filters[0].name, "quillmere_icmp-connect-v4_c169ebe52e9c");
  EXPECT_EQ(filters[0].description, "Quillmere offline identity - Block ICMP connect v4");
  EXPECT_EQ(filters[0].conditions, (std::vector{WfpCondition::user(), WfpCondition::protocol(1)}));
  EXPECT_EQ(filters[3].layer, win32::FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6);
  EXPECT_EQ(filters[3].conditions[1], WfpCondition::protocol(58));
  EXPECT_EQ(filters[6].conditions[1], WfpCondition::remote_port(853));
  EXPECT_EQ(filters[11].description, "Quillmere offline identity - Block NetBIOS SMB port 139 v6");
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(filters[i].action, FWP_ACTION_BLOCK);
    EXPECT_EQ(filters[i].weight, 2);
  }
  // The permits follow the request's order.
  EXPECT_EQ(filters[12].name, "quillmere_proxy-v4-40002_c169ebe52e9c");
  EXPECT_EQ(filters[13].description,
            "Quillmere offline identity - permit exact IPv4 loopback proxy port 40001");
  EXPECT_EQ(filters[13].conditions, (std::vector{WfpCondition::user(), WfpCondition::protocol(6),
                                                 WfpCondition::remote_address_v4(0x7F000001),
                                                 WfpCondition::remote_port(40001)}));
  EXPECT_EQ(filters[13].action, FWP_ACTION_PERMIT);
  EXPECT_EQ(filters[13].weight, 3);
  EXPECT_EQ(filters[14].name, "quillmere_default-deny-v4_c169ebe52e9c");
  EXPECT_EQ(filters[14].weight, 2);
  EXPECT_EQ(filters[15].layer, win32::FWPM_LAYER_ALE_AUTH_CONNECT_V6);
  EXPECT_EQ(filters[15].description, "Quillmere offline identity - block all outbound v6 connects");
  EXPECT_EQ(filters[15].conditions, std::vector{WfpCondition::user()});
  // Below the account's own filters, per family: the permit of every token
  // that holds the account in no form, then the block of the rest.
  struct Last {
    std::size_t at;
    std::string_view name;
    const win32::GUID& layer;
    std::uint32_t action;
    std::uint8_t weight;
    std::vector<WfpCondition> conditions;
  };
  const Last last[] = {
      {16,
       "quillmere_permit-others-v4_c169ebe52e9c",
       win32::FWPM_LAYER_ALE_AUTH_CONNECT_V4,
       FWP_ACTION_PERMIT,
       1,
       {WfpCondition::other_users()}},
      {17,
       "quillmere_permit-others-v6_c169ebe52e9c",
       win32::FWPM_LAYER_ALE_AUTH_CONNECT_V6,
       FWP_ACTION_PERMIT,
       1,
       {WfpCondition::other_users()}},
      {18,
       "quillmere_block-all-v4_c169ebe52e9c",
       win32::FWPM_LAYER_ALE_AUTH_CONNECT_V4,
       FWP_ACTION_BLOCK,
       0,
       {}},
      {19,
       "quillmere_block-all-v6_c169ebe52e9c",
       win32::FWPM_LAYER_ALE_AUTH_CONNECT_V6,
       FWP_ACTION_BLOCK,
       0,
       {}},
  };
  for (const Last& l : last) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(filters[l.at].name, l.name);
    EXPECT_EQ(filters[l.at].layer, l.layer);
    EXPECT_EQ(filters[l.at].action, l.action);
    EXPECT_EQ(filters[l.at].weight, l.weight);
    EXPECT_EQ(filters[l.at].conditions, l.conditions);
  }

  // The key of a permit is the contract's; keys never repeat, and another
  // owner shares none of them.
  const std::uint16_t usual[] = {40000, 40001};
  EXPECT_EQ(win32::guid_text(build_wfp_filter_list(kOwner, usual)[12].key),
            "58f81b6a-3f6b-5aa6-b68c-e438b71c2778");
  auto other = build_wfp_filter_list("S-1-5-21-1-2-3-1002", ports);
  for (const auto& a : filters) {
    EXPECT_EQ(std::ranges::count_if(filters, [&](const auto& b) { return b.key == a.key; }), 1);
    EXPECT_EQ(std::ranges::count_if(other, [&](const auto& b) { return b.key == a.key; }), 0);
  }
  EXPECT_EQ(wfp_filter_display_name("proxy-v4-40000"), "Quillmere offline identity filter");
}

// A condition array around one user descriptor given in SDDL.
struct FetchedConditions {
  explicit FetchedConditions(std::u16string_view sddl, std::vector<WfpCondition> shape) {
    descriptor =
        win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1).value();
    blob = {static_cast<win32::UINT32>(descriptor.size()), descriptor.data()};
    conditions = build_wfp_conditions(shape, &blob);
  }
  bool differ(std::span<const WfpCondition> expected) const {
    return verify_wfp_user_condition(conditions, expected, kOffline, kFixed);
  }

  win32::SecurityBuffer descriptor;
  win32::FWP_BYTE_BLOB blob{};
  std::vector<FWPM_FILTER_CONDITION0> conditions;
};

TEST(WfpUserCondition, TwoAllowEntriesOfTheMatchRightForTheAccountAndTheFixedSidOnly) {
  const std::vector permit{WfpCondition::user(), WfpCondition::protocol(6),
                           WfpCondition::remote_address_v4(kLoopbackV4),
                           WfpCondition::remote_port(40000)};
  struct Case {
    std::u16string_view sddl;
    bool differs;
  };
  const Case cases[] = {
      {u"D:(A;;0x1;;;S-1-5-21-1-2-3-3001)(A;;0x1;;;S-1-5-21-4-5-6-7-1)", false},
      {u"D:(A;;0x1;;;S-1-5-21-4-5-6-7-1)(A;;0x1;;;S-1-5-21-1-2-3-3001)", false},  // other order
      // Owner and group are not examined.
      {u"O:BAG:SYD:(A;;0x1;;;S-1-5-21-1-2-3-3001)(A;;0x1;;;S-1-5-21-4-5-6-7-1)", false},
      {u"D:(A;;0x1;;;S-1-5-21-1-2-3-3001)", true},  // the account alone
      {u"D:(A;;0x1;;;S-1-5-21-4-5-6-7-1)", true},   // the fixed SID alone
      {u"D:(A;;0x1;;;S-1-5-21-1-2-3-3002)(A;;0x1;;;S-1-5-21-4-5-6-7-1)", true},   // online account
      {u"D:(A;;0x1;;;S-1-5-21-1-2-3-3001)(A;;0x1;;;S-1-5-21-1-2-3-3001)", true},  // one twice
      {u"D:(A;;0x1;;;S-1-5-21-1-2-3-3001)(A;;0x1;;;S-1-5-21-4-5-6-7-1)(A;;0x1;;;WD)",
       true},                                                                        // third entry
      {u"D:(A;;0x3;;;S-1-5-21-1-2-3-3001)(A;;0x1;;;S-1-5-21-4-5-6-7-1)", true},      // other right
      {u"D:(A;;0x1;;;S-1-5-21-1-2-3-3001)(A;OICI;0x1;;;S-1-5-21-4-5-6-7-1)", true},  // inheritance
      {u"D:(D;;0x1;;;S-1-5-21-1-2-3-3001)(A;;0x1;;;S-1-5-21-4-5-6-7-1)", true},      // deny
      {u"D:", true},                                                                 // no entry
      {u"O:BA", true},                                                               // no DACL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8_lossy(c.sddl));
    FetchedConditions fetched(c.sddl, permit);
    EXPECT_EQ(fetched.differ(permit), c.differs);
  }
}

TEST(WfpUserCondition, FieldsValuesAndOrderArePositional) {
  const std::u16string_view user = u"D:(A;;0x1;;;S-1-5-21-1-2-3-3001)(A;;0x1;;;S-1-5-21-4-5-6-7-1)";
  const std::vector expected{WfpCondition::user(), WfpCondition::remote_port(53)};
  EXPECT_FALSE(FetchedConditions(user, expected).differ(expected));
  // The same conditions in another order.
  EXPECT_TRUE(FetchedConditions(user, {WfpCondition::remote_port(53), WfpCondition::user()})
                  .differ(expected));
  EXPECT_TRUE(FetchedConditions(user, {WfpCondition::user(), WfpCondition::remote_port(54)})
                  .differ(expected));
  // A port compared as a protocol field.
  EXPECT_TRUE(
      FetchedConditions(user, {WfpCondition::user(), WfpCondition::protocol(53)}).differ(expected));

  FetchedConditions fetched(user, expected);
  fetched.conditions[1].matchType = win32::FWP_MATCH_NOT_EQUAL;
  EXPECT_TRUE(fetched.differ(expected));
  fetched.conditions[1].matchType = win32::FWP_MATCH_EQUAL;
  fetched.conditions[1].conditionValue.type = win32::FWP_UINT32;
  EXPECT_TRUE(fetched.differ(expected));

  // A descriptor the blob cuts short, or an empty blob.
  FetchedConditions cut(user, expected);
  cut.blob.size -= 4;
  EXPECT_TRUE(cut.differ(expected));
  cut.blob.size = 0;
  EXPECT_TRUE(cut.differ(expected));
  // An expected SID that is no SID is a difference.
  EXPECT_TRUE(verify_wfp_user_condition(FetchedConditions(user, expected).conditions, expected,
                                        "not-a-sid", kFixed));
  EXPECT_TRUE(verify_wfp_user_condition(FetchedConditions(user, expected).conditions, expected,
                                        kOffline, "not-a-sid"));
}

// The permit of the other tokens: the account's deny entry first, then
// exactly the six allow entries, in order, and the untrusted label. A
// descriptor short of an entry would leave some unrelated tokens to the
// block of the rest; one without the deny entry, or with it below an allow
// entry, would let the account's own tokens through; one with a higher
// label would leave every token below that level to the block where the
// check applies it. One without a label entry passes, as the engine may
// give a fetched descriptor back without its SACL: it admits no more.
TEST(WfpUserCondition, TheOtherUsersDescriptorIsReadBackExactly) {
  const std::vector expected{WfpCondition::other_users()};
  const std::string written = wfp_other_users_sddl(kOffline);
  EXPECT_EQ(written,
            "D:(D;;0x1;;;S-1-5-21-1-2-3-3001)(A;;0x1;;;S-1-1-0)(A;;0x1;;;S-1-5-12)"
            "(A;;0x1;;;S-1-5-33)(A;;0x1;;;S-1-0-0)(A;;0x1;;;S-1-15-2-1)(A;;0x1;;;S-1-15-2-2)"
            "S:(ML;;NW;;;S-1-16-0)");
  const std::string allows =
      "(A;;0x1;;;WD)(A;;0x1;;;RC)(A;;0x1;;;WR)(A;;0x1;;;S-1-0-0)(A;;0x1;;;AC)(A;;0x1;;;S-1-15-2-2)";
  const std::string deny = "(D;;0x1;;;S-1-5-21-1-2-3-3001)";
  const std::string label = "S:(ML;;NW;;;S-1-16-0)";
  struct Case {
    std::string sddl;
    bool differs;
  };
  const Case cases[] = {
      {written, false},
      {"D:" + deny + allows + label, false},  // the same through the aliases
      {"D:" + allows + label, true},          // no deny entry
      // The deny entry below an allow.
      {"D:(A;;0x1;;;WD)" + deny + allows.substr(13) + label, true},
      {"D:(D;;0x1;;;S-1-5-21-1-2-3-3002)" + allows + label, true},         // another account denied
      {"D:" + deny + allows.substr(0, allows.size() - 21) + label, true},  // no restricted packages
      {"D:" + deny + allows + "(A;;0x1;;;BU)" + label, true},              // an entry more
      // SDDL's NU is NETWORK, not the NULL SID.
      {"D:" + deny + "(A;;0x1;;;WD)(A;;0x1;;;RC)(A;;0x1;;;WR)(A;;0x1;;;NU)" + allows.substr(57) +
           label,
       true},
      {"D:(D;;0x3;;;S-1-5-21-1-2-3-3001)" + allows + label, true},      // another right
      {"D:(D;OICI;0x1;;;S-1-5-21-1-2-3-3001)" + allows + label, true},  // inheritance
      // The account's own condition.
      {"D:(A;;0x1;;;S-1-5-21-1-2-3-3001)(A;;0x1;;;S-1-5-21-4-5-6-7-1)" + label, true},
      {"D:" + label, true},
      // The label: none (no SACL, an empty one), the entries checked still;
      // another level, another policy, inheritance, one entry more.
      {"D:" + deny + allows, false},
      {"D:" + deny + allows + "S:", false},
      {"D:" + allows, true},
      {"D:" + deny + allows.substr(0, allows.size() - 21) + "S:", true},
      {"D:" + deny + allows + "S:(ML;;NW;;;LW)", true},
      {"D:" + deny + allows + "S:(ML;;NW;;;ME)", true},
      {"D:" + deny + allows + "S:(ML;;NWNR;;;S-1-16-0)", true},
      {"D:" + deny + allows + "S:(ML;OICI;NW;;;S-1-16-0)", true},
      {"D:" + deny + allows + "S:(ML;;NW;;;S-1-16-0)(ML;;NW;;;HI)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sddl);
    auto descriptor = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                          utf8_to_utf16(c.sddl), SDDL_REVISION_1)
                          .value();
    win32::FWP_BYTE_BLOB blob{static_cast<win32::UINT32>(descriptor.size()), descriptor.data()};
    auto conditions = build_wfp_conditions(expected, nullptr, &blob);
    EXPECT_EQ(verify_wfp_user_condition(conditions, expected, kOffline, kFixed), c.differs);
  }
}

TEST(WfpFilterFields, EachComparedFieldMatters) {
  const std::uint16_t ports[] = {40000, 40001};
  const WfpFilterSpec spec = build_wfp_filter_list(kOwner, ports)[12];
  FetchedConditions conditions(u"D:(A;;0x1;;;S-1-5-21-1-2-3-3001)(A;;0x1;;;S-1-5-21-4-5-6-7-1)",
                               spec.conditions);
  win32::GUID provider = kWfpProviderKey;
  const auto fetched = [&] {
    win32::FWPM_FILTER0 f{};
    f.filterKey = spec.key;
    f.flags = FWPM_FILTER_FLAG_PERSISTENT;
    f.providerKey = &provider;
    f.layerKey = spec.layer;
    f.subLayerKey = kWfpSublayerKey;
    f.weight.type = win32::FWP_UINT8;
    f.weight.uint8 = spec.weight;
    f.numFilterConditions = 4;
    f.filterCondition = conditions.conditions.data();
    f.action.type = spec.action;
    return f;
  };
  EXPECT_TRUE(wfp_filter_fields_match(fetched(), spec));
  win32::GUID other_provider = kWfpSublayerKey;
  const std::vector<std::pair<std::string_view, void (*)(win32::FWPM_FILTER0&)>> changes = {
      {"key", [](auto& f) { f.filterKey.Data1 ^= 1; }},
      {"not persistent", [](auto& f) { f.flags = 0; }},
      {"disabled", [](auto& f) { f.flags |= FWPM_FILTER_FLAG_DISABLED; }},
      {"layer", [](auto& f) { f.layerKey = win32::FWPM_LAYER_ALE_AUTH_CONNECT_V6; }},
      {"sublayer", [](auto& f) { f.subLayerKey = kWfpProviderKey; }},
      {"no provider", [](auto& f) { f.providerKey = nullptr; }},
      {"action", [](auto& f) { f.action.type = FWP_ACTION_BLOCK; }},
      {"automatic weight", [](auto& f) { f.weight.type = win32::FWP_EMPTY; }},
      {"the old weight 2", [](auto& f) { f.weight.uint8 = 2; }},
      {"extra condition", [](auto& f) { f.numFilterConditions = 5; }},
      {"no condition array", [](auto& f) { f.filterCondition = nullptr; }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    win32::FWPM_FILTER0 f = fetched();
    change(f);
    EXPECT_FALSE(wfp_filter_fields_match(f, spec));
  }
  win32::FWPM_FILTER0 f = fetched();
  f.providerKey = &other_provider;
  EXPECT_FALSE(wfp_filter_fields_match(f, spec));
  // Names and descriptions are not compared.
  std::u16string name = u"renamed";
  f = fetched();
  f.displayData.name = name.data();
  EXPECT_TRUE(wfp_filter_fields_match(f, spec));

  // The block of the rest has no condition, so no array to point at; one
  // that carries a condition is another filter.
  const WfpFilterSpec block_all = build_wfp_filter_list(kOwner, ports)[18];
  f = fetched();
  f.filterKey = block_all.key;
  f.action.type = FWP_ACTION_BLOCK;
  f.weight.uint8 = 0;
  f.numFilterConditions = 0;
  f.filterCondition = nullptr;
  EXPECT_TRUE(wfp_filter_fields_match(f, block_all));
  f.numFilterConditions = 1;
  f.filterCondition = conditions.conditions.data();
  EXPECT_FALSE(wfp_filter_fields_match(f, block_all));
}

}  // namespace
}  // namespace quillmere::windows
