/*
 * Turns the two account error types into text: a user message, a debug record, a variant name and,
 * for a nested failure, the inner error. Lookups by enum value or variant index go into the name
 * tables below, while std::visit picks the message for an AccountCheckError. The functions are
 * const and only read the error's own fields.
 */
#include "windows/setup/account_error.h"

#include "base/quote.h"
#include "windows/setup/error_format.h"

namespace quillmere::windows {
namespace {

using error_format::decimal;
using error_format::Overloaded;
using Check = AccountCheckError;

// Indexed by the numeric value of AccountSidError::Kind, as is kSidMessages, so both tables must
// follow the enum's order: SidRead is 1 and selects the second row of each.
constexpr std::string_view kSidKindNames[] = {"SidSizeQuery", "SidRead", "SidFormat"};
constexpr std::string_view kSidMessages[] = {
    "failed to query SID size for Windows account {}: error {}",
    "failed to resolve SID for Windows account {}: error {}",
    "failed to format SID for Windows account {}: error {}",
};

// In the order of AccountCheckError::Variant.
constexpr std::string_view kCheckNames[] = {
    "UserRecordRead",      "NotRegularUser",  "Disabled",          "Locked",
    "GroupEnumeration",    "InvalidGroupEntry", "GroupSidLookup",  "MissingManagedGroup",
    "PrivilegedGroupMembership", "UnexpectedGroupMembership",
};
// This compares only the number of names. Swapping two of them would still compile and give errors
// the wrong name.
static_assert(std::size(kCheckNames) == std::variant_size_v<AccountCheckError::Variant>);

}  // namespace

std::string AccountSidError::message() const {
  return fill(kSidMessages[static_cast<int>(kind)], {quoted(account), decimal(code)});
}

std::string AccountSidError::debug() const {
  error_format::DebugRecord record(kSidKindNames[static_cast<int>(kind)]);
  record("account", account);
  record("code", code);
  return std::move(record).finish();
}

std::string_view AccountCheckError::variant_name() const { return kCheckNames[tag()]; }

std::string AccountCheckError::message() const {
  // Each alternative needs its own handler, so adding one to Variant without a message here fails
  // to compile.
  return std::visit(
      Overloaded{
          [](const Check::UserRecordRead& e) {
            return fill("failed to read local sandbox account {}: error {}", {quoted(e.account), decimal(e.code)});
          },
          [](const Check::NotRegularUser& e) {
            return fill("sandbox account {} is not a regular local user (privilege class {})",
                        {quoted(e.account), decimal(e.actual)});
          },
          [](const Check::Disabled& e) { return fill("sandbox account {} is disabled", {quoted(e.account)}); },
          [](const Check::Locked& e) { return fill("sandbox account {} is locked", {quoted(e.account)}); },
          [](const Check::GroupEnumeration& e) {
            return fill("failed to enumerate local groups for sandbox account {}: error {}",
                        {quoted(e.account), decimal(e.code)});
          },
          [](const Check::InvalidGroupEntry& e) {
            return fill("Windows returned an invalid local-group entry for sandbox account {}", {quoted(e.account)});
          },
          [](const Check::GroupSidLookup& e) {
            // The inner message follows the last colon, so the group appears twice: failed to
            // resolve local group "g" for sandbox account "u": failed to resolve SID for Windows
            // account "g": error 5.
            return fill("failed to resolve local group {} for sandbox account {}: {}",
                        {quoted(e.group), quoted(e.account), e.source.message()});
          },
          [](const Check::MissingManagedGroup& e) {
            return fill("sandbox account {} is not a member of managed group {}", {quoted(e.account), quoted(e.group)});
          },
          [](const Check::PrivilegedGroupMembership& e) {
            return fill("sandbox account {} is a member of privileged local group {}", {quoted(e.account), e.group_sid});
          },
          [](const Check::UnexpectedGroupMembership& e) {
            return fill("sandbox account {} has unexpected local group {}", {quoted(e.account), e.group_sid});
          },
      },
      value);
}

std::string AccountCheckError::debug() const {
  // The generic lambda suits every alternative because each has a fields() method that hands over
  // its names and values.
  return std::visit([&](const auto& e) { return error_format::debug_variant(variant_name(), e); }, value);
}

std::optional<ErrorRef> AccountCheckError::source() const {
  if (const auto* lookup = get_if<GroupSidLookup>()) return ErrorRef(lookup->source);
  return std::nullopt;
}

}  // namespace quillmere::windows
