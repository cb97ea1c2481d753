// ConfigError: the one error of configuration parsing and profile resolution;
// its display text is the whole report the user sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "network-proxy/gateway_limit_error.h"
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

  Kind kind = Kind::NoDefaultProfile;
  // InvalidToml and Read: the message; InvalidProfileName and UnknownProfile:
  // the name; Invariant: the detail; InvalidField: the message.
  std::string message;
  std::optional<TomlErrorLocation> location;    // InvalidToml
  NativeString path;                            // Read
  std::string profile;                          // InvalidField and the profile variants
  std::string key;                              // InvalidField
  std::vector<std::string> chain;               // InheritanceCycle
  std::optional<policy::PolicyError> policy_error;                 // InvalidPolicy
  std::optional<policy::CommandSpecError> command_error;           // InvalidCommand
  std::optional<network_proxy::GatewayLimitError> gateway_error;   // InvalidGateway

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

ConfigError config_field_error(std::string_view profile, std::string_view key, std::string message);
ConfigError config_policy_error(std::string_view profile, policy::PolicyError source);

}  // namespace quillmere::config
