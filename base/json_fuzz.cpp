// Feeds arbitrary bytes to the reader in its three ways of reading (records,
// captured values, skipping) and checks that they agree: whatever a captured
// read accepts, a skip accepts too and ends at the same byte, and every
// failure is placed on a line and column inside the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/fuzz_json_fragments.h"
#include "base/json.h"

namespace {

using namespace quillmere;
using namespace quillmere::json;

// Shared by the record's "e" field and the tagged read, so one spelling in the input can reach
// both.
constexpr std::string_view kVariants[] = {"linux", "macos", "windows"};

// The case numbers below follow the order of kFields, so a field added or moved there must be
// moved in the switch too.
Status read_record(Reader& r, int depth) {
  static constexpr Field kFields[] = {{"n"},
                                      {"s", Missing::kAbsentInObject},
                                      {"e", Missing::kDefault},
                                      {"list", Missing::kDefault}};
  static constexpr StructShape kShape{"Record", kFields};
  return r.read_struct(kShape, [&](Reader& r, std::size_t field) -> Status {
    switch (field) {
      case 0:
        QM_RETURN_IF_ERROR(r.read_u64());
        break;
      // read_null passes nothing but white space when the value is not null, so read_string can
      // still take it.
      case 1: {
        QM_ASSIGN_OR_RETURN(bool null, r.read_null());
        if (!null) {
          QM_RETURN_IF_ERROR(r.read_string());
        }
        break;
      }
      case 2:
        QM_RETURN_IF_ERROR(r.read_unit_variant(kVariants));
        break;
      default:
        return r.read_seq([&](Reader& r) -> Status {
          // Bounds the recursion of read_record: the record at depth 201 is still read, but the
          // elements of its list are skipped.
          if (depth > 200) return r.skip_value();
          return read_record(r, depth + 1);
        });
    }
    return {};
  });
}

void check_placed(const Error& error, std::size_t size) {
  if (!error.placed() || error.column > size || error.display().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  Reader captured(input);
  auto value = captured.read_value();
  Reader skipped(input);
  auto skip = skipped.skip_value();
  if (value) {
    // The agreement is checked one way. A skip may accept what a capture refuses, such as 1e400 or
    // a string that is not UTF-8, so a failed capture says nothing about the skip.
    if (!skip || skipped.offset() != captured.offset()) std::abort();
  } else {
    check_placed(value.error(), size);
  }

  auto record = Reader(input).read_document([](Reader& r) { return read_record(r, 0); });
  if (!record) check_placed(record.error(), size);

  auto tagged = Reader(input).read_document(
      [](Reader& r) { return r.read_tagged("type", kVariants, "internally tagged enum Message"); });
  if (tagged) {
    static constexpr Field kFields[] = {{"n"}};
    static constexpr StructShape kShape{"Message::Variant", kFields, "struct variant"};
    // Walks the captured tree with the second set of readers. The input may well lack "n", so
    // either outcome is fine and the result is dropped.
    auto fields = value_reader::read_struct(tagged->second, kShape,
                                            [](const Value& v, std::size_t) -> Status {
                                              QM_RETURN_IF_ERROR(value_reader::read_u32(v));
                                              return {};
                                            });
    (void)fields;
  } else {
    check_placed(tagged.error(), size);
  }
  return 0;
}

extern "C" const char* const* quillmere_fuzz_dictionary() {
  // Static, so the returned pointer stays valid after the call; the closing nullptr marks the end
  // for the caller, which gets no length.
  static const char* const kFragments[] = {
      QM_FUZZ_JSON_FRAGMENTS,
      "\"n\":",
      "\"s\":",
      "\"e\":",
      "\"list\":",
      "\"type\":",
      "\"windows\"",
      "{\"linux\":null}",
      "\\u",
      "\\ud800",
      "\\udc00",
      "\\\\",
      "-",
      "0",
      "1.5e3",
      "18446744073709551616",
      "-0",
      "1e400",
      " \n",
      "\xff",
      nullptr,
  };
  return kFragments;
}
