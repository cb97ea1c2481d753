// What a launch hands the command runner as text: the environment the
// command starts with (collected from this process, given the gateway's
// proxy variables, encoded as a Windows environment block) and the command
// line as UTF-16 strings. Plain functions of their inputs and the process
// environment.
//
//   QM_ASSIGN_OR_RETURN(policy::Environment input, base_environment(EnvironmentBase::Core));
//   ... compose ...
//   QM_ASSIGN_OR_RETURN(std::u16string block, check_environment_entries(std::move(map)));
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "policy/command_error.h"
#include "policy/composed_sandbox.h"
#include "policy/environment.h"
#include "windows/backend_error.h"

namespace quillmere::windows {

// Variables by exact name, at most one name per environment-name key.
using EnvironmentMap = policy::EnvironmentVariables;
// The name stored in an EnvironmentMap for each key.
using EnvironmentKeyIndex =
    std::unordered_map<policy::EnvironmentKey, NativeString, policy::EnvironmentKeyHash>;

// The 17 names of base Core, compared by key.
std::span<const std::string_view> core_environment_names();

// A gateway listener: an IPv4 address and a port.
struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> address{127, 0, 0, 1};
  std::uint16_t port = 0;
};

struct GatewayIngressAddresses {
  Ipv4Endpoint http;
  Ipv4Endpoint socks;
};

// The host variables of a snapshot (each "name=value" closed by NUL, the
// block by another NUL), walked in stored order; the last of one key wins.
// Names beginning with "=" (the per-drive current directories) are not
// variables a command can be given and are skipped; every other name is
// checked and the first bad one fails the whole collection.
Result<EnvironmentMap, policy::CommandSpecError> inherited_environment(const char16_t* snapshot);
// The same, keeping only the core names (the rest skipped unchecked).
Result<EnvironmentMap, policy::CommandSpecError> core_environment(const char16_t* snapshot);

// The host environment for `base`, from this process's snapshot.
Result<policy::Environment, WindowsBackendError> base_environment(policy::EnvironmentBase base);

// Removes the entry of an earlier name of the same key from both; the
// caller then stores the new name in both.
void insert_environment_entry(EnvironmentMap& map, EnvironmentKeyIndex& key_index,
                              const NativeString& name);

// Replaces every proxy variable (in any spelling) with HTTP_PROXY,
// HTTPS_PROXY, ALL_PROXY and an empty NO_PROXY pointing at the gateway.
void apply_proxy_environment(EnvironmentMap& map, const GatewayIngressAddresses& addresses);

// The UTF-16 units of `text` without terminator (unpaired surrogates stay
// single units); a NUL fails with RequestEncoding naming `field`.
Result<std::u16string, WindowsBackendError> encode_wide_checked(std::string_view field,
                                                                const NativeString& text);
Result<std::u16string, WindowsBackendError> encode_command_argument(const NativeString& argument);
// The program, then each argument.
Result<std::vector<std::u16string>, WindowsBackendError> build_command_line(
    const NativeString& program, std::span<const NativeString> arguments);

// The environment block: name=value NUL for each variable in key order, then
// a NUL (two NULs for no variables).
Result<std::u16string, WindowsBackendError> check_environment_entries(EnvironmentMap map);

}  // namespace quillmere::windows
