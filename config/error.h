// ConfigError: the one error of configuration parsing and profile resolution;
// its display text is the whole report the user sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error_list.h"
#include "base/native_string.h"
#include "network-proxy/limits/gateway_limit_error.h"
#include "policy/command_error.h"
#include "policy/error.h"

namespace quillmere::config {

// Where a TOML reading error lies: 1-based line and column (in characters),
// byte offset and byte length of its span.
struct TomlErrorLocation {
  uint64_t line = 0;
  uint64_t column = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const TomlErrorLocation&) const = default;
};

// The kinds of ConfigError, one row each: name and display text.
#define QM_CONFIG_ERROR_KINDS(X)                                        \
  X(InvalidToml, "invalid TOML: {}")                                    \
  X(Read, "cannot read configuration {}: {}")                           \
  X(InvalidProfileName, "invalid profile name: {}")                     \
  X(UnknownProfile, "unknown profile: {}")                              \
  X(NoDefaultProfile, "no default profile is configured")               \
  X(Invariant, "configuration profile resolution invariant failed: {}") \
  X(InheritanceCycle, "profile inheritance cycle: {}")                  \
  X(InvalidField, "profile {} has invalid {}: {}")                      \
  X(MissingProgram, "profile {} command has no program")                \
  X(InvalidPolicy, "profile {} has an invalid policy: {}")              \
  X(InvalidCommand, "profile {} has an invalid command: {}")            \
  X(InvalidGateway, "profile {} has an invalid network gateway: {}")

struct ConfigError {
  enum class Kind { QM_CONFIG_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  // The nested error of InvalidPolicy, InvalidCommand and InvalidGateway.
  using Source = std::variant<std::monostate, policy::PolicyError, policy::CommandSpecError,
                              network_proxy::GatewayLimitError>;

  Kind kind = Kind::NoDefaultProfile;
  std::string message;                        // InvalidToml, Read, InvalidField
  std::optional<TomlErrorLocation> location;  // InvalidToml
  NativeString path;                          // Read
  std::string name;                           // InvalidProfileName, UnknownProfile
  std::string detail;                         // Invariant
  std::vector<std::string> chain;             // InheritanceCycle
  std::string profile;                        // InvalidField and the variants after it
  std::string key;                            // InvalidField: the dotted key
  Source source;

  static ConfigError invalid_toml(std::string message, std::optional<TomlErrorLocation> location);
  static ConfigError read(NativeString path, std::string message);
  static ConfigError invalid_profile_name(std::string name);
  static ConfigError unknown_profile(std::string name);
  static ConfigError no_default_profile() { return {}; }
  static ConfigError invariant(std::string detail);
  static ConfigError inheritance_cycle(std::vector<std::string> chain);
  static ConfigError missing_program(std::string profile);
  static ConfigError invalid_command(std::string profile, policy::CommandSpecError source);
  static ConfigError invalid_gateway(std::string profile, network_proxy::GatewayLimitError source);

  std::string display() const;
};

// The fixed messages of InvalidField, one row each: name and text; each {}
// is filled by the check that reports it (with the later root, the parent,
// the later pattern, the later set name, the remove entry, the target's
// variant name, the value).
#define QM_CONFIG_FIELD_MESSAGES(X)                                           \
  X(DuplicateRuleTarget, "duplicate target under native path semantics")      \
  X(DuplicatePath, "duplicate path under native semantics")                   \
  X(DuplicateDomainPattern, "duplicate normalized domain pattern")            \
  X(TimeoutNotPositive, "timeout must be greater than zero")                  \
  X(EmptyPath, "path must not be empty")                                      \
  X(PathContainsNul, "path must not contain a NUL character")                 \
  X(PathParentTraversal, "path must not contain parent traversal")            \
  X(DuplicateRoot, "duplicate path under native semantics {}")                \
  X(DuplicateParent, "duplicate parent {}")                                   \
  X(DuplicatePattern, "duplicate pattern ignoring case {}")                   \
  X(DuplicateSetVariable, "duplicate set variable ignoring case {}")          \
  X(DuplicateRemovedVariable, "duplicate removed variable ignoring case {}")  \
  X(SetAndRemoved, "variable {} appears in both set and remove")              \
  X(ValueRequired, "value is required")                                       \
  X(OnlyValidWithLimit, "only valid with mode = \"limit\"")                   \
  X(ValueRequiredForLimit, "value is required for limit")                     \
  /* The permission model's rule on approval timeouts, in its own words. */   \
  X(ApprovalTimeoutNotPositive, "approval timeout must be greater than zero") \
  X(NotAllowedForGlob, "not allowed for a glob target")                       \
  X(NotAllowedForScope, "not allowed for a scope target")                     \
  X(PathRequired, "path is required")                                         \
  X(PathNotAllowed, "path is not allowed for this target")                    \
  X(UnsupportedSelector, "unsupported selector {}")                           \
  X(NotGreaterThanZero, "must be greater than zero")                          \
  X(GatewayValueNotPositive, "{} must be representable and greater than zero")

enum class FieldMessage { QM_CONFIG_FIELD_MESSAGES(QM_KIND_ENUMERATOR) };

std::string_view field_message(FieldMessage message);

// InvalidField with copies of the profile name and the key: with a message
// built at run time, or with a fixed one.
ConfigError config_field_error(std::string_view profile, std::string_view key, std::string message);
ConfigError config_field_error(std::string_view profile, std::string_view key,
                               FieldMessage message);
ConfigError config_policy_error(std::string_view profile, policy::PolicyError source);

}  // namespace quillmere::config
