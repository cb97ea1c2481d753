// The codec of capabilities.json. Each record names its fields once, in a
// json::Field table in declaration order; the reader's shape and the writer's
// keys both come from it.
#include "windows/capability/state.h"

#include <utility>

namespace quillmere::windows::capability {
namespace {

using json::Field;
using json::Missing;
using json::Reader;
using json::Status;
using json::StructShape;
using json::Writer;

constexpr std::array<std::string_view, 2> kRoleNames = {"profile_guard", "write_root"};
constexpr std::array<std::string_view, 2> kPhaseNames = {"marker_delete_armed",
                                                         "directory_delete_armed"};

constexpr Field kIdentityFields[] = {{"volume_serial_number"}, {"file_id"}};
constexpr StructShape kIdentityShape{"PersistedFileIdentity", kIdentityFields};
constexpr Field kDaclFields[] = {{"bytes"}, {"protected"}};
constexpr StructShape kDaclShape{"PersistedDacl", kDaclFields};
constexpr Field kEntryFields[] = {{"profile_sha256"}, {"role"}, {"path"}, {"sid"}};
constexpr StructShape kEntryShape{"FilesystemCapability", kEntryFields};
constexpr Field kParentFields[] = {{"path"}, {"identity"}, {"release_descriptor"}};
constexpr StructShape kParentShape{"ManagedAclParent", kParentFields};
constexpr Field kAclObjectFields[] = {
    {"path"}, {"identity"}, {"original"}, {"current"}, {"restore_parent", Missing::kDefault}};
constexpr StructShape kAclObjectShape{"ManagedAclObject", kAclObjectFields};
constexpr Field kPipeFields[] = {{"name"}, {"capability_sid"}, {"original"}, {"current"}};
constexpr StructShape kPipeShape{"NamedPipeAclObject", kPipeFields};
constexpr Field kMutationFields[] = {
    {"path"},
    {"identity"},
    {"before"},
    {"after"},
    {"prior", Missing::kAbsentInObject},
    {"next", Missing::kAbsentInObject},
};
constexpr StructShape kMutationShape{"PendingAclMutation", kMutationFields};
constexpr Field kReleaseFields[] = {{"object"}};
constexpr StructShape kReleaseShape{"PendingInheritedAclRelease", kReleaseFields};
constexpr Field kMaterializedFields[] = {
    {"path"},         {"identity"},        {"descriptor"},
    {"marker_path"},  {"marker_identity"}, {"marker_descriptor"},
    {"marker_nonce"},
};
constexpr StructShape kMaterializedShape{"MaterializedObject", kMaterializedFields};
constexpr Field kPendingMaterializationFields[] = {
    {"path"}, {"descriptor"}, {"marker_path"}, {"marker_descriptor"}, {"marker_nonce"},
};
constexpr StructShape kPendingMaterializationShape{"PendingMaterialization",
                                                   kPendingMaterializationFields};
constexpr Field kRemovalFields[] = {{"object"}, {"phase"}};
constexpr StructShape kRemovalShape{"PendingMaterializationRemoval", kRemovalFields};
constexpr Field kStateFields[] = {
    {"version"},
    {"namespace_sid"},
    {"entries"},
    {"acl_objects"},
    {"named_pipe_acls", Missing::kDefault},
    {"pending_acl_mutation", Missing::kAbsentInObject},
    {"pending_inherited_acl_release", Missing::kDefault},
    {"materialized_objects"},
    {"pending_materialization", Missing::kAbsentInObject},
    {"pending_materialization_removal", Missing::kAbsentInObject},
};
constexpr StructShape kStateShape{"CapabilityState", kStateFields};

// ---------------------------------------------------------------------------
// Reading

Status read_path(Reader& r, NativeString& out) {
  QM_ASSIGN_OR_RETURN(std::string text, r.read_string());
  out = NativeString(text);
  return {};
}

template <std::size_t N>
Status read_fixed_bytes(Reader& r, std::array<std::uint8_t, N>& out, std::string_view expecting) {
  return r.read_tuple(N, expecting, [&](Reader& r, std::size_t i) -> Status {
    QM_ASSIGN_OR_RETURN(out[i], r.read_u8());
    return {};
  });
}

template <class T, class ReadOne>
Status read_list(Reader& r, std::vector<T>& out, ReadOne read_one) {
  out.clear();
  return r.read_seq([&](Reader& r) { return read_one(r, out.emplace_back()); });
}

// null, or the record.
template <class T, class ReadOne>
Status read_optional(Reader& r, std::optional<T>& out, ReadOne read_one) {
  QM_ASSIGN_OR_RETURN(bool absent, r.read_null());
  if (absent) {
    out.reset();
    return {};
  }
  return read_one(r, out.emplace());
}

template <class E, std::size_t N>
Status read_enum(Reader& r, E& out, const std::array<std::string_view, N>& names) {
  QM_ASSIGN_OR_RETURN(std::size_t index, r.read_unit_variant(names));
  out = static_cast<E>(index);
  return {};
}

Status read_identity(Reader& r, PersistedFileIdentity& out) {
  return r.read_struct(kIdentityShape, [&](Reader& r, std::size_t field) -> Status {
    if (field == 0) {
      QM_ASSIGN_OR_RETURN(out.volume_serial_number, r.read_u64());
      return {};
    }
    return read_fixed_bytes(r, out.file_id, "an array of length 16");
  });
}

Status read_dacl(Reader& r, PersistedDacl& out) {
  return r.read_struct(kDaclShape, [&](Reader& r, std::size_t field) -> Status {
    if (field == 0) {
      return read_list(r, out.bytes, [](Reader& r, std::uint8_t& byte) -> Status {
        QM_ASSIGN_OR_RETURN(byte, r.read_u8());
        return {};
      });
    }
    QM_ASSIGN_OR_RETURN(out.protected_dacl, r.read_bool());
    return {};
  });
}

Status read_entry(Reader& r, CapabilityEntry& out) {
  return r.read_struct(kEntryShape, [&](Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0:
        return r.read_string_into(out.profile_sha256);
      case 1:
        return read_enum(r, out.role, kRoleNames);
      case 2:
        return read_path(r, out.path);
      default:
        return r.read_string_into(out.sid);
    }
  });
}

Status read_parent(Reader& r, ManagedAclParent& out) {
  return r.read_struct(kParentShape, [&](Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_path(r, out.path);
      case 1:
        return read_identity(r, out.identity);
      default:
        return read_dacl(r, out.release_descriptor);
    }
  });
}

Status read_acl_object(Reader& r, ManagedAclObject& out) {
  return r.read_struct(kAclObjectShape, [&](Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_path(r, out.path);
      case 1:
        return read_identity(r, out.identity);
      case 2:
        return read_dacl(r, out.original);
      case 3:
        return read_dacl(r, out.current);
      default:
        return read_optional(r, out.restore_parent, read_parent);
    }
  });
}

Status read_pipe(Reader& r, NamedPipeAclObject& out) {
  return r.read_struct(kPipeShape, [&](Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0:
        return r.read_string_into(out.name);
      case 1:
        return r.read_string_into(out.capability_sid);
      case 2:
        return read_dacl(r, out.original);
      default:
        return read_dacl(r, out.current);
    }
  });
}

Status read_mutation(Reader& r, PendingAclMutation& out) {
  return r.read_struct(kMutationShape, [&](Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_path(r, out.path);
      case 1:
        return read_identity(r, out.identity);
      case 2:
        return read_dacl(r, out.before);
      case 3:
        return read_dacl(r, out.after);
      case 4:
        return read_optional(r, out.prior, read_acl_object);
      default:
        return read_optional(r, out.next, read_acl_object);
    }
  });
}

Status read_release(Reader& r, PendingInheritedAclRelease& out) {
  return r.read_struct(kReleaseShape,
                       [&](Reader& r, std::size_t) { return read_acl_object(r, out.object); });
}

Status read_materialized(Reader& r, MaterializedObject& out) {
  return r.read_struct(kMaterializedShape, [&](Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_path(r, out.path);
      case 1:
        return read_identity(r, out.identity);
      case 2:
        return read_dacl(r, out.descriptor);
      case 3:
        return read_path(r, out.marker_path);
      case 4:
        return read_identity(r, out.marker_identity);
      case 5:
        return read_dacl(r, out.marker_descriptor);
      default:
        return read_fixed_bytes(r, out.marker_nonce, "an array of length 32");
    }
  });
}

Status read_pending_materialization(Reader& r, PendingMaterialization& out) {
  return r.read_struct(kPendingMaterializationShape, [&](Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_path(r, out.path);
      case 1:
        return read_dacl(r, out.descriptor);
      case 2:
        return read_path(r, out.marker_path);
      case 3:
        return read_dacl(r, out.marker_descriptor);
      default:
        return read_fixed_bytes(r, out.marker_nonce, "an array of length 32");
    }
  });
}

Status read_removal(Reader& r, PendingMaterializationRemoval& out) {
  return r.read_struct(kRemovalShape, [&](Reader& r, std::size_t field) -> Status {
    if (field == 0) return read_materialized(r, out.object);
    return read_enum(r, out.phase, kPhaseNames);
  });
}

Status read_state(Reader& r, CapabilityState& out) {
  return r.read_struct(kStateShape, [&](Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0: {
        QM_ASSIGN_OR_RETURN(out.version, r.read_u32());
        return {};
      }
      case 1:
        return r.read_string_into(out.namespace_sid);
      case 2:
        return read_list(r, out.entries, read_entry);
      case 3:
        return read_list(r, out.acl_objects, read_acl_object);
      case 4:
        return read_list(r, out.named_pipe_acls, read_pipe);
      case 5:
        return read_optional(r, out.pending_acl_mutation, read_mutation);
      case 6:
        return read_optional(r, out.pending_inherited_acl_release, read_release);
      case 7:
        return read_list(r, out.materialized_objects, read_materialized);
      case 8:
        return read_optional(r, out.pending_materialization, read_pending_materialization);
      default:
        return read_optional(r, out.pending_materialization_removal, read_removal);
    }
  });
}

// ---------------------------------------------------------------------------
// Writing

// Writes the members of one record: keys from its field table, in order.
class RecordWriter {
 public:
  RecordWriter(Writer& w, std::span<const Field> fields) : w_(w), fields_(fields) {
    w_.begin_object();
  }
  ~RecordWriter() { w_.end_object(); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // The next field's key.
  Writer& next() {
    w_.key(fields_[index_++].name);
    return w_;
  }

 private:
  Writer& w_;
  std::span<const Field> fields_;
  std::size_t index_ = 0;
};

Status write_path(Writer& w, const NativeString& path) {
  if (!path.is_unicode()) return Err(json::Error::custom(std::string(json::kPathNotUnicode)));
  w.string(path.wtf8());
  return {};
}

template <class Bytes>
void write_bytes(Writer& w, const Bytes& bytes) {
  w.begin_array();
  for (std::uint8_t byte : bytes) w.unsigned_integer(byte);
  w.end_array();
}

template <class T, class WriteOne>
Status write_list(Writer& w, const std::vector<T>& items, WriteOne write_one) {
  w.begin_array();
  for (const auto& item : items) QM_RETURN_IF_ERROR(write_one(w, item));
  w.end_array();
  return {};
}

template <class T, class WriteOne>
Status write_optional(Writer& w, const std::optional<T>& value, WriteOne write_one) {
  if (!value) {
    w.null();
    return {};
  }
  return write_one(w, *value);
}

void write_identity(Writer& w, const PersistedFileIdentity& v) {
  RecordWriter out(w, kIdentityFields);
  out.next().unsigned_integer(v.volume_serial_number);
  write_bytes(out.next(), v.file_id);
}

void write_dacl(Writer& w, const PersistedDacl& v) {
  RecordWriter out(w, kDaclFields);
  write_bytes(out.next(), v.bytes);
  out.next().boolean(v.protected_dacl);
}

Status write_entry(Writer& w, const CapabilityEntry& v) {
  RecordWriter out(w, kEntryFields);
  out.next().string(v.profile_sha256);
  out.next().string(json_name(v.role));
  QM_RETURN_IF_ERROR(write_path(out.next(), v.path));
  out.next().string(v.sid);
  return {};
}

Status write_parent(Writer& w, const ManagedAclParent& v) {
  RecordWriter out(w, kParentFields);
  QM_RETURN_IF_ERROR(write_path(out.next(), v.path));
  write_identity(out.next(), v.identity);
  write_dacl(out.next(), v.release_descriptor);
  return {};
}

Status write_acl_object(Writer& w, const ManagedAclObject& v) {
  RecordWriter out(w, kAclObjectFields);
  QM_RETURN_IF_ERROR(write_path(out.next(), v.path));
  write_identity(out.next(), v.identity);
  write_dacl(out.next(), v.original);
  write_dacl(out.next(), v.current);
  return write_optional(out.next(), v.restore_parent, write_parent);
}

Status write_pipe(Writer& w, const NamedPipeAclObject& v) {
  RecordWriter out(w, kPipeFields);
  out.next().string(v.name);
  out.next().string(v.capability_sid);
  write_dacl(out.next(), v.original);
  write_dacl(out.next(), v.current);
  return {};
}

Status write_mutation(Writer& w, const PendingAclMutation& v) {
  RecordWriter out(w, kMutationFields);
  QM_RETURN_IF_ERROR(write_path(out.next(), v.path));
  write_identity(out.next(), v.identity);
  write_dacl(out.next(), v.before);
  write_dacl(out.next(), v.after);
  QM_RETURN_IF_ERROR(write_optional(out.next(), v.prior, write_acl_object));
  return write_optional(out.next(), v.next, write_acl_object);
}

Status write_release(Writer& w, const PendingInheritedAclRelease& v) {
  RecordWriter out(w, kReleaseFields);
  return write_acl_object(out.next(), v.object);
}

Status write_materialized(Writer& w, const MaterializedObject& v) {
  RecordWriter out(w, kMaterializedFields);
  QM_RETURN_IF_ERROR(write_path(out.next(), v.path));
  write_identity(out.next(), v.identity);
  write_dacl(out.next(), v.descriptor);
  QM_RETURN_IF_ERROR(write_path(out.next(), v.marker_path));
  write_identity(out.next(), v.marker_identity);
  write_dacl(out.next(), v.marker_descriptor);
  write_bytes(out.next(), v.marker_nonce);
  return {};
}

Status write_pending_materialization(Writer& w, const PendingMaterialization& v) {
  RecordWriter out(w, kPendingMaterializationFields);
  QM_RETURN_IF_ERROR(write_path(out.next(), v.path));
  write_dacl(out.next(), v.descriptor);
  QM_RETURN_IF_ERROR(write_path(out.next(), v.marker_path));
  write_dacl(out.next(), v.marker_descriptor);
  write_bytes(out.next(), v.marker_nonce);
  return {};
}

Status write_removal(Writer& w, const PendingMaterializationRemoval& v) {
  RecordWriter out(w, kRemovalFields);
  QM_RETURN_IF_ERROR(write_materialized(out.next(), v.object));
  out.next().string(json_name(v.phase));
  return {};
}

Status write_state(Writer& w, const CapabilityState& v) {
  RecordWriter out(w, kStateFields);
  out.next().unsigned_integer(v.version);
  out.next().string(v.namespace_sid);
  QM_RETURN_IF_ERROR(write_list(out.next(), v.entries, write_entry));
  QM_RETURN_IF_ERROR(write_list(out.next(), v.acl_objects, write_acl_object));
  QM_RETURN_IF_ERROR(write_list(out.next(), v.named_pipe_acls, write_pipe));
  QM_RETURN_IF_ERROR(write_optional(out.next(), v.pending_acl_mutation, write_mutation));
  QM_RETURN_IF_ERROR(write_optional(out.next(), v.pending_inherited_acl_release, write_release));
  QM_RETURN_IF_ERROR(write_list(out.next(), v.materialized_objects, write_materialized));
  QM_RETURN_IF_ERROR(
      write_optional(out.next(), v.pending_materialization, write_pending_materialization));
  return write_optional(out.next(), v.pending_materialization_removal, write_removal);
}

}  // namespace

std::string_view json_name(CapabilityRole role) {
  return kRoleNames[static_cast<std::size_t>(role)];
}
std::string_view json_name(MaterializationRemovalPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

json::JsonResult<std::string> CapabilityState::encode() const {
  std::string out;
  json::StringSink sink(out);
  {
    Writer w(sink);
    QM_RETURN_IF_ERROR(write_state(w, *this));
  }
  return out;
}

json::JsonResult<CapabilityState> CapabilityState::decode(std::string_view bytes) {
  CapabilityState state;
  Reader reader(bytes);
  QM_RETURN_IF_ERROR(reader.read_document([&](Reader& r) { return read_state(r, state); }));
  return state;
}

}  // namespace quillmere::windows::capability
