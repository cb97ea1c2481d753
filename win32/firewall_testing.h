// The firewall rules a test adds, removed by name when the guard goes: on
// Windows the rules are the machine's own and would outlive the test (the
// stand-in's go with the test machine's root). The names are the test
// machine's own (TestMachine::unique_name), so that tests running at once
// neither meet nor remove each other's rules.
//
//   win32::testing::FirewallRuleGuard rules({machine.unique_name(u"r")});
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/firewall.h"
#include "win32/memory.h"

// For a test that sets the firewall's policy or turns a profile off: only
// the stand-in lets a test set what group policy and the network decide, and
// a Windows machine's profiles are not a test's to turn off.
#ifdef _WIN32
#define QM_SKIP_ON_A_SHARED_FIREWALL()                                                   \
  GTEST_SKIP() << "sets the firewall's effective policy and turns a profile off, which " \
                  "only the stand-in's machine of the test's own lets a test do"
#else
#define QM_SKIP_ON_A_SHARED_FIREWALL() static_cast<void>(0)
#endif

namespace quillmere::win32::testing {

class FirewallRuleGuard {
 public:
  explicit FirewallRuleGuard(std::vector<std::u16string> names = {}) : names_(std::move(names)) {}
  ~FirewallRuleGuard() { remove_all(); }
  FirewallRuleGuard(const FirewallRuleGuard&) = delete;
  FirewallRuleGuard& operator=(const FirewallRuleGuard&) = delete;

  // `name` (returned) is removed too.
  std::u16string add(std::u16string name) {
    names_.push_back(name);
    return name;
  }

  // Every rule of each name, in an apartment of its own (or the thread's).
  void remove_all() const {
    if (names_.empty()) return;
    auto entered = win32::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (!entered) entered = win32::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!entered) return;
    {
      auto policy =
          win32::CoCreateInstance<INetFwPolicy2>(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER);
      auto rules = policy ? (*policy)->get_Rules() : HResult<ComPtr<INetFwRules>>(Err(E_FAIL));
      for (const std::u16string& name : names_) {
        if (!rules) break;
        BSTR text = win32::SysAllocString(name);
        // Names need not be unique: as many as there are (bounded, should
        // a removal keep succeeding without effect).
        for (int i = 0; i < 64 && (*rules)->Item(text) && (*rules)->Remove(text); ++i) {
        }
        win32::SysFreeString(text);
      }
    }
    (void)win32::GetErrorInfo(0);  // the last lookup's "not found"
    win32::CoUninitialize();
  }

 private:
  std::vector<std::u16string> names_;
};

// The count of the machine's rules, where it is the test's alone: the
// stand-in's firewall is the test machine's, while a Windows machine's holds
// every program's rules, which come and go meanwhile (there only that it
// can be counted).
inline void expect_rule_count(INetFwRules& rules, LONG count) {
  auto counted = rules.get_Count();
  ASSERT_TRUE(counted) << counted.error();
#ifndef _WIN32
  EXPECT_EQ(*counted, count);
#else
  (void)count;
#endif
}

}  // namespace quillmere::win32::testing
