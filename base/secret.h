// Secrets in memory (passwords in every form they take): one fixed-capacity
// buffer that never reallocates, so no copy is ever left behind by a growing
// string, and that is wiped (OPENSSL_cleanse, SecureZeroMemory on Windows)
// over its used units and then its whole capacity before the memory is
// released, on every path.
//
//   SecretBytes random(32);
//   QM_RETURN_IF_ERROR(win32::ProcessPrng(random.writable(32)));
//   SecretText password(68);
//   password.append("Q#k7");
//   std::optional<SecretUtf16> wide = to_secret_utf16(password.view());  // NUL-terminated
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace quillmere {

namespace detail {
// Zero-filled memory of `bytes` (null for 0).
void* allocate_secret(std::size_t bytes);
// Wipes the used bytes, then the whole capacity, then frees.
void release_secret(void* memory, std::size_t used_bytes, std::size_t capacity_bytes);
void wipe_secret(void* memory, std::size_t bytes);
}  // namespace detail

template <class Unit>
class FixedSecret {
 public:
  FixedSecret() = default;
  explicit FixedSecret(std::size_t capacity)
      : data_(static_cast<Unit*>(detail::allocate_secret(capacity * sizeof(Unit)))),
        capacity_(capacity) {}
  FixedSecret(FixedSecret&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  FixedSecret& operator=(FixedSecret&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  FixedSecret(const FixedSecret&) = delete;
  FixedSecret& operator=(const FixedSecret&) = delete;
  ~FixedSecret() { release(); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  const Unit* data() const { return data_; }
  Unit* data() { return data_; }
  std::span<const Unit> units() const { return {data_, size_}; }
  std::basic_string_view<Unit> view() const { return {data_, size_}; }

  // Appends as much as fits; false, with nothing appended, when it does not
  // all fit.
  bool append(std::basic_string_view<Unit> units) {
    if (units.size() > capacity_ - size_) return false;
    for (Unit unit : units) data_[size_++] = unit;
    return true;
  }
  bool push_back(Unit unit) { return append(std::basic_string_view<Unit>(&unit, 1)); }
  // The next `count` units, counted as used, for a call to fill in place;
  // empty when they do not fit.
  std::span<Unit> writable(std::size_t count) {
    if (count > capacity_ - size_) return {};
    std::span<Unit> out(data_ + size_, count);
    size_ += count;
    return out;
  }
  // Writes a zero unit behind the content, not counted in size(), for
  // calls that take a NUL-terminated text; false when there is no room.
  bool terminate() {
    if (size_ >= capacity_) return false;
    data_[size_] = Unit{};
    return true;
  }
  // Wipes the content; the capacity stays.
  void clear() {
    detail::wipe_secret(data_, capacity_ * sizeof(Unit));
    size_ = 0;
  }

 private:
  void release() {
    if (capacity_ != 0) {
      detail::release_secret(data_, size_ * sizeof(Unit), capacity_ * sizeof(Unit));
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  Unit* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using SecretBytes = FixedSecret<std::uint8_t>;
using SecretText = FixedSecret<char>;  // UTF-8
using SecretUtf16 = FixedSecret<char16_t>;

// The UTF-16 form of a UTF-8 secret with a terminating NUL (not counted in
// size()), converted in place into a buffer sized for the worst case;
// nothing for text that is not strict UTF-8 (the partial form is wiped).
std::optional<SecretUtf16> to_secret_utf16(std::string_view utf8);

namespace testing {
// What the releases of secret buffers have shown since the last reset: how
// many buffers live now, how many were released, and how many of those still
// held a non-zero byte when their memory was given back.
struct SecretAudit {
  std::size_t live = 0;
  std::size_t released = 0;
  std::size_t released_unwiped = 0;
};
SecretAudit secret_audit();
// Starts counting releases again (the live count is kept).
void reset_secret_audit();
}  // namespace testing

}  // namespace quillmere
