// Data protection through CryptProtectData: the system keeps the keys of
// both scopes. Its output blocks join the layer's table of local blocks, so
// that callers free them with the layer's LocalFree as on the stand-in.
#include "win32/protect.h"

#include <cwchar>

#include "win32/fault.h"
#include "win32/memory_internal.h"
#include "win32/system/native.h"

namespace quillmere::win32 {
namespace {

static_assert(sizeof(DATA_BLOB) == sizeof(::DATA_BLOB));

void free_local(void* memory) { ::LocalFree(memory); }

::DATA_BLOB* system_blob(const DATA_BLOB* blob) {
  return reinterpret_cast<::DATA_BLOB*>(const_cast<DATA_BLOB*>(blob));
}

// What the layer promises for bytes announced without a buffer.
Win32Result<void> check_blobs(const DATA_BLOB& data_in, const DATA_BLOB* entropy) {
  auto well_formed = [](const DATA_BLOB* blob) {
    return !blob || blob->cbData == 0 || blob->pbData;
  };
  if (!well_formed(&data_in) || !well_formed(entropy)) {
    return native::failure(ERROR_INVALID_PARAMETER);
  }
  return {};
}

// The blob the system handed out, entered in the layer's local blocks.
void hand_out(const ::DATA_BLOB& out, DATA_BLOB& data_out) {
  detail::adopt_system_block(testing::Allocator::Local, out.pbData, out.cbData, free_local);
  data_out.cbData = out.cbData;
  data_out.pbData = out.pbData;
}

}  // namespace

Win32Result<void> CryptProtectData(const DATA_BLOB& data_in, const char16_t* description,
                                   const DATA_BLOB* entropy, void* reserved, const void* prompt,
                                   DWORD flags, DATA_BLOB& data_out) {
  QM_WIN32_FAULT("CryptProtectData");
  QM_RETURN_IF_ERROR(check_blobs(data_in, entropy));
  ::DATA_BLOB out{};
  if (!::CryptProtectData(
          system_blob(&data_in), native::as_wide(description), system_blob(entropy), reserved,
          static_cast<CRYPTPROTECT_PROMPTSTRUCT*>(const_cast<void*>(prompt)), flags, &out)) {
    return native::last_error();
  }
  hand_out(out, data_out);
  return {};
}

Win32Result<void> CryptUnprotectData(const DATA_BLOB& data_in, char16_t** description,
                                     const DATA_BLOB* entropy, void* reserved, const void* prompt,
                                     DWORD flags, DATA_BLOB& data_out) {
  QM_WIN32_FAULT("CryptUnprotectData");
  QM_RETURN_IF_ERROR(check_blobs(data_in, entropy));
  ::DATA_BLOB out{};
  wchar_t* text = nullptr;
  if (!::CryptUnprotectData(
          system_blob(&data_in), description ? &text : nullptr, system_blob(entropy), reserved,
          static_cast<CRYPTPROTECT_PROMPTSTRUCT*>(const_cast<void*>(prompt)), flags, &out)) {
    return native::last_error();
  }
  hand_out(out, data_out);
  if (description) {
    if (text) {
      detail::adopt_system_block(testing::Allocator::Local, text,
                                 (std::wcslen(text) + 1) * sizeof(wchar_t), free_local);
    }
    *description = reinterpret_cast<char16_t*>(text);
  }
  return {};
}

}  // namespace quillmere::win32
