#include "config/schema.h"

#include <gtest/gtest.h>

namespace quillmere::config {
namespace {

ReadResult<RawConfig> read(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return Err(std::move(document).error());
  return RawConfig::deserialize(*document);
}

std::string message_of(std::string_view text) {
  auto config = read(text);
  return config ? std::string("<read>") : config.error().message;
}

constexpr std::string_view kProfileKeys =
    "one of `description`, `inherits`, `workspace_roots`, `filesystem`, `network`, `local_ipc`, `command`, "
    "`approval`, `platforms`";
constexpr std::string_view kPlatformKeys =
    "one of `description`, `workspace_roots`, `filesystem`, `network`, `local_ipc`, `command`, `approval`";

TEST(RawConfig, DocumentShape) {
  auto empty = read("# only a comment\n");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->default_profile);
  EXPECT_TRUE(empty->profiles.empty());

  auto config = read("[profiles.zeta]\n[profiles.alpha.workspace_roots]\n'D:\\w' = true\n'C:\\w' = false\n");
  ASSERT_TRUE(config);
  ASSERT_EQ(config->profiles.size(), 2u);
  EXPECT_EQ(config->profiles.begin()->first, "alpha");
  const RawProfile& alpha = config->profiles.at("alpha");
  ASSERT_EQ(alpha.workspace_roots.size(), 2u);
  EXPECT_EQ(alpha.workspace_roots.begin()->first, "C:\\w");
  EXPECT_FALSE(alpha.workspace_roots.begin()->second);
  const RawProfile& zeta = config->profiles.at("zeta");
  EXPECT_FALSE(zeta.description || zeta.command || zeta.network);
  EXPECT_TRUE(zeta.platforms.empty());
}

TEST(RawConfig, SameCommandWrittenThreeWays) {
  auto header = read("[profiles.dev.command]\nprogram = 'x'\n");
  auto inline_table = read("[profiles.dev]\ncommand = { program = 'x' }\n");
  auto dotted = read("[profiles.dev]\ncommand.program = 'x'\n");
  ASSERT_TRUE(header && inline_table && dotted);
  EXPECT_EQ(header->profiles.at("dev").command, inline_table->profiles.at("dev").command);
  EXPECT_EQ(header->profiles.at("dev").command, dotted->profiles.at("dev").command);
  auto empty = read("[profiles.dev.command]\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->profiles.at("dev").command.has_value());
}

TEST(RawConfig, ReadingMessages) {
  struct Case {
    std::string_view text;
    std::string message;
  } cases[] = {
      {"profile = 1", "unknown field `profile`, expected `default_profile` or `profiles`"},
      {"[profiles.a]\nDescription = 'x'", "unknown field `Description`, expected " + std::string(kProfileKeys)},
      {"[profiles.a.platforms.windows]\ninherits = ['base']",
       "unknown field `inherits`, expected " + std::string(kPlatformKeys)},
      {"[profiles.a.platforms.Windows]", "unknown variant `Windows`, expected one of `linux`, `macos`, `windows`"},
      {"[profiles.a]\ninherits = 'base'", "invalid type: string \"base\", expected a sequence"},
      {"[profiles.a]\ninherits = ['base', 7]", "invalid type: integer `7`, expected a string"},
      {"[profiles.a.workspace_roots]\n'C:\\w' = 'yes'", "invalid type: string \"yes\", expected a boolean"},
      {"[profiles.a]\nworkspace_roots = ['C:\\w']", "invalid type: sequence, expected a map"},
      {"[profiles.a]\ndescription = 2e3", "invalid type: floating point `2000.0`, expected a string"},
      {"profiles.a = 'x'", "invalid type: string \"x\", expected struct RawProfile"},
      {"profiles = 'x'", "invalid type: string \"x\", expected a map"},
      {"[[profiles]]", "invalid type: sequence, expected a map"},
      {"profiles.a = 1979-05-27", "unknown field `$__toml_private_datetime`, expected " + std::string(kProfileKeys)},
      {"profiles = 1979-05-27", "invalid type: string \"1979-05-27\", expected struct RawProfile"},
      {"[profiles.a]\ndescription = 1979-05-27", "invalid type: map, expected a string"},
      {"profiles.a = ['d', [], {}]", "invalid length 3, expected struct RawProfile with 9 elements"},
      {"profiles.a = ['d', [], {}, {}, {}]", "invalid length 5, expected struct RawProfile with 9 elements"},
      {"[[profiles.a]]", "invalid type: map, expected a string"},
      {"[profiles.a]\nzzz = 1\napproval = 5", "invalid type: integer `5`, expected struct RawApproval"},
      {"[profiles.a.approval]\nmode = { preflight = true }", "expected table, found boolean"},
      {"[profiles.a.approval]\nmode = {}", "wanted exactly 1 element, found 0 elements"},
      {"[profiles.a.approval]\nmode = { preflight = {}, disabled = {} }",
       "wanted exactly 1 element, more than 1 element"},
      {"[profiles.a.approval]\nmode = 1", "wanted string or table"},
      {"[profiles.a.approval]\nmode = 'on_demand'",
       "unknown variant `on_demand`, expected one of `disabled`, `preflight`, `on-demand`, `preflight-and-on-demand`"},
      {"[profiles.a.approval]\non_timeout = 'allow'", "unknown variant `allow`, expected `deny`"},
      {"[profiles.a.approval]\ntimeout_ms = 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"[profiles.a.approval]\ntimeout_ms = '10'", "invalid type: string \"10\", expected u64"},
      {"[profiles.a.command.timeout]\nmilliseconds = -1", "invalid value: integer `-1`, expected u64"},
      {"[profiles.a.command.stdio]\nstdin = 'Pipe'", "unknown variant `Pipe`, expected one of `inherit`, `null`, `pipe`"},
      {"[profiles.a.command.stdio]\nstdin = { pipe = 1 }", "expected table, found integer"},
      {"[profiles.a.command.environment.filters]\nX = 'keep'",
       "unknown variant `keep`, expected `include` or `exclude`"},
      {"[profiles.a]\ncommand = 'git'", "invalid type: string \"git\", expected struct RawCommand"},
      {"[profiles.a.command]\nargs = ['build', 3]", "invalid type: integer `3`, expected a string"},
      {"[profiles.a.command]\nProgram = 'x'",
       "unknown field `Program`, expected one of `program`, `args`, `working_directory`, `environment`, `stdio`, "
       "`timeout`"},
      {"[profiles.a.filesystem]\nsecurity = true", "invalid type: boolean `true`, expected struct RawFilesystemSecurity"},
      {"[profiles.a.filesystem]\nglob_scan_max_depth = -2", "invalid value: integer `-2`, expected usize"},
      {"[profiles.a.filesystem]\nglob_scan_max_depth = 18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected usize"},
      {"[profiles.a.filesystem]\nsecurity = { allow_git_write = true }",
       "unknown field `allow_git_write`, expected `dangerously_allow_git_write`"},
      {"[[profiles.a.filesystem.rules]]\naccess = 'read'", "missing field `target`"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'root'", "missing field `access`"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'root'\nacces = 'read'",
       "unknown field `acces`, expected one of `target`, `path`, `pattern`, `access`, `missing_path`, "
       "`read_only_subpaths`"},
      {"[profiles.a.filesystem]\nrules = { target = 'root', access = 'read' }",
       "invalid type: map, expected a sequence"},
      {"[profiles.a.filesystem]\nrules = ['root']", "invalid type: string \"root\", expected struct RawFilesystemRule"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'root'\naccess = 'read'\nread_only_subpaths = [['workspace']]",
       "invalid length 1, expected struct RawSelector with 2 elements"},
      {"[profiles.a]\nfilesystem = ['restricted', 4]",
       "invalid length 3, expected struct RawFilesystem with 5 elements"},
      {"[profiles.a.network]\nmode = 'Enabled'",
       "unknown variant `Enabled`, expected one of `disabled`, `enabled`, `external`"},
      {"[profiles.a.network]\nunix_sockets = ['/tmp/s']",
       "invalid type: string \"/tmp/s\", expected struct RawUnixSocketRule"},
      {"[[profiles.a.network.domains]]\naccess = 'allow'", "missing field `pattern`"},
      {"[profiles.a.network]\ndomains = [['x']]", "invalid length 1, expected struct RawDomainRule with 2 elements"},
      {"[profiles.a.network]\nlocal_network_access = 'allowed'", "unknown variant `allowed`, expected `allow` or `deny`"},
      {"[profiles.a.network]\nzone = 1\nmode = 'x'",
       "unknown variant `x`, expected one of `disabled`, `enabled`, `external`"},
      {"[profiles.a.network.gateway]\nrelay_byte_limit = 'Unlimited'",
       "data did not match any variant of untagged enum RawRelayByteLimit"},
      {"[profiles.a.network.gateway]\nrelay_byte_limit = { unlimited = {} }",
       "data did not match any variant of untagged enum RawRelayByteLimit"},
      {"[profiles.a.network.gateway]\nrelay_byte_limit = -1",
       "data did not match any variant of untagged enum RawRelayByteLimit"},
      {"[profiles.a.network.gateway]\nrelay_byte_limit = 18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected any value"},
      {"[profiles.a.network]\ngateway = [1, 2, 3]", "invalid length 3, expected struct RawGatewayConfig with 10 elements"},
      {"[profiles.a.local_ipc]\npipes = []", "unknown field `pipes`, expected `unix_sockets` or `named_pipes`"},
      {"[profiles.a.local_ipc]\nnamed_pipes = '\\\\.\\pipe\\x'",
       "invalid type: string \"\\\\\\\\.\\\\pipe\\\\x\", expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(RawConfig, FailurePositionAndKeyPath) {
  std::string text = "[profiles.dev.command.stdio]\nstdin = 7\n";
  auto config = read(text);
  ASSERT_FALSE(config);
  const toml::Error& error = config.error();
  EXPECT_EQ(error.key_path, (std::vector<std::string>{"profiles", "dev", "command", "stdio", "stdin"}));
  ASSERT_TRUE(error.span);
  EXPECT_EQ(text.substr(error.span->start, error.span->length()), "7");

  text = "[profiles.dev.command.stdio]\nstdn = 'pipe'\n";
  config = read(text);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().key_path, (std::vector<std::string>{"profiles", "dev", "command", "stdio"}));
  EXPECT_EQ(text.substr(config.error().span->start, config.error().span->length()), "stdn");

  text = "[profiles.a.platforms.Windows]\n";
  config = read(text);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().key_path, (std::vector<std::string>{"profiles", "a", "platforms"}));
  EXPECT_EQ(text.substr(config.error().span->start, config.error().span->length()), "Windows");

  // Nine gateway integers and a bad tenth: positioned at the element, with
  // no key added for it.
  text = "[profiles.a.network]\ngateway = [1, 2, 3, 4, 5, 6, 7, 8, 9, 'none']\n";
  config = read(text);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().key_path, (std::vector<std::string>{"profiles", "a", "network", "gateway"}));
  EXPECT_EQ(text.substr(config.error().span->start, config.error().span->length()), "'none'");
}

TEST(RawConfig, FirstFaultInKeyOrder) {
  EXPECT_EQ(message_of("[profiles.b]\nx = 1\n[profiles.a]\ny = 1\n"),
            "unknown field `y`, expected " + std::string(kProfileKeys));
  EXPECT_EQ(message_of("default_profile = 1\n[profiles.a]\ny = 1\n"), "invalid type: integer `1`, expected a string");
}

TEST(RawConfig, ArrayAndTableForms) {
  auto config = read(
      "[profiles.a]\n"
      "network = ['enabled', 'restricted', 'restricted', 'deny', {}]\n"
      "local_ipc = [['/s']]\n"
      "command = { environment = ['core'], stdio = { stdin = { pipe = [] } } }\n"
      "filesystem = ['restricted', 4, [], []]\n");
  ASSERT_TRUE(config) << config.error().message;
  const RawProfile& a = config->profiles.at("a");
  EXPECT_EQ(a.network->mode, RawNetworkMode::Enabled);
  EXPECT_EQ(a.network->local_network_access, RawLocalNetworkAccess::Deny);
  EXPECT_EQ(a.network->gateway, RawGatewayConfig{});
  EXPECT_EQ(a.local_ipc->unix_sockets, (std::vector<std::string>{"/s"}));
  EXPECT_EQ(a.command->environment->inherit, RawEnvironmentBase::Core);
  EXPECT_EQ(a.command->stdio->stdin_mode, RawStdioMode::Pipe);
  EXPECT_EQ(a.filesystem->glob_scan_max_depth, 4u);
  EXPECT_TRUE(a.filesystem->security.has_value());
  EXPECT_FALSE(a.filesystem->security->dangerously_allow_git_write.has_value());

  auto gateway = read("[profiles.a.network]\ngateway = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]\n");
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->profiles.at("a").network->gateway->relay_byte_limit, RawRelayByteLimit{uint64_t{10}});

  auto limits = read("[profiles.a.network.gateway]\nrelay_byte_limit = 'unlimited'\nhttp_header_bytes = 0x10\n");
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->profiles.at("a").network->gateway->relay_byte_limit,
            RawRelayByteLimit{RawRelayByteLimitMode::Unlimited});
  EXPECT_EQ(limits->profiles.at("a").network->gateway->http_header_bytes, 16u);
  auto big = read("[profiles.a.command.timeout]\nmilliseconds = 18446744073709551615\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->profiles.at("a").command->timeout->milliseconds, 18446744073709551615ull);
}

TEST(RawConfig, DateTimeWhereAMapOfTextsIsExpected) {
  EXPECT_EQ(message_of("[profiles.a]\nworkspace_roots = 1979-05-27"),
            "invalid type: string \"1979-05-27\", expected a boolean");
  EXPECT_EQ(message_of("[profiles.a.command.environment]\nfilters = 1979-05-27"),
            "unknown variant `1979-05-27`, expected `include` or `exclude`");
  auto set = read("[profiles.a.command.environment]\nset = 1979-05-27");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->profiles.at("a").command->environment->set.at("$__toml_private_datetime"), "1979-05-27");
}

TEST(RawConfig, RendersUnknownRootKey) {
  auto config = read("default_profile = 'a'\ndefaults = 1\n");
  ASSERT_FALSE(config);
  toml::Error error = config.error();
  error.with_source("default_profile = 'a'\ndefaults = 1\n");
  EXPECT_EQ(error.display(),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | defaults = 1\n"
            "  | ^^^^^^^^\n"
            "unknown field `defaults`, expected `default_profile` or `profiles`\n");
}

}  // namespace
}  // namespace quillmere::config
