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

#include "windows/setup/variant_error.h"

namespace quillmere::windows {

struct AccountSidError {
  enum class Kind : std::uint8_t { SidSizeQuery, SidRead, SidFormat };

  Kind kind = Kind::SidSizeQuery;
  std::string account;  // the name looked up
  std::uint32_t code = 0;

  std::string message() const;
  std::string debug() const;

  friend bool operator==(const AccountSidError&, const AccountSidError&) = default;
};

struct AccountCheckErrorVariants {
  struct UserRecordRead {
    std::string account;
    std::uint32_t code = 0;
    void fields(Fields& v) const { v("account", account)("code", code); }
    std::string message() const;
  };
  struct NotRegularUser {
    std::string account;
    std::uint32_t actual = 0;  // the privilege level found
    void fields(Fields& v) const { v("account", account)("actual", actual); }
    std::string message() const;
  };
  struct Disabled {
    std::string account;
    void fields(Fields& v) const { v("account", account); }
    std::string message() const;
  };
  struct Locked {
    std::string account;
    void fields(Fields& v) const { v("account", account); }
    std::string message() const;
  };
  struct GroupEnumeration {
    std::string account;
    std::uint32_t code = 0;
    void fields(Fields& v) const { v("account", account)("code", code); }
    std::string message() const;
  };
  struct InvalidGroupEntry {
    std::string account;
    void fields(Fields& v) const { v("account", account); }
    std::string message() const;
  };
  struct GroupSidLookup {
    std::string account;
    std::string group;
    AccountSidError source;
    void fields(Fields& v) const { v("account", account)("group", group)("source", source); }
    std::string message() const;
  };
  struct MissingManagedGroup {
    std::string account;
    std::string group;
    void fields(Fields& v) const { v("account", account)("group", group); }
    std::string message() const;
  };
  struct PrivilegedGroupMembership {
    std::string account;
    std::string group_sid;
    void fields(Fields& v) const { v("account", account)("group_sid", group_sid); }
    std::string message() const;
  };
  struct UnexpectedGroupMembership {
    std::string account;
    std::string group_sid;
    void fields(Fields& v) const { v("account", account)("group_sid", group_sid); }
    std::string message() const;
  };

  using Variant = std::variant<UserRecordRead, NotRegularUser, Disabled, Locked, GroupEnumeration,
                               InvalidGroupEntry, GroupSidLookup, MissingManagedGroup,
                               PrivilegedGroupMembership, UnexpectedGroupMembership>;
  static constexpr std::string_view kNames[] = {
      "UserRecordRead",
      "NotRegularUser",
      "Disabled",
      "Locked",
      "GroupEnumeration",
      "InvalidGroupEntry",
      "GroupSidLookup",
      "MissingManagedGroup",
      "PrivilegedGroupMembership",
      "UnexpectedGroupMembership",
  };
};
// GroupSidLookup reports its AccountSidError as its cause.
using AccountCheckError = VariantError<AccountCheckErrorVariants>;

}  // namespace quillmere::windows
