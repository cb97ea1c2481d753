#include "windows/contract/wide_string.h"

#include <string_view>

#include "base/native_string.h"
#include "win32/memory.h"

namespace quillmere::windows {

std::optional<std::string> local_wide_string_to_string(char16_t* owned) {
  if (owned == nullptr) return std::nullopt;
  win32::LocalPtr<char16_t> block(owned);
  auto bytes = win32::LocalSize(block.get());
  if (!bytes || *bytes == 0 || *bytes % 2 != 0 || *bytes > kMaxLocalWideStringBytes) {
    return std::nullopt;
  }
  std::u16string_view units(block.get(), *bytes / 2);
  std::size_t end = units.find(u'\0');
  if (end == std::u16string_view::npos) return std::nullopt;
  units = units.substr(0, end);
  if (!is_valid_utf16(units)) return std::nullopt;
  return utf16_to_utf8_lossy(units);
}

std::optional<std::string> local_wide_buffer_to_string(const char16_t* buffer,
                                                       std::uint32_t length) {
  if (buffer == nullptr || length == 0) return std::nullopt;
  auto bytes = win32::LocalSize(const_cast<char16_t*>(buffer));
  if (!bytes || *bytes == 0 || *bytes % 2 != 0 || *bytes / 2 < length) return std::nullopt;
  std::u16string_view units(buffer, length);
  if (units.back() == u'\0') units.remove_suffix(1);
  return utf16_to_utf8_lossy(units);
}

std::optional<std::string> sid_to_string(win32::SecurityView sid) {
  char16_t* text = nullptr;
  if (!win32::ConvertSidToStringSidW(sid, &text)) {
    // A failed call may still have handed out a block.
    (void)win32::LocalFree(text);
    return std::nullopt;
  }
  return local_wide_string_to_string(text);
}

}  // namespace quillmere::windows
