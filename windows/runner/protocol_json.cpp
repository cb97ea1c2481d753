// The JSON of the envelope and the seven messages. A message is internally
// tagged: its `type` may stand anywhere among its keys, so an object form is
// read twice, in place both times (no value tree is built): once to find the
// tag and check the whole object, then again as the tagged variant's fields.
#include <array>
#include <optional>
#include <utility>

#include "windows/runner/protocol.h"
#include "windows/runner/records_json.h"
#include "windows/runner/wire_json.h"

namespace quillmere::windows::runner {
namespace wire {

using M = RunnerMessage;

template <>
struct RecordTable<M::BootstrapRunner> {
  static constexpr std::array fields = {
      field<&M::BootstrapRunner::process_id, U32>("process_id"),
      field<&M::BootstrapRunner::process_handle, Handle>("process_handle"),
      field<&M::BootstrapRunner::thread_handle, Handle>("thread_handle"),
      field<&M::BootstrapRunner::logon_sid, Text>("logon_sid"),
  };
  static constexpr auto members = shape_fields(fields);
  static constexpr json::StructShape shape{"RunnerMessage::BootstrapRunner", members,
                                           "struct variant"};
};

template <>
struct RecordTable<M::ParentIdentity> {
  static constexpr std::array fields = {
      field<&M::ParentIdentity::process_handle, Handle>("process_handle"),
      field<&M::ParentIdentity::token_handle, Handle>("token_handle"),
  };
  static constexpr auto members = shape_fields(fields);
  static constexpr json::StructShape shape{"RunnerMessage::ParentIdentity", members,
                                           "struct variant"};
};

template <>
struct RecordTable<M::Ready> {
  static constexpr std::array<FieldDef<M::Ready>, 0> fields{};
  static constexpr std::array<json::Field, 0> members{};
  static constexpr json::StructShape shape{"RunnerMessage::Ready", members, "struct variant"};
};

template <>
struct RecordTable<M::Spawn> {
  static constexpr std::array fields = {
      field<&M::Spawn::request, Record<RunnerSpawnRequest>>("request"),
  };
  static constexpr auto members = shape_fields(fields);
  static constexpr json::StructShape shape{"RunnerMessage::Spawn", members, "struct variant"};
};

template <>
struct RecordTable<M::Spawned> {
  static constexpr std::array fields = {field<&M::Spawned::process_id, U32>("process_id")};
  static constexpr auto members = shape_fields(fields);
  static constexpr json::StructShape shape{"RunnerMessage::Spawned", members, "struct variant"};
};

template <>
struct RecordTable<M::Exited> {
  static constexpr std::array fields = {field<&M::Exited::exit_code, U32>("exit_code")};
  static constexpr auto members = shape_fields(fields);
  static constexpr json::StructShape shape{"RunnerMessage::Exited", members, "struct variant"};
};

template <>
struct RecordTable<M::Failed> {
  static constexpr std::array fields = {
      field<&M::Failed::failure, Record<WindowsRunnerFailure>>("failure"),
  };
  static constexpr auto members = shape_fields(fields);
  static constexpr json::StructShape shape{"RunnerMessage::Failed", members, "struct variant"};
};

}  // namespace wire

namespace {

using json::Status;
using wire::RecordTable;
using wire::Source;

// In the order of RunnerMessage::Variant.
constexpr std::array<std::string_view, 7> kTags = {
    "bootstrap_runner", "parent_identity", "ready", "spawn", "spawned", "exited", "failed",
};
constexpr std::string_view kTagKey = "type";
constexpr std::string_view kMessageExpecting = "internally tagged enum RunnerMessage";

constexpr json::Field kFrameFields[] = {{"version"}, {"message"}};
constexpr json::StructShape kFrameShape{"RunnerFrame", kFrameFields};

// What each variant does with its fields.
struct VariantOps {
  const json::StructShape* shape;
  void (*emplace)(RunnerMessage&);
  // Reads field i into the variant that emplace made.
  Status (*read_field)(Source&, RunnerMessage&, std::size_t);
};

template <class V>
constexpr VariantOps ops_of() {
  return {
      &RecordTable<V>::shape,
      [](RunnerMessage& out) { out.value.template emplace<V>(); },
      [](Source& in, RunnerMessage& out, std::size_t i) -> Status {
        return RecordTable<V>::fields[i].read(in, std::get<V>(out.value));
      },
  };
}

template <std::size_t... I>
constexpr auto make_ops(std::index_sequence<I...>) {
  return std::array<VariantOps, sizeof...(I)>{
      ops_of<std::variant_alternative_t<I, RunnerMessage::Variant>>()...};
}
constexpr auto kOps =
    make_ops(std::make_index_sequence<std::variant_size_v<RunnerMessage::Variant>>());
static_assert(kOps.size() == kTags.size());

template <class V>
bool is_field_of(std::string_view key) {
  for (const auto& def : RecordTable<V>::fields) {
    if (def.field.name == key) return true;
  }
  return false;
}

template <std::size_t... I>
bool is_field_of_any(std::string_view key, std::index_sequence<I...>) {
  return (is_field_of<std::variant_alternative_t<I, RunnerMessage::Variant>>(key) || ...);
}

// Whether some message has a field of this name.
bool is_message_field(std::string_view key) {
  return is_field_of_any(key,
                         std::make_index_sequence<std::variant_size_v<RunnerMessage::Variant>>());
}

// The value of `type`: one of the tags, as a string.
json::JsonResult<std::size_t> read_tag(Source& in) {
  if (in.peek() == '"') return in.reader.read_unit_variant(kTags);
  QM_ASSIGN_OR_RETURN(json::Error refusal, wire::invalid_type_here(in, "variant identifier"));
  return Err(std::move(refusal));
}

// An error of a reader that started at `start` of input, placed as if the
// reader had started at the beginning.
json::Error shift(std::string_view input, std::size_t start, json::Error error) {
  if (!error.placed()) return error;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < start; ++i) {
    if (input[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  if (error.line == 1) error.column += start - line_start;
  error.line += line - 1;
  return error;
}

// The positional form: the tag, then the variant's fields in order.
Status read_positional_message(Source& in, RunnerMessage& out) {
  std::optional<std::size_t> variant;
  std::size_t count = 0;
  QM_RETURN_IF_ERROR(in.reader.read_seq([&](json::Reader&) -> Status {
    if (!variant) {
      QM_ASSIGN_OR_RETURN(variant, read_tag(in));
      kOps[*variant].emplace(out);
      return {};
    }
    std::size_t i = count++;
    if (i < kOps[*variant].shape->fields.size()) return kOps[*variant].read_field(in, out, i);
    return wire::skip_nested(in);
  }));
  if (!variant) return Err(json::Error::missing_field(kTagKey));
  return wire::check_positional_count(count, *kOps[*variant].shape);
}

Status read_message(Source& in, RunnerMessage& out) {
  char c = in.peek();
  if (c == '[') return read_positional_message(in, out);
  if (c != '{') {
    QM_ASSIGN_OR_RETURN(json::Error refusal, wire::invalid_type_here(in, kMessageExpecting));
    return Err(std::move(refusal));
  }
  // First pass: the tag, and the whole object checked.
  std::size_t start = in.reader.offset();
  std::optional<std::size_t> variant;
  QM_RETURN_IF_ERROR(in.reader.read_map([&](json::Reader& r, std::string&& key) -> Status {
    if (key == kTagKey) {
      if (variant) return Err(json::Error::duplicate_field(kTagKey));
      QM_ASSIGN_OR_RETURN(variant, read_tag(in));
      return {};
    }
    // A field is read (and its nesting bounded) by the second pass; any
    // other member is skipped here, held to the nesting limit.
    if (is_message_field(key)) return r.skip_value();
    return wire::skip_nested(in);
  }));
  if (!variant) return Err(json::Error::missing_field(kTagKey));

  // Second pass: the object again, as the variant's fields.
  std::string_view rest = in.input.substr(start);
  json::Reader again(rest);
  Source fields{again, rest};
  const VariantOps& ops = kOps[*variant];
  ops.emplace(out);
  auto read = again.read_struct(
      *ops.shape, [&](json::Reader&, std::size_t i) { return ops.read_field(fields, out, i); });
  if (!read) return Err(shift(in.input, start, std::move(read).error()));
  return {};
}

template <class V>
Status write_variant(json::Writer& w, std::size_t index, const V& v) {
  w.begin_object();
  w.key(kTagKey);
  w.string(kTags[index]);
  QM_RETURN_IF_ERROR(wire::write_fields<V>(w, RecordTable<V>::fields, v));
  w.end_object();
  return {};
}

}  // namespace

std::string_view RunnerMessage::wire_tag() const { return kTags[value.index()]; }

json::JsonResult<std::string> encode_runner_payload(const RunnerMessage& message) {
  std::string payload;
  payload.reserve(128);
  json::StringSink sink(payload);
  json::Writer w(sink);
  w.begin_object();
  w.key(kFrameFields[0].name);
  w.unsigned_integer(RUNNER_PROTOCOL_VERSION);
  w.key(kFrameFields[1].name);
  QM_RETURN_IF_ERROR(std::visit(
      [&](const auto& v) { return write_variant(w, message.value.index(), v); }, message.value));
  w.end_object();
  w.flush();
  return payload;
}

json::JsonResult<RunnerFrame> decode_runner_payload(std::string_view payload) {
  json::Reader reader(payload);
  Source in{reader, payload};
  RunnerFrame frame;
  QM_RETURN_IF_ERROR(reader.read_document([&](json::Reader& r) {
    return r.read_struct(kFrameShape, [&](json::Reader&, std::size_t field) -> Status {
      if (field == 0) return wire::U32::read(in, frame.version);
      return read_message(in, frame.message);
    });
  }));
  return frame;
}

}  // namespace quillmere::windows::runner
