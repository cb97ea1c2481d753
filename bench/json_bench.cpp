// Reading and writing JSON: typed reading through the record reader,
// skipping, compact writing into SHA-256, and, beside RapidJSON where it is
// installed, writing and capturing the two documents the system handles most:
// a 1 KB request (compact) and a 1 MB grant store (pretty). The RapidJSON
// writers produce the same bytes (checked before timing).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "permissions/request.h"
#include "permissions/store_document.h"

#ifdef QUILLMERE_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

using namespace quillmere;
using namespace quillmere::json;

// Returns the hex SHA-256 of the index written in decimal, hashing each index once and keeping it
// in a static vector. On an empty cache grant_id(2) adds the digests of "0", "1" and "2", then
// returns the last. The reference points into the vector, so a later call with a larger index can
// move the strings and leave it dangling; i must not be negative.
const std::string& grant_id(int i) {
  static std::vector<std::string> ids;
  while (static_cast<int>(ids.size()) <= i) ids.push_back(sha256_hex(std::to_string(ids.size())));
  return ids[static_cast<std::size_t>(i)];
}

// Emits a smaller grant than store_document builds: four keys, with the id serving both as map key
// and as request_digest. kGrant in read_store lists the same four keys, so the two have to change
// together.
void write_store(Writer& w, int grants) {
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(2);
  w.key("grants");
  w.begin_object();
  for (int i = 0; i < grants; ++i) {
    // Stays valid for the whole iteration because nothing below calls grant_id again before the
    // id's last use.
    const std::string& id = grant_id(i);
    w.key(id);
    w.begin_object();
    w.key("request_digest");
    w.string(id);
    w.key("tool_id");
    w.string("quillmere-python");
    w.key("approved");
    w.begin_array();
    for (int k = 0; k < 4; ++k) {
      w.begin_object();
      w.key("operation");
      w.string("read");
      w.key("path");
      // The path holds single backslashes in memory, which JSON must escape, so each path puts the
      // escaping code to work when written and the unescaping code when read.
      w.string("C:\\work\\repo\\dir" + std::to_string(k));
      w.end_object();
    }
    w.end_array();
    w.key("issued_at");
    w.unsigned_integer(1767225600);
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

std::string store_text(int grants, Style style) {
  std::string out;
  StringSink sink(out);
  Writer w(sink, style);
  write_store(w, grants);
  // The return value is formed before the writer's destructor runs, so the text has to be complete
  // in out by this point.
  w.flush();
  return out;
}

constexpr std::string_view kOperations[] = {"read", "write", "deny"};

// Walks the document with one nested callback per level and adds one to paths for each capability,
// so 100 grants from write_store give 400. The field number a callback receives is the position in
// its shape's Field array; reordering an array without changing the tests below would read values
// as the wrong type.
Status read_store(Reader& r, std::size_t& paths) {
  static constexpr Field kDoc[] = {{"schema_version"}, {"grants", Missing::kDefault}};
  static constexpr Field kGrant[] = {{"request_digest"}, {"tool_id"}, {"approved"}, {"issued_at"}};
  static constexpr Field kCap[] = {{"operation"}, {"path"}};
  static constexpr StructShape kDocShape{"StoreDocument", kDoc};
  static constexpr StructShape kGrantShape{"StoredGrant", kGrant};
  static constexpr StructShape kCapShape{"FilesystemCapability", kCap};
  // One scratch string shared by the digests, tool ids and paths; each read replaces the last,
  // since only the cost of decoding matters here.
  std::string text;
  return r.read_struct(kDocShape, [&](Reader& r, std::size_t field) -> Status {
    if (field == 0) {
      // The number is parsed and dropped; only a failure travels outwards.
      QM_RETURN_IF_ERROR(r.read_u32());
      return {};
    }
    return r.read_map([&](Reader& r, std::string&&) -> Status {
      return r.read_struct(kGrantShape, [&](Reader& r, std::size_t field) -> Status {
        if (field == 3) {
          QM_RETURN_IF_ERROR(r.read_u64());
          return {};
        }
        // issued_at has returned above and approved is 2, so this takes the two remaining strings,
        // request_digest (0) and tool_id (1).
        if (field != 2) return r.read_string_into(text);
        return r.read_seq([&](Reader& r) -> Status {
          return r.read_struct(kCapShape, [&](Reader& r, std::size_t field) -> Status {
            if (field == 0) {
              QM_RETURN_IF_ERROR(r.read_unit_variant(kOperations));
              return {};
            }
            ++paths;
            return r.read_string_into(text);
          });
        });
      });
    });
  });
}

// The text is built once, ahead of the loop, so only reading is timed. The path count restarts in
// every iteration and goes to DoNotOptimize, which keeps the compiler from discarding the work.
void BM_ReadStoreRecords(benchmark::State& state) {
  std::string text = store_text(static_cast<int>(state.range(0)), Style::kPretty);
  for (auto _ : state) {
    std::size_t paths = 0;
    Reader reader(text);
    auto ok = reader.read_document([&](Reader& r) { return read_store(r, paths); });
    if (!ok) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(paths);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStoreRecords)->Arg(100)->Arg(1000)->Arg(10000);

// Uses the same pretty text as BM_ReadStoreRecords at 1000 grants, so the gap between the two
// shows what matching fields and decoding values costs over passing across them.
void BM_SkipStore(benchmark::State& state) {
  std::string text = store_text(static_cast<int>(state.range(0)), Style::kPretty);
  for (auto _ : state) {
    Reader reader(text);
    benchmark::DoNotOptimize(reader.skip_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipStore)->Arg(1000);

void BM_CompactStoreIntoSha256(benchmark::State& state) {
  int grants = static_cast<int>(state.range(0));
  // Fills the id cache for indexes 0 to grants before the loop, so that the hashing of ids is not
  // timed along with the hashing of the document.
  grant_id(grants);
  // The hashing loop leaves no text to measure, so the byte count comes from a separate compact
  // rendering. It fits only while the writer below, given no style, writes compactly too.
  std::size_t size = store_text(grants, Style::kCompact).size();
  for (auto _ : state) {
    Sha256 hasher;
    {
      // The inner block destroys the writer and then the sink before the digest is taken; there is
      // no explicit flush here as there is in store_text.
      Sha256Sink sink(hasher);
      Writer w(sink);
      write_store(w, grants);
    }
    benchmark::DoNotOptimize(hasher.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CompactStoreIntoSha256)->Arg(100)->Arg(1000);

// ---------------------------------------------------------------------------
// The request and the store document, side by side with RapidJSON.

permissions::PermissionSet capabilities(int n, int paths) {
  using namespace permissions;
  // The set is moved into each call and assigned back from its result. Every third path is a
  // write, starting with the first: 14 paths give writes at k = 0, 3, 6, 9 and 12 and nine reads,
  // while 4 paths give two of each. Only the paths depend on n.
  PermissionSet set;
  for (int k = 0; k < paths; ++k) {
    set = PermissionSet::with_filesystem(
        std::move(set),
        {k % 3 == 0 ? FilesystemAccess::Write : FilesystemAccess::Read,
         "C:\\Users\\dev\\work\\repo" + std::to_string(n) + "\\src\\module" + std::to_string(k)});
  }
  set = PermissionSet::with_network(std::move(set), {"network://enabled"});
  set = PermissionSet::with_network(std::move(set), {"*.example.com"});
  set = PermissionSet::with_child_process(std::move(set), {"C:\\tools\\git\\bin\\git.exe"});
  return set;
}

// Only the version varies with n, so identity(7) has version "0.5.7" and shares its digests with
// all the others.
permissions::ToolIdentity identity(int n) {
  return {"quillmere-python",   "0.5." + std::to_string(n),           sha256_hex("manifest"),
          sha256_hex("config"), permissions::TargetPlatform::Windows, "x86_64"};
}

// About 1 KB of compact JSON.
const permissions::PermissionRequest& request_document() {
  // Built on the first call and kept, so the benchmarks that fetch it before their loops share one
  // object and never time its construction.
  static const permissions::PermissionRequest request =
      permissions::PermissionRequest::from_identity(identity(0), capabilities(0, 14)).value();
  return request;
}

// About 1 MB of pretty JSON.
const permissions::StoreDocument& store_document() {
  static const permissions::StoreDocument document = [] {
    permissions::StoreDocument out;
    // 720 grants of four paths each come to roughly 1.4 KB of pretty text per grant.
    for (int i = 0; i < 720; ++i) {
      permissions::ToolIdentity who = identity(i);
      // The values are matched to members by position. Several neighbours are strings, so swapping
      // two of them would still compile and quietly change the document.
      permissions::StoredGrant grant{
          grant_id(i),
          who.tool_id,
          who.tool_version,
          who.manifest_digest,
          who.config_digest,
          who.platform,
          who.architecture,
          capabilities(i, 4),
          permissions::ApprovalPersistence::Persistent,
          i % 2 == 0 ? std::optional<std::uint64_t>{} : std::optional<std::uint64_t>{1798761600},
          1767225600};
      // The ids differ for each index, so no entry is dropped as a duplicate and the document
      // holds all 720.
      out.grants.emplace(grant_id(i), std::move(grant));
    }
    return out;
  }();
  return document;
}

std::string request_text() { return request_document().to_json(); }
// Unlike the overload taking a grant count, this renders the full StoreDocument through its own
// writer.
std::string store_text() { return store_document().to_pretty_json(); }

void BM_WriteRequest(benchmark::State& state) {
  const auto& request = request_document();
  std::size_t size = request.to_json().size();
  // Each iteration builds and frees a new string, a cost rapid_request also bears by returning
  // one.
  for (auto _ : state) benchmark::DoNotOptimize(request.to_json());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteRequest);

void BM_WriteStore(benchmark::State& state) {
  const auto& document = store_document();
  std::size_t size = document.to_pretty_json().size();
  for (auto _ : state) benchmark::DoNotOptimize(document.to_pretty_json());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteStore);

void BM_CaptureRequest(benchmark::State& state) {
  std::string text = request_text();
  for (auto _ : state) {
    Reader reader(text);
    benchmark::DoNotOptimize(reader.read_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CaptureRequest);

void BM_CaptureStore(benchmark::State& state) {
  std::string text = store_text();
  for (auto _ : state) {
    Reader reader(text);
    benchmark::DoNotOptimize(reader.read_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CaptureStore);

#ifdef QUILLMERE_BENCH_RAPIDJSON

// Templated on the writer so that the compact request and the pretty store share it. Keys have to
// come in the order the project's own writer uses, because the outputs are compared byte for byte.
template <class W>
void rapid_set(W& w, const permissions::PermissionSet& set) {
  w.StartObject();
  w.Key("filesystem");
  w.StartArray();
  for (const auto& c : set.filesystem) {
    w.StartObject();
    w.Key("operation");
    std::string_view op = enum_text(c.operation);
    // Lengths are passed explicitly because a string_view need not end in a null character.
    w.String(op.data(), static_cast<rapidjson::SizeType>(op.size()));
    w.Key("path");
    w.String(c.path.data(), static_cast<rapidjson::SizeType>(c.path.size()));
    w.EndObject();
  }
  w.EndArray();
  w.Key("network");
  w.StartArray();
  for (const auto& c : set.network) {
    w.StartObject();
    w.Key("endpoint");
    w.String(c.endpoint.data(), static_cast<rapidjson::SizeType>(c.endpoint.size()));
    w.EndObject();
  }
  w.EndArray();
  w.Key("child_processes");
  w.StartArray();
  for (const auto& c : set.child_processes) {
    w.StartObject();
    w.Key("program");
    w.String(c.program.data(), static_cast<rapidjson::SizeType>(c.program.size()));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

template <class W>
void rapid_text(W& w, std::string_view key, std::string_view value) {
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

std::string rapid_request(const permissions::PermissionRequest& r) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  rapid_text(w, "tool_id", r.tool_id());
  rapid_text(w, "tool_version", r.tool_version());
  rapid_text(w, "manifest_digest", r.manifest_digest());
  rapid_text(w, "config_digest", r.config_digest());
  rapid_text(w, "platform", enum_text(r.platform()));
  rapid_text(w, "architecture", r.architecture());
  w.Key("capabilities");
  rapid_set(w, r.capabilities());
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string rapid_store(const permissions::StoreDocument& d) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
  // RapidJSON indents by four spaces unless told otherwise, which would make the bytes differ.
  w.SetIndent(' ', 2);
  w.StartObject();
  w.Key("schema_version");
  w.Uint(d.schema_version);
  w.Key("grants");
  w.StartObject();
  for (const auto& [key, g] : d.grants) {
    w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    w.StartObject();
    rapid_text(w, "request_digest", g.request_digest);
    rapid_text(w, "tool_id", g.tool_id);
    rapid_text(w, "tool_version", g.tool_version);
    rapid_text(w, "manifest_digest", g.manifest_digest);
    rapid_text(w, "config_digest", g.config_digest);
    rapid_text(w, "platform", enum_text(g.platform));
    rapid_text(w, "architecture", g.architecture);
    w.Key("approved");
    rapid_set(w, g.approved);
    rapid_text(w, "scope", enum_text(g.scope));
    w.Key("expires_at");
    // A grant without an expiry still writes the key, with null. In store_document that is every
    // even-numbered grant, so both branches run equally often.
    if (g.expires_at) {
      w.Uint64(*g.expires_at);
    } else {
      w.Null();
    }
    w.Key("issued_at");
    w.Uint64(g.issued_at);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void BM_RapidJsonWriteRequest(benchmark::State& state) {
  const auto& request = request_document();
  std::string ours = request.to_json();
  // Compared once, outside the timing. After SkipWithError the loop below runs no iterations, so a
  // mismatch reports an error instead of a time.
  if (rapid_request(request) != ours) state.SkipWithError("the outputs differ");
  for (auto _ : state) benchmark::DoNotOptimize(rapid_request(request));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ours.size()));
}
BENCHMARK(BM_RapidJsonWriteRequest);

void BM_RapidJsonWriteStore(benchmark::State& state) {
  const auto& document = store_document();
  std::string ours = document.to_pretty_json();
  if (rapid_store(document) != ours) state.SkipWithError("the outputs differ");
  for (auto _ : state) benchmark::DoNotOptimize(rapid_store(document));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ours.size()));
}
BENCHMARK(BM_RapidJsonWriteStore);

// The document is created and destroyed inside the loop, so its allocations and their release
// count towards the time. Parse copies the strings it needs and leaves the text unchanged for the
// next iteration.
void rapid_capture(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RapidJsonCaptureRequest(benchmark::State& state) { rapid_capture(state, request_text()); }
BENCHMARK(BM_RapidJsonCaptureRequest);

// The temporary string lives until rapid_capture returns, so the reference it takes stays valid
// throughout the loop.
void BM_RapidJsonCaptureStore(benchmark::State& state) { rapid_capture(state, store_text()); }
BENCHMARK(BM_RapidJsonCaptureStore);

#endif  // QUILLMERE_BENCH_RAPIDJSON

}  // namespace
