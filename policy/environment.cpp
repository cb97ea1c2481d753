#include "policy/environment.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"

namespace quillmere::policy {
namespace {

using Kind = CommandSpecError::Kind;

// Decodes one character of valid UTF-8 at bytes[i] and advances i.
char32_t next_char(std::string_view bytes, std::size_t& i) {
  auto lead = static_cast<unsigned char>(bytes[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t value = lead & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
  for (std::size_t k = 1; k < length && i + k < bytes.size(); ++k)
    value = (value << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
  i += length;
  return value;
}

// Appends the full lower-case mapping of c in the key encoding (each
// character plus one), without the closing 0.
void append_mapping(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    if (c >= U'A' && c <= U'Z') c += 32;
    out.push_back(c + 1);
    return;
  }
  std::u16string lower = unicode::to_lower_char(c);
  for_each_code_point(lower, [&](char32_t mapped) { out.push_back(mapped + 1); });
}

constexpr char32_t kEndOfMapping = 0;

bool contains(const NativeString& text, char byte) {
  return text.wtf8().find(byte) != std::string::npos;
}

}  // namespace

std::string_view name_of(EnvironmentFilterAction action) {
  return action == EnvironmentFilterAction::Include ? "Include" : "Exclude";
}

// EnvironmentKey -------------------------------------------------------------

std::vector<std::u32string> EnvironmentKey::mappings() const {
  std::vector<std::u32string> out;
  if (kind_ != Kind::Unicode) return out;
  std::u32string current;
  for (char32_t c : data_) {
    if (c == kEndOfMapping) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c - 1);
    }
  }
  return out;
}

std::u16string EnvironmentKey::units() const {
  std::u16string out;
  if (kind_ != Kind::Wide) return out;
  for (char32_t c : data_) out.push_back(static_cast<char16_t>(c));
  return out;
}

std::size_t EnvironmentKey::hash() const noexcept {
  return std::hash<std::u32string>{}(data_) ^ static_cast<std::size_t>(kind_);
}

EnvironmentKey EnvironmentName::key(const NativeString& name) {
  EnvironmentKey key;
  if (!name.is_unicode()) {
    key.kind_ = EnvironmentKey::Kind::Wide;
    for (char16_t unit : name.to_utf16()) key.data_.push_back(unit);
    return key;
  }
  const std::string& bytes = name.wtf8();
  key.data_.reserve(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size();) {
    append_mapping(key.data_, next_char(bytes, i));
    key.data_.push_back(kEndOfMapping);
  }
  return key;
}

// Names and patterns ---------------------------------------------------------

Result<void, CommandSpecError> validate_environment_name(const NativeString& name) {
  if (name.empty()) return Err(CommandSpecError::of(Kind::EmptyEnvironmentName));
  if (contains(name, '\0')) return Err(CommandSpecError::of(Kind::EnvironmentNameContainsNul));
  if (contains(name, '=')) return Err(CommandSpecError::of(Kind::EnvironmentNameContainsEquals));
  return {};
}

std::string collapse_wildcard_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' && !out.empty() && out.back() == '*') continue;
    out.push_back(c);
  }
  return out;
}

Result<EnvironmentFilter, CommandSpecError> EnvironmentFilter::make(std::string pattern) {
  if (pattern.empty()) return Err(CommandSpecError::of(Kind::EmptyEnvironmentPattern));
  if (pattern.find('\0') != std::string::npos)
    return Err(CommandSpecError::of(Kind::EnvironmentPatternContainsNul));
  if (pattern.find('=') != std::string::npos)
    return Err(CommandSpecError::of(Kind::EnvironmentPatternContainsEquals));

  EnvironmentFilter filter;
  // Invalid bytes are read as U+FFFD, so the key is always a Unicode one.
  NativeString text(pattern);
  filter.key_ = EnvironmentName::key(text);
  filter.wildcard_ = collapse_wildcard_runs(text.wtf8());
  const std::string& wildcard = filter.wildcard_;
  for (std::size_t i = 0; i < wildcard.size();) {
    char32_t c = next_char(wildcard, i);
    if (c == U'*') {
      filter.elements_.push_back({Element::Kind::Star, {}});
    } else if (c == U'?') {
      filter.elements_.push_back({Element::Kind::Any, {}});
    } else {
      Element literal{Element::Kind::Literal, {}};
      append_mapping(literal.mapping, c);
      filter.elements_.push_back(std::move(literal));
    }
  }
  filter.pattern_ = std::move(pattern);
  return filter;
}

bool EnvironmentFilter::matches(const NativeString& name) const {
  return matches_key(EnvironmentName::key(name));
}

bool EnvironmentFilter::matches_key(const EnvironmentKey& name_key) const {
  if (name_key.kind() != EnvironmentKey::Kind::Unicode) return false;
  // The name's characters, as views of their mappings.
  std::vector<std::u32string_view> name;
  std::u32string_view data = name_key.data_;
  for (std::size_t start = 0; start < data.size();) {
    std::size_t end = data.find(kEndOfMapping, start);
    name.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  // Whole-text wildcard match, backtracking to the last star only: linear
  // in the common cases, O(pattern x name) at worst.
  const std::size_t pattern_length = elements_.size();
  std::size_t p = 0, n = 0;
  std::size_t star = pattern_length, resume = 0;
  while (n < name.size()) {
    if (p < pattern_length && elements_[p].kind == Element::Kind::Star) {
      star = p++;
      resume = n;
    } else if (p < pattern_length &&
               (elements_[p].kind == Element::Kind::Any || elements_[p].mapping == name[n])) {
      ++p;
      ++n;
    } else if (star != pattern_length) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern_length && elements_[p].kind == Element::Kind::Star) ++p;
  return p == pattern_length;
}

// EnvironmentSpec ------------------------------------------------------------

Result<EnvironmentSpec, CommandSpecError> EnvironmentSpec::add_filter(
    EnvironmentSpec spec, std::string_view pattern, EnvironmentFilterAction action) {
  QM_ASSIGN_OR_RETURN(EnvironmentFilter filter, EnvironmentFilter::make(std::string(pattern)));
  spec.filters_.erase(filter);
  spec.filters_.emplace(std::move(filter), action);
  return spec;
}

void EnvironmentSpec::replace_override(const NativeString& name,
                                       std::optional<NativeString> value) {
  EnvironmentKey key = EnvironmentName::key(name);
  auto known = override_names_.find(key);
  if (known != override_names_.end()) {
    overrides_.erase(known->second);
    known->second = name;
  } else {
    override_names_.emplace(std::move(key), name);
  }
  overrides_.insert_or_assign(name, std::move(value));
}

Result<EnvironmentSpec, CommandSpecError> EnvironmentSpec::set(EnvironmentSpec spec,
                                                               const NativeString& name,
                                                               const NativeString& value) {
  QM_RETURN_IF_ERROR(validate_environment_name(name));
  if (contains(value, '\0')) return Err(CommandSpecError::of(Kind::EnvironmentValueContainsNul));
  spec.replace_override(name, value);
  return spec;
}

Result<EnvironmentSpec, CommandSpecError> EnvironmentSpec::remove(EnvironmentSpec spec,
                                                                  const NativeString& name) {
  QM_RETURN_IF_ERROR(validate_environment_name(name));
  spec.replace_override(name, std::nullopt);
  return spec;
}

bool EnvironmentSpec::has_include_filter() const {
  for (const auto& [filter, action] : filters_)
    if (action == EnvironmentFilterAction::Include) return true;
  return false;
}

namespace {

bool is_unicode_key(const EnvironmentKey& key) {
  return key.kind() == EnvironmentKey::Kind::Unicode;
}

// One variable while apply works: the input's variables stay in their byte
// order, so survivors need no re-sorting.
struct Slot {
  NativeString name;
  NativeString value;
  EnvironmentKey key;
  bool live = true;
};

}  // namespace

Result<Environment, CommandSpecError> EnvironmentSpec::apply(Environment input) const {
  if (is_broader(input.base, base_))
    return Err(CommandSpecError::base_too_permissive(base_, input.base));

  std::vector<Slot> slots;
  slots.reserve(input.variables.size());
  while (!input.variables.empty()) {
    auto node = input.variables.extract(input.variables.begin());
    EnvironmentKey key = EnvironmentName::key(node.key());
    slots.push_back({std::move(node.key()), std::move(node.mapped()), std::move(key)});
  }

  // The slots by key; of several names of one key only the last in byte
  // order stays live (`Path` over `PATH`), and it alone is indexed.
  std::vector<uint32_t> by_key(slots.size());
  for (uint32_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
  std::stable_sort(by_key.begin(), by_key.end(),
                   [&](uint32_t a, uint32_t b) { return slots[a].key < slots[b].key; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < by_key.size(); ++i) {
    if (i + 1 < by_key.size() && slots[by_key[i]].key == slots[by_key[i + 1]].key) {
      slots[by_key[i]].live = false;
      continue;
    }
    by_key[kept++] = by_key[i];
  }
  by_key.resize(kept);
  const auto find_key = [&](const EnvironmentKey& key) -> Slot* {
    auto at = std::lower_bound(
        by_key.begin(), by_key.end(), key,
        [&](uint32_t slot, const EnvironmentKey& k) { return slots[slot].key < k; });
    return at != by_key.end() && slots[*at].key == key ? &slots[*at] : nullptr;
  };

  const auto matched_by = [&](const EnvironmentKey& key, EnvironmentFilterAction wanted) {
    for (const auto& [filter, action] : filters_)
      if (action == wanted && filter.matches_key(key)) return true;
    return false;
  };

  // Exclude filters act on what was inherited, before the overrides.
  if (!filters_.empty()) {
    for (Slot& slot : slots)
      if (slot.live &&
          (!is_unicode_key(slot.key) || matched_by(slot.key, EnvironmentFilterAction::Exclude)))
        slot.live = false;
  }

  // Overrides, in byte order of their names (their keys are distinct).
  std::vector<Slot> added;
  for (const auto& [name, value] : overrides_) {
    EnvironmentKey key = EnvironmentName::key(name);
    if (Slot* inherited = find_key(key)) inherited->live = false;
    if (value) added.push_back({name, *value, std::move(key)});
  }

  // Include filters act on the final set, overrides included; any filter
  // drops names that are not valid Unicode.
  if (!filters_.empty()) {
    const bool include = has_include_filter();
    const auto keep = [&](const Slot& slot) {
      return is_unicode_key(slot.key) &&
             (!include || matched_by(slot.key, EnvironmentFilterAction::Include));
    };
    for (Slot& slot : slots)
      if (slot.live && !keep(slot)) slot.live = false;
    for (Slot& slot : added)
      if (!keep(slot)) slot.live = false;
  }

  // Both lists are in byte order and share no name: merge them.
  Environment output{{}, input.base};
  auto& variables = output.variables;
  auto next_added = added.begin();
  const auto flush_added_before = [&](const NativeString* limit) {
    for (; next_added != added.end() && (!limit || next_added->name < *limit); ++next_added)
      if (next_added->live)
        variables.emplace_hint(variables.end(), std::move(next_added->name),
                               std::move(next_added->value));
  };
  for (Slot& slot : slots) {
    if (!slot.live) continue;
    flush_added_before(&slot.name);
    variables.emplace_hint(variables.end(), std::move(slot.name), std::move(slot.value));
  }
  flush_added_before(nullptr);
  return output;
}

bool operator==(const EnvironmentSpec& a, const EnvironmentSpec& b) {
  if (a.base_ != b.base_ || a.filters_.size() != b.filters_.size() ||
      a.override_names_.size() != b.override_names_.size())
    return false;
  // Filters compare by key, so equal maps hold the same keys.
  for (auto x = a.filters_.begin(), y = b.filters_.begin(); x != a.filters_.end(); ++x, ++y)
    if (!(x->first == y->first) || x->second != y->second) return false;
  for (const auto& [key, name] : a.override_names_) {
    auto other = b.override_names_.find(key);
    if (other == b.override_names_.end()) return false;
    if (a.overrides_.at(name) != b.overrides_.at(other->second)) return false;
  }
  return true;
}

}  // namespace quillmere::policy
