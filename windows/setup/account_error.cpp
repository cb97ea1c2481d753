#include "windows/setup/account_error.h"

#include "base/quote.h"
#include "windows/setup/error_format.h"

namespace quillmere::windows {
namespace {

using error_format::decimal;

constexpr std::string_view kSidKindNames[] = {"SidSizeQuery", "SidRead", "SidFormat"};
constexpr std::string_view kSidMessages[] = {
    "failed to query SID size for Windows account {}: error {}",
    "failed to resolve SID for Windows account {}: error {}",
    "failed to format SID for Windows account {}: error {}",
};

}  // namespace

std::string AccountSidError::message() const {
  return fill(kSidMessages[static_cast<int>(kind)], {quoted(account), decimal(code)});
}

std::string AccountSidError::debug() const {
  error_format::DebugRecord record(kSidKindNames[static_cast<int>(kind)]);
  record("account", account)("code", code);
  return std::move(record).finish();
}

using Check = AccountCheckErrorVariants;

std::string Check::UserRecordRead::message() const {
  return fill("failed to read local sandbox account {}: error {}",
              {quoted(account), decimal(code)});
}

std::string Check::NotRegularUser::message() const {
  return fill("sandbox account {} is not a regular local user (privilege class {})",
              {quoted(account), decimal(actual)});
}

std::string Check::Disabled::message() const {
  return fill("sandbox account {} is disabled", {quoted(account)});
}

std::string Check::Locked::message() const {
  return fill("sandbox account {} is locked", {quoted(account)});
}

std::string Check::GroupEnumeration::message() const {
  return fill("failed to enumerate local groups for sandbox account {}: error {}",
              {quoted(account), decimal(code)});
}

std::string Check::InvalidGroupEntry::message() const {
  return fill("Windows returned an invalid local-group entry for sandbox account {}",
              {quoted(account)});
}

std::string Check::GroupSidLookup::message() const {
  return fill("failed to resolve local group {} for sandbox account {}: {}",
              {quoted(group), quoted(account), source.message()});
}

std::string Check::MissingManagedGroup::message() const {
  return fill("sandbox account {} is not a member of managed group {}",
              {quoted(account), quoted(group)});
}

std::string Check::PrivilegedGroupMembership::message() const {
  return fill("sandbox account {} is a member of privileged local group {}",
              {quoted(account), group_sid});
}

std::string Check::UnexpectedGroupMembership::message() const {
  return fill("sandbox account {} has unexpected local group {}", {quoted(account), group_sid});
}

}  // namespace quillmere::windows
