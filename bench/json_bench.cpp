// Reading and writing a store-sized JSON document: typed reading through the
// record reader, skipping, capturing, and compact writing into SHA-256.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace {

using namespace quillmere;
using namespace quillmere::json;

const std::string& grant_id(int i) {
  static std::vector<std::string> ids;
  while (static_cast<int>(ids.size()) <= i) ids.push_back(sha256_hex(std::to_string(ids.size())));
  return ids[static_cast<std::size_t>(i)];
}

void write_store(Writer& w, int grants) {
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(2);
  w.key("grants");
  w.begin_object();
  for (int i = 0; i < grants; ++i) {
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
  w.flush();
  return out;
}

constexpr std::string_view kOperations[] = {"read", "write", "deny"};

Status read_store(Reader& r, std::size_t& paths) {
  static constexpr Field kDoc[] = {{"schema_version"}, {"grants", Missing::kDefault}};
  static constexpr Field kGrant[] = {{"request_digest"}, {"tool_id"}, {"approved"}, {"issued_at"}};
  static constexpr Field kCap[] = {{"operation"}, {"path"}};
  static constexpr StructShape kDocShape{"StoreDocument", kDoc};
  static constexpr StructShape kGrantShape{"StoredGrant", kGrant};
  static constexpr StructShape kCapShape{"FilesystemCapability", kCap};
  std::string text;
  return r.read_struct(kDocShape, [&](Reader& r, std::size_t field) -> Status {
    if (field == 0) {
      QM_RETURN_IF_ERROR(r.read_u32());
      return {};
    }
    return r.read_map([&](Reader& r, std::string&&) -> Status {
      return r.read_struct(kGrantShape, [&](Reader& r, std::size_t field) -> Status {
        if (field == 3) {
          QM_RETURN_IF_ERROR(r.read_u64());
          return {};
        }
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

void BM_SkipStore(benchmark::State& state) {
  std::string text = store_text(static_cast<int>(state.range(0)), Style::kPretty);
  for (auto _ : state) {
    Reader reader(text);
    benchmark::DoNotOptimize(reader.skip_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipStore)->Arg(1000);

void BM_CaptureStore(benchmark::State& state) {
  std::string text = store_text(static_cast<int>(state.range(0)), Style::kPretty);
  for (auto _ : state) {
    Reader reader(text);
    benchmark::DoNotOptimize(reader.read_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CaptureStore)->Arg(1000);

void BM_CompactStoreIntoSha256(benchmark::State& state) {
  int grants = static_cast<int>(state.range(0));
  grant_id(grants);
  std::size_t size = store_text(grants, Style::kCompact).size();
  for (auto _ : state) {
    Sha256 hasher;
    {
      Sha256Sink sink(hasher);
      Writer w(sink);
      write_store(w, grants);
    }
    benchmark::DoNotOptimize(hasher.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CompactStoreIntoSha256)->Arg(100)->Arg(1000);

}  // namespace
