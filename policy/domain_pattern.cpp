#include "policy/domain_pattern.h"

#include <algorithm>
#include <cstdint>

#include "base/ascii.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace quillmere::policy {
namespace {

constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// Visits each code point of strict UTF-8; false on a bad sequence. Host
// texts come from sandboxed clients and may be any bytes.
template <class Visit>
bool decode_utf8(std::string_view text, Visit&& visit) {
  for (std::size_t i = 0; i < text.size();) {
    // An ASCII byte is its own code point, as nearly every host's are.
    if (auto byte = static_cast<unsigned char>(text[i]); byte < 0x80) {
      if (!visit(char32_t{byte}, i, std::size_t{1})) return true;
      ++i;
      continue;
    }
    utf8::CodePoint c = utf8::decode(text, i);
    if (c.length == 0) return false;
    if (!visit(c.value, i, c.length)) return true;
    i += c.length;
  }
  return true;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Text of ASCII bytes alone, as nearly every host's is, is its own code
// points: its white space and control characters are read byte by byte,
// each byte its code point, with no decoding and no call per character.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Text that is not UTF-8 is left whole, for the caller to refuse.
std::string_view trim_white_space(std::string_view text) {
  if (is_ascii(text)) {
    while (!text.empty() && unicode::is_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && unicode::is_white_space(text.back())) text.remove_suffix(1);
    return text;
  }
  std::size_t begin = text.size(), end = 0;
  bool decoded = decode_utf8(text, [&](char32_t c, std::size_t at, std::size_t length) {
    if (!unicode::is_white_space(c)) {
      begin = std::min(begin, at);
      end = at + length;
    }
    return true;
  });
  if (!decoded) return text;
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

bool has_ipv4_zone(std::string_view text) {
  auto percent = text.find('%');
  return percent != std::string_view::npos && parse_ipv4(text.substr(0, percent)).has_value();
}

// An IPv6 address, `%` and the zone after a `%25` or `%` separator. A zone
// belongs to IPv6 only: on IPv4 it would let one address take many
// spellings. With `parsed`, the address goes there too.
std::optional<std::string> normalize_zoned_literal(std::string_view text,
                                                   std::optional<IpAddress>* parsed) {
  for (std::string_view separator : {std::string_view("%25"), std::string_view("%")}) {
    auto at = text.find(separator);
    if (at == std::string_view::npos) continue;
    std::string_view address = text.substr(0, at);
    auto zoned = parse_ipv6(address);
    if (!zoned) continue;
    if (parsed) *parsed = zoned;
    std::string out(address);
    out.push_back('%');
    out.append(text.substr(at + separator.size()));
    return out;
  }
  return std::nullopt;
}

// The normalised text of an IP literal: the text itself when it is an
// address, else its zoned form.
std::optional<std::string> normalize_ip_literal(std::string_view text) {
  if (parse_ip_address(text)) return std::string(text);
  return normalize_zoned_literal(text, nullptr);
}

// With `parsed`: the address of the result when it is an IP literal (before
// its zone), else nothing.
std::string fold_host_name(std::string_view text, std::optional<IpAddress>* parsed) {
  std::string folded(text);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!folded.empty() && folded.back() == '.') folded.pop_back();
  if (parsed) parsed->reset();
  // A whole address is its own normalised text: no second copy of it.
  if (auto whole = parse_ip_address(folded)) {
    if (parsed) *parsed = whole;
    return folded;
  }
  if (auto zoned = normalize_zoned_literal(folded, parsed)) return std::move(*zoned);
  return folded;
}

bool is_port(std::string_view text) {
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// The text holds no white space: normalize_pattern refuses it first.
std::optional<std::string> normalize_host(std::string_view text, std::optional<IpAddress>* parsed) {
  if (text.empty()) return fold_host_name(text, parsed);
  if (text.front() == '[') {
    auto close = text.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (auto literal = normalize_ip_literal(text.substr(1, close - 1))) {
      std::string_view after = text.substr(close + 1);
      if (!after.empty() && !(after.front() == ':' && is_port(after.substr(1))))
        return std::nullopt;
      return fold_host_name(*literal, parsed);
    }
  }
  auto colons = std::count(text.begin(), text.end(), ':');
  if (colons == 0) return fold_host_name(text, parsed);
  if (colons == 1) {
    auto colon = text.find(':');
    if (!is_port(text.substr(colon + 1))) return std::nullopt;
    return fold_host_name(text.substr(0, colon), parsed);
  }
  auto literal = normalize_ip_literal(text);
  if (!literal) return std::nullopt;
  return fold_host_name(*literal, parsed);
}

bool is_valid_label(std::string_view label) {
  if (label.empty()) return false;
  if (find_any_byte(label, "%:@") != std::string_view::npos) return false;
  if (is_ascii(label)) {
    return std::none_of(label.begin(), label.end(),
                        [](char c) { return unicode::is_white_space(c) || is_control(c); });
  }
  bool clean = true;
  bool valid = decode_utf8(label, [&](char32_t c, std::size_t, std::size_t) {
    clean = !unicode::is_white_space(c) && !is_control(c);
    return clean;
  });
  return valid && clean;
}

template <class Visit>
void for_each_label(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      visit(text.substr(start));
      return;
    }
    visit(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool is_valid_domain_pattern(std::string_view text) {
  if (text == "*") return true;
  if (find_any_byte(text, ":%") != std::string_view::npos) {
    if (find_any_byte(text, "*?") != std::string_view::npos) return false;
    if (has_ipv4_zone(text)) return false;
    if (text.find(':') == std::string_view::npos) return true;
    return normalize_ip_literal(text).has_value();
  }
  if (text.starts_with("**."))
    text.remove_prefix(3);
  else if (text.starts_with("*."))
    text.remove_prefix(2);
  if (text.empty()) return false;
  bool valid = true;
  for_each_label(text, [&](std::string_view label) { valid = valid && is_valid_label(label); });
  return valid;
}

bool is_host_name_char(char32_t c) {
  return c == '_' || c == '-' || unicode::is_alphabetic(c) || unicode::is_numeric(c);
}

bool is_valid_host_name(std::string_view name) {
  if (name.size() > kMaxHostLength) return false;
  bool valid = true;
  for_each_label(name, [&](std::string_view label) {
    if (!valid) return;
    if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' ||
        label.back() == '-') {
      valid = false;
      return;
    }
    bool decoded = decode_utf8(label, [&](char32_t c, std::size_t, std::size_t) {
      valid = is_host_name_char(c);
      return valid;
    });
    valid = valid && decoded;
  });
  return valid;
}

std::size_t count_labels(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')) + 1;
}

// RFC 3492, 6.1.
std::uint32_t adapt_bias(std::uint32_t delta, std::uint32_t points, bool first) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// RFC 3492, 6.3, of valid Unicode; nothing where a count would overflow.
std::optional<std::string> punycode(const std::u32string& input) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26;
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out.push_back('-');
  std::uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
  while (handled < input.size()) {
    std::uint32_t m = kMax;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    if (m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      bias = adapt_bias(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

std::optional<std::string> a_label_form(std::string_view text) {
  std::string out;
  bool first = true;
  bool formed = true;
  for_each_label(text, [&](std::string_view label) {
    if (!first) out.push_back('.');
    first = false;
    if (!formed || is_ascii(label)) {
      out.append(label);
      return;
    }
    std::string lower = unicode::to_lower_utf8(label);
    if (is_ascii(lower)) {  // the Kelvin sign, say, lower-cases to `k`
      out += lower;
      return;
    }
    std::u32string points;
    formed = decode_utf8(lower, [&](char32_t c, std::size_t, std::size_t) {
      points.push_back(c);
      return true;
    });
    formed = formed && find_any_byte(lower, "*?") == std::string_view::npos;
    std::optional<std::string> encoded = formed ? punycode(points) : std::nullopt;
    formed = encoded.has_value();
    if (formed) out += "xn--" + *encoded;
  });
  if (!formed) return std::nullopt;
  return out;
}

MatchHost::MatchHost(std::string_view host)
    : MatchHost(host, parse_ip_address(host.substr(0, host.find('%')))) {}

MatchHost::MatchHost(std::string_view host, std::optional<IpAddress> ip) : text(host) {
  auto percent = host.find('%');
  if (!ip) return;
  written = ip;
  address = ip->unmapped();
  // An IPv4 address reads only in its canonical form (no leading zeros), so
  // one without a zone is the canonical text already.
  if (ip->is_v4() && percent == std::string_view::npos) return;
  if (percent != std::string_view::npos) zone = host.substr(percent + 1);
  canonical = address->to_string();
  if (zone) {
    canonical.push_back('%');
    canonical.append(*zone);
  }
  if (canonical == host) canonical.clear();
  if (zone) unzoned = address->to_string();
}

bool DomainMatcher::matches_text(std::string_view host) const {
  if (auto* suffix = std::get_if<Suffix>(&variant_)) {
    std::size_t n = suffix->labels.size();
    std::size_t k = count_labels(host);
    if (k < n || (k == n && !suffix->include_apex)) return false;
    // Compare from the right; labels beyond the suffix are not examined.
    std::size_t end = host.size();
    for (std::size_t i = n; i-- > 0;) {
      std::size_t start = 0;
      if (end > 0) {
        auto dot = host.rfind('.', end - 1);
        if (dot != std::string_view::npos) start = dot + 1;
      }
      if (!suffix->labels[i].matches(host.substr(start, end - start))) return false;
      end = start > 0 ? start - 1 : 0;
    }
    return true;
  }
  if (auto* glob = std::get_if<Glob>(&variant_)) return glob->matcher.matches(host);
  return std::holds_alternative<Any>(variant_);
}

bool DomainMatcher::matches(const MatchHost& host) const {
  if (auto* literal = std::get_if<Address>(&variant_)) {
    if (!host.address || *host.address != literal->address) return false;
    return !literal->zone || !host.zone || literal->zone->matches(*host.zone);
  }
  if (matches_text(host.text)) return true;
  if (!host.canonical.empty() && matches_text(host.canonical)) return true;
  return !host.unzoned.empty() && matches_text(host.unzoned);
}

namespace {

// With `parsed`: the address of an IP-literal result (before its zone),
// else nothing.
Result<std::string, PolicyError> normalize_pattern(std::string_view text,
                                                   std::optional<IpAddress>* parsed) {
  std::string_view t = trim_white_space(text);
  bool white_space = false, control = false;
  bool decoded = true;
  if (is_ascii(t)) {
    for (char c : t) {
      white_space = white_space || unicode::is_white_space(c);
      control = control || is_control(c);
    }
  } else {
    decoded = decode_utf8(t, [&](char32_t c, std::size_t, std::size_t) {
      white_space = white_space || unicode::is_white_space(c);
      control = control || is_control(c);
      return true;
    });
  }
  // A text that is not UTF-8 is refused whatever else it holds, and carries
  // a readable form rather than stray bytes.
  auto refuse = [&] {
    return Err(
        PolicyError::invalid_domain_pattern(decoded ? std::string(t) : NativeString(t).display()));
  };
  if (t.empty() || t.find("://") != std::string_view::npos ||
      find_any_byte(t, "/#") != std::string_view::npos || !decoded)
    return refuse();
  if (white_space || control) return refuse();

  std::string_view prefix;
  std::string_view rest = t;
  if (t.starts_with("**."))
    prefix = t.substr(0, 3);
  else if (t.starts_with("*."))
    prefix = t.substr(0, 2);
  rest.remove_prefix(prefix.size());
  auto host = normalize_host(rest, parsed);
  if (!host) return refuse();
  if (parsed && !prefix.empty()) parsed->reset();
  // A whole address (no zone) is a valid pattern by its form alone: digits,
  // hex digits, dots and colons, which the address check reads again.
  if (parsed && *parsed && host->find('%') == std::string::npos) return std::move(*host);
  std::string candidate(prefix);
  candidate += *host;
  if (!is_valid_domain_pattern(candidate)) return refuse();
  return candidate;
}

// The address found while normalising stands for parsing the normalised
// text again: it is the address of that text before its `%`.
Result<std::string, PolicyError> parse_host_text(std::string_view text,
                                                 std::optional<IpAddress>& parsed) {
  QM_ASSIGN_OR_RETURN(std::string normalized, normalize_pattern(text, &parsed));
  if (parsed) return normalized;
  if (!is_valid_host_name(normalized))
    return Err(PolicyError::invalid_domain_pattern(std::string(text)));
  return normalized;
}

}  // namespace

Result<std::string, PolicyError> DomainPattern::normalize(std::string_view text) {
  return normalize_pattern(text, nullptr);
}

Result<DomainMatcher, PolicyError> DomainPattern::compile(std::string_view text) {
  auto refuse = [&] { return Err(PolicyError::invalid_domain_pattern(std::string(text))); };
  if (text == "*") return DomainMatcher(DomainMatcher::Any{});
  std::string_view suffix = text;
  bool include_apex = false;
  bool is_suffix = false;
  if (text.starts_with("**.")) {
    suffix.remove_prefix(3);
    include_apex = is_suffix = true;
  } else if (text.starts_with("*.")) {
    suffix.remove_prefix(2);
    is_suffix = true;
  }
  if (is_suffix) {
    DomainMatcher::Suffix matcher;
    matcher.include_apex = include_apex;
    bool compiled = true;
    for_each_label(suffix, [&](std::string_view label) {
      if (!compiled) return;
      auto glob = GlobMatcher::compile(label, GlobOptions::domains());
      if (!glob) {
        compiled = false;
        return;
      }
      matcher.labels.push_back(std::move(*glob));
    });
    if (!compiled) return refuse();
    return DomainMatcher(std::move(matcher));
  }
  if (has_ipv4_zone(text)) return refuse();
  if (auto literal = normalize_ip_literal(text)) {
    std::string_view normalized = *literal;
    auto percent = normalized.find('%');
    DomainMatcher::Address address{parse_ip_address(normalized.substr(0, percent))->unmapped(), {}};
    if (percent != std::string_view::npos) {
      auto zone = GlobMatcher::compile(normalized.substr(percent + 1), GlobOptions::domains());
      if (!zone) return refuse();
      address.zone = std::move(*zone);
    }
    return DomainMatcher(std::move(address));
  }
  auto glob = GlobMatcher::compile(text, GlobOptions::domains());
  if (!glob) return refuse();
  return DomainMatcher(DomainMatcher::Glob{std::move(*glob)});
}

Result<std::string, PolicyError> parse_host(std::string_view text) {
  std::optional<IpAddress> parsed;
  return parse_host_text(text, parsed);
}

Result<ParsedHost, PolicyError> ParsedHost::parse(std::string_view text) {
  std::optional<IpAddress> parsed;
  QM_ASSIGN_OR_RETURN(std::string normalized, parse_host_text(text, parsed));
  return ParsedHost(std::move(normalized), parsed);
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  auto percent = text.find('%');
  if (percent != std::string_view::npos) return parse_ipv6(text.substr(0, percent));
  return parse_ip_address(text);
}

}  // namespace quillmere::policy
