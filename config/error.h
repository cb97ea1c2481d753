// ConfigError: the one error of configuration parsing and profile resolution;
// its display text is the whole report the user sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

struct ConfigError {
  enum class Kind {
    InvalidToml,
    Read,
    InvalidProfileName,
    UnknownProfile,
    NoDefaultProfile,
    Invariant,
    InheritanceCycle,
    InvalidField,
    MissingProgram,
    InvalidPolicy,
    InvalidCommand,
    InvalidGateway,
  };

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

// The fixed messages of InvalidField, in one table (error.cpp); each {} is
// filled by the check that reports it.
enum class FieldMessage {
  DuplicateRuleTarget,
  DuplicatePath,
  DuplicateDomainPattern,
  TimeoutNotPositive,
  EmptyPath,
  PathContainsNul,
  PathParentTraversal,
  DuplicateRoot,             // the later root
  DuplicateParent,           // the entry
  DuplicatePattern,          // the later pattern
  DuplicateSetVariable,      // the later name
  DuplicateRemovedVariable,  // the entry
  SetAndRemoved,             // the remove entry
  ValueRequired,
  OnlyValidWithLimit,
  ValueRequiredForLimit,
  ApprovalTimeoutNotPositive,
  NotAllowedForGlob,
  NotAllowedForScope,
  PathRequired,
  PathNotAllowed,
  UnsupportedSelector,  // the target's variant name
  NotGreaterThanZero,
  GatewayValueNotPositive,  // the value
};

std::string_view field_message(FieldMessage message);

// InvalidField with copies of the profile name and the key: with a message
// built at run time, or with a fixed one.
ConfigError config_field_error(std::string_view profile, std::string_view key, std::string message);
ConfigError config_field_error(std::string_view profile, std::string_view key,
                               FieldMessage message);
ConfigError config_policy_error(std::string_view profile, policy::PolicyError source);

}  // namespace quillmere::config
