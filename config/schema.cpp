// The configuration records' declarations: fields in declaration order with
// their readers, and the texts of every enumeration.
#include "config/schema.h"

#include "config/schema_reader.h"

namespace quillmere::config {
namespace schema {

// Adapts a record's static deserialize to a free function, so that it can stand as the reader
// argument of into<>, read_list<> and the map readers below. Nested records are read through it:
// the outer table calls the inner record's own deserialize, which need not be backed by a
// RecordTraits table, as with RawRelayByteLimit.
template <class R>
Read<R> deserialize_of(const toml::Value& value) {
  return R::deserialize(value);
}

// Field declarations: F(member, reader) for an optional or plain field; the
// flags say required or left off the array form.
#define QM_NAMED_FIELD(Record, key, member, reader, required, array_default) \
  Field<Record> { key, &into<&Record::member, reader>, required, array_default }
// Takes the key from the member's spelling, so QM_FIELD(RawSelector, path, ...) reads the key
// "path" and renaming a member also renames its key in the file. A reader with a comma in its
// template arguments must be wrapped in parentheses, or the preprocessor would split it into two
// macro arguments.
#define QM_FIELD(Record, member, reader, required, array_default) \
  QM_NAMED_FIELD(Record, #member, member, reader, required, array_default)

// Both names are plain true and serve to label the flags at the call: kRequired belongs in the
// third argument after the record, kDefault in the fourth. The compiler can't tell them apart, so
// a swap would still build.
constexpr bool kRequired = true;
constexpr bool kDefault = true;

// The array length is written by hand here and in the tables below, so it has to grow with every
// added entry; more entries than the length do not compile. A path is not demanded for any target
// at this stage.
template <>
struct RecordTraits<RawSelector> {
  static constexpr std::string_view name = "RawSelector";
  static inline const std::array<Field<RawSelector>, 2> fields{{
      QM_FIELD(RawSelector, target, read_enum<RawFilesystemTarget>, kRequired, false),
      QM_FIELD(RawSelector, path, read_string, false, false),
  }};
};

// Just target and access are required. Since path and pattern are independent optional entries,
// nothing in this table ties either to the chosen target. Each element of read_only_subpaths is a
// full RawSelector and so needs a target of its own.
template <>
struct RecordTraits<RawFilesystemRule> {
  static constexpr std::string_view name = "RawFilesystemRule";
  static inline const std::array<Field<RawFilesystemRule>, 6> fields{{
      QM_FIELD(RawFilesystemRule, target, read_enum<RawFilesystemTarget>, kRequired, false),
      QM_FIELD(RawFilesystemRule, path, read_string, false, false),
      QM_FIELD(RawFilesystemRule, pattern, read_string, false, false),
      QM_FIELD(RawFilesystemRule, access, read_enum<RawAccessMode>, kRequired, false),
      QM_FIELD(RawFilesystemRule, missing_path, read_enum<RawMissingPathBehavior>, false, false),
      QM_FIELD(RawFilesystemRule, read_only_subpaths,
               (read_list<RawSelector, deserialize_of<RawSelector>>), false, kDefault),
  }};
};

// The flag is set on an optional member here, so kDefault does not follow from the member's type;
// choose it per field.
template <>
struct RecordTraits<RawFilesystemSecurity> {
  static constexpr std::string_view name = "RawFilesystemSecurity";
  static inline const std::array<Field<RawFilesystemSecurity>, 1> fields{{
      QM_FIELD(RawFilesystemSecurity, dangerously_allow_git_write, read_bool, false, kDefault),
  }};
};

// The depth goes through read_usize, unlike the other numeric fields of this file, which use
// read_u64, although the member is a uint64_t as well. The security section is optional as a
// whole, and so is the single key inside it.
template <>
struct RecordTraits<RawFilesystem> {
  static constexpr std::string_view name = "RawFilesystem";
  static inline const std::array<Field<RawFilesystem>, 5> fields{{
      QM_FIELD(RawFilesystem, mode, read_enum<RawFilesystemMode>, false, false),
      QM_FIELD(RawFilesystem, glob_scan_max_depth, read_usize, false, false),
      QM_FIELD(RawFilesystem, additional_protected_paths, read_strings, false, kDefault),
      QM_FIELD(RawFilesystem, security, deserialize_of<RawFilesystemSecurity>, false, false),
      QM_FIELD(RawFilesystem, rules,
               (read_list<RawFilesystemRule, deserialize_of<RawFilesystemRule>>), false, kDefault),
  }};
};

// Both keys are required, which is why the struct can hold plain members: there is no absent state
// to record.
template <>
struct RecordTraits<RawDomainRule> {
  static constexpr std::string_view name = "RawDomainRule";
  static inline const std::array<Field<RawDomainRule>, 2> fields{{
      QM_FIELD(RawDomainRule, pattern, read_string, kRequired, false),
      QM_FIELD(RawDomainRule, access, read_enum<RawDomainAccess>, kRequired, false),
  }};
};

// Shares RawDomainAccess with the domain rules, so a text added to that enumeration becomes
// acceptable for sockets too.
template <>
struct RecordTraits<RawUnixSocketRule> {
  static constexpr std::string_view name = "RawUnixSocketRule";
  static inline const std::array<Field<RawUnixSocketRule>, 2> fields{{
      QM_FIELD(RawUnixSocketRule, path, read_string, kRequired, false),
      QM_FIELD(RawUnixSocketRule, access, read_enum<RawDomainAccess>, kRequired, false),
  }};
};

// Every key is optional and none carries kDefault. The last entry differs from the nine plain
// counts: it accepts either a number or a word, and RawRelayByteLimit::deserialize decides which,
// without a field table.
template <>
struct RecordTraits<RawGatewayConfig> {
  static constexpr std::string_view name = "RawGatewayConfig";
  static inline const std::array<Field<RawGatewayConfig>, 10> fields{{
      QM_FIELD(RawGatewayConfig, handshake_timeout_ms, read_u64, false, false),
      QM_FIELD(RawGatewayConfig, dns_timeout_ms, read_u64, false, false),
      QM_FIELD(RawGatewayConfig, connect_timeout_ms, read_u64, false, false),
      QM_FIELD(RawGatewayConfig, response_header_timeout_ms, read_u64, false, false),
      QM_FIELD(RawGatewayConfig, relay_idle_timeout_ms, read_u64, false, false),
      QM_FIELD(RawGatewayConfig, max_concurrent_connections, read_u64, false, false),
      QM_FIELD(RawGatewayConfig, max_requests_per_connection, read_u64, false, false),
      QM_FIELD(RawGatewayConfig, max_resolved_addresses, read_u64, false, false),
      QM_FIELD(RawGatewayConfig, http_header_bytes, read_u64, false, false),
      QM_FIELD(RawGatewayConfig, relay_byte_limit, deserialize_of<RawRelayByteLimit>, false, false),
  }};
};

// The modes and the rule lists are read independently, so a list may be filled whatever its mode
// says. Here unix_sockets holds path and access pairs, while the key of the same name in
// RawLocalIpc holds bare strings.
template <>
struct RecordTraits<RawNetwork> {
  static constexpr std::string_view name = "RawNetwork";
  static inline const std::array<Field<RawNetwork>, 7> fields{{
      QM_FIELD(RawNetwork, mode, read_enum<RawNetworkMode>, false, false),
      QM_FIELD(RawNetwork, domain_mode, read_enum<RawDomainMode>, false, false),
      QM_FIELD(RawNetwork, unix_socket_mode, read_enum<RawUnixSocketMode>, false, false),
      QM_FIELD(RawNetwork, local_network_access, read_enum<RawLocalNetworkAccess>, false, false),
      QM_FIELD(RawNetwork, gateway, deserialize_of<RawGatewayConfig>, false, false),
      QM_FIELD(RawNetwork, domains, (read_list<RawDomainRule, deserialize_of<RawDomainRule>>),
               false, kDefault),
      QM_FIELD(RawNetwork, unix_sockets,
               (read_list<RawUnixSocketRule, deserialize_of<RawUnixSocketRule>>), false, kDefault),
  }};
};

template <>
struct RecordTraits<RawLocalIpc> {
  static constexpr std::string_view name = "RawLocalIpc";
  static inline const std::array<Field<RawLocalIpc>, 2> fields{{
      QM_FIELD(RawLocalIpc, unix_sockets, read_strings, false, kDefault),
      QM_FIELD(RawLocalIpc, named_pipes, read_strings, false, kDefault),
  }};
};

// The keys of filters and set are free text, so only their values are constrained: "include" or
// "exclude" for filters, a string for set. The same name may appear in filters, set and remove
// without this table objecting.
template <>
struct RecordTraits<RawEnvironment> {
  static constexpr std::string_view name = "RawEnvironment";
  static inline const std::array<Field<RawEnvironment>, 4> fields{{
      QM_FIELD(RawEnvironment, inherit, read_enum<RawEnvironmentBase>, false, false),
      QM_FIELD(RawEnvironment, filters,
               (read_text_map<RawEnvironmentFilterAction, read_enum<RawEnvironmentFilterAction>>),
               false, kDefault),
      QM_FIELD(RawEnvironment, set, (read_text_map<std::string, read_string>), false, kDefault),
      QM_FIELD(RawEnvironment, remove, read_strings, false, kDefault),
  }};
};

// Needs the named form because key and member differ; QM_FIELD would have made "stdin_mode" the
// key in the file.
template <>
struct RecordTraits<RawStdio> {
  static constexpr std::string_view name = "RawStdio";
  static inline const std::array<Field<RawStdio>, 3> fields{{
      QM_NAMED_FIELD(RawStdio, "stdin", stdin_mode, read_enum<RawStdioMode>, false, false),
      QM_NAMED_FIELD(RawStdio, "stdout", stdout_mode, read_enum<RawStdioMode>, false, false),
      QM_NAMED_FIELD(RawStdio, "stderr", stderr_mode, read_enum<RawStdioMode>, false, false),
  }};
};

// The two keys are not linked here: mode "limit" without milliseconds, or milliseconds beside
// "disabled", fits this table, so code using the record has to handle such pairs.
template <>
struct RecordTraits<RawTimeout> {
  static constexpr std::string_view name = "RawTimeout";
  static inline const std::array<Field<RawTimeout>, 2> fields{{
      QM_FIELD(RawTimeout, mode, read_enum<RawTimeoutMode>, false, false),
      QM_FIELD(RawTimeout, milliseconds, read_u64, false, false),
  }};
};

// Unlike the other string lists, args has no kDefault and its member is an optional vector, which
// lets a missing list be told from one written as empty.
template <>
struct RecordTraits<RawCommand> {
  static constexpr std::string_view name = "RawCommand";
  static inline const std::array<Field<RawCommand>, 6> fields{{
      QM_FIELD(RawCommand, program, read_string, false, false),
      QM_FIELD(RawCommand, args, read_strings, false, false),
      QM_FIELD(RawCommand, working_directory, read_string, false, false),
      QM_FIELD(RawCommand, environment, deserialize_of<RawEnvironment>, false, false),
      QM_FIELD(RawCommand, stdio, deserialize_of<RawStdio>, false, false),
      QM_FIELD(RawCommand, timeout, deserialize_of<RawTimeout>, false, false),
  }};
};

// These enumerations are used directly under their own texts, so on_timeout has "deny" as its one
// accepted value.
template <>
struct RecordTraits<RawApproval> {
  static constexpr std::string_view name = "RawApproval";
  static inline const std::array<Field<RawApproval>, 4> fields{{
      QM_FIELD(RawApproval, mode, read_enum<PermissionMode>, false, false),
      QM_FIELD(RawApproval, timeout_ms, read_u64, false, false),
      QM_FIELD(RawApproval, on_timeout, read_enum<ApprovalTimeoutAction>, false, false),
      QM_FIELD(RawApproval, persistence, read_enum<ApprovalPersistence>, false, false),
  }};
};

using WorkspaceRoots = std::map<std::string, bool>;

// Repeats the sections of RawProfile but leaves out inherits and platforms, so a platform entry
// can't name parents or nest further platforms. A section added to both records needs an entry in
// both tables.
template <>
struct RecordTraits<RawPlatformProfile> {
  static constexpr std::string_view name = "RawPlatformProfile";
  static inline const std::array<Field<RawPlatformProfile>, 7> fields{{
      QM_FIELD(RawPlatformProfile, description, read_string, false, kDefault),
      QM_FIELD(RawPlatformProfile, workspace_roots, (read_text_map<bool, read_bool>), false,
               kDefault),
      QM_FIELD(RawPlatformProfile, filesystem, deserialize_of<RawFilesystem>, false, false),
      QM_FIELD(RawPlatformProfile, network, deserialize_of<RawNetwork>, false, false),
      QM_FIELD(RawPlatformProfile, local_ipc, deserialize_of<RawLocalIpc>, false, false),
      QM_FIELD(RawPlatformProfile, command, deserialize_of<RawCommand>, false, false),
      QM_FIELD(RawPlatformProfile, approval, deserialize_of<RawApproval>, false, false),
  }};
};

// Platform entries are keyed by the Platform enumeration, not by free text as the profiles of
// RawConfig are, and each value is read as a RawPlatformProfile.
template <>
struct RecordTraits<RawProfile> {
  static constexpr std::string_view name = "RawProfile";
  static inline const std::array<Field<RawProfile>, 9> fields{{
      QM_FIELD(RawProfile, description, read_string, false, kDefault),
      QM_FIELD(RawProfile, inherits, read_strings, false, kDefault),
      QM_FIELD(RawProfile, workspace_roots, (read_text_map<bool, read_bool>), false, kDefault),
      QM_FIELD(RawProfile, filesystem, deserialize_of<RawFilesystem>, false, false),
      QM_FIELD(RawProfile, network, deserialize_of<RawNetwork>, false, false),
      QM_FIELD(RawProfile, local_ipc, deserialize_of<RawLocalIpc>, false, false),
      QM_FIELD(RawProfile, command, deserialize_of<RawCommand>, false, false),
      QM_FIELD(RawProfile, approval, deserialize_of<RawApproval>, false, false),
      QM_FIELD(RawProfile, platforms,
               (read_enum_map<Platform, RawPlatformProfile, deserialize_of<RawPlatformProfile>>),
               false, kDefault),
  }};
};

// The outermost table. The default_profile text is read on its own and is not compared with the
// keys of profiles here.
template <>
struct RecordTraits<RawConfig> {
  static constexpr std::string_view name = "RawConfig";
  static inline const std::array<Field<RawConfig>, 2> fields{{
      QM_FIELD(RawConfig, default_profile, read_string, false, kDefault),
      QM_FIELD(RawConfig, profiles, (read_text_map<RawProfile, deserialize_of<RawProfile>>), false,
               kDefault),
  }};
};

#undef QM_FIELD
#undef QM_NAMED_FIELD

}  // namespace schema

using schema::read_record;

// These definitions stand after all the RecordTraits specializations on purpose: an explicit
// specialization must be declared before anything instantiates it, and read_record<RawSelector> is
// such a use. A new record needs its table above and a forwarding definition here.
ReadResult<RawSelector> RawSelector::deserialize(const toml::Value& v) {
  return read_record<RawSelector>(v);
}
ReadResult<RawFilesystemRule> RawFilesystemRule::deserialize(const toml::Value& v) {
  return read_record<RawFilesystemRule>(v);
}
ReadResult<RawFilesystemSecurity> RawFilesystemSecurity::deserialize(const toml::Value& v) {
  return read_record<RawFilesystemSecurity>(v);
}
ReadResult<RawFilesystem> RawFilesystem::deserialize(const toml::Value& v) {
  return read_record<RawFilesystem>(v);
}
ReadResult<RawDomainRule> RawDomainRule::deserialize(const toml::Value& v) {
  return read_record<RawDomainRule>(v);
}
ReadResult<RawUnixSocketRule> RawUnixSocketRule::deserialize(const toml::Value& v) {
  return read_record<RawUnixSocketRule>(v);
}
ReadResult<RawGatewayConfig> RawGatewayConfig::deserialize(const toml::Value& v) {
  return read_record<RawGatewayConfig>(v);
}
ReadResult<RawNetwork> RawNetwork::deserialize(const toml::Value& v) {
  return read_record<RawNetwork>(v);
}
ReadResult<RawLocalIpc> RawLocalIpc::deserialize(const toml::Value& v) {
  return read_record<RawLocalIpc>(v);
}
ReadResult<RawEnvironment> RawEnvironment::deserialize(const toml::Value& v) {
  return read_record<RawEnvironment>(v);
}
ReadResult<RawStdio> RawStdio::deserialize(const toml::Value& v) {
  return read_record<RawStdio>(v);
}
ReadResult<RawTimeout> RawTimeout::deserialize(const toml::Value& v) {
  return read_record<RawTimeout>(v);
}
ReadResult<RawCommand> RawCommand::deserialize(const toml::Value& v) {
  return read_record<RawCommand>(v);
}
ReadResult<RawApproval> RawApproval::deserialize(const toml::Value& v) {
  return read_record<RawApproval>(v);
}
ReadResult<RawPlatformProfile> RawPlatformProfile::deserialize(const toml::Value& v) {
  return read_record<RawPlatformProfile>(v);
}
ReadResult<RawProfile> RawProfile::deserialize(const toml::Value& v) {
  return read_record<RawProfile>(v);
}
// Start of the whole read. For a key profiles.dev.command.timeout.mode, control passes from here
// to RawProfile, RawCommand and RawTimeout through deserialize_of, and read_enum<RawTimeoutMode>
// handles the final value.
ReadResult<RawConfig> RawConfig::deserialize(const toml::Value& root) {
  return read_record<RawConfig>(root);
}

// Tries the integer form, then the exact word, and reports one common error if neither fits. The
// overflow check comes first so that its more specific error wins over the common one.
ReadResult<RawRelayByteLimit> RawRelayByteLimit::deserialize(const toml::Value& value) {
  // Untagged: a byte count, else the mode; the attempts' own failures say
  // nothing, except for an integer too wide to buffer at all.
  if (auto overflow = toml::overflow_error(value)) return Err(std::move(*overflow));
  // An integer value never reaches the string test; if neither inner condition returns, it drops
  // to the common error at the end.
  if (const toml::Integer* integer = value.as_integer()) {
    // With relay_byte_limit = 1048576, a successful conversion stores 1048576 in the uint64_t
    // alternative. Zero is not special here, since the test is on whether there is a result, not
    // on its value.
    if (auto bytes = integer->to_u64()) return RawRelayByteLimit{*bytes};
    // Separates integers too wide for 64 bits, which get a type error, from those that fit but
    // that to_u64 refuses, which get the common error.
    if (!integer->fits_64_bits())
      return Err(schema::invalid_type(value, schema::expecting::kAnyValue));
  } else if (const std::string* text = value.as_string(); text && *text == "unlimited") {
    // The comparison is exact and case-sensitive, so "Unlimited" is refused. This literal is the
    // text of the mode, as the enumeration has no QM_ENUM_NAMES entry.
    return RawRelayByteLimit{RawRelayByteLimitMode::Unlimited};
  }
  // Reached by other strings, by values that are neither integer nor string, and by integers that
  // fit 64 bits but did not convert. The span ties the error to the offending value.
  return Err(schema::read_error(schema::ReadMessage::UntaggedRelayByteLimit, {}, value.span()));
}

// Gives the C++ spelling, not the TOML one: WorkspaceRoot yields "WorkspaceRoot", where the file
// says "workspace-root". The views point at string literals, so they stay valid for the whole run.
std::string_view variant_name(RawFilesystemTarget target) {
  static constexpr std::string_view names[] = {"Absolute", "Workspace",    "WorkspaceRoot",
                                               "Root",     "Minimal",      "Tmpdir",
                                               "SlashTmp", "AbsoluteGlob", "WorkspaceGlob"};
  // The enumerator's value is the index: WorkspaceRoot is 2 and picks names[2]. The table must
  // keep the enumeration's order and length, because there is no bounds check.
  return names[static_cast<int>(target)];
}

// Same indexing scheme as for the targets: PreflightAndOnDemand is 3 and picks the fourth name.
// Reordering PermissionMode means reordering this list as well as its TOML texts.
std::string_view variant_name(PermissionMode mode) {
  static constexpr std::string_view names[] = {"Disabled", "Preflight", "OnDemand",
                                               "PreflightAndOnDemand"};
  return names[static_cast<int>(mode)];
}

// Takes the text from the QM_ENUM_NAMES list in the header, so Session gives "session" and no
// second table needs upkeep.
std::string_view toml_text(ApprovalPersistence persistence) { return enum_text(persistence); }

}  // namespace quillmere::config
