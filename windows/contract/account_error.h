// The failures of the sandbox account checks: a SID lookup by name
// (AccountSidError) and the settings and group check of one sandbox user
// (AccountCheckError). Account and group names are quoted in the messages,
// SIDs written plain, codes and privilege levels in decimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error_list.h"
#include "windows/contract/variant_error.h"

namespace quillmere::windows {

// The kinds of AccountSidError: name and message.
#define QM_ACCOUNT_SID_ERROR_KINDS(X)                                          \
  X(SidSizeQuery, "failed to query SID size for Windows account {}: error {}") \
  X(SidRead, "failed to resolve SID for Windows account {}: error {}")         \
  X(SidFormat, "failed to format SID for Windows account {}: error {}")

// A failed lookup of one account's SID. Its three kinds carry the same account and code, so one
// struct with a kind covers them, unlike the check errors below, whose members differ.
struct AccountSidError {
  // The enumerators take their values from the list order, starting at 0, and message() and
  // debug() use them as array indexes. A new kind therefore belongs in the list, not here.
  enum class Kind : std::uint8_t { QM_ACCOUNT_SID_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::SidSizeQuery;
  std::string account;  // the name looked up
  // Printed in decimal at the end of the message: 5 gives "error 5".
  std::uint32_t code = 0;

  std::string message() const;
  std::string display() const { return message(); }
  std::string debug() const;

  friend bool operator==(const AccountSidError&, const AccountSidError&) = default;
};

// The alternatives of AccountCheckError, each with the same four parts: kName, fields() with the
// members by name, kText with {} places, and values() with the texts for those places. values()
// must give one text per {} in the order of the sentence, which need not be the order of the
// members.
struct AccountCheckErrorVariants {
  struct UserRecordRead {
    static constexpr std::string_view kName = "UserRecordRead";
    std::string account;
    std::uint32_t code = 0;
    // The calls chain, one per member; a member left out here would be missing from what v
    // receives.
    void fields(Fields& v) const { v("account", account)("code", code); }
    static constexpr std::string_view kText = "failed to read local sandbox account {}: error {}";
    auto values() const {
      return message_values(::quillmere::quoted(account), std::to_string(code));
    }
  };
  // The message shows the level as a bare number: an actual of 2 ends it with "(privilege class
  // 2)".
  struct NotRegularUser {
    static constexpr std::string_view kName = "NotRegularUser";
    std::string account;
    std::uint32_t actual = 0;  // the privilege level found
    void fields(Fields& v) const { v("account", account)("actual", actual); }
    static constexpr std::string_view kText =
        "sandbox account {} is not a regular local user (privilege class {})";
    auto values() const {
      return message_values(::quillmere::quoted(account), std::to_string(actual));
    }
  };
  // Carries no code, since the finding is a state of the account and not a failed call; the same
  // holds for Locked.
  struct Disabled {
    static constexpr std::string_view kName = "Disabled";
    std::string account;
    void fields(Fields& v) const { v("account", account); }
    static constexpr std::string_view kText = "sandbox account {} is disabled";
    auto values() const { return message_values(::quillmere::quoted(account)); }
  };
  struct Locked {
    static constexpr std::string_view kName = "Locked";
    std::string account;
    void fields(Fields& v) const { v("account", account); }
    static constexpr std::string_view kText = "sandbox account {} is locked";
    auto values() const { return message_values(::quillmere::quoted(account)); }
  };
  // Listing the groups failed as a whole, so there is a code but no group to name.
  // InvalidGroupEntry is the other case: an entry came back but was invalid, and no code goes with
  // it.
  struct GroupEnumeration {
    static constexpr std::string_view kName = "GroupEnumeration";
    std::string account;
    std::uint32_t code = 0;
    void fields(Fields& v) const { v("account", account)("code", code); }
    static constexpr std::string_view kText =
        "failed to enumerate local groups for sandbox account {}: error {}";
    auto values() const {
      return message_values(::quillmere::quoted(account), std::to_string(code));
    }
  };
  struct InvalidGroupEntry {
    static constexpr std::string_view kName = "InvalidGroupEntry";
    std::string account;
    void fields(Fields& v) const { v("account", account); }
    static constexpr std::string_view kText =
        "Windows returned an invalid local-group entry for sandbox account {}";
    auto values() const { return message_values(::quillmere::quoted(account)); }
  };
  struct GroupSidLookup {
    static constexpr std::string_view kName = "GroupSidLookup";
    std::string account;
    std::string group;
    // Held by value, so the error keeps the whole lookup failure, with its own kind, account and
    // code.
    AccountSidError source;
    void fields(Fields& v) const { v("account", account)("group", group)("source", source); }
    static constexpr std::string_view kText =
        "failed to resolve local group {} for sandbox account {}: {}";
    // The group comes before the account here, the reverse of the member order, because the
    // sentence names it first. The source's full message fills the last {}, so a failed size query
    // with code 5 ends the combined text with "error 5".
    auto values() const {
      return message_values(::quillmere::quoted(group), ::quillmere::quoted(account),
                            source.message());
    }
  };
  // Its sentence names the account first and then the group, so values() runs the other way round
  // from GroupSidLookup; swapping the two would still compile and give a wrong message.
  struct MissingManagedGroup {
    static constexpr std::string_view kName = "MissingManagedGroup";
    std::string account;
    std::string group;
    void fields(Fields& v) const { v("account", account)("group", group); }
    static constexpr std::string_view kText =
        "sandbox account {} is not a member of managed group {}";
    auto values() const {
      return message_values(::quillmere::quoted(account), ::quillmere::quoted(group));
    }
  };
  // Identifies the group by SID where MissingManagedGroup uses a name, so the text goes into the
  // message without quotes.
  struct PrivilegedGroupMembership {
    static constexpr std::string_view kName = "PrivilegedGroupMembership";
    std::string account;
    std::string group_sid;
    void fields(Fields& v) const { v("account", account)("group_sid", group_sid); }
    static constexpr std::string_view kText =
        "sandbox account {} is a member of privileged local group {}";
    auto values() const { return message_values(::quillmere::quoted(account), group_sid); }
  };
  // Has the same members as PrivilegedGroupMembership; only the type tells the two findings apart,
  // so code that handles the variant must choose by alternative and not by content.
  struct UnexpectedGroupMembership {
    static constexpr std::string_view kName = "UnexpectedGroupMembership";
    std::string account;
    std::string group_sid;
    void fields(Fields& v) const { v("account", account)("group_sid", group_sid); }
    static constexpr std::string_view kText = "sandbox account {} has unexpected local group {}";
    auto values() const { return message_values(::quillmere::quoted(account), group_sid); }
  };

  using Variant = std::variant<UserRecordRead, NotRegularUser, Disabled, Locked, GroupEnumeration,
                               InvalidGroupEntry, GroupSidLookup, MissingManagedGroup,
                               PrivilegedGroupMembership, UnexpectedGroupMembership>;
};
// GroupSidLookup reports its AccountSidError as its cause.
using AccountCheckError = VariantError<AccountCheckErrorVariants>;

}  // namespace quillmere::windows
