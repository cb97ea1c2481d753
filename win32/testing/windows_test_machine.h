// The test machine on Windows: a fresh directory under the temporary folder
// that QUILLMERE_TEST_MACHINE names while the object lives (the processes a
// test starts meanwhile read their faults and test clock there), removed
// after, and unique names for what a test makes in the machine itself
// (accounts, groups, registry keys, mutexes, pipes), which the test removes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/native_string.h"
#include "win32/environment.h"
#include "win32/file.h"
#include "win32/random.h"

namespace quillmere::win32::standin {

class TestMachine {
 public:
  static constexpr std::u16string_view kVariable = u"QUILLMERE_TEST_MACHINE";

  TestMachine() {
    if (auto old = get_environment_variable(kVariable)) previous_ = *old;
    std::uint8_t bytes[6]{};
    (void)ProcessPrng(bytes);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::uint8_t byte : bytes) {
      suffix_.push_back(kDigits[byte >> 4]);
      suffix_.push_back(kDigits[byte & 0xF]);
    }
    std::u16string root = temp_path().value_or(u"") + u"qm-machine-" + utf8_to_utf16(suffix_);
    if (CreateDirectoryW(root, nullptr)) {
      root = final_form(root);
      root_ = utf16_to_utf8_lossy(root);
    }
    (void)SetEnvironmentVariableW(kVariable, root);
  }
  ~TestMachine() {
    (void)SetEnvironmentVariableW(
        kVariable, previous_ ? std::optional<std::u16string_view>(*previous_) : std::nullopt);
    // A process that has just ended, or its console host, may hold a file
    // of the directory open a moment longer, and Windows removes no open
    // file: a few more tries.
    for (int tries = 0; tries < 100 && !root_.empty(); ++tries) {
      std::error_code failed;
      std::filesystem::remove_all(std::filesystem::path(utf8_to_utf16(root_)), failed);
      if (!failed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  // The directory (UTF-8), empty when it could not be made.
  const std::string& root() const { return root_; }
  // The root as Windows paths name it: the directory itself.
  const std::string& windows_root() const { return root_; }
  // The real C: drive: the machine is the machine.
  std::string drive_c(const std::string& below = "") const {
    return below.empty() ? std::string("C:\\") : "C:\\" + below;
  }
  // `prefix` with this machine's suffix, so that tests running at once on
  // one Windows machine make distinct accounts, keys and named objects.
  std::u16string unique_name(std::u16string_view prefix) const {
    return std::u16string(prefix) + u"-" + utf8_to_utf16(suffix_);
  }
  // `sid` with a last sub-authority of this machine's own, for what a test
  // names after a SID that it makes up (an owner's firewall rules).
  std::string unique_sid(std::string_view sid) const {
    return std::string(sid) + "-" + std::to_string(std::stoul(suffix_.substr(0, 8), nullptr, 16));
  }

 private:
  // The directory as the system names it when it reports a path: the
  // temporary folder may come as an 8.3 short name (C:\Users\RUNNER~1) or
  // through a link, where the product compares the final paths of what it
  // opens with the test's.
  static std::u16string final_form(const std::u16string& directory) {
    auto opened = CreateFileW(directory, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (opened) {
      // "\\?\C:\..." taken back to the drive form the tests write.
      constexpr std::u16string_view kLocal = u"\\\\?\\";
      auto final_path = final_path_name(*opened);
      if (final_path && final_path->starts_with(kLocal) && final_path->size() > kLocal.size() + 1 &&
          (*final_path)[kLocal.size() + 1] == u':') {
        return final_path->substr(kLocal.size());
      }
    }
    return long_path_name(directory).value_or(directory);
  }

  std::string root_;
  std::string suffix_;
  std::optional<std::u16string> previous_;
};

// The folder a build tree copied to a Windows machine is in, which the test
// runner there (run_tests.cpp) names to the programs it starts.
inline constexpr std::u16string_view kBuildTreeVariable = u"QUILLMERE_BUILD_TREE";

// A built program's path, as the build host names it, as the test programs
// see it: under Wine they run in a prefix whose Z:\ is the build host's root
// (the stand-in maps paths the same way); on a Windows machine the build
// tree, QUILLMERE_HOST_BUILD_TREE on the build host, is where
// QUILLMERE_BUILD_TREE says.
inline std::u16string to_windows_path(std::string_view host_path) {
  std::u16string path = u"Z:" + utf8_to_utf16(host_path);
#ifdef QUILLMERE_HOST_BUILD_TREE
  constexpr std::string_view kHostTree = QUILLMERE_HOST_BUILD_TREE;
  auto copied = get_environment_variable(kBuildTreeVariable);
  if (copied && !copied->empty() && host_path.starts_with(kHostTree) &&
      (host_path.size() == kHostTree.size() || host_path[kHostTree.size()] == '/')) {
    if (copied->back() == u'\\') copied->pop_back();
    path = *copied + utf8_to_utf16(host_path.substr(kHostTree.size()));
  }
#endif
  for (char16_t& unit : path) {
    if (unit == u'/') unit = u'\\';
  }
  return path;
}

}  // namespace quillmere::win32::standin
