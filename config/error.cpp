#include "config/error.h"

#include "base/quote.h"

namespace quillmere::config {
namespace {

using Kind = ConfigError::Kind;

constexpr std::string_view kTexts[] = {QM_CONFIG_ERROR_KINDS(QM_KIND_TEXT)};
constexpr std::string_view kFieldMessages[] = {QM_CONFIG_FIELD_MESSAGES(QM_KIND_TEXT)};

ConfigError with(Kind kind) {
  ConfigError error;
  error.kind = kind;
  return error;
}

}  // namespace

ConfigError ConfigError::invalid_toml(std::string message,
                                      std::optional<TomlErrorLocation> location) {
  ConfigError error = with(Kind::InvalidToml);
  error.message = std::move(message);
  error.location = location;
  return error;
}

ConfigError ConfigError::read(NativeString path, std::string message) {
  ConfigError error = with(Kind::Read);
  error.path = std::move(path);
  error.message = std::move(message);
  return error;
}

ConfigError ConfigError::invalid_profile_name(std::string name) {
  ConfigError error = with(Kind::InvalidProfileName);
  error.name = std::move(name);
  return error;
}

ConfigError ConfigError::unknown_profile(std::string name) {
  ConfigError error = with(Kind::UnknownProfile);
  error.name = std::move(name);
  return error;
}

ConfigError ConfigError::invariant(std::string detail) {
  ConfigError error = with(Kind::Invariant);
  error.detail = std::move(detail);
  return error;
}

ConfigError ConfigError::inheritance_cycle(std::vector<std::string> chain) {
  ConfigError error = with(Kind::InheritanceCycle);
  error.chain = std::move(chain);
  return error;
}

ConfigError ConfigError::missing_program(std::string profile) {
  ConfigError error = with(Kind::MissingProgram);
  error.profile = std::move(profile);
  return error;
}

ConfigError ConfigError::invalid_command(std::string profile, policy::CommandSpecError source) {
  ConfigError error = with(Kind::InvalidCommand);
  error.profile = std::move(profile);
  error.source = std::move(source);
  return error;
}

ConfigError ConfigError::invalid_gateway(std::string profile,
                                         network_proxy::GatewayLimitError source) {
  ConfigError error = with(Kind::InvalidGateway);
  error.profile = std::move(profile);
  error.source = std::move(source);
  return error;
}

ConfigError config_field_error(std::string_view profile, std::string_view key,
                               std::string message) {
  ConfigError error = with(Kind::InvalidField);
  error.profile = std::string(profile);
  error.key = std::string(key);
  error.message = std::move(message);
  return error;
}

ConfigError config_field_error(std::string_view profile, std::string_view key,
                               FieldMessage message) {
  return config_field_error(profile, key, std::string(field_message(message)));
}

std::string_view field_message(FieldMessage message) {
  return kFieldMessages[static_cast<int>(message)];
}

ConfigError config_policy_error(std::string_view profile, policy::PolicyError source) {
  ConfigError error = with(Kind::InvalidPolicy);
  error.profile = std::string(profile);
  error.source = std::move(source);
  return error;
}

std::string ConfigError::display() const {
  std::string_view text = kTexts[static_cast<int>(kind)];
  auto source_text = [&] {
    return std::visit(
        [](const auto& nested) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(nested)>, std::monostate>)
            return {};
          else
            return nested.display();
        },
        source);
  };
  switch (kind) {
    case Kind::InvalidToml:
      return fill(text, {message});
    case Kind::Read:
      return fill(text, {path.display(), message});
    case Kind::InvalidProfileName:
      return fill(text, {quoted(name)});
    case Kind::UnknownProfile:
      return fill(text, {name});
    case Kind::NoDefaultProfile:
      return std::string(text);
    case Kind::Invariant:
      return fill(text, {detail});
    case Kind::InheritanceCycle: {
      std::string joined;
      for (std::size_t i = 0; i < chain.size(); ++i) joined += (i ? " -> " : "") + chain[i];
      return fill(text, {joined});
    }
    case Kind::InvalidField:
      return fill(text, {quoted(profile), key, message});
    case Kind::MissingProgram:
      return fill(text, {quoted(profile)});
    case Kind::InvalidPolicy:
    case Kind::InvalidCommand:
    case Kind::InvalidGateway:
      return fill(text, {quoted(profile), source_text()});
  }
  return std::string(text);
}

}  // namespace quillmere::config
