/*
 * Rewrites comma-separated address and port lists into another spelling with the same meaning.
 * Both public functions cut the text with the same splitter and build their output back to front.
 * They differ on input they cannot parse: an odd address entry is kept by itself while the others
 * are still converted, but one odd port piece makes the whole port text come back untouched.
 * Nothing is shared between calls.
 */
#include "win32/standin/firewall_spelling.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere::win32::standin {
namespace {

// Yields at least one piece: empty text gives one empty piece, and neighbouring separators give an
// empty piece between them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only, at most `max`.
std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t max) {
  // Five characters are enough for 65535, the largest max used here, and cannot overflow the
  // value. Leading zeros pass, so "00080" reads as 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what refuses
  // "80x".
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> ipv4(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t address = 0;
  for (std::string_view part : parts) {
    auto octet = decimal(part, 255);
    // "0" is accepted but "010" is not, since some parsers read a leading zero as octal.
    if (!octet || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    address = address << 8 | *octet;
  }
  return address;
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string spelled_address(std::string_view piece) {
  std::string_view entry = trim(piece);
  std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::string(entry);
  auto address = ipv4(entry.substr(0, slash));
  // A suffix that is already a netmask is longer than five characters, so it fails here and the
  // entry stays as it is.
  auto prefix = decimal(entry.substr(slash + 1), 32);
  if (!address || !prefix) return std::string(entry);
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0. For /8 the shift
  // is 24, giving 255.0.0.0.
  std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
  return dotted(*address & mask) + "/" + dotted(mask);
}

}  // namespace

std::string windows_spelled_addresses(std::string_view text) {
  auto pieces = split(text, ',');
  std::string out;
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (!out.empty()) out += ',';
    out += spelled_address(*piece);
  }
  return out;
}

std::string windows_spelled_ports(std::string_view text) {
  struct Range {
    std::uint32_t first;
    std::uint32_t last;
  };
  std::vector<Range> ranges;
  for (std::string_view piece : split(text, ',')) {
    piece = trim(piece);
    std::size_t dash = piece.find('-');
    auto first = decimal(piece.substr(0, dash), 65535);
    // A single port becomes a range of itself; "80-" has an empty end and fails.
    auto last = dash == std::string_view::npos ? first : decimal(piece.substr(dash + 1), 65535);
    if (!first || !last || *first == 0 || *first > *last) return std::string(text);
    ranges.push_back({*first, *last});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> merged;
  for (const Range& range : ranges) {
    // With the ranges sorted by start, only the last merged one can meet the next. For 1-9, 80,
    // 81: 80 is above 10 and opens a new range, then 81 equals 80 + 1 and extends it.
    if (!merged.empty() && range.first <= merged.back().last + 1) {
      // The maximum matters when a range lies inside the previous one: 5-9 after 1-100 must leave
      // 100.
      merged.back().last = std::max(merged.back().last, range.last);
    } else {
      merged.push_back(range);
    }
  }
  std::string out;
  for (auto range = merged.rbegin(); range != merged.rend(); ++range) {
    if (!out.empty()) out += ',';
    out += std::to_string(range->first);
    if (range->last != range->first) out += "-" + std::to_string(range->last);
  }
  return out;
}

}  // namespace quillmere::win32::standin
