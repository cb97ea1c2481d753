/*
 * Folds profile layers into one accumulated profile, reducing list entries to keys that decide
 * when two of them name the same thing. Layers go through apply_profile_layer in order, parents
 * first, and finalize_merged_profile then consumes the accumulator. Beside the merged lists the
 * accumulator keeps maps from key to list index or to last spelling, so a list and its map must be
 * cleared together. Environment variables are collected apart from the profile and written into it
 * only at the end.
 */
#include "config/merge.h"

#include "base/unicode.h"
#include "policy/domain_pattern.h"
#include "policy/filesystem.h"
#include "policy/selector.h"

namespace quillmere::config {
namespace {

using policy::NativeComponentKind;
using policy::NativePathKey;

// Appends a key's components in a form whose bytes compare as the key does.
void encode_key(std::u16string& out, const NativePathKey& key) {
  for (const auto& component : key.components) {
    out.push_back(static_cast<char16_t>(component.kind));
    out.push_back(static_cast<char16_t>(component.name.form));
    // The length before the text keeps component borders distinct, so "ab", "c" and "a", "bc"
    // encode differently. It takes two 16-bit units, low half first: 70000 becomes 4464, then 1.
    out.push_back(static_cast<char16_t>(component.name.units.size() & 0xFFFF));
    out.push_back(static_cast<char16_t>(component.name.units.size() >> 16));
    out += component.name.units;
  }
}

std::u16string lower_text(std::string_view text) { return unicode::to_lower(utf8_to_utf16(text)); }

// An absent value means the layer says nothing, so the earlier one stays; a layer cannot unset a
// value through this function.
template <class T>
void replace_if_given(std::optional<T>& merged, const std::optional<T>& layer) {
  if (layer) merged = layer;
}

// Replaces the entry of a known key in place, or records and appends it.
template <class Index, class Key, class List, class Entry>
void upsert(Index& positions, Key key, List& list, Entry entry) {
  // The list size taken before the append is the new entry's index. Stored indices stay right
  // because the merged lists only grow or are emptied along with their map. Adding keys a, b, a
  // gives two entries, with the last one at index 0, so a replaced entry keeps its original place
  // in the order.
  auto [at, inserted] = positions.try_emplace(std::move(key), list.size());
  if (inserted)
    list.push_back(std::move(entry));
  else
    list[at->second] = std::move(entry);
}

}  // namespace

// Shifting the target by eight bits keeps it clear of the small form value. Collisions do no harm,
// since key equality compares target, form and contents.
std::size_t FilesystemRuleKeyHash::operator()(const FilesystemRuleKey& key) const noexcept {
  return std::hash<std::u16string>{}(key.contents) ^ (static_cast<std::size_t>(key.target) << 8) ^
         static_cast<std::size_t>(key.form);
}

// Only the target and the path or pattern enter the key. A later rule with an equal key therefore
// replaces the earlier rule whole, whatever its other fields say.
FilesystemRuleKey filesystem_rule_key(const RawFilesystemRule& rule) {
  using Form = FilesystemRuleKey::Form;
  FilesystemRuleKey key{rule.target, Form::TargetOnly, {}};
  switch (rule.target) {
    case RawFilesystemTarget::Absolute:
    case RawFilesystemTarget::Workspace: {
      // A missing path is no error here: such rules share one TargetOnly key per target, and the
      // last one stands.
      if (!rule.path) return key;
      NativeString path(*rule.path);
      bool absolute = rule.target == RawFilesystemTarget::Absolute;
      bool valid = absolute ? policy::validate_absolute_path(path).has_value()
                            : policy::workspace_relative_path(path).has_value();
      // Selector equality is the kind and native path equality, so the
      // native key of the path stands for the selector.
      key.form = valid ? Form::Selector : Form::NativeKey;
      // The key is taken from the path that workspace_relative_path returns rather than the
      // written text, so spellings it maps to one path count as one rule.
      if (valid && !absolute) path = policy::workspace_relative_path(path)->path;
      encode_key(key.contents, policy::native_path_key(path));
      return key;
    }
    case RawFilesystemTarget::AbsoluteGlob:
    case RawFilesystemTarget::WorkspaceGlob: {
      if (!rule.pattern) {
        key.form = Form::NoPattern;
        return key;
      }
      NativeString pattern(*rule.pattern);
      auto anchor = rule.target == RawFilesystemTarget::AbsoluteGlob
                        ? policy::GlobAnchor::Absolute
                        : policy::GlobAnchor::Workspace;
      // A pattern that does not parse still gets a key, from its lower-cased text, so a later
      // layer can replace it. The separate form keeps it from ever equalling a parsed glob.
      if (!policy::FilesystemGlobRule::parse(pattern, anchor)) {
        key.form = Form::GlobText;
        key.contents = lower_text(*rule.pattern);
        return key;
      }
      key.form = Form::Glob;
      // The pattern is compared piece by piece: a tag for the piece kind, the length in two units,
      // then the lower-cased text. A normal piece "Src" adds N, 3, 0, s, r, c. Case is folded
      // whatever the platform.
      std::u16string display = policy::native_path_display(pattern).to_utf16();
      for (const auto& piece : policy::split_native_path(display).pieces) {
        if (piece.kind == NativeComponentKind::Prefix) {
          key.contents.push_back(u'P');
        } else if (piece.kind == NativeComponentKind::Normal) {
          key.contents.push_back(u'N');
        } else {
          // Pieces of other kinds add nothing, so two patterns that differ only in those get the
          // same key.
          continue;
        }
        // Lower-casing comes before the length is taken, because it can change the number of
        // units.
        std::u16string lower = unicode::to_lower(piece.text);
        key.contents.push_back(static_cast<char16_t>(lower.size() & 0xFFFF));
        key.contents.push_back(static_cast<char16_t>(lower.size() >> 16));
        key.contents += lower;
      }
      return key;
    }
    default:
      return key;  // scope targets: the target alone
  }
}

std::string normalize_domain_pattern(std::string_view pattern) {
  if (auto normalized = policy::DomainPattern::normalize(pattern)) {
    // Normalising alone is not enough: text that normalises but does not compile takes the
    // fallback below.
    if (policy::DomainPattern::compile(*normalized)) return *normalized;
  }
  std::u16string units = utf8_to_utf16(pattern);
  // White space goes first, then trailing dots, and the order matters: " Foo.. " ends as "foo",
  // while "Foo ." keeps the space that stood before its dot.
  std::size_t start = 0, end = units.size();
  while (start < end && unicode::is_white_space(units[start])) ++start;
  while (end > start && unicode::is_white_space(units[end - 1])) --end;
  while (end > start && units[end - 1] == u'.') --end;
  std::string text = utf16_to_utf8_lossy(std::u16string_view(units).substr(start, end - start));
  // Only ASCII letters change; the bytes of multi-byte UTF-8 characters lie outside A to Z and
  // pass through.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

std::size_t EnvironmentFilterKeyHash::operator()(const EnvironmentFilterKey& key) const noexcept {
  // The exclusive or belongs to the invalid branch alone. It only spreads the hashes; the valid
  // flag in the equality is what keeps the two sorts of key apart.
  return key.valid ? key.key.hash() : std::hash<std::u16string>{}(key.lower) ^ 0x5bd1e995;
}

EnvironmentFilterKey environment_filter_key(std::string_view pattern) {
  // The filter is built only as a test and then dropped; a valid pattern is keyed as if it were
  // itself a variable name.
  if (policy::EnvironmentFilter::make(std::string(pattern))) {
    return {true, policy::EnvironmentName::key(NativeString(pattern)), {}};
  }
  return {false, {}, lower_text(pattern)};
}

// Non-ASCII letters keep their case, so names that differ only in the case of such a letter remain
// two pipes.
std::string pipe_key(std::string_view name) {
  std::string key(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return key;
}

void apply_profile_layer(MergedProfile& merged, const RawProfile& layer, Platform platform) {
  // Base sections go first so that the platform's section, merged by the same rules, has the last
  // word within the layer.
  merged.apply_sections(layer.description, true, layer.workspace_roots, layer.filesystem,
                        layer.network, layer.local_ipc, layer.command, layer.approval);
  auto section = layer.platforms.find(platform);
  // A layer without a section for this platform is normal and contributes its base sections alone.
  if (section == layer.platforms.end()) return;
  const RawPlatformProfile& p = section->second;
  merged.apply_sections(p.description, false, p.workspace_roots, p.filesystem, p.network,
                        p.local_ipc, p.command, p.approval);
}

void MergedProfile::apply_sections(const std::optional<std::string>& description, bool base,
                                   const std::map<std::string, bool>& workspace_roots,
                                   const std::optional<RawFilesystem>& filesystem,
                                   const std::optional<RawNetwork>& network,
                                   const std::optional<RawLocalIpc>& local_ipc,
                                   const std::optional<RawCommand>& command,
                                   const std::optional<RawApproval>& approval) {
  // A base description replaces the merged one even when absent, so no
  // profile inherits a description.
  if (base || description) profile_.description = description;
  // Roots are not optional: an empty map adds nothing, and a layer can switch an inherited root
  // off by giving it false but cannot remove it.
  merge_workspace_roots(workspace_roots);
  if (filesystem) merge_filesystem(*filesystem);
  // The network comes before local IPC: an external mode drops the merged
  // local-IPC section, and this layer's own entries must survive it.
  if (network) merge_network(*network);
  if (local_ipc) merge_local_ipc(*local_ipc);
  if (command) merge_command(*command);
  if (approval) merge_approval(*approval);
}

void MergedProfile::merge_workspace_roots(const std::map<std::string, bool>& roots) {
  for (const auto& [path, enabled] : roots) {
    auto [at, inserted] =
        root_paths_by_key_.try_emplace(policy::native_path_key(NativeString(path)), path);
    // The profile's map is ordered by spelling, so an equal path spelled differently would
    // otherwise stand beside the old entry. The old spelling is erased and the new one remembered
    // for the next layer.
    if (!inserted) {
      profile_.workspace_roots.erase(at->second);
      at->second = path;
    }
    profile_.workspace_roots[path] = enabled;
  }
}

void MergedProfile::merge_filesystem(const RawFilesystem& layer) {
  if (!profile_.filesystem) profile_.filesystem.emplace();
  RawFilesystem& merged = *profile_.filesystem;
  if (layer.mode) {
    // Any other mode discards the rules and settings of earlier layers. The positions must go too,
    // or upsert would index into an emptied list. This layer's own entries are merged afterwards
    // and so survive.
    if (*layer.mode != RawFilesystemMode::Restricted) {
      merged.rules.clear();
      merged.additional_protected_paths.clear();
      merged.glob_scan_max_depth.reset();
      merged.security.reset();
      rule_positions_.clear();
      protected_path_keys_.clear();
    }
    merged.mode = layer.mode;
  }
  replace_if_given(merged.glob_scan_max_depth, layer.glob_scan_max_depth);
  for (const std::string& path : layer.additional_protected_paths) {
    // Protected paths only accumulate: a repeated path is skipped, leaving the first spelling and
    // position.
    if (protected_path_keys_.insert(policy::native_path_key(NativeString(path))).second)
      merged.additional_protected_paths.push_back(path);
  }
  if (layer.security) {
    if (!merged.security) merged.security.emplace();
    replace_if_given(merged.security->dangerously_allow_git_write,
                     layer.security->dangerously_allow_git_write);
  }
  for (const RawFilesystemRule& rule : layer.rules)
    upsert(rule_positions_, filesystem_rule_key(rule), merged.rules, rule);
}

void MergedProfile::merge_network(const RawNetwork& layer) {
  if (!profile_.network) profile_.network.emplace();
  RawNetwork& merged = *profile_.network;
  if (layer.mode) {
    // External mode discards the earlier access settings and lists but keeps the merged gateway
    // section. The last two position maps belong to the local-IPC lists, which vanish with that
    // section.
    if (*layer.mode == RawNetworkMode::External) {
      merged.domain_mode.reset();
      merged.unix_socket_mode.reset();
      merged.local_network_access.reset();
      merged.domains.clear();
      merged.unix_sockets.clear();
      profile_.local_ipc.reset();
      domain_positions_.clear();
      network_socket_positions_.clear();
      local_socket_positions_.clear();
      pipe_positions_.clear();
    }
    merged.mode = layer.mode;
  }
  replace_if_given(merged.domain_mode, layer.domain_mode);
  replace_if_given(merged.unix_socket_mode, layer.unix_socket_mode);
  replace_if_given(merged.local_network_access, layer.local_network_access);
  // Merged key by key: a child that gives only dns_timeout_ms keeps its parent's other gateway
  // values.
  if (layer.gateway) {
    if (!merged.gateway) merged.gateway.emplace();
    RawGatewayConfig& gateway = *merged.gateway;
    const RawGatewayConfig& given = *layer.gateway;
    replace_if_given(gateway.handshake_timeout_ms, given.handshake_timeout_ms);
    replace_if_given(gateway.dns_timeout_ms, given.dns_timeout_ms);
    replace_if_given(gateway.connect_timeout_ms, given.connect_timeout_ms);
    replace_if_given(gateway.response_header_timeout_ms, given.response_header_timeout_ms);
    replace_if_given(gateway.relay_idle_timeout_ms, given.relay_idle_timeout_ms);
    replace_if_given(gateway.max_concurrent_connections, given.max_concurrent_connections);
    replace_if_given(gateway.max_requests_per_connection, given.max_requests_per_connection);
    replace_if_given(gateway.max_resolved_addresses, given.max_resolved_addresses);
    replace_if_given(gateway.http_header_bytes, given.http_header_bytes);
    replace_if_given(gateway.relay_byte_limit, given.relay_byte_limit);
  }
  // The normalised pattern serves only as the key; the stored rule keeps its pattern as written.
  for (const RawDomainRule& rule : layer.domains)
    upsert(domain_positions_, normalize_domain_pattern(rule.pattern), merged.domains, rule);
  for (const RawUnixSocketRule& rule : layer.unix_sockets)
    upsert(network_socket_positions_, policy::native_path_key(NativeString(rule.path)),
           merged.unix_sockets, rule);
}

void MergedProfile::merge_local_ipc(const RawLocalIpc& layer) {
  if (!profile_.local_ipc) profile_.local_ipc.emplace();
  RawLocalIpc& merged = *profile_.local_ipc;
  // These sockets have their own position map, so one path may appear both here and in the network
  // section without either replacing the other.
  for (const std::string& path : layer.unix_sockets)
    upsert(local_socket_positions_, policy::native_path_key(NativeString(path)),
           merged.unix_sockets, path);
  for (const std::string& name : layer.named_pipes)
    upsert(pipe_positions_, pipe_key(name), merged.named_pipes, name);
}

void MergedProfile::merge_command(const RawCommand& layer) {
  if (!profile_.command) profile_.command.emplace();
  RawCommand& merged = *profile_.command;
  replace_if_given(merged.program, layer.program);
  // Arguments are replaced as a whole list, never appended to the inherited ones.
  replace_if_given(merged.args, layer.args);
  replace_if_given(merged.working_directory, layer.working_directory);
  if (layer.environment) {
    if (!merged.environment) merged.environment.emplace();
    RawEnvironment& environment = *merged.environment;
    replace_if_given(environment.inherit, layer.environment->inherit);
    for (const auto& [pattern, action] : layer.environment->filters) {
      auto [at, inserted] =
          filter_patterns_by_key_.try_emplace(environment_filter_key(pattern), pattern);
      // As with workspace roots, the map is ordered by the written pattern, so the earlier
      // spelling has to be erased before the new one is stored.
      if (!inserted) {
        environment.filters.erase(at->second);
        at->second = pattern;
      }
      environment.filters[pattern] = action;
    }
    // Within a layer a removal wins over a setting of the same name.
    for (const auto& [name, value] : layer.environment->set)
      environment_variables_[policy::EnvironmentName::key(NativeString(name))] = {name, value};
    // A removal is recorded as an entry without a value, not by erasing the name, so it reaches
    // the final remove list. If a parent sets PATH and a child removes it, PATH is listed as
    // removed; a grandchild that sets it again moves it back to set.
    for (const std::string& name : layer.environment->remove)
      environment_variables_[policy::EnvironmentName::key(NativeString(name))] = {name,
                                                                                  std::nullopt};
  }
  if (layer.stdio) {
    if (!merged.stdio) merged.stdio.emplace();
    replace_if_given(merged.stdio->stdin_mode, layer.stdio->stdin_mode);
    replace_if_given(merged.stdio->stdout_mode, layer.stdio->stdout_mode);
    replace_if_given(merged.stdio->stderr_mode, layer.stdio->stderr_mode);
  }
  if (layer.timeout) {
    if (!merged.timeout) merged.timeout.emplace();
    RawTimeout& timeout = *merged.timeout;
    // Mode and milliseconds depend on each other. After an inherited limit of 5000, a layer with
    // only 9000 gives a limit of 9000, mode limit alone keeps 5000, and another mode alone drops
    // the number so that no stale value remains beside it.
    if (layer.timeout->mode) {
      timeout.mode = layer.timeout->mode;
      if (layer.timeout->milliseconds)
        timeout.milliseconds = layer.timeout->milliseconds;
      else if (*layer.timeout->mode != RawTimeoutMode::Limit)
        timeout.milliseconds.reset();
    } else {
      replace_if_given(timeout.milliseconds, layer.timeout->milliseconds);
    }
  }
}

void MergedProfile::merge_approval(const RawApproval& layer) {
  if (!profile_.approval) profile_.approval.emplace();
  RawApproval& merged = *profile_.approval;
  // Unlike the command timeout, these fields are independent: a new mode leaves an inherited
  // timeout_ms in place.
  replace_if_given(merged.mode, layer.mode);
  replace_if_given(merged.timeout_ms, layer.timeout_ms);
  replace_if_given(merged.on_timeout, layer.on_timeout);
  replace_if_given(merged.persistence, layer.persistence);
}

RawPlatformProfile finalize_merged_profile(MergedProfile merged) {
  RawPlatformProfile& profile = merged.profile_;
  // Variables are recorded only after the environment section has been created, so when it is
  // absent there are none to write out.
  if (profile.command && profile.command->environment) {
    RawEnvironment& environment = *profile.command->environment;
    environment.set.clear();
    environment.remove.clear();
    // Each variable has one entry, so it ends in either set or remove, under the spelling last
    // written. Its parts can be moved out because the accumulator was passed by value.
    for (auto& [key, variable] : merged.environment_variables_) {
      if (variable.value)
        environment.set[variable.name] = std::move(*variable.value);
      else
        environment.remove.push_back(std::move(variable.name));
    }
  }
  // The explicit move is needed because profile is a reference to a member; returning it plainly
  // would copy.
  return std::move(profile);
}

}  // namespace quillmere::config
