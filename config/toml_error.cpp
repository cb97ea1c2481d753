// The failure value of parsing and reading, and its rendering with the
// offending line of the document.
#include <algorithm>

#include "base/utf8.h"
#include "config/toml.h"

namespace quillmere::config::toml {

namespace {

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The line as shown: a stray byte becomes U+FFFD so the report is UTF-8.
std::string displayable(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  const unsigned char* p = bytes(line);
  const unsigned char* end = p + line.size();
  while (p < end) {
    // Zero means that no valid sequence starts here. Stepping one byte then keeps the loop moving
    // and resumes at the next possible start, so `k\xFF` shows as `k` and one U+FFFD.
    std::size_t n = utf8::sequence_length(p, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

}  // namespace

Error Error::at(std::string message, Span span) {
  Error error;
  error.message = std::move(message);
  error.span = span;
  return error;
}

// Errors travel from the inner reader outwards, so each key goes in front: adding `stdin` and then
// `stdio` gives the path `stdio.stdin`.
Error& Error::in_key(std::string key) {
  key_path.insert(key_path.begin(), std::move(key));
  return *this;
}

// The first span given stays, so outer callers cannot replace a more precise inner position.
Error& Error::place(Span where) {
  if (!span) span = where;
  return *this;
}

Error& Error::in_entry(std::string key, Span value_span) {
  place(value_span);
  return in_key(std::move(key));
}

// The text is copied, so the error can outlive the buffer that was parsed.
Error& Error::with_source(std::string_view text) {
  source = std::string(text);
  return *this;
}

std::optional<Location> Error::location() const {
  if (!source) return std::nullopt;
  return location(*source);
}

std::optional<Location> Error::location(std::string_view text) const {
  if (!span) return std::nullopt;
  std::size_t start = std::min(span->start, text.size());
  std::string_view before = text.substr(0, start);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  Location location;
  location.line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  location.column = 1 + utf8::count_characters(bytes(text) + line_start, bytes(text) + start);
  location.offset = start;
  // The length comes from the span as given, not cut to the text; a reversed span counts as 0.
  location.length = span->end >= span->start ? span->end - span->start : 0;
  return location;
}

std::string Error::display() const {
  std::string out;
  // Without both a span and the text there is no line to show, so the key path tells the place
  // instead.
  if (!span || !source) {
    out = message;
    out += '\n';
    if (!key_path.empty()) {
      out += "in `";
      for (std::size_t i = 0; i < key_path.size(); ++i) {
        if (i) out += '.';
        out += key_path[i];
      }
      out += "`\n";
    }
    return out;
  }
  std::string_view text = *source;
  Location where = *location();
  std::size_t start = where.offset;
  std::size_t line_start = 0;
  if (std::size_t nl = text.substr(0, start).rfind('\n'); nl != std::string_view::npos)
    line_start = nl + 1;
  std::size_t line_end = text.find('\n', start);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::size_t shown_end = line_end;
  if (shown_end > line_start && text[shown_end - 1] == '\r') --shown_end;

  // Carets stay on the first line of the span, and max() covers a reversed one. If the span starts
  // at the line feed of a CRLF, this end lies before `start` and the count falls to zero.
  std::size_t marked_end = std::min(std::max(span->end, start), shown_end);
  std::size_t carets = marked_end > start
                           ? utf8::count_characters(bytes(text) + start, bytes(text) + marked_end)
                           : 0;
  // An empty span still gets one caret to show its place.
  carets = std::max<std::size_t>(carets, 1);

  std::string line_number = std::to_string(where.line);
  // One wider than the number, so the bars line up under `11 |` as well as `2 |`.
  std::string gutter(line_number.size() + 1, ' ');
  out += "TOML parse error at line ";
  out += line_number;
  out += ", column ";
  out += std::to_string(where.column);
  out += '\n';
  out += gutter;
  out += "|\n";
  out += line_number;
  out += " | ";
  out += displayable(text.substr(line_start, shown_end - line_start));
  out += '\n';
  out += gutter;
  out += '|';
  // One of these spaces matches the blank after the bar above; the other column - 1 stand under
  // the characters before the mark.
  out.append(static_cast<std::size_t>(where.column), ' ');
  out.append(carets, '^');
  out += '\n';
  out += message;
  out += '\n';
  return out;
}

}  // namespace quillmere::config::toml
