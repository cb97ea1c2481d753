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

// Compares against the ASCII ranges directly instead of calling std::isalnum, so the result does
// not depend on the locale, and a char with a negative value, such as a UTF-8 byte, is simply not
// alphanumeric.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

ConfigError invalid_toml(const toml::Error& error, std::string_view text) {
  std::optional<TomlErrorLocation> location;
  // The text must be the same one that was parsed, since the position is worked out from it. An
  // error without a position leaves the location empty and still carries its message.
  if (auto at = error.location(text))
    location = TomlErrorLocation{at->line, at->column, at->offset, at->length};
  return ConfigError::invalid_toml(error.display(), location);
}

using KeySet = std::unordered_set<policy::NativePathKey, policy::NativePathKeyHash>;

// The path rules of one workspace root, whatever its flag.
Result<void, ConfigError> check_root_path(const std::string& name, const std::string& root) {
  NativeString path(root);
  std::optional<FieldMessage> fault;
  // The checks run in order and only the first fault is reported: an empty path, then a NUL, then
  // a parent step. A root of "../shared" passes the first two and fails as PathParentTraversal.
  if (path.empty())
    fault = FieldMessage::EmptyPath;
  else if (policy::text_contains_nul(path))
    fault = FieldMessage::PathContainsNul;
  else if (policy::path_has_parent_traversal(path))
    fault = FieldMessage::PathParentTraversal;
  if (fault) return Err(config_field_error(name, "workspace_roots", *fault));
  return {};
}

// The checks of one profile as written, in their fixed order; every error
// names the profile.
Result<void, ConfigError> check_profile(const std::string& name, const RawProfile& profile) {
  auto field = [&](std::string_view key, FieldMessage message) {
    return Err(config_field_error(name, key, message));
  };
  // A message naming the offending entry in its quoted form.
  auto naming = [&](std::string_view key, FieldMessage message, std::string_view entry) {
    return Err(config_field_error(name, key, fill(field_message(message), {quoted(entry)})));
  };
  if (profile.filesystem) {
    // insert().second is false when an equal key is already present, which is how every duplicate
    // check below works. Rules are compared by filesystem_rule_key, so the key decides what counts
    // as the same target.
    std::unordered_set<FilesystemRuleKey, FilesystemRuleKeyHash> rules;
    for (const RawFilesystemRule& rule : profile.filesystem->rules) {
      if (!rules.insert(filesystem_rule_key(rule)).second)
        return field("filesystem.rules", FieldMessage::DuplicateRuleTarget);
    }
    // Paths are compared by their native key and not by their text, so two spellings that give the
    // same key are duplicates.
    KeySet paths;
    for (const std::string& path : profile.filesystem->additional_protected_paths) {
      if (!paths.insert(policy::native_path_key(NativeString(path))).second)
        return field("filesystem.additional_protected_paths", FieldMessage::DuplicatePath);
    }
  }
  if (profile.network) {
    // Patterns are normalized before they are compared, so two that differ only in ways
    // normalize_domain_pattern removes count as one domain.
    std::unordered_set<std::string> domains;
    for (const RawDomainRule& rule : profile.network->domains) {
      if (!domains.insert(normalize_domain_pattern(rule.pattern)).second)
        return field("network.domains", FieldMessage::DuplicateDomainPattern);
    }
    KeySet sockets;
    for (const RawUnixSocketRule& rule : profile.network->unix_sockets) {
      if (!sockets.insert(policy::native_path_key(NativeString(rule.path))).second)
        return field("network.unix_sockets", FieldMessage::DuplicatePath);
    }
  }
  // timeout_ms is optional, and an unset value does not compare equal to 0u, so only a zero that
  // was written out is rejected here.
  if (profile.approval && profile.approval->timeout_ms == 0u)
    return field("approval.timeout_ms", FieldMessage::TimeoutNotPositive);
  // Each platform section is checked, not just the one for the running platform, and a zero is
  // reported under the same key as the profile's own timeout.
  for (const auto& [platform, section] : profile.platforms) {
    if (section.approval && section.approval->timeout_ms == 0u)
      return field("approval.timeout_ms", FieldMessage::TimeoutNotPositive);
  }
  KeySet roots;
  for (const auto& [root, enabled] : profile.workspace_roots) {
    // The path rules come before the key is taken, so a malformed root is reported as such and not
    // as a duplicate. Disabled roots are checked too.
    QM_RETURN_IF_ERROR(check_root_path(name, root));
    if (!roots.insert(policy::native_path_key(NativeString(root))).second)
      return naming("workspace_roots", FieldMessage::DuplicateRoot, root);
  }
  std::set<std::string> parents;
  for (const std::string& parent : profile.inherits) {
    // Only the spelling of a parent name is checked here. Whether that profile exists, and whether
    // the chain loops, is found out by layer_order when a profile is resolved.
    if (!is_valid_profile_name(parent)) return Err(ConfigError::invalid_profile_name(parent));
    if (!parents.insert(parent).second)
      return naming("inherits", FieldMessage::DuplicateParent, parent);
  }
  if (profile.command && profile.command->environment) {
    const RawEnvironment& environment = *profile.command->environment;
    std::unordered_set<EnvironmentFilterKey, EnvironmentFilterKeyHash> filters;
    for (const auto& [pattern, action] : environment.filters) {
      if (!filters.insert(environment_filter_key(pattern)).second)
        return naming("command.environment.filters", FieldMessage::DuplicatePattern, pattern);
    }
    // Kept after its own loop because the removal loop below looks up each removed name in it.
    std::unordered_set<policy::EnvironmentKey, policy::EnvironmentKeyHash> set_names;
    for (const auto& [variable, value] : environment.set) {
      if (!set_names.insert(policy::EnvironmentName::key(NativeString(variable))).second)
        return naming("command.environment", FieldMessage::DuplicateSetVariable, variable);
    }
    std::unordered_set<policy::EnvironmentKey, policy::EnvironmentKeyHash> removed;
    for (const std::string& variable : environment.remove) {
      // The key comes from the same function as the keys in set_names, so the two sets can be
      // compared. With FOO in both set and remove, the insert succeeds, the lookup finds FOO, and
      // the result is SetAndRemoved.
      policy::EnvironmentKey key = policy::EnvironmentName::key(NativeString(variable));
      if (!removed.insert(key).second)
        return naming("command.environment.remove", FieldMessage::DuplicateRemovedVariable,
                      variable);
      if (set_names.contains(key))
        return naming("command.environment", FieldMessage::SetAndRemoved, variable);
    }
  }
  return {};
}

// The workspace roots of a platform section get the path checks of the
// profile's own roots: an empty root there would otherwise be joined onto
// the current directory and make it a workspace root without a word.
Result<void, ConfigError> check_platform_roots(const std::string& name, const RawProfile& profile) {
  for (const auto& [platform, section] : profile.platforms)
    for (const auto& [root, enabled] : section.workspace_roots) {
      QM_RETURN_IF_ERROR(check_root_path(name, root));
    }
  return {};
}

}  // namespace

bool is_valid_profile_name(std::string_view name) {
  // The empty test must come first, because name[0] may not be read on an empty view. So "dev-1"
  // passes, while "" and "-dev" fail.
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
    // deserialize sees only the parsed document, so the text is attached to its error here. A
    // syntax error from toml::parse is returned above as it is.
    error.with_source(text);
    return Err(std::move(error));
  }
  return std::move(*config);
}

Result<RawConfig, ConfigError> parse_config(std::string_view text) {
  auto read = read_config_text(text);
  if (!read) return Err(invalid_toml(read.error(), text));
  RawConfig config = std::move(*read);
  // Having no default profile is valid at this stage; only resolve_default needs one. When one is
  // given, its spelling is checked before the lookup, so a malformed name is reported as invalid
  // and not as unknown.
  if (config.default_profile) {
    if (!is_valid_profile_name(*config.default_profile))
      return Err(ConfigError::invalid_profile_name(*config.default_profile));
    if (!config.profiles.contains(*config.default_profile))
      return Err(ConfigError::unknown_profile(*config.default_profile));
  }
  // Every profile is checked, including ones nobody resolves, and the first error ends the parse.
  // A mistake in an unused profile therefore rejects the whole configuration.
  for (const auto& [name, profile] : config.profiles) {
    if (!is_valid_profile_name(name)) return Err(ConfigError::invalid_profile_name(name));
    QM_RETURN_IF_ERROR(check_profile(name, profile));
    QM_RETURN_IF_ERROR(check_platform_roots(name, profile));
  }
  return config;
}

}  // namespace quillmere::config
