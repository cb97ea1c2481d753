#include "policy/ip_address.h"

#include <charconv>

namespace quillmere::policy {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimals 0 to 255 without leading zeros, written into out[0..3].
bool parse_ipv4_bytes(std::string_view text, uint8_t* out) {
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && is_digit(text[at]) && at - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    std::size_t length = at - start;
    if (length == 0 || value > 255) return false;
    if (length > 1 && text[start] == '0') return false;
    if (at < text.size() && is_digit(text[at])) return false;
    out[part] = static_cast<uint8_t>(value);
  }
  return at == text.size();
}

}  // namespace

bool IpAddress::is_v4_mapped() const {
  if (!is_v6()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddress IpAddress::unmapped() const {
  if (!is_v4_mapped()) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddress::to_string() const {
  // Written without a formatted print: every connection's policy check
  // writes an address.
  auto dotted = [](std::string out, const uint8_t* quad) {
    char buffer[15];  // 255.255.255.255
    char* at = buffer;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *at++ = '.';
      // A byte's digits by hand: at most three, so the bound is plain (an
      // unchecked to_chars left a path past the buffer).
      unsigned value = quad[i];
      if (value >= 100) *at++ = static_cast<char>('0' + value / 100);
      if (value >= 10) *at++ = static_cast<char>('0' + value / 10 % 10);
      *at++ = static_cast<char>('0' + value % 10);
    }
    out.append(buffer, at);
    return out;
  };
  if (is_v4()) return dotted({}, bytes.data());
  if (is_v4_mapped()) return dotted("::ffff:", bytes.data() + 12);
  // The longest run of two or more zero groups becomes "::", the first one
  // when runs tie (RFC 5952 section 4.2).
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (group(i) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    char hex[4];
    out.append(hex, std::to_chars(hex, hex + sizeof hex, group(i), 16).ptr);
  }
  return out;
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  uint8_t octets[4];
  if (!parse_ipv4_bytes(text, octets)) return std::nullopt;
  return IpAddress::v4(octets[0], octets[1], octets[2], octets[3]);
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  // Groups before and after the one "::", each of one to four hex digits;
  // the last piece may be a dotted IPv4 address standing for two groups.
  uint16_t head[8], tail[8];
  int head_count = 0, tail_count = 0;
  bool compressed = false;
  std::size_t at = 0;
  if (text.starts_with("::")) {
    compressed = true;
    at = 2;
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }
  auto count = [&] { return head_count + tail_count; };
  auto push = [&](uint16_t value) {
    if (compressed)
      tail[tail_count++] = value;
    else
      head[head_count++] = value;
  };
  while (at < text.size()) {
    if (count() >= 8) return std::nullopt;
    std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && at - start < 4 && hex_value(text[at]) >= 0) {
      value = value << 4 | static_cast<unsigned>(hex_value(text[at]));
      ++at;
    }
    if (at < text.size() && text[at] == '.') {
      // An embedded IPv4 address ends the text and takes two groups.
      if (count() > 6) return std::nullopt;
      uint8_t octets[4];
      if (!parse_ipv4_bytes(text.substr(start), octets)) return std::nullopt;
      push(static_cast<uint16_t>(octets[0] << 8 | octets[1]));
      push(static_cast<uint16_t>(octets[2] << 8 | octets[3]));
      at = text.size();
      break;
    }
    if (at == start) return std::nullopt;
    push(static_cast<uint16_t>(value));
    if (at == text.size()) break;
    if (text[at] != ':') return std::nullopt;
    ++at;
    if (at < text.size() && text[at] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      ++at;
    } else if (at == text.size()) {
      return std::nullopt;  // a single trailing ':'
    }
  }
  if (compressed ? count() > 7 : count() != 8) return std::nullopt;
  std::array<uint8_t, 16> octets{};
  auto put = [&](int index, uint16_t value) {
    octets[2 * index] = static_cast<uint8_t>(value >> 8);
    octets[2 * index + 1] = static_cast<uint8_t>(value);
  };
  for (int i = 0; i < head_count; ++i) put(i, head[i]);
  for (int i = 0; i < tail_count; ++i) put(8 - tail_count + i, tail[i]);
  return IpAddress::v6(octets);
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return v4;
  return parse_ipv6(text);
}

}  // namespace quillmere::policy
