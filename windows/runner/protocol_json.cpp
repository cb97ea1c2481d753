// The JSON of the envelope and the seven messages. A message is internally
// tagged: its `type` may stand anywhere among its keys, so an object form is
// read twice, in place both times (no value tree is built): once to find the
// tag and check the whole object, then again as the tagged variant's fields.
#include <array>
#include <optional>
#include <utility>

#include "base/json_record.h"
#include "base/utf8.h"
#include "windows/runner/protocol.h"
#include "windows/runner/records_json.h"

namespace quillmere::windows::runner {
namespace runner_message {

using M = RunnerMessage;

// A message's members beside its tag, named as a variant of RunnerMessage.
template <class V, class... Members>
constexpr auto message_record(std::string_view name, Members... members) {
  auto record = json::record<V>(name, members...);
  record.kind = "struct variant";
  return record;
}

constexpr auto json_record(const M::BootstrapRunner*) {
  using V = M::BootstrapRunner;
  return message_record<V>(
      "RunnerMessage::BootstrapRunner", json::member<&V::process_id>("process_id"),
      json::member<&V::process_handle>("process_handle"),
      json::member<&V::thread_handle>("thread_handle"), json::member<&V::logon_sid>("logon_sid"));
}
constexpr auto json_record(const M::ParentIdentity*) {
  using V = M::ParentIdentity;
  return message_record<V>("RunnerMessage::ParentIdentity",
                           json::member<&V::process_handle>("process_handle"),
                           json::member<&V::token_handle>("token_handle"));
}
constexpr auto json_record(const M::Ready*) {
  return message_record<M::Ready>("RunnerMessage::Ready");
}
constexpr auto json_record(const M::Spawn*) {
  return message_record<M::Spawn>("RunnerMessage::Spawn",
                                  json::member<&M::Spawn::request>("request"));
}
constexpr auto json_record(const M::Spawned*) {
  return message_record<M::Spawned>("RunnerMessage::Spawned",
                                    json::member<&M::Spawned::process_id>("process_id"));
}
constexpr auto json_record(const M::Exited*) {
  return message_record<M::Exited>("RunnerMessage::Exited",
                                   json::member<&M::Exited::exit_code>("exit_code"));
}
constexpr auto json_record(const M::Failed*) {
  return message_record<M::Failed>("RunnerMessage::Failed",
                                   json::member<&M::Failed::failure>("failure"));
}

}  // namespace runner_message

namespace {

using json::InPlace;
using json::Status;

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
  Status (*read_field)(InPlace&, RunnerMessage&, std::size_t);
};

template <class V>
constexpr VariantOps ops_of() {
  return {
      &json::shape<V>(),
      [](RunnerMessage& out) { out.value.template emplace<V>(); },
      [](InPlace& in, RunnerMessage& out, std::size_t i) -> Status {
        return json::read_record_member(in, i, std::get<V>(out.value));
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
  for (const auto& field : json::shape<V>().fields) {
    if (field.name == key) return true;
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
json::JsonResult<std::size_t> read_tag(InPlace& in) {
  if (in.peek() == '"') return in.reader.read_unit_variant(kTags);
  QM_ASSIGN_OR_RETURN(json::Error refusal,
                      json::in_place::invalid_type_here(in, "variant identifier"));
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
Status read_positional_message(InPlace& in, RunnerMessage& out) {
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
    return json::in_place::skip(in);
  }));
  if (!variant) return Err(json::Error::missing_field(kTagKey));
  return json::in_place::check_positional_count(count, *kOps[*variant].shape);
}

Status read_message(InPlace& in, RunnerMessage& out) {
  char c = in.peek();
  if (c == '[') return read_positional_message(in, out);
  if (c != '{') {
    QM_ASSIGN_OR_RETURN(json::Error refusal,
                        json::in_place::invalid_type_here(in, kMessageExpecting));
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
    return json::in_place::skip(in);
  }));
  if (!variant) return Err(json::Error::missing_field(kTagKey));

  // Second pass: the object again, as the variant's fields.
  std::string_view rest = in.input.substr(start);
  json::Reader again(rest);
  InPlace fields{again, rest};
  const VariantOps& ops = kOps[*variant];
  ops.emplace(out);
  auto read = again.read_struct(
      *ops.shape, [&](json::Reader&, std::size_t i) { return ops.read_field(fields, out, i); });
  if (!read) return Err(shift(in.input, start, std::move(read).error()));
  return {};
}

template <class V>
void write_variant(json::Writer& w, std::size_t index, const V& v) {
  w.begin_object();
  w.key(kTagKey);
  w.string(kTags[index]);
  json::write_record_members(w, v);
  w.end_object();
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
  std::visit([&](const auto& v) { write_variant(w, message.value.index(), v); }, message.value);
  w.end_object();
  w.flush();
  // The writer copies texts as they are; the peer's reader refuses anything
  // but UTF-8, so such a message is refused here instead of sent.
  if (!utf8::is_valid(payload)) {
    return Err(json::Error::custom("text contains invalid UTF-8 characters"));
  }
  return payload;
}

json::JsonResult<RunnerFrame> decode_runner_payload(std::string_view payload) {
  json::Reader reader(payload);
  InPlace in{reader, payload};
  RunnerFrame frame;
  auto read_field = [&](std::size_t field) -> Status {
    if (field == 0) return json::read_into(in, frame.version);
    return read_message(in, frame.message);
  };
  QM_RETURN_IF_ERROR(reader.read_document([&](json::Reader& r) -> Status {
    if (in.peek() != '{')
      return r.read_struct(kFrameShape,
                           [&](json::Reader&, std::size_t i) { return read_field(i); });
    // The reader's own struct read skips an undeclared member at any depth;
    // here it counts against the nesting limit like every other value.
    bool seen[std::size(kFrameFields)] = {};
    QM_RETURN_IF_ERROR(r.read_map([&](json::Reader&, std::string&& key) -> Status {
      for (std::size_t i = 0; i < std::size(kFrameFields); ++i) {
        if (key != kFrameFields[i].name) continue;
        if (seen[i]) return Err(json::Error::duplicate_field(kFrameFields[i].name));
        seen[i] = true;
        return read_field(i);
      }
      return json::in_place::skip(in);
    }));
    for (std::size_t i = 0; i < std::size(kFrameFields); ++i) {
      if (!seen[i]) return Err(json::Error::missing_field(kFrameFields[i].name));
    }
    return {};
  }));
  return frame;
}

}  // namespace quillmere::windows::runner
