#include "base/secret.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/native_string.h"
#include "base/utf8.h"

namespace quillmere {
namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_released{0};
std::atomic<std::size_t> g_unwiped{0};

}  // namespace

namespace detail {

void* allocate_secret(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* memory = std::calloc(bytes, 1);
  if (memory == nullptr) throw std::bad_alloc();
  g_live.fetch_add(1, std::memory_order_relaxed);
  return memory;
}

void release_secret(void* memory, std::size_t used_bytes, std::size_t capacity_bytes) {
  if (memory == nullptr) return;
  wipe_secret(memory, used_bytes);
  wipe_secret(memory, capacity_bytes);
  // The audit reads what is about to be freed: the tests' proof that no
  // path skips the wipe.
  const auto* bytes = static_cast<const unsigned char*>(memory);
  bool unwiped = false;
  for (std::size_t i = 0; i < capacity_bytes; ++i) unwiped |= bytes[i] != 0;
  if (unwiped) g_unwiped.fetch_add(1, std::memory_order_relaxed);
  g_released.fetch_add(1, std::memory_order_relaxed);
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(memory);
}

}  // namespace detail

std::optional<SecretUtf16> to_secret_utf16(std::string_view utf8) {
  // Never more UTF-16 units than UTF-8 bytes, plus the NUL.
  SecretUtf16 out(utf8.size() + 1);
  for (std::size_t i = 0; i < utf8.size();) {
    utf8::CodePoint c = utf8::decode(utf8, i);
    if (c.length == 0) return std::nullopt;
    i += c.length;
    append_utf16(out, c.value);
  }
  (void)out.terminate();
  return out;
}

namespace testing {

SecretAudit secret_audit() {
  return {g_live.load(std::memory_order_relaxed), g_released.load(std::memory_order_relaxed),
          g_unwiped.load(std::memory_order_relaxed)};
}

void reset_secret_audit() {
  g_released.store(0, std::memory_order_relaxed);
  g_unwiped.store(0, std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace quillmere
