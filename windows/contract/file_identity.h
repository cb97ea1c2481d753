// A file's identity as FileIdInfo gives it (its volume's serial number and
// its 128-bit file id): what a pinned path carries and what the capability
// state records for each object it changed.
#pragma once

#include <array>
#include <cstdint>

namespace quillmere::windows::capability {

struct PersistedFileIdentity {
  std::uint64_t volume_serial_number = 0;
  std::array<std::uint8_t, 16> file_id{};

  friend bool operator==(const PersistedFileIdentity&, const PersistedFileIdentity&) = default;
  friend auto operator<=>(const PersistedFileIdentity&, const PersistedFileIdentity&) = default;
};

}  // namespace quillmere::windows::capability
