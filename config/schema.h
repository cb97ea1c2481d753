// The configuration records as read from a TOML document, strictly and by
// shape only: unknown keys, unknown enumeration values and values of the
// wrong kind are refused with their messages; nothing is defaulted or checked
// for meaning (configuration resolution does that).
//
//   auto document = toml::parse(text);
//   auto config = RawConfig::deserialize(*document);  // or the reading error
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/enum_names.h"
#include "base/platform.h"
#include "base/result.h"
#include "config/toml.h"

namespace quillmere::config {

// Either the record or the TOML error that stopped the read, so a caller has to test the result
// before using the record.
template <class T>
using ReadResult = Result<T, toml::Error>;

using quillmere::Platform;
// For this and the following enumerations, the order of the enumerators must match the
// QM_ENUM_NAMES list below; a new one goes in the same position in both.
enum class RawFilesystemMode { Restricted, Unrestricted, External };
// The order also fixes the index into the name table of variant_name in schema.cpp, so a change
// here touches three places.
enum class RawFilesystemTarget {
  Absolute,
  Workspace,
  WorkspaceRoot,
  Root,
  Minimal,
  Tmpdir,
  SlashTmp,
  AbsoluteGlob,
  WorkspaceGlob,
};
enum class RawAccessMode { Read, Write, Deny };
enum class RawMissingPathBehavior { Error, Skip };
enum class RawNetworkMode { Disabled, Enabled, External };
enum class RawDomainMode { Disabled, Enabled, Restricted };
enum class RawUnixSocketMode { Disabled, Enabled, Restricted };
enum class RawLocalNetworkAccess { Allow, Deny };
enum class RawDomainAccess { Allow, Deny };
// Has no text list below; RawRelayByteLimit::deserialize matches the word itself, and a second
// mode would need another comparison there.
enum class RawRelayByteLimitMode { Unlimited };
enum class RawEnvironmentBase { All, Core, None };
enum class RawEnvironmentFilterAction { Include, Exclude };
enum class RawStdioMode { Inherit, Null, Pipe };
enum class RawTimeoutMode { BackendDefault, Limit, Disabled };
// Has two sets of names, the TOML texts below and the variant names in schema.cpp, and both follow
// this order.
enum class PermissionMode { Disabled, Preflight, OnDemand, PreflightAndOnDemand };
enum class ApprovalTimeoutAction { Deny };
enum class ApprovalPersistence { Launch, Session, Persistent };

// The texts of each enumeration, in variant order.
QM_ENUM_NAMES(RawFilesystemMode, "restricted", "unrestricted", "external")
QM_ENUM_NAMES(RawFilesystemTarget, "absolute", "workspace", "workspace-root", "root", "minimal",
              "tmpdir", "slash-tmp", "absolute-glob", "workspace-glob")
QM_ENUM_NAMES(RawAccessMode, "read", "write", "deny")
QM_ENUM_NAMES(RawMissingPathBehavior, "error", "skip")
QM_ENUM_NAMES(RawNetworkMode, "disabled", "enabled", "external")
QM_ENUM_NAMES(RawDomainMode, "disabled", "enabled", "restricted")
QM_ENUM_NAMES(RawUnixSocketMode, "disabled", "enabled", "restricted")
QM_ENUM_NAMES(RawLocalNetworkAccess, "allow", "deny")
QM_ENUM_NAMES(RawDomainAccess, "allow", "deny")
QM_ENUM_NAMES(RawEnvironmentBase, "all", "core", "none")
QM_ENUM_NAMES(RawEnvironmentFilterAction, "include", "exclude")
QM_ENUM_NAMES(RawStdioMode, "inherit", "null", "pipe")
QM_ENUM_NAMES(RawTimeoutMode, "backend-default", "limit", "disabled")
QM_ENUM_NAMES(PermissionMode, "disabled", "preflight", "on-demand", "preflight-and-on-demand")
QM_ENUM_NAMES(ApprovalTimeoutAction, "deny")
QM_ENUM_NAMES(ApprovalPersistence, "launch", "session", "persistent")

// The variant name of a target, as messages about selectors show it.
std::string_view variant_name(RawFilesystemTarget target);
// Returns the enumerator's spelling, such as "OnDemand", where the TOML text is "on-demand"; its
// result is therefore not suited to writing back into a configuration file.
std::string_view variant_name(PermissionMode mode);
// The TOML text of a value ("launch", "workspace-root", ...).
std::string_view toml_text(ApprovalPersistence persistence);

// Records hold one another by value, so each must be declared before the record that contains it,
// and this one precedes RawFilesystemRule for that reason.
struct RawSelector {
  // Gives a default-constructed object a defined value. It is not a fallback for a missing key, as
  // target is declared required in the field table.
  RawFilesystemTarget target = RawFilesystemTarget::Absolute;
  std::optional<std::string> path;
  static ReadResult<RawSelector> deserialize(const toml::Value& value);
  // Compares member by member, so an absent path differs from a path present but empty. The other
  // records compare the same way, down through their nested records.
  bool operator==(const RawSelector&) const = default;
};

struct RawFilesystemRule {
  RawFilesystemTarget target = RawFilesystemTarget::Absolute;
  std::optional<std::string> path;
  std::optional<std::string> pattern;
  // As with target, Read is just the initial value; the key itself is required.
  RawAccessMode access = RawAccessMode::Read;
  std::optional<RawMissingPathBehavior> missing_path;
  // A plain vector has no absent state, so code holding the record can't tell a missing list from
  // an empty one.
  std::vector<RawSelector> read_only_subpaths;
  static ReadResult<RawFilesystemRule> deserialize(const toml::Value& value);
  bool operator==(const RawFilesystemRule&) const = default;
};

struct RawFilesystemSecurity {
  // Three states: absent, false and true. Keep absent apart from false when using it, since no
  // default has been applied yet.
  std::optional<bool> dangerously_allow_git_write;
  static ReadResult<RawFilesystemSecurity> deserialize(const toml::Value& value);
  bool operator==(const RawFilesystemSecurity&) const = default;
};

struct RawFilesystem {
  std::optional<RawFilesystemMode> mode;
  std::optional<uint64_t> glob_scan_max_depth;
  std::vector<std::string> additional_protected_paths;
  std::optional<RawFilesystemSecurity> security;
  std::vector<RawFilesystemRule> rules;
  static ReadResult<RawFilesystem> deserialize(const toml::Value& value);
  bool operator==(const RawFilesystem&) const = default;
};

// Both members are plain because their keys are required.
struct RawDomainRule {
  std::string pattern;
  // Allow is the initial value of a fresh object and must not be taken as the policy for a rule
  // that omits access.
  RawDomainAccess access = RawDomainAccess::Allow;
  static ReadResult<RawDomainRule> deserialize(const toml::Value& value);
  bool operator==(const RawDomainRule&) const = default;
};

struct RawUnixSocketRule {
  std::string path;
  RawDomainAccess access = RawDomainAccess::Allow;
  static ReadResult<RawUnixSocketRule> deserialize(const toml::Value& value);
  bool operator==(const RawUnixSocketRule&) const = default;
};

// A byte count, or the mode "unlimited"; written without a tag.
struct RawRelayByteLimit {
  // The first alternative is the one a default-constructed object holds, so RawRelayByteLimit{}
  // means a count of 0 bytes, not unlimited. Check which alternative is active before reading the
  // number.
  std::variant<uint64_t, RawRelayByteLimitMode> value;
  static ReadResult<RawRelayByteLimit> deserialize(const toml::Value& value);
  bool operator==(const RawRelayByteLimit&) const = default;
};

// An absent key stays an empty optional, distinct from a written 0, and no range is imposed on the
// counts by these types.
struct RawGatewayConfig {
  std::optional<uint64_t> handshake_timeout_ms;
  std::optional<uint64_t> dns_timeout_ms;
  std::optional<uint64_t> connect_timeout_ms;
  std::optional<uint64_t> response_header_timeout_ms;
  std::optional<uint64_t> relay_idle_timeout_ms;
  std::optional<uint64_t> max_concurrent_connections;
  std::optional<uint64_t> max_requests_per_connection;
  std::optional<uint64_t> max_resolved_addresses;
  std::optional<uint64_t> http_header_bytes;
  // Has three outcomes for its user: absent, a byte count, or the unlimited mode.
  std::optional<RawRelayByteLimit> relay_byte_limit;
  static ReadResult<RawGatewayConfig> deserialize(const toml::Value& value);
  bool operator==(const RawGatewayConfig&) const = default;
};

struct RawNetwork {
  std::optional<RawNetworkMode> mode;
  std::optional<RawDomainMode> domain_mode;
  std::optional<RawUnixSocketMode> unix_socket_mode;
  std::optional<RawLocalNetworkAccess> local_network_access;
  std::optional<RawGatewayConfig> gateway;
  std::vector<RawDomainRule> domains;
  std::vector<RawUnixSocketRule> unix_sockets;
  static ReadResult<RawNetwork> deserialize(const toml::Value& value);
  bool operator==(const RawNetwork&) const = default;
};

// Plain string lists without an access value, unlike the socket rules of RawNetwork.
struct RawLocalIpc {
  std::vector<std::string> unix_sockets;
  std::vector<std::string> named_pipes;
  static ReadResult<RawLocalIpc> deserialize(const toml::Value& value);
  bool operator==(const RawLocalIpc&) const = default;
};

// The two maps sort their keys, so the order in which entries were written is lost, while remove
// keeps its sequence as a vector.
struct RawEnvironment {
  std::optional<RawEnvironmentBase> inherit;
  std::map<std::string, RawEnvironmentFilterAction> filters;
  std::map<std::string, std::string> set;
  std::vector<std::string> remove;
  static ReadResult<RawEnvironment> deserialize(const toml::Value& value);
  bool operator==(const RawEnvironment&) const = default;
};

// The keys stdin, stdout and stderr; the members carry a suffix because some
// C libraries define the plain names as macros.
struct RawStdio {
  std::optional<RawStdioMode> stdin_mode;
  std::optional<RawStdioMode> stdout_mode;
  std::optional<RawStdioMode> stderr_mode;
  static ReadResult<RawStdio> deserialize(const toml::Value& value);
  bool operator==(const RawStdio&) const = default;
};

// An empty milliseconds is possible with any mode, Limit included, so test it before
// dereferencing.
struct RawTimeout {
  std::optional<RawTimeoutMode> mode;
  std::optional<uint64_t> milliseconds;
  static ReadResult<RawTimeout> deserialize(const toml::Value& value);
  bool operator==(const RawTimeout&) const = default;
};

struct RawCommand {
  std::optional<std::string> program;
  // Optional around the vector on purpose to the reader of this record: no value means the key was
  // absent, an empty vector means an empty list was given.
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> working_directory;
  std::optional<RawEnvironment> environment;
  std::optional<RawStdio> stdio;
  std::optional<RawTimeout> timeout;
  static ReadResult<RawCommand> deserialize(const toml::Value& value);
  bool operator==(const RawCommand&) const = default;
};

struct RawApproval {
  std::optional<PermissionMode> mode;
  std::optional<uint64_t> timeout_ms;
  std::optional<ApprovalTimeoutAction> on_timeout;
  std::optional<ApprovalPersistence> persistence;
  static ReadResult<RawApproval> deserialize(const toml::Value& value);
  bool operator==(const RawApproval&) const = default;
};

// The per-platform counterpart of RawProfile. It is complete before RawProfile because that record
// stores it as a map value.
struct RawPlatformProfile {
  std::optional<std::string> description;
  std::map<std::string, bool> workspace_roots;
  std::optional<RawFilesystem> filesystem;
  std::optional<RawNetwork> network;
  std::optional<RawLocalIpc> local_ipc;
  std::optional<RawCommand> command;
  std::optional<RawApproval> approval;
  static ReadResult<RawPlatformProfile> deserialize(const toml::Value& value);
  bool operator==(const RawPlatformProfile&) const = default;
};

// Holds the profile as written: inherits is a list of names, with nothing merged from those
// profiles or from the platform entries.
struct RawProfile {
  std::optional<std::string> description;
  std::vector<std::string> inherits;
  std::map<std::string, bool> workspace_roots;
  std::optional<RawFilesystem> filesystem;
  std::optional<RawNetwork> network;
  std::optional<RawLocalIpc> local_ipc;
  std::optional<RawCommand> command;
  std::optional<RawApproval> approval;
  std::map<Platform, RawPlatformProfile> platforms;  // linux, macos, windows
  static ReadResult<RawProfile> deserialize(const toml::Value& value);
  bool operator==(const RawProfile&) const = default;
};

// The root record. Because default_profile is optional and unchecked, look it up in profiles and
// handle both a missing name and an unknown one.
struct RawConfig {
  std::optional<std::string> default_profile;
  std::map<std::string, RawProfile> profiles;  // ascending byte order of names
  static ReadResult<RawConfig> deserialize(const toml::Value& root);
  bool operator==(const RawConfig&) const = default;
};

}  // namespace quillmere::config
