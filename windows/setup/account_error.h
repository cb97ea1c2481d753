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

#include "base/error_ref.h"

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

struct AccountCheckError {
  struct UserRecordRead {
    std::string account;
    std::uint32_t code = 0;
    template <class V> void fields(V& v) const { v("account", account); v("code", code); }
  };
  struct NotRegularUser {
    std::string account;
    std::uint32_t actual = 0;  // the privilege level found
    template <class V> void fields(V& v) const { v("account", account); v("actual", actual); }
  };
  struct Disabled {
    std::string account;
    template <class V> void fields(V& v) const { v("account", account); }
  };
  struct Locked {
    std::string account;
    template <class V> void fields(V& v) const { v("account", account); }
  };
  struct GroupEnumeration {
    std::string account;
    std::uint32_t code = 0;
    template <class V> void fields(V& v) const { v("account", account); v("code", code); }
  };
  struct InvalidGroupEntry {
    std::string account;
    template <class V> void fields(V& v) const { v("account", account); }
  };
  struct GroupSidLookup {
    std::string account;
    std::string group;
    AccountSidError source;
    template <class V> void fields(V& v) const { v("account", account); v("group", group); v("source", source); }
  };
  struct MissingManagedGroup {
    std::string account;
    std::string group;
    template <class V> void fields(V& v) const { v("account", account); v("group", group); }
  };
  struct PrivilegedGroupMembership {
    std::string account;
    std::string group_sid;
    template <class V> void fields(V& v) const { v("account", account); v("group_sid", group_sid); }
  };
  struct UnexpectedGroupMembership {
    std::string account;
    std::string group_sid;
    template <class V> void fields(V& v) const { v("account", account); v("group_sid", group_sid); }
  };

  using Variant = std::variant<UserRecordRead, NotRegularUser, Disabled, Locked, GroupEnumeration,
                               InvalidGroupEntry, GroupSidLookup, MissingManagedGroup,
                               PrivilegedGroupMembership, UnexpectedGroupMembership>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  AccountCheckError(T&& variant) : value(std::forward<T>(variant)) {}  // NOLINT: implicit from a variant

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The variant's position in the declaration order.
  std::size_t tag() const { return value.index(); }
  std::string_view variant_name() const;

  std::string message() const;
  std::string debug() const;
  // The AccountSidError of GroupSidLookup.
  std::optional<ErrorRef> source() const;
};

}  // namespace quillmere::windows
