// A test seam: the shipped programs hand the array on as the system gave it.
#include "win32/rights_test_hooks.h"

#include <mutex>
#include <optional>
#include <utility>

namespace quillmere::win32 {
#if QUILLMERE_TEST_SEAMS
namespace {

std::mutex g_fault_mutex;
std::optional<testing::AccountRightsFault> g_next_fault;  // guarded by g_fault_mutex

}  // namespace

namespace detail {

void apply_account_rights_fault(LSA_UNICODE_STRING*& rights) {
  std::optional<testing::AccountRightsFault> fault;
  {
    std::lock_guard lock(g_fault_mutex);
    fault = std::exchange(g_next_fault, std::nullopt);
  }
  if (!fault || !rights) return;
  if (fault == testing::AccountRightsFault::NullArray) {
    (void)LsaFreeMemory(rights);
    rights = nullptr;
  } else if (fault == testing::AccountRightsFault::OddLength) {
    rights[0].Length -= 1;
  } else if (fault == testing::AccountRightsFault::LengthAboveMaximum) {
    rights[0].MaximumLength = rights[0].Length - 2;
  } else if (fault == testing::AccountRightsFault::UnpairedSurrogate) {
    rights[0].Buffer[0] = u'\xD800';
  }
}

}  // namespace detail

namespace testing {

void corrupt_next_account_rights(AccountRightsFault fault) {
  std::lock_guard lock(g_fault_mutex);
  g_next_fault = fault;
}

}  // namespace testing
#else
void detail::apply_account_rights_fault(LSA_UNICODE_STRING*&) {}
#endif
}  // namespace quillmere::win32
