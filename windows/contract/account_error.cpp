/*
 * Renders an AccountSidError as message or debug text, using its kind as the index into tables
 * expanded from the same list as the enum, so names, texts and enumerators stay in step.
 */
#include "windows/contract/account_error.h"

#include "base/quote.h"
#include "windows/contract/error_format.h"

namespace quillmere::windows {
namespace {

#define QM_ACCOUNT_SID_TEXT(Name, text) text,
constexpr std::string_view kSidNames[] = {QM_ACCOUNT_SID_ERROR_KINDS(QM_KIND_NAME)};
constexpr std::string_view kSidTexts[] = {QM_ACCOUNT_SID_ERROR_KINDS(QM_ACCOUNT_SID_TEXT)};
#undef QM_ACCOUNT_SID_TEXT

}  // namespace

std::string AccountSidError::message() const {
  // The account fills the first {}, the code the second.
  return fill(kSidTexts[static_cast<int>(kind)], {quoted(account), std::to_string(code)});
}

std::string AccountSidError::debug() const {
  return DebugRecord(kSidNames[static_cast<int>(kind)])("account", account)("code", code).finish();
}

}  // namespace quillmere::windows
