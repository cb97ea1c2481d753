// The layer merge of profile resolution: layers (parents before children)
// folded into one accumulator, a later layer replacing or adding to what the
// earlier ones gave. List entries that name the same thing replace each other
// in place: paths under native semantics, domain patterns after
// normalisation, environment names and filter patterns ignoring case,
// filesystem rules by their target.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "config/schema.h"
#include "policy/environment.h"
#include "policy/path.h"

namespace quillmere::config {

// The identity of a filesystem rule: its target and the canonical bytes of
// one of six forms (selector, native key, target only, glob, glob text, no
// pattern). Equal keys are the same rule.
struct FilesystemRuleKey {
  enum class Form : uint8_t { Selector, NativeKey, TargetOnly, Glob, GlobText, NoPattern };
  RawFilesystemTarget target = RawFilesystemTarget::Absolute;
  Form form = Form::TargetOnly;
  std::u16string contents;

  bool operator==(const FilesystemRuleKey&) const = default;
};

struct FilesystemRuleKeyHash {
  std::size_t operator()(const FilesystemRuleKey& key) const noexcept;
};

FilesystemRuleKey filesystem_rule_key(const RawFilesystemRule& rule);

// The domain key of a pattern: its normalised text when it normalises and
// compiles, else the trimmed text without trailing dots, ASCII lower-cased.
std::string normalize_domain_pattern(std::string_view pattern);

// The identity of an environment filter pattern: the key of the pattern as
// written when it is a valid filter, else its Unicode lower case.
struct EnvironmentFilterKey {
  bool valid = true;
  policy::EnvironmentKey key;  // valid
  std::u16string lower;        // invalid
  bool operator==(const EnvironmentFilterKey&) const = default;
};

struct EnvironmentFilterKeyHash {
  std::size_t operator()(const EnvironmentFilterKey& key) const noexcept;
};

EnvironmentFilterKey environment_filter_key(std::string_view pattern);

// A pipe name with A to Z lower-cased, as local-IPC pipes compare.
std::string pipe_key(std::string_view name);

// The accumulator of one resolution: every section absent at the start.
class MergedProfile {
 public:
  MergedProfile() = default;

  // The layer's base sections, then its section for the platform; the
  // layer's inherits list is not looked at.
  friend void apply_profile_layer(MergedProfile& merged, const RawProfile& layer,
                                  Platform platform);
  // The merged sections; set and remove of the environment rebuilt in key
  // order from what the layers set and removed.
  friend RawPlatformProfile finalize_merged_profile(MergedProfile merged);

 private:
  struct Variable {
    std::string name;                  // as last written
    std::optional<std::string> value;  // nothing: removed
  };

  void apply_sections(const std::optional<std::string>& description, bool base,
                      const std::map<std::string, bool>& workspace_roots,
                      const std::optional<RawFilesystem>& filesystem,
                      const std::optional<RawNetwork>& network,
                      const std::optional<RawLocalIpc>& local_ipc,
                      const std::optional<RawCommand>& command,
                      const std::optional<RawApproval>& approval);
  void merge_workspace_roots(const std::map<std::string, bool>& roots);
  void merge_filesystem(const RawFilesystem& layer);
  void merge_network(const RawNetwork& layer);
  void merge_local_ipc(const RawLocalIpc& layer);
  void merge_command(const RawCommand& layer);
  void merge_approval(const RawApproval& layer);

  RawPlatformProfile profile_;
  std::unordered_map<policy::NativePathKey, std::string, policy::NativePathKeyHash>
      root_paths_by_key_;
  std::unordered_set<policy::NativePathKey, policy::NativePathKeyHash> protected_path_keys_;
  std::unordered_map<FilesystemRuleKey, std::size_t, FilesystemRuleKeyHash> rule_positions_;
  std::unordered_map<std::string, std::size_t> domain_positions_;
  std::unordered_map<policy::NativePathKey, std::size_t, policy::NativePathKeyHash>
      network_socket_positions_;
  std::unordered_map<policy::NativePathKey, std::size_t, policy::NativePathKeyHash>
      local_socket_positions_;
  std::unordered_map<std::string, std::size_t> pipe_positions_;
  std::unordered_map<EnvironmentFilterKey, std::string, EnvironmentFilterKeyHash>
      filter_patterns_by_key_;
  std::map<policy::EnvironmentKey, Variable> environment_variables_;
};

void apply_profile_layer(MergedProfile& merged, const RawProfile& layer, Platform platform);
RawPlatformProfile finalize_merged_profile(MergedProfile merged);

}  // namespace quillmere::config
