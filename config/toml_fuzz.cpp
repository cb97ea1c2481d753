// Parses arbitrary bytes, then renders what came out: every value's found
// text and every failure's display. Spans must stay inside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/toml.h"

namespace {

using namespace quillmere::config::toml;

// The end is exclusive, so it may equal the size, and empty spans pass. The trap kills the
// process, which the fuzzer records as a crash on this input.
void check_span(Span span, std::size_t size) {
  if (span.start > span.end || span.end > size) __builtin_trap();
}

// Walks the whole tree. The rendered texts are thrown away; running the renderers on arbitrary
// values is the check.
void visit(const Value& value, std::size_t size) {
  check_span(value.span(), size);
  if (const Table* table = value.as_table()) {
    const Entry* previous = nullptr;
    for (const Entry& entry : *table) {
      check_span(entry.key_span, size);
      // Strictly ascending keys rule out duplicates as well as disorder.
      if (previous != nullptr && !(previous->key < entry.key)) __builtin_trap();
      // Comparing addresses shows that lookup reaches this very entry, not merely one with an
      // equal key.
      if (table->find(entry.key) != &entry) __builtin_trap();
      previous = &entry;
      visit(entry.value, size);
    }
  } else if (const Array* array = value.as_array()) {
    for (const Value& element : *array) visit(element, size);
  } else if (const DateTime* datetime = value.as_datetime()) {
    (void)datetime->to_string();
  }
  (void)found_value_text(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = parse(text);
  if (document) {
    visit(*document, size);
  } else {
    const Error& error = document.error();
    // location() is empty without a span or a source, so this demands that a refusal from parse()
    // carries both.
    if (!error.span || !error.location()) __builtin_trap();
    check_span(*error.span, size);
    (void)error.display();
  }
  return 0;
}

// The closing null marks the end, so no count is needed. The array is static and stays valid after
// the return.
extern "C" const char* const* quillmere_fuzz_dictionary() {
  static const char* const kFragments[] = {
      "[",
      "]",
      "[[",
      "]]",
      "{",
      "}",
      ",",
      "=",
      ".",
      "#",
      "\n",
      "\r\n",
      "\r",
      "\t",
      " ",
      "\"",
      "'",
      "\"\"\"",
      "'''",
      "\\",
      "\\u00e9",
      "\\U0001F600",
      "\\x41",
      "\\e",
      "\\\n",
      "a",
      "a.b",
      "\"k\"",
      "'k'",
      "[a]\n",
      "[[a]]\n",
      "[a.b]\n",
      "a = 1\n",
      "a.b = 2\n",
      "x = { y = 1, z = [1, 2] }\n",
      "0x",
      "0o",
      "0b",
      "_",
      "+",
      "-",
      "e",
      "E",
      "1e308",
      "1e309",
      "18446744073709551615",
      "340282366920938463463374607431768211456",
      "inf",
      "nan",
      "true",
      "false",
      "1979-05-27",
      "T",
      "07:32:00",
      ".999",
      "Z",
      "-07:00",
      "\xC3\xA9",
      "\xEF\xBB\xBF",
      "\xFF",
      "\x7f",
      nullptr,
  };
  return kFragments;
}
