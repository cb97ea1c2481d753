#include "win32/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "win32/fault.h"
#include "win32/memory_internal.h"
#include "win32/security.h"

namespace quillmere::win32 {
namespace {

TEST(LocalMemoryTest, BlocksKeepTheirSizesUntilFreed) {
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{544}}) {
    auto block = LocalAlloc(LPTR, bytes);
    ASSERT_TRUE(block) << bytes;
    EXPECT_EQ(*LocalSize(*block), bytes);
    auto* data = static_cast<unsigned char*>(*block);
    for (std::size_t i = 0; i < bytes; ++i) ASSERT_EQ(data[i], 0) << i;
    EXPECT_EQ(LocalFree(*block), nullptr);
    // Freed: no longer a block.
    EXPECT_EQ(LocalSize(*block).error(), ERROR_INVALID_HANDLE);
  }
  int not_a_block = 0;
  EXPECT_EQ(LocalFree(&not_a_block), &not_a_block);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  CoTaskMemFree(nullptr);
  CoTaskMemFree(CoTaskMemAlloc(16));
  testing::fail_call("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(LocalAlloc(LPTR, 8).error(), ERROR_NOT_ENOUGH_MEMORY);
  testing::clear_faults();
}

// The local forms of the text conversions hand out exactly the text and its
// NUL; the faults give the odd and unterminated blocks that callers' size
// checks must refuse.
TEST(LocalMemoryTest, TextConversionsHandOutTerminatedBlocks) {
  SecurityBuffer sid = *ConvertStringSidToSidW(u"S-1-5-32-544");
  SecurityBuffer sd =
      *ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;OW)", SDDL_REVISION_1);
  struct Case {
    std::optional<testing::LocalStringFault> fault;
    std::size_t extra_bytes;
    bool terminated;
  };
  const Case cases[] = {{std::nullopt, 2, true},
                        {testing::LocalStringFault::OddSize, 3, true},
                        {testing::LocalStringFault::NoTerminator, 0, false}};
  for (const Case& c : cases) {
    for (bool descriptor : {false, true}) {
      std::u16string expected = descriptor ? u"D:P(A;;FA;;;OW)" : u"S-1-5-32-544";
      if (c.fault) testing::corrupt_next_local_string(*c.fault);
      char16_t* text = nullptr;
      std::uint32_t length = 0;
      if (descriptor) {
        ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, &length));
        EXPECT_EQ(length, expected.size() + (c.terminated ? 1 : 0));
      } else {
        ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
      }
      LocalPtr<char16_t> owned(text);
      std::size_t bytes = *LocalSize(text);
      EXPECT_EQ(bytes, expected.size() * 2 + c.extra_bytes);
      EXPECT_EQ(std::u16string(text, expected.size()), expected);
      if (c.terminated) {
        EXPECT_EQ(text[expected.size()], u'\0');
      }
    }
  }
  char16_t* text = nullptr;
  EXPECT_EQ(ConvertSidToStringSidW(SecurityBuffer{1, 0}, &text).error(), ERROR_INVALID_SID);
  EXPECT_EQ(text, nullptr);
}

// NetAPI and LSA buffers: sizes as recorded, freed once; the faults give the
// short and misaligned records that callers' layout checks must refuse.
TEST(LocalMemoryTest, NetAndLsaBuffersKeepTheirSizes) {
  struct Case {
    std::optional<testing::NetBufferFault> fault;
    DWORD reported;
    bool aligned;
  };
  const Case cases[] = {{std::nullopt, 96, true},
                        {testing::NetBufferFault::Short, 55, true},
                        {testing::NetBufferFault::Misaligned, 96, false}};
  for (const Case& c : cases) {
    if (c.fault) testing::corrupt_next_net_buffer(*c.fault);
    auto buffer = net_api_buffer(96, 56);
    ASSERT_TRUE(buffer);
    DWORD size = 0;
    EXPECT_EQ(NetApiBufferSize(*buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, c.reported);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(*buffer) % 8 == 0, c.aligned);
    EXPECT_EQ(NetApiBufferFree(*buffer), ERROR_SUCCESS);
    EXPECT_EQ(NetApiBufferSize(*buffer, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NetApiBufferFree(*buffer), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(NetApiBufferFree(nullptr), ERROR_SUCCESS);
  auto lsa = lsa_buffer(32);
  ASSERT_TRUE(lsa);
  // Each kind of memory goes back to its own allocator only.
  EXPECT_EQ(NetApiBufferFree(*lsa), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LocalFree(*lsa), *lsa);
  EXPECT_EQ(LsaFreeMemory(*lsa), STATUS_SUCCESS);
  EXPECT_EQ(LsaFreeMemory(*lsa), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LsaFreeMemory(nullptr), STATUS_SUCCESS);
}

// A block a system call handed out joins its allocator's table: counted live,
// sized as entered, wiped or not in the audit, and released once through the
// system's own free by the layer's free call of that allocator only.
TEST(LocalMemoryTest, SystemBlocksAreFreedThroughTheLayerWithTheSystemsFree) {
  static int system_frees = 0;
  auto system_free = [](void* memory) {
    ++system_frees;
    std::free(memory);
  };
  system_frees = 0;
  testing::reset_local_free_audit();
  std::size_t local_before = testing::live_blocks(testing::Allocator::Local);
  std::size_t net_before = testing::live_blocks(testing::Allocator::NetApi);

  void* secret = std::calloc(1, 24);
  static_cast<unsigned char*>(secret)[3] = 7;  // not wiped by its caller
  detail::adopt_system_block(testing::Allocator::Local, secret, 24, system_free);
  void* records = std::calloc(1, 64);
  detail::adopt_system_block(testing::Allocator::NetApi, records, 64, system_free);
  EXPECT_EQ(testing::live_blocks(testing::Allocator::Local), local_before + 1);
  EXPECT_EQ(testing::live_blocks(testing::Allocator::NetApi), net_before + 1);
  EXPECT_EQ(*LocalSize(secret), 24u);
  DWORD size = 0;
  EXPECT_EQ(NetApiBufferSize(records, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 64u);

  // The wrong allocator's free leaves the block alone.
  EXPECT_EQ(NetApiBufferFree(secret), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LocalFree(records), records);
  EXPECT_EQ(system_frees, 0);

  EXPECT_EQ(LocalFree(secret), nullptr);
  EXPECT_EQ(NetApiBufferFree(records), ERROR_SUCCESS);
  EXPECT_EQ(system_frees, 2);
  EXPECT_EQ(testing::live_blocks(testing::Allocator::Local), local_before);
  EXPECT_EQ(testing::live_blocks(testing::Allocator::NetApi), net_before);
  EXPECT_EQ(testing::local_free_audit().freed, 1u);
  EXPECT_EQ(testing::local_free_audit().freed_unwiped, 1u);
  // Freed once: the second free finds no block.
  EXPECT_EQ(NetApiBufferFree(records), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(system_frees, 2);
}

}  // namespace
}  // namespace quillmere::win32
