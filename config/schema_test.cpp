/*
 * Checks how TOML text becomes a RawConfig: what is read, which message a bad document gives, and
 * where the error points. Small whole documents go through one helper that parses and then
 * deserializes, so parser, record declarations and reading templates are exercised together; one
 * test calls the message builder directly instead. The larger tests loop over a local table of
 * cases. Order matters throughout, since a table's entries are read in ascending key order and the
 * first fault ends the reading. The tests share nothing but the helpers and two constant key
 * lists.
 */
#include "config/schema.h"

#include <gtest/gtest.h>

#include "config/schema_reader.h"

namespace quillmere::config {
namespace {

// A parsing failure and a reading failure come back through the same result, so callers see one
// toml::Error whichever step stopped. The parsed document is local and dies on return, so the
// configuration handed back must own its texts and keys.
ReadResult<RawConfig> read(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return Err(std::move(document).error());
  return RawConfig::deserialize(*document);
}

// Gives `<read>` for an accepted document. A case that was expected to fail then shows up as a
// plain text mismatch, and error() is not called on a result that holds a value.
std::string message_of(std::string_view text) {
  auto config = read(text);
  return config ? std::string("<read>") : config.error().message;
}

// The nine keys of a profile in declaration order, worded as expected_names does for three or more
// names. Adding, renaming or reordering a profile field changes this text, and a new field also
// changes the messages that say "with 9 elements".
constexpr std::string_view kProfileKeys =
    "one of `description`, `inherits`, `workspace_roots`, `filesystem`, `network`, `local_ipc`, "
    "`command`, "
    "`approval`, `platforms`";
// A platform section takes seven keys: the profile's list without `inherits` and `platforms`. Two
// cases below write those keys inside a platform section and expect them to be unknown.
constexpr std::string_view kPlatformKeys =
    "one of `description`, `workspace_roots`, `filesystem`, `network`, `local_ipc`, `command`, "
    "`approval`";

// Hands read_error made-up values, one case for each row of the message list, so every text and
// the order of its placeholders are checked apart from any document. DuplicateField depends on
// this route: TOML forbids defining a key twice in one table, and no document below produces that
// message. A row added to the list is not covered until it gets a case here.
TEST(RawConfig, EveryReadMessage) {
  using schema::ReadMessage;
  struct Case {
    ReadMessage message;
    // An initializer_list does not own its elements. Their backing arrays live as long as the
    // cases array that is initialized in place, so a Case must not be copied somewhere that
    // outlives it.
    std::initializer_list<std::string_view> values;
    std::string_view text;
  };
  // In the first case the ticks around x come from the message text, while those around a belong
  // to the value, because expected_names delivers its names already ticked.
  const Case cases[] = {
      {ReadMessage::UnknownField, {"x", "`a`"}, "unknown field `x`, expected `a`"},
      {ReadMessage::DuplicateField, {"x"}, "duplicate field `x`"},
      {ReadMessage::MissingField, {"x"}, "missing field `x`"},
      {ReadMessage::InvalidType,
       {"integer `1`", "a string"},
       "invalid type: integer `1`, expected a string"},
      {ReadMessage::InvalidValue,
       {"string \"y\"", "a name"},
       "invalid value: string \"y\", expected a name"},
      {ReadMessage::InvalidLength, {"2", "a pair"}, "invalid length 2, expected a pair"},
      {ReadMessage::UnknownVariant,
       {"z", "`a` or `b`"},
       "unknown variant `z`, expected `a` or `b`"},
      {ReadMessage::WantedStringOrTable, {}, "wanted string or table"},
      {ReadMessage::WantedOneElementFoundNone, {}, "wanted exactly 1 element, found 0 elements"},
      {ReadMessage::WantedOneElementFoundMore, {}, "wanted exactly 1 element, more than 1 element"},
      {ReadMessage::ExpectedEmptyTable, {}, "expected empty table"},
      {ReadMessage::ExpectedEmptyArray, {}, "expected empty array"},
      {ReadMessage::ExpectedTableFound, {"integer"}, "expected table, found integer"},
      {ReadMessage::UntaggedRelayByteLimit,
       {},
       "data did not match any variant of untagged enum RawRelayByteLimit"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(schema::read_error(c.message, c.values, toml::Span{}).message, c.text);
}

// A document without entries is valid, because neither root key is required. The second document
// writes zeta before alpha and D before C, so the checks on each map's first entry prove ordering
// by key and not by place in the text.
TEST(RawConfig, DocumentShape) {
  auto empty = read("# only a comment\n");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->default_profile);
  EXPECT_TRUE(empty->profiles.empty());

  // Single quotes make TOML literal strings, in which a backslash stands for itself. The doubling
  // belongs to C++ alone, so the key holds one backslash.
  auto config =
      read("[profiles.zeta]\n[profiles.alpha.workspace_roots]\n'D:\\w' = true\n'C:\\w' = false\n");
  ASSERT_TRUE(config);
  ASSERT_EQ(config->profiles.size(), 2u);
  EXPECT_EQ(config->profiles.begin()->first, "alpha");
  const RawProfile& alpha = config->profiles.at("alpha");
  ASSERT_EQ(alpha.workspace_roots.size(), 2u);
  EXPECT_EQ(alpha.workspace_roots.begin()->first, "C:\\w");
  EXPECT_FALSE(alpha.workspace_roots.begin()->second);
  const RawProfile& zeta = config->profiles.at("zeta");
  // The bare header [profiles.zeta] makes an empty table, so the profile exists while its optional
  // members stay unset.
  EXPECT_FALSE(zeta.description || zeta.command || zeta.network);
  EXPECT_TRUE(zeta.platforms.empty());
}

// In TOML a header, an inline table and a dotted key all build the same table, so the readers must
// not depend on which was used. The commands are compared whole, with the header form as the
// reference.
TEST(RawConfig, SameCommandWrittenThreeWays) {
  auto header = read("[profiles.dev.command]\nprogram = 'x'\n");
  auto inline_table = read("[profiles.dev]\ncommand = { program = 'x' }\n");
  auto dotted = read("[profiles.dev]\ncommand.program = 'x'\n");
  ASSERT_TRUE(header && inline_table && dotted);
  EXPECT_EQ(header->profiles.at("dev").command, inline_table->profiles.at("dev").command);
  EXPECT_EQ(header->profiles.at("dev").command, dotted->profiles.at("dev").command);
  // A header with no keys still creates its table, so the optional command is set although nothing
  // inside it is. An absent record and an empty one are different states.
  auto empty = read("[profiles.dev.command]\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->profiles.at("dev").command.has_value());
}

// The wording is compared in full, so a change to a key list, a variant list or an expectation
// text shows up here. Where a document has two faults, the expected one belongs to the key that
// sorts first: with zone = 1 and mode = 'x', mode is read first and its variant error hides the
// unknown zone. A missing key is reported only when no entry failed, so the misspelled `acces` is
// named before the absent `access`.
TEST(RawConfig, ReadingMessages) {
  // Array forms go by position, and the number in "invalid length" is the index of the first field
  // that may not be left off. For filesystem = ['restricted', 4], index 2
  // (additional_protected_paths) may be left off and is passed over, but index 3 (security) may
  // not, so the message says 3. For profiles.a = ['d', [], {}] the first gap, filesystem, is
  // itself index 3. [[profiles.a]] is an array holding one empty table, so that table is read as
  // the description and fails as a map where a string is expected.
  struct Case {
    // A date-time acts as a table with one private key, and the message depends on who reads it. A
    // record reports that key as an unknown field, platforms reports it as an unknown variant, and
    // a string reader calls the value a map. For profiles = 1979-05-27 the map reader passes the
    // date's text on to the profile reader, so that error speaks of a string where a struct was
    // expected.
    std::string_view text;
    // An owning string, unlike text, because some rows join a literal to one of the shared key
    // lists at run time.
    std::string message;
  } cases[] = {
      {"profile = 1", "unknown field `profile`, expected `default_profile` or `profiles`"},
      {"[profiles.a]\nDescription = 'x'",
       "unknown field `Description`, expected " + std::string(kProfileKeys)},
      {"[profiles.a.platforms.windows]\ninherits = ['base']",
       "unknown field `inherits`, expected " + std::string(kPlatformKeys)},
      {"[profiles.a.platforms.Windows]",
       "unknown variant `Windows`, expected one of `linux`, `macos`, `windows`"},
      {"[profiles.a]\ninherits = 'base'", "invalid type: string \"base\", expected a sequence"},
      {"[profiles.a]\ninherits = ['base', 7]", "invalid type: integer `7`, expected a string"},
      {"[profiles.a.workspace_roots]\n'C:\\w' = 'yes'",
       "invalid type: string \"yes\", expected a boolean"},
      {"[profiles.a]\nworkspace_roots = ['C:\\w']", "invalid type: sequence, expected a map"},
      {"[profiles.a]\ndescription = 2e3",
       "invalid type: floating point `2000.0`, expected a string"},
      {"profiles.a = 'x'", "invalid type: string \"x\", expected struct RawProfile"},
      {"profiles = 'x'", "invalid type: string \"x\", expected a map"},
      {"[[profiles]]", "invalid type: sequence, expected a map"},
      {"profiles.a = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected " + std::string(kProfileKeys)},
      {"profiles = 1979-05-27", "invalid type: string \"1979-05-27\", expected struct RawProfile"},
      {"[profiles.a]\ndescription = 1979-05-27", "invalid type: map, expected a string"},
      {"profiles.a = ['d', [], {}]",
       "invalid length 3, expected struct RawProfile with 9 elements"},
      {"profiles.a = ['d', [], {}, {}, {}]",
       "invalid length 5, expected struct RawProfile with 9 elements"},
      {"[[profiles.a]]", "invalid type: map, expected a string"},
      {"[profiles.a]\nzzz = 1\napproval = 5",
       "invalid type: integer `5`, expected struct RawApproval"},
      {"[profiles.a.approval]\nmode = { preflight = true }", "expected table, found boolean"},
      {"[profiles.a.approval]\nmode = {}", "wanted exactly 1 element, found 0 elements"},
      {"[profiles.a.approval]\nmode = { preflight = {}, disabled = {} }",
       "wanted exactly 1 element, more than 1 element"},
      {"[profiles.a.approval]\nmode = 1", "wanted string or table"},
      {"[profiles.a.approval]\nmode = 'on_demand'",
       "unknown variant `on_demand`, expected one of `disabled`, `preflight`, `on-demand`, "
       "`preflight-and-on-demand`"},
      {"[profiles.a.approval]\non_timeout = 'allow'", "unknown variant `allow`, expected `deny`"},
      {"[profiles.a.approval]\ntimeout_ms = 1.5",
       "invalid type: floating point `1.5`, expected u64"},
      {"[profiles.a.approval]\ntimeout_ms = '10'", "invalid type: string \"10\", expected u64"},
      {"[profiles.a.command.timeout]\nmilliseconds = -1",
       "invalid value: integer `-1`, expected u64"},
      {"[profiles.a.command.stdio]\nstdin = 'Pipe'",
       "unknown variant `Pipe`, expected one of `inherit`, `null`, `pipe`"},
      {"[profiles.a.command.stdio]\nstdin = { pipe = 1 }", "expected table, found integer"},
      {"[profiles.a.command.environment.filters]\nX = 'keep'",
       "unknown variant `keep`, expected `include` or `exclude`"},
      {"[profiles.a]\ncommand = 'git'", "invalid type: string \"git\", expected struct RawCommand"},
      {"[profiles.a.command]\nargs = ['build', 3]", "invalid type: integer `3`, expected a string"},
      {"[profiles.a.command]\nProgram = 'x'",
       "unknown field `Program`, expected one of `program`, `args`, `working_directory`, "
       "`environment`, `stdio`, "
       "`timeout`"},
      {"[profiles.a.filesystem]\nsecurity = true",
       "invalid type: boolean `true`, expected struct RawFilesystemSecurity"},
      {"[profiles.a.filesystem]\nglob_scan_max_depth = -2",
       "invalid value: integer `-2`, expected usize"},
      {"[profiles.a.filesystem]\nglob_scan_max_depth = 18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected usize"},
      {"[profiles.a.filesystem]\nsecurity = { allow_git_write = true }",
       "unknown field `allow_git_write`, expected `dangerously_allow_git_write`"},
      {"[[profiles.a.filesystem.rules]]\naccess = 'read'", "missing field `target`"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'root'", "missing field `access`"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'root'\nacces = 'read'",
       "unknown field `acces`, expected one of `target`, `path`, `pattern`, `access`, "
       "`missing_path`, "
       "`read_only_subpaths`"},
      {"[profiles.a.filesystem]\nrules = { target = 'root', access = 'read' }",
       "invalid type: map, expected a sequence"},
      {"[profiles.a.filesystem]\nrules = ['root']",
       "invalid type: string \"root\", expected struct RawFilesystemRule"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'root'\naccess = 'read'\nread_only_subpaths = "
       "[['workspace']]",
       "invalid length 1, expected struct RawSelector with 2 elements"},
      {"[profiles.a]\nfilesystem = ['restricted', 4]",
       "invalid length 3, expected struct RawFilesystem with 5 elements"},
      {"[profiles.a.network]\nmode = 'Enabled'",
       "unknown variant `Enabled`, expected one of `disabled`, `enabled`, `external`"},
      {"[profiles.a.network]\nunix_sockets = ['/tmp/s']",
       "invalid type: string \"/tmp/s\", expected struct RawUnixSocketRule"},
      {"[[profiles.a.network.domains]]\naccess = 'allow'", "missing field `pattern`"},
      {"[profiles.a.network]\ndomains = [['x']]",
       "invalid length 1, expected struct RawDomainRule with 2 elements"},
      {"[profiles.a.network]\nlocal_network_access = 'allowed'",
       "unknown variant `allowed`, expected `allow` or `deny`"},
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
      {"[profiles.a.network]\ngateway = [1, 2, 3]",
       "invalid length 3, expected struct RawGatewayConfig with 10 elements"},
      {"[profiles.a.local_ipc]\npipes = []",
       "unknown field `pipes`, expected `unix_sockets` or `named_pipes`"},
      // Key lists of every record, in declaration order.
      {"[profiles.a.filesystem]\nMode = 'restricted'",
       "unknown field `Mode`, expected one of `mode`, `glob_scan_max_depth`, "
       "`additional_protected_paths`, "
       "`security`, `rules`"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'workspace'\naccess = "
       "'write'\nread_only_subpaths = [{ paths = 'x' }]",
       "unknown field `paths`, expected `target` or `path`"},
      {"[profiles.a.network]\nzone = 1",
       "unknown field `zone`, expected one of `mode`, `domain_mode`, `unix_socket_mode`, "
       "`local_network_access`, "
       "`gateway`, `domains`, `unix_sockets`"},
      {"[[profiles.a.network.domains]]\npattern = 'x'\naccess = 'allow'\nport = 1",
       "unknown field `port`, expected `pattern` or `access`"},
      {"[[profiles.a.network.unix_sockets]]\npath = '/s'\naccess = 'allow'\nmode = 1",
       "unknown field `mode`, expected `path` or `access`"},
      {"[profiles.a.network.gateway]\nconnect_timeout = 1",
       "unknown field `connect_timeout`, expected one of `handshake_timeout_ms`, `dns_timeout_ms`, "
       "`connect_timeout_ms`, `response_header_timeout_ms`, `relay_idle_timeout_ms`, "
       "`max_concurrent_connections`, "
       "`max_requests_per_connection`, `max_resolved_addresses`, `http_header_bytes`, "
       "`relay_byte_limit`"},
      {"[profiles.a.local_ipc]\nNAMED_PIPES = []",
       "unknown field `NAMED_PIPES`, expected `unix_sockets` or `named_pipes`"},
      {"[profiles.a.command.timeout]\nMode = 'limit'",
       "unknown field `Mode`, expected `mode` or `milliseconds`"},
      {"[profiles.a.command.environment]\nInherit = 'all'",
       "unknown field `Inherit`, expected one of `inherit`, `filters`, `set`, `remove`"},
      {"[profiles.a.approval]\ntimeout = 1\nmode = 'preflight'",
       "unknown field `timeout`, expected one of `mode`, `timeout_ms`, `on_timeout`, "
       "`persistence`"},
      // Value lists of every enumeration.
      {"[profiles.a.filesystem]\nmode = 'Restricted'",
       "unknown variant `Restricted`, expected one of `restricted`, `unrestricted`, `external`"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'workspace_root'\naccess = 'read'",
       "unknown variant `workspace_root`, expected one of `absolute`, `workspace`, "
       "`workspace-root`, `root`, "
       "`minimal`, `tmpdir`, `slash-tmp`, `absolute-glob`, `workspace-glob`"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'root'\naccess = 'rw'",
       "unknown variant `rw`, expected one of `read`, `write`, `deny`"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'root'\naccess = 'read'\nmissing_path = 'ignore'",
       "unknown variant `ignore`, expected `error` or `skip`"},
      {"[profiles.a.network]\ndomain_mode = 'external'",
       "unknown variant `external`, expected one of `disabled`, `enabled`, `restricted`"},
      {"[profiles.a.network]\nunix_socket_mode = 'external'",
       "unknown variant `external`, expected one of `disabled`, `enabled`, `restricted`"},
      {"[profiles.a.network]\nmode = 'restricted'",
       "unknown variant `restricted`, expected one of `disabled`, `enabled`, `external`"},
      {"[[profiles.a.network.domains]]\npattern = 'x'\naccess = 'Allow'",
       "unknown variant `Allow`, expected `allow` or `deny`"},
      {"[profiles.a.command.environment]\ninherit = 'All'",
       "unknown variant `All`, expected one of `all`, `core`, `none`"},
      {"[profiles.a.command.stdio]\nstdout = 'PIPE'",
       "unknown variant `PIPE`, expected one of `inherit`, `null`, `pipe`"},
      {"[profiles.a.command.timeout]\nmode = 'backend_default'",
       "unknown variant `backend_default`, expected one of `backend-default`, `limit`, `disabled`"},
      {"[profiles.a.approval]\nmode = 'ondemand'",
       "unknown variant `ondemand`, expected one of `disabled`, `preflight`, `on-demand`, "
       "`preflight-and-on-demand`"},
      {"[profiles.a.approval]\npersistence = 'Session'",
       "unknown variant `Session`, expected one of `launch`, `session`, `persistent`"},
      {"[profiles.a.platforms.freebsd]",
       "unknown variant `freebsd`, expected one of `linux`, `macos`, `windows`"},
      {"[profiles.a.approval]\nmode = { 'on_demand' = {} }",
       "unknown variant `on_demand`, expected one of `disabled`, `preflight`, `on-demand`, "
       "`preflight-and-on-demand`"},
      {"[profiles.a.approval]\nmode = { preflight = { x = 1 } }", "expected empty table"},
      {"[profiles.a.approval]\nmode = { preflight = [1] }", "expected empty array"},
      {"[profiles.a.approval]\nmode = { preflight = 'x' }", "expected table, found string"},
      {"[profiles.a.approval]\nmode = { preflight = 1979-05-27 }",
       "expected table, found datetime"},
      {"[profiles.a.approval]\nmode = 1979-05-27", "wanted string or table"},
      // Required keys, looked for only after every entry was read.
      {"[[profiles.a.filesystem.rules]]", "missing field `target`"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'workspace'\naccess = "
       "'write'\nread_only_subpaths = [{ path = 'b' }]",
       "missing field `target`"},
      {"[[profiles.a.network.domains]]\npattern = 'x'", "missing field `access`"},
      {"[[profiles.a.network.domains]]", "missing field `pattern`"},
      {"[[profiles.a.network.unix_sockets]]", "missing field `path`"},
      {"[[profiles.a.network.unix_sockets]]\naccess = 'allow'\nzone = 1",
       "unknown field `zone`, expected `path` or `access`"},
      // Kinds: the expectation text of each reader.
      {"[profiles.a.filesystem]\nglob_scan_max_depth = 2.0",
       "invalid type: floating point `2.0`, expected usize"},
      {"[profiles.a.filesystem]\nglob_scan_max_depth = '8'",
       "invalid type: string \"8\", expected usize"},
      {"[profiles.a.filesystem]\nglob_scan_max_depth = -1",
       "invalid value: integer `-1`, expected usize"},
      {"[profiles.a.filesystem]\nadditional_protected_paths = '.venv'",
       "invalid type: string \".venv\", expected a sequence"},
      {"[profiles.a.filesystem.security]\ndangerously_allow_git_write = 'yes'",
       "invalid type: string \"yes\", expected a boolean"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'workspace'\naccess = "
       "'write'\nread_only_subpaths = ['build']",
       "invalid type: string \"build\", expected struct RawSelector"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'workspace'\naccess = "
       "'write'\nread_only_subpaths = { target = 'root' }",
       "invalid type: map, expected a sequence"},
      {"[profiles.a]\nfilesystem = 'restricted'",
       "invalid type: string \"restricted\", expected struct RawFilesystem"},
      {"[profiles.a]\nfilesystem = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected one of `mode`, `glob_scan_max_depth`, "
       "`additional_protected_paths`, `security`, `rules`"},
      {"[profiles.a.network]\ndomains = 'x'", "invalid type: string \"x\", expected a sequence"},
      {"[profiles.a.network]\ndomains = ['x']",
       "invalid type: string \"x\", expected struct RawDomainRule"},
      {"[profiles.a.network]\ndomains = [1979-05-27]",
       "unknown field `$__toml_private_datetime`, expected `pattern` or `access`"},
      {"[[profiles.a.network.domains]]\npattern = 1\naccess = 'allow'",
       "invalid type: integer `1`, expected a string"},
      {"[profiles.a]\nnetwork = true", "invalid type: boolean `true`, expected struct RawNetwork"},
      {"[profiles.a]\nnetwork = ['enabled', 'restricted', 'restricted', 'deny']",
       "invalid length 4, expected struct RawNetwork with 7 elements"},
      {"[profiles.a.network]\ngateway = 5",
       "invalid type: integer `5`, expected struct RawGatewayConfig"},
      {"[profiles.a.network]\ngateway = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected one of `handshake_timeout_ms`, "
       "`dns_timeout_ms`, "
       "`connect_timeout_ms`, `response_header_timeout_ms`, `relay_idle_timeout_ms`, "
       "`max_concurrent_connections`, "
       "`max_requests_per_connection`, `max_resolved_addresses`, `http_header_bytes`, "
       "`relay_byte_limit`"},
      {"[profiles.a.network]\ngateway = [1, 2, 3, 4, 5, 6, 7, 8, 9]",
       "invalid length 9, expected struct RawGatewayConfig with 10 elements"},
      {"[profiles.a.network.gateway]\ndns_timeout_ms = -1",
       "invalid value: integer `-1`, expected u64"},
      {"[profiles.a.network.gateway]\ndns_timeout_ms = '10'",
       "invalid type: string \"10\", expected u64"},
      {"[profiles.a.network.gateway]\nzzz = 1\naaa = 2",
       "unknown field `aaa`, expected one of `handshake_timeout_ms`, `dns_timeout_ms`, "
       "`connect_timeout_ms`, "
       "`response_header_timeout_ms`, `relay_idle_timeout_ms`, `max_concurrent_connections`, "
       "`max_requests_per_connection`, `max_resolved_addresses`, `http_header_bytes`, "
       "`relay_byte_limit`"},
      {"[profiles.a.network.gateway]\nbogus = 1\ndns_timeout_ms = -1",
       "unknown field `bogus`, expected one of `handshake_timeout_ms`, `dns_timeout_ms`, "
       "`connect_timeout_ms`, "
       "`response_header_timeout_ms`, `relay_idle_timeout_ms`, `max_concurrent_connections`, "
       "`max_requests_per_connection`, `max_resolved_addresses`, `http_header_bytes`, "
       "`relay_byte_limit`"},
      {"[profiles.a.network.gateway]\nrelay_byte_limit = 'none'",
       "data did not match any variant of untagged enum RawRelayByteLimit"},
      {"[profiles.a.network.gateway]\nrelay_byte_limit = 1.5",
       "data did not match any variant of untagged enum RawRelayByteLimit"},
      {"[profiles.a.network.gateway]\nrelay_byte_limit = true",
       "data did not match any variant of untagged enum RawRelayByteLimit"},
      {"[profiles.a.network.gateway]\nrelay_byte_limit = []",
       "data did not match any variant of untagged enum RawRelayByteLimit"},
      {"[profiles.a.network.gateway]\nrelay_byte_limit = -9223372036854775809",
       "invalid type: integer `-9223372036854775809` as i128, expected any value"},
      {"[profiles.a.local_ipc]\nunix_sockets = ['/s', 3]",
       "invalid type: integer `3`, expected a string"},
      {"[profiles.a]\nlocal_ipc = 'x'", "invalid type: string \"x\", expected struct RawLocalIpc"},
      {"[profiles.a]\nlocal_ipc = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected `unix_sockets` or `named_pipes`"},
      {"[profiles.a.command]\nargs = 'build'",
       "invalid type: string \"build\", expected a sequence"},
      {"[profiles.a.command]\nprogram = 1979-05-27", "invalid type: map, expected a string"},
      {"[profiles.a.command]\nstdio = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected one of `stdin`, `stdout`, `stderr`"},
      {"[profiles.a.command]\nstdio = ['null']",
       "invalid length 1, expected struct RawStdio with 3 elements"},
      {"[profiles.a.command]\ntimeout = ['limit']",
       "invalid length 1, expected struct RawTimeout with 2 elements"},
      {"[profiles.a.command]\nenvironment = []",
       "invalid length 0, expected struct RawEnvironment with 4 elements"},
      {"[profiles.a]\ncommand = ['x', [], 'w', {}, {}]",
       "invalid length 5, expected struct RawCommand with 6 elements"},
      {"[profiles.a.command.environment]\nset = { A = 1 }",
       "invalid type: integer `1`, expected a string"},
      {"[profiles.a.command.environment]\nset = ['A']", "invalid type: sequence, expected a map"},
      {"[profiles.a.command.timeout]\nmilliseconds = 18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected u64"},
      {"[profiles.a.command.timeout]\nmilliseconds = -9223372036854775809",
       "invalid type: integer `-9223372036854775809` as i128, expected u64"},
      {"[profiles.a.command.timeout]\nmilliseconds = 170141183460469231731687303715884105728",
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected u64"},
      {"[profiles.a.command.timeout]\nmilliseconds = 1e3",
       "invalid type: floating point `1000.0`, expected u64"},
      {"[profiles.a.approval]\ntimeout_ms = -1", "invalid value: integer `-1`, expected u64"},
      {"[profiles.a.approval]\ntimeout_ms = 10.0",
       "invalid type: floating point `10.0`, expected u64"},
      {"[profiles.a]\napproval = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected one of `mode`, `timeout_ms`, "
       "`on_timeout`, `persistence`"},
      {"[profiles.a]\napproval = ['preflight', 250, 'deny']",
       "invalid length 3, expected struct RawApproval with 4 elements"},
      {"[profiles.a.approval]\nmode = 'x'\ntimeout_ms = -1",
       "unknown variant `x`, expected one of `disabled`, `preflight`, `on-demand`, "
       "`preflight-and-on-demand`"},
      {"[profiles.a.platforms]\nwindows = 'x'",
       "invalid type: string \"x\", expected struct RawPlatformProfile"},
      {"[profiles.a]\nplatforms = ['x']", "invalid type: sequence, expected a map"},
      {"[profiles.a]\nplatforms = 1979-05-27",
       "unknown variant `$__toml_private_datetime`, expected one of `linux`, `macos`, `windows`"},
      {"[profiles.a.platforms]\nwindows = ['d', {}]",
       "invalid length 2, expected struct RawPlatformProfile with 7 elements"},
      {"[profiles.a.platforms]\nwindows = ['d', {}, {}, {}]",
       "invalid length 4, expected struct RawPlatformProfile with 7 elements"},
      {"[profiles.a.platforms.windows]\nplatforms = {}",
       "unknown field `platforms`, expected " + std::string(kPlatformKeys)},
      {"[profiles.a.command]\nzeta = 1\nargs = 5",
       "invalid type: integer `5`, expected a sequence"},
      {"[profiles.a.command.timeout]\nmilliseconds = 340282366920938463463374607431768211456",
       "integer number overflowed"},
      {"[profiles.a.approval]\ntimeout_ms = 1e400", "floating-point number overflowed"},
      // An overflowed number fails where its reader reaches it: after the
      // fields before it in key order, and as itself whatever was expected.
      {"[profiles.a.approval]\nmode = 'x'\ntimeout_ms = 1e400",
       "unknown variant `x`, expected one of `disabled`, `preflight`, `on-demand`, "
       "`preflight-and-on-demand`"},
      {"[profiles.a]\nalpha = 1\napproval = { timeout_ms = 1e400 }",
       "unknown field `alpha`, expected " + std::string(kProfileKeys)},
      {"[profiles.a.approval]\nmode = 1e400", "floating-point number overflowed"},
      {"[profiles.a.approval]\nmode = { preflight = 1e400 }", "floating-point number overflowed"},
      {"[profiles.a]\ninherits = ['b', 1e400]", "floating-point number overflowed"},
      {"[profiles.a.network.gateway]\nrelay_byte_limit = 340282366920938463463374607431768211456",
       "integer number overflowed"},
      {"[profiles.a.local_ipc]\nnamed_pipes = '\\\\.\\pipe\\x'",
       "invalid type: string \"\\\\\\\\.\\\\pipe\\\\x\", expected a sequence"},
  };
  // The integer cases sit on the edges of the ranges. -1 fits a signed 64-bit number and is an
  // invalid value. 18446744073709551616, which is 2^64, and -9223372036854775809, one below the
  // signed minimum, are invalid types shown as i128; 2^127 is shown as u128, and 2^128 is reported
  // as overflowed. relay_byte_limit has one message for whatever matches neither of its forms, yet
  // integers too wide for 64 bits still get a message of their own.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

// Each failure is positioned at the innermost place that can say where it
// is, and its key path runs from the root to the failing entry.
TEST(RawConfig, FailurePositionAndKeyPath) {
  using Path = std::vector<std::string>;
  // The path is built while the error travels outward: each table entry it passes adds its key,
  // innermost first, yet the result is compared root first. Array elements set a place but add no
  // key. For inherits = ['base', 7] the path ends at inherits, and the span stays on the 7
  // although the entries for inherits, a and profiles are passed afterwards, so an outer reader
  // must not replace a span already set.
  struct Case {
    std::string_view text;
    // An unknown key is refused before its entry's reader runs, so nothing adds it to the path:
    // stdn ends at stdio, and an unknown root key leaves the path empty.
    Path key_path;
    // The source text under the span with its quotes and brackets, so 'yes' keeps its quotes and a
    // rule without a target is the whole inline table.
    std::string_view spanned;
  } cases[] = {
      {"[profiles.dev.command.stdio]\nstdin = 7\n",
       {"profiles", "dev", "command", "stdio", "stdin"},
       "7"},
      // An unknown key: at the key, which is not in the path.
      {"[profiles.dev.command.stdio]\nstdn = 'pipe'\n",
       {"profiles", "dev", "command", "stdio"},
       "stdn"},
      {"[profiles.a.platforms.Windows]\n", {"profiles", "a", "platforms"}, "Windows"},
      {"defaults = 1\n", {}, "defaults"},
      // A list element: at the element, no key added for it.
      {"[profiles.a]\ninherits = ['base', 7]\n", {"profiles", "a", "inherits"}, "7"},
      {"[profiles.a.workspace_roots]\n'C:\\w' = 'yes'\n",
       {"profiles", "a", "workspace_roots", "C:\\w"},
       "'yes'"},
      {"[profiles.a.command.environment.filters]\n'AWS_*' = 'keep'\n",
       {"profiles", "a", "command", "environment", "filters", "AWS_*"},
       "'keep'"},
      // The table form of an enumeration: an unknown name at the key, a bad
      // unit value at that value, a bad count at the table.
      {"[profiles.a.approval]\nmode = { nope = {} }\n",
       {"profiles", "a", "approval", "mode"},
       "nope"},
      {"[profiles.a.approval]\nmode = { preflight = 1 }\n",
       {"profiles", "a", "approval", "mode"},
       "1"},
      {"[profiles.a.approval]\nmode = {}\n", {"profiles", "a", "approval", "mode"}, "{}"},
      // A missing key or a short array: at the table or array being read.
      {"[profiles.a.filesystem]\nrules = [{ access = 'read' }]\n",
       {"profiles", "a", "filesystem", "rules"},
       "{ access = 'read' }"},
      {"[profiles.a]\nnetwork = { domains = [['x']] }\n",
       {"profiles", "a", "network", "domains"},
       "['x']"},
      {"[profiles.a]\napproval = ['preflight', 1, 'deny']\n",
       {"profiles", "a", "approval"},
       "['preflight', 1, 'deny']"},
      // Array form of a record: an element's failure keeps its own span.
      {"[profiles.a]\napproval = ['preflight', -1, 'deny', 'launch']\n",
       {"profiles", "a", "approval"},
       "-1"},
      // Nine gateway integers and a bad tenth: at the element, the path
      // ending at the gateway.
      {"[profiles.a.network]\ngateway = [1, 2, 3, 4, 5, 6, 7, 8, 9, 'none']\n",
       {"profiles", "a", "network", "gateway"},
       "'none'"},
      {"[profiles.a.network.gateway]\nrelay_byte_limit = 'none'\n",
       {"profiles", "a", "network", "gateway", "relay_byte_limit"},
       "'none'"},
  };
  for (const auto& c : cases) {
    auto config = read(c.text);
    // Failing here ends the test, since an accepted document has no error to look into. The path
    // and span texts are compared with EXPECT, so one mismatch does not hide the rest.
    ASSERT_FALSE(config) << c.text;
    // Refers into config, which therefore has to live to the end of the loop body.
    const toml::Error& error = config.error();
    EXPECT_EQ(error.key_path, c.key_path) << c.text;
    ASSERT_TRUE(error.span) << c.text;
    // The span counts from the start of the document, beginning at 0. In the first case the header
    // line takes 29 characters with its newline and "stdin = " takes 8 more, so the span starts at
    // 37 with length 1 and cuts out the 7. Comparing the text also catches a span of the right
    // length in the wrong place.
    EXPECT_EQ(c.text.substr(error.span->start, error.span->length()), c.spanned) << c.text;
  }
}

// All three sections are kept whatever system the test runs on, since reading does not choose a
// platform. The macos header has no keys and still counts as an entry, and the windows section
// exists only because the header of its command creates it.
TEST(RawConfig, EveryPlatformSectionIsRead) {
  auto config = read(
      "[profiles.a.platforms.linux]\ndescription = 'l'\n[profiles.a.platforms.macos]\n"
      "[profiles.a.platforms.windows.command]\nprogram = 'w'\n");
  ASSERT_TRUE(config);
  const auto& platforms = config->profiles.at("a").platforms;
  ASSERT_EQ(platforms.size(), 3u);
  // The map is keyed by the enumerator, so its first entry is the lowest variant present.
  EXPECT_EQ(platforms.begin()->first, Platform::Linux);
  EXPECT_EQ(platforms.at(Platform::Linux).description, "l");
  EXPECT_EQ(platforms.at(Platform::Windows).command->program, "w");
  // A fault in a section that is never resolved still fails the reading.
  EXPECT_EQ(message_of("[profiles.a.platforms.linux.command]\nargs = 'x'\n"),
            "invalid type: string \"x\", expected a sequence");
}

// Profile b is written first, yet the fault in a is the one reported, because the map reader walks
// the table in key order.
TEST(RawConfig, FirstFaultInKeyOrder) {
  EXPECT_EQ(message_of("[profiles.b]\nx = 1\n[profiles.a]\ny = 1\n"),
            "unknown field `y`, expected " + std::string(kProfileKeys));
  // At the root default_profile sorts before profiles, so reading stops at the integer and never
  // reaches the unknown key y.
  EXPECT_EQ(message_of("default_profile = 1\n[profiles.a]\ny = 1\n"),
            "invalid type: integer `1`, expected a string");
}

TEST(RawConfig, ArrayAndTableForms) {
  // Elements land in declaration order. The five for network fill mode, domain_mode,
  // unix_socket_mode, local_network_access and gateway, leaving off domains and unix_sockets. The
  // single element of local_ipc is the whole unix_sockets list. The four for filesystem run up to
  // security and leave off rules. The fields left off are ones the array form may omit, so no
  // length error follows.
  auto config = read(
      "[profiles.a]\n"
      "network = ['enabled', 'restricted', 'restricted', 'deny', {}]\n"
      "local_ipc = [['/s']]\n"
      "command = { environment = ['core'], stdio = { stdin = { pipe = [] } } }\n"
      "filesystem = ['restricted', 4, [], []]\n");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(config) << config.error().message;
  const RawProfile& a = config->profiles.at("a");
  EXPECT_EQ(a.network->mode, RawNetworkMode::Enabled);
  EXPECT_EQ(a.network->local_network_access, RawLocalNetworkAccess::Deny);
  // The {} in fifth place gives a gateway that is present with nothing set, equal to a
  // default-built one.
  EXPECT_EQ(a.network->gateway, RawGatewayConfig{});
  EXPECT_EQ(a.local_ipc->unix_sockets, (std::vector<std::string>{"/s"}));
  EXPECT_EQ(a.command->environment->inherit, RawEnvironmentBase::Core);
  // Here stdin is written as { pipe = [] }: the single key names the variant, and an empty array
  // serves as its unit value just as an empty table does.
  EXPECT_EQ(a.command->stdio->stdin_mode, RawStdioMode::Pipe);
  EXPECT_EQ(a.filesystem->glob_scan_max_depth, 4u);
  // The fourth element [] is the security record in array form. Its one field may be left off, so
  // the record is present while the setting inside it is not, and the two checks keep those states
  // apart.
  EXPECT_TRUE(a.filesystem->security.has_value());
  EXPECT_FALSE(a.filesystem->security->dangerously_allow_git_write.has_value());

  // There are eleven elements for ten fields. No more elements are read than there are fields, so
  // the 11 is dropped without an error and the 10 lands in relay_byte_limit, the last field.
  auto gateway = read("[profiles.a.network]\ngateway = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]\n");
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->profiles.at("a").network->gateway->relay_byte_limit,
            RawRelayByteLimit{uint64_t{10}});

  // relay_byte_limit takes a number or the word unlimited, and the two stay distinct in the
  // record: this check names the mode where the one above names an integer. The hexadecimal 0x10
  // reads as 16.
  auto limits = read(
      "[profiles.a.network.gateway]\nrelay_byte_limit = 'unlimited'\nhttp_header_bytes = 0x10\n");
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->profiles.at("a").network->gateway->relay_byte_limit,
            RawRelayByteLimit{RawRelayByteLimitMode::Unlimited});
  EXPECT_EQ(limits->profiles.at("a").network->gateway->http_header_bytes, 16u);
  // This is 2^64 - 1, the largest value read_unsigned accepts. It lies above the signed 64-bit
  // maximum, so it would not survive a step that held it in an int64_t. One more than this is
  // refused in ReadingMessages.
  auto big = read("[profiles.a.command.timeout]\nmilliseconds = 18446744073709551615\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->profiles.at("a").command->timeout->milliseconds, 18446744073709551615ull);
}

// Pairs of documents that must read as the same configuration: the array
// and one-entry-table forms, absent against empty collections.
TEST(RawConfig, EquivalentForms) {
  // Whole configurations are compared, so a difference in any compared member fails the pair, even
  // one the case is not about. Omitted lists and maps equal empty ones, but an omitted optional
  // record does not equal an empty one. That is why the table side of filesystem = ['restricted',
  // 4, [], []] spells out security = {} and leaves out the empty protected paths.
  struct Case {
    // Elements past the last field are not read, so their kind does not matter: local_ipc has two
    // fields, and its third element 'ignored' would be an odd value for either. A rule written as
    // an array of five fills target, path, pattern, access and missing_path and leaves off
    // read_only_subpaths. In the profile of eight, the empty inherits and workspace_roots have no
    // counterpart on the table side because empty equals absent.
    std::string_view a, b;
  } cases[] = {
      {"[profiles.a]\nfilesystem = {}",
       "[profiles.a]\nfilesystem = { additional_protected_paths = [], rules = [] }"},
      {"[profiles.a.filesystem]\nsecurity = []", "[profiles.a.filesystem]\nsecurity = {}"},
      {"[profiles.a.filesystem]\nsecurity = [true]",
       "[profiles.a.filesystem]\nsecurity.dangerously_allow_git_write = true"},
      {"[profiles.a]\nfilesystem = ['restricted', 4, [], []]",
       "[profiles.a.filesystem]\nmode = 'restricted'\nglob_scan_max_depth = 4\nsecurity = {}"},
      {"[[profiles.a.filesystem.rules]]\ntarget = 'root'\naccess = 'write'\n"
       "read_only_subpaths = [['workspace', 'build', 'extra']]",
       "[[profiles.a.filesystem.rules]]\ntarget = 'root'\naccess = 'write'\n"
       "read_only_subpaths = [{ target = 'workspace', path = 'build' }]"},
      {"[profiles.a.filesystem]\nrules = [['absolute', 'C:\\x', '*', 'deny', 'skip']]",
       "[[profiles.a.filesystem.rules]]\ntarget = 'absolute'\npath = 'C:\\x'\npattern = "
       "'*'\naccess = 'deny'\n"
       "missing_path = 'skip'"},
      {"[profiles.a]\nnetwork = ['enabled', 'restricted', 'restricted', 'deny', {}]",
       "[profiles.a.network]\nmode = 'enabled'\ndomain_mode = 'restricted'\nunix_socket_mode = "
       "'restricted'\n"
       "local_network_access = 'deny'\ngateway = {}"},
      {"[profiles.a.network]\ndomains = [['x.com', 'allow']]",
       "[[profiles.a.network.domains]]\npattern = 'x.com'\naccess = 'allow'"},
      {"[profiles.a.network]\ngateway = [1, 2, 3, 4, 5, 6, 7, 8, 9, 'unlimited']",
       "[profiles.a.network.gateway]\nhandshake_timeout_ms = 1\ndns_timeout_ms = "
       "2\nconnect_timeout_ms = 3\n"
       "response_header_timeout_ms = 4\nrelay_idle_timeout_ms = 5\nmax_concurrent_connections = 6\n"
       "max_requests_per_connection = 7\nmax_resolved_addresses = 8\nhttp_header_bytes = 9\n"
       "relay_byte_limit = 'unlimited'"},
      {"[profiles.a]\nlocal_ipc = {}",
       "[profiles.a]\nlocal_ipc = { unix_sockets = [], named_pipes = [] }"},
      {"[profiles.a]\nlocal_ipc = []", "[profiles.a]\nlocal_ipc = {}"},
      {"[profiles.a]\nlocal_ipc = [['/s'], [], 'ignored']",
       "[profiles.a.local_ipc]\nunix_sockets = ['/s']"},
      {"[profiles.a.command]\nenvironment = {}",
       "[profiles.a.command]\nenvironment = { filters = {}, set = {}, remove = [] }"},
      {"[profiles.a.command]\nenvironment = ['none']",
       "[profiles.a.command]\nenvironment.inherit = 'none'"},
      {"[profiles.a.command]\nstdio = ['null', 'pipe', 'pipe']",
       "[profiles.a.command.stdio]\nstdin = 'null'\nstdout = 'pipe'\nstderr = 'pipe'"},
      {"[profiles.a.command]\ntimeout = ['limit', 250, 'extra']",
       "[profiles.a.command.timeout]\nmode = 'limit'\nmilliseconds = 250"},
      {"[profiles.a.command]\nstdio = { stdin = { pipe = {} } }",
       "[profiles.a.command]\nstdio = { stdin = 'pipe' }"},
      {"[profiles.a.approval]\nmode = { preflight = {} }",
       "[profiles.a.approval]\nmode = 'preflight'"},
      {"[profiles.a]\napproval = ['preflight', 250, 'deny', 'launch']",
       "[profiles.a.approval]\nmode = 'preflight'\ntimeout_ms = 250\non_timeout = "
       "'deny'\npersistence = 'launch'"},
      {"[profiles.a.command]\n\"program\" = 'x'", "[profiles.a.command]\nprogram = 'x'"},
      {"[profiles.a]\ninherits = []\nworkspace_roots = {}\nplatforms = {}", "[profiles.a]"},
      // Eight elements of a profile are enough; a tenth is ignored.
      {"profiles.a = ['', [], {}, {}, {}, {}, {}, {}]",
       "[profiles.a]\ndescription = ''\nfilesystem = {}\nnetwork = {}\nlocal_ipc = {}\ncommand = "
       "{}\napproval = {}"},
      {"profiles.a = ['', [], {}, {}, {}, {}, {}, {}, { linux = {} }, 'tenth']",
       "[profiles.a]\ndescription = ''\nfilesystem = {}\nnetwork = {}\nlocal_ipc = {}\ncommand = "
       "{}\napproval = {}\n"
       "platforms.linux = {}"},
  };
  for (const auto& c : cases) {
    auto a = read(c.a);
    auto b = read(c.b);
    // Both results must hold a value before the comparison below dereferences them.
    ASSERT_TRUE(a) << c.a << "\n" << a.error().message;
    ASSERT_TRUE(b) << c.b << "\n" << b.error().message;
    EXPECT_EQ(*a, *b) << c.a;
  }
}

// A map with free keys takes a date-time as a single entry whose value is the date written out as
// a string. Whether the document is accepted then depends on the reader of that value; here a
// boolean is expected, so the text is refused.
TEST(RawConfig, DateTimeWhereAMapOfTextsIsExpected) {
  EXPECT_EQ(message_of("[profiles.a]\nworkspace_roots = 1979-05-27"),
            "invalid type: string \"1979-05-27\", expected a boolean");
  // The values of filters are enumeration names, so the date's text is looked up among them and
  // reported as the unknown variant. With platforms the keys are the enumeration, and there the
  // private key is what gets reported.
  EXPECT_EQ(message_of("[profiles.a.command.environment]\nfilters = 1979-05-27"),
            "unknown variant `1979-05-27`, expected `include` or `exclude`");
  // A string reader accepts the date's text, so this document reads without error and set holds
  // one entry under the private key.
  auto set = read("[profiles.a.command.environment]\nset = 1979-05-27");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->profiles.at("a").command->environment->set.at("$__toml_private_datetime"),
            "1979-05-27");
}

// Compares the complete rendering, from the position line to the final newline. Lines and columns
// count from 1, while span starts count from 0.
TEST(RawConfig, RenderedFailures) {
  // The columns can be worked out by hand. In [profiles.a.platforms.Windows] 22 characters come
  // before Windows, so it starts at column 23 and gets seven carets, one for each character. In
  // stdio.stdin = 7 the value follows 14 characters and sits at column 15.
  struct Case {
    // The last case puts two-byte UTF-8 letters on the line before the fault. They shift the byte
    // offset of 'x' but must not shift its line and column, which stay 3 and 12.
    std::string_view text, rendered;
  } cases[] = {
      {"default_profile = 'a'\ndefaults = 1\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | defaults = 1\n"
       "  | ^^^^^^^^\n"
       "unknown field `defaults`, expected `default_profile` or `profiles`\n"},
      {"[profiles.a.platforms.Windows]\n",
       "TOML parse error at line 1, column 23\n"
       "  |\n"
       "1 | [profiles.a.platforms.Windows]\n"
       "  |                       ^^^^^^^\n"
       "unknown variant `Windows`, expected one of `linux`, `macos`, `windows`\n"},
      {"[profiles.dev.command]\nprogram = 'x'\nstdio.stdin = 7\n",
       "TOML parse error at line 3, column 15\n"
       "  |\n"
       "3 | stdio.stdin = 7\n"
       "  |               ^\n"
       "wanted string or table\n"},
      {"[profiles.a.filesystem]\nrules = [{ target = 'root' }]\n",
       "TOML parse error at line 2, column 10\n"
       "  |\n"
       "2 | rules = [{ target = 'root' }]\n"
       "  |          ^^^^^^^^^^^^^^^^^^^\n"
       "missing field `access`\n"},
      {"[profiles.a]\ndescription = \"\xC3\xA9t\xC3\xA9\"\ninherits = 'x'\n",
       "TOML parse error at line 3, column 12\n"
       "  |\n"
       "3 | inherits = 'x'\n"
       "  |            ^^^\n"
       "invalid type: string \"x\", expected a sequence\n"},
  };
  for (const auto& c : cases) {
    auto config = read(c.text);
    ASSERT_FALSE(config) << c.text;
    toml::Error error = config.error();
    // A span holds only positions, so the quoted line and the caret row need the document's text,
    // which has to be given before display is called. The error was copied from config above, so
    // this changes only the copy.
    error.with_source(c.text);
    EXPECT_EQ(error.display(), c.rendered) << c.text;
  }
}

}  // namespace
}  // namespace quillmere::config
