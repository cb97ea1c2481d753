// Valid capability states of a given size for the benchmarks: n entries,
// n managed objects and n created directories, named with fixed-width
// numbers so that list order is key order.
#pragma once

#include <cstdio>
#include <string>

#include "windows/capability/state.h"

namespace quillmere::windows::capability::bench {

inline PersistedFileIdentity identity_of(std::uint64_t n) {
  PersistedFileIdentity id{n >> 32, {}};
  for (std::size_t i = 0; i < 8; ++i) id.file_id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

inline CapabilityState state_of(int n) {
  CapabilityState state;
  state.namespace_sid = "S-1-5-21-1111111111-2222222222-3333333333-444444444";
  PersistedDacl original{{2, 0, 8, 0, 0, 0, 0, 0}, false};
  PersistedDacl current{{2, 0, 8, 0, 0, 0, 0, 0}, true};
  char name[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "%06d", i);
    state.entries.push_back({std::string(64, 'c'), CapabilityRole::WriteRoot,
                             NativeString(std::string("C:\\work\\root") + name),
                             state.namespace_sid + "-" + std::to_string(1000 + i)});
    state.acl_objects.push_back({NativeString(std::string("C:\\work\\tree\\file") + name),
                                 identity_of(static_cast<std::uint64_t>(i)), original, current,
                                 std::nullopt});
    std::string directory = std::string("C:\\work\\made\\dir") + name;
    MarkerNonce nonce{};
    nonce.fill(7);
    state.materialized_objects.push_back(
        {NativeString(directory), identity_of(1'000'000 + i), current,
         NativeString(directory + "\\.quillmere-materialized-path"), identity_of(2'000'000 + i),
         original, nonce});
  }
  return state;
}

}  // namespace quillmere::windows::capability::bench
