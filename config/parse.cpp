// Reading a configuration text and the checks made on the document as
// written, before any profile is resolved.
#include <set>
#include <unordered_set>

#include "base/quote.h"
#include "config/merge.h"
#include "config/resolve.h"
#include "policy/path.h"

namespace quillmere::config {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

ConfigError invalid_toml(const toml::Error& error, std::string_view text) {
  std::optional<TomlErrorLocation> location;
  if (auto at = error.location(text)) location = TomlErrorLocation{at->line, at->column, at->offset, at->length};
  return ConfigError::invalid_toml(error.display(), location);
}

using KeySet = std::unordered_set<policy::NativePathKey, policy::NativePathKeyHash>;

// Steps 2 to 12 for one profile; names the profile in every error.
Result<void, ConfigError> check_profile(const std::string& name, const RawProfile& profile) {
  auto field = [&](std::string_view key, std::string message) {
    return Err(config_field_error(name, key, std::move(message)));
  };
  if (profile.filesystem) {
    std::unordered_set<FilesystemRuleKey, FilesystemRuleKeyHash> rules;
    for (const RawFilesystemRule& rule : profile.filesystem->rules) {
      if (!rules.insert(filesystem_rule_key(rule)).second)
        return field("filesystem.rules", "duplicate target under native path semantics");
    }
    KeySet paths;
    for (const std::string& path : profile.filesystem->additional_protected_paths) {
      if (!paths.insert(policy::native_path_key(NativeString(path))).second)
        return field("filesystem.additional_protected_paths", "duplicate path under native semantics");
    }
  }
  if (profile.network) {
    std::unordered_set<std::string> domains;
    for (const RawDomainRule& rule : profile.network->domains) {
      if (!domains.insert(normalize_domain_pattern(rule.pattern)).second)
        return field("network.domains", "duplicate normalized domain pattern");
    }
    KeySet sockets;
    for (const RawUnixSocketRule& rule : profile.network->unix_sockets) {
      if (!sockets.insert(policy::native_path_key(NativeString(rule.path))).second)
        return field("network.unix_sockets", "duplicate path under native semantics");
    }
  }
  if (profile.approval && profile.approval->timeout_ms == 0u)
    return field("approval.timeout_ms", "timeout must be greater than zero");
  for (const auto& [platform, section] : profile.platforms) {
    if (section.approval && section.approval->timeout_ms == 0u)
      return field("approval.timeout_ms", "timeout must be greater than zero");
  }
  KeySet roots;
  for (const auto& [root, enabled] : profile.workspace_roots) {
    NativeString path(root);
    if (path.empty()) return field("workspace_roots", "path must not be empty");
    if (policy::text_contains_nul(path)) return field("workspace_roots", "path must not contain a NUL character");
    if (policy::path_has_parent_traversal(path)) return field("workspace_roots", "path must not contain parent traversal");
    if (!roots.insert(policy::native_path_key(path)).second)
      return field("workspace_roots", fill("duplicate path under native semantics {}", {quoted(root)}));
  }
  std::set<std::string> parents;
  for (const std::string& parent : profile.inherits) {
    if (!is_valid_profile_name(parent)) return Err(ConfigError::invalid_profile_name(parent));
    if (!parents.insert(parent).second) return field("inherits", fill("duplicate parent {}", {quoted(parent)}));
  }
  if (profile.command && profile.command->environment) {
    const RawEnvironment& environment = *profile.command->environment;
    std::unordered_set<EnvironmentFilterKey, EnvironmentFilterKeyHash> filters;
    for (const auto& [pattern, action] : environment.filters) {
      if (!filters.insert(environment_filter_key(pattern)).second)
        return field("command.environment.filters", fill("duplicate pattern ignoring case {}", {quoted(pattern)}));
    }
    std::unordered_set<policy::EnvironmentKey, policy::EnvironmentKeyHash> set_names;
    for (const auto& [variable, value] : environment.set) {
      if (!set_names.insert(policy::EnvironmentName::key(NativeString(variable))).second)
        return field("command.environment",
                     fill("duplicate set variable ignoring case {}", {quoted(variable)}));
    }
    std::unordered_set<policy::EnvironmentKey, policy::EnvironmentKeyHash> removed;
    for (const std::string& variable : environment.remove) {
      policy::EnvironmentKey key = policy::EnvironmentName::key(NativeString(variable));
      if (!removed.insert(key).second)
        return field("command.environment.remove",
                     fill("duplicate removed variable ignoring case {}", {quoted(variable)}));
      if (set_names.contains(key))
        return field("command.environment", fill("variable {} appears in both set and remove", {quoted(variable)}));
    }
  }
  return {};
}

// The workspace roots of a platform section get the path checks of the
// profile's own roots: an empty root there would otherwise be joined onto
// the current directory and make it a workspace root without a word.
Result<void, ConfigError> check_platform_roots(const std::string& name, const RawProfile& profile) {
  for (const auto& [platform, section] : profile.platforms) {
    for (const auto& [root, enabled] : section.workspace_roots) {
      NativeString path(root);
      auto field = [&](std::string message) { return Err(config_field_error(name, "workspace_roots", std::move(message))); };
      if (path.empty()) return field("path must not be empty");
      if (policy::text_contains_nul(path)) return field("path must not contain a NUL character");
      if (policy::path_has_parent_traversal(path)) return field("path must not contain parent traversal");
    }
  }
  return {};
}

}  // namespace

bool is_valid_profile_name(std::string_view name) {
  if (name.empty() || !is_ascii_alnum(name[0])) return false;
  for (char c : name.substr(1))
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  return true;
}

Result<RawConfig, toml::Error> read_config_text(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return Err(std::move(document).error());
  auto config = RawConfig::deserialize(*document);
  if (!config) {
    toml::Error error = std::move(config).error();
    error.with_source(text);
    return Err(std::move(error));
  }
  return std::move(*config);
}

Result<RawConfig, ConfigError> parse_config(std::string_view text) {
  auto read = read_config_text(text);
  if (!read) return Err(invalid_toml(read.error(), text));
  RawConfig config = std::move(*read);
  if (config.default_profile) {
    if (!is_valid_profile_name(*config.default_profile))
      return Err(ConfigError::invalid_profile_name(*config.default_profile));
    if (!config.profiles.contains(*config.default_profile))
      return Err(ConfigError::unknown_profile(*config.default_profile));
  }
  for (const auto& [name, profile] : config.profiles) {
    if (!is_valid_profile_name(name)) return Err(ConfigError::invalid_profile_name(name));
    QM_TRY(check_profile(name, profile));
    QM_TRY(check_platform_roots(name, profile));
  }
  return config;
}

}  // namespace quillmere::config
