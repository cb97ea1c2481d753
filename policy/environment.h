// The environment a launched command receives: a base (all, core or none of
// the launching side's variables), wildcard filters that keep or drop
// inherited variables by name, and overrides that set or remove a variable.
// Variable names compare without regard to letter case everywhere.
//
//   auto spec = EnvironmentSpec::core();
//   QM_ASSIGN_OR_RETURN(spec, EnvironmentSpec::add_filter(std::move(spec), "PY*",
//   EnvironmentFilterAction::Include)); QM_ASSIGN_OR_RETURN(spec,
//   EnvironmentSpec::set(std::move(spec), NativeString("LANG"), NativeString("C")));
//   QM_ASSIGN_OR_RETURN(Environment out, spec.apply(std::move(input)));
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "policy/command_error.h"
#include "policy/environment_base.h"

namespace quillmere::policy {

enum class EnvironmentFilterAction : uint8_t { Include, Exclude };

std::string_view name_of(EnvironmentFilterAction action);

// The case-independent identity of a variable name. A valid-Unicode name is
// keyed by the full lower-case mapping of each character taken alone (so
// capital sigma is always small sigma, and U+0130 keys as i + U+0307 in one
// mapping, unlike the two characters i and U+0307); a name holding an
// unpaired surrogate is keyed by its UTF-16 units unchanged. Unicode keys
// sort before wide ones; within a kind the order is lexicographic, mapping
// by mapping (a mapping that is a proper prefix of another sorts first), or
// unit by unit.
class EnvironmentKey {
 public:
  enum class Kind : uint8_t { Unicode, Wide };

  Kind kind() const { return kind_; }
  // The mappings of a Unicode key, one per character of the name.
  std::vector<std::u32string> mappings() const;
  // The units of a Wide key.
  std::u16string units() const;
  std::size_t hash() const noexcept;

  friend bool operator==(const EnvironmentKey&, const EnvironmentKey&) = default;
  friend std::strong_ordering operator<=>(const EnvironmentKey&, const EnvironmentKey&) = default;

 private:
  friend struct EnvironmentName;
  friend class EnvironmentFilter;

  Kind kind_ = Kind::Unicode;
  // Unicode: each mapped character stored as its value plus one and each
  // mapping closed by 0, so that comparing the flat text compares the
  // mapping sequence lexicographically. Wide: the code units.
  std::u32string data_;
};

struct EnvironmentKeyHash {
  std::size_t operator()(const EnvironmentKey& key) const noexcept { return key.hash(); }
};

struct EnvironmentName {
  static EnvironmentKey key(const NativeString& name);
};

// Nothing, or EmptyEnvironmentName / EnvironmentNameContainsNul /
// EnvironmentNameContainsEquals, checked in that order.
Result<void, CommandSpecError> validate_environment_name(const NativeString& name);

// The text with every run of two or more `*` reduced to one.
std::string collapse_wildcard_runs(std::string_view text);

// One name pattern: `*` matches any run of characters, `?` one character,
// anything else the same character in any letter case (by full lower-case
// mapping). The identity of a filter, and its order, is its key: patterns that
// differ only in case are the same filter.
class EnvironmentFilter {
 public:
  // Fails with EmptyEnvironmentPattern, EnvironmentPatternContainsNul or
  // EnvironmentPatternContainsEquals, in that order. The pattern is UTF-8
  // text (an invalid byte stands for U+FFFD).
  static Result<EnvironmentFilter, CommandSpecError> make(std::string pattern);

  const std::string& pattern() const { return pattern_; }
  const EnvironmentKey& key() const { return key_; }
  const std::string& wildcard() const { return wildcard_; }
  bool ignore_case() const { return true; }

  // Whether the whole name matches; a name that is not valid Unicode never does.
  bool matches(const NativeString& name) const;
  // The same, given the name's key.
  bool matches_key(const EnvironmentKey& name_key) const;

  friend bool operator==(const EnvironmentFilter& a, const EnvironmentFilter& b) {
    return a.key_ == b.key_;
  }
  friend std::strong_ordering operator<=>(const EnvironmentFilter& a, const EnvironmentFilter& b) {
    return a.key_ <=> b.key_;
  }

 private:
  EnvironmentFilter() = default;

  // One element of the collapsed pattern: `*`, `?` or a literal character's
  // mapping (in the key's encoding, without the closing 0).
  struct Element {
    enum class Kind : uint8_t { Star, Any, Literal };
    Kind kind;
    std::u32string mapping;
  };

  std::string pattern_;
  EnvironmentKey key_;
  std::string wildcard_;
  std::vector<Element> elements_;
};

// Variables ordered by the bytes of their names, with the base they were
// gathered with.
struct Environment {
  std::map<NativeString, NativeString> variables;
  EnvironmentBase base = EnvironmentBase::All;
};

class EnvironmentSpec {
 public:
  using Filters = std::map<EnvironmentFilter, EnvironmentFilterAction>;
  // A value for a set, nothing for a removal; ordered by name bytes.
  using Overrides = std::map<NativeString, std::optional<NativeString>>;

  // Base Core, no filters and no overrides: the default of a command.
  EnvironmentSpec() : base_(EnvironmentBase::Core) {}
  static EnvironmentSpec all() { return EnvironmentSpec(EnvironmentBase::All); }
  static EnvironmentSpec core() { return EnvironmentSpec(EnvironmentBase::Core); }
  static EnvironmentSpec none() { return EnvironmentSpec(EnvironmentBase::None); }

  // A later filter replaces an earlier one of the same key, spelling and
  // action both.
  static Result<EnvironmentSpec, CommandSpecError> add_filter(EnvironmentSpec spec,
                                                              std::string_view pattern,
                                                              EnvironmentFilterAction action);
  // A later set or remove replaces an earlier one of the same name in any
  // letter case, and its spelling is the one kept.
  static Result<EnvironmentSpec, CommandSpecError> set(EnvironmentSpec spec,
                                                       const NativeString& name,
                                                       const NativeString& value);
  static Result<EnvironmentSpec, CommandSpecError> remove(EnvironmentSpec spec,
                                                          const NativeString& name);

  EnvironmentBase base() const { return base_; }
  const Filters& filters() const { return filters_; }
  const Overrides& overrides() const { return overrides_; }
  bool has_include_filter() const;

  // Applies the specification to an input gathered with a base no broader
  // than this one's: variables of one key collapse to the last name in byte
  // order, exclude filters act, then the overrides, then include filters.
  // Any filter drops names that are not valid Unicode. Fails with
  // EnvironmentBaseTooPermissive.
  Result<Environment, CommandSpecError> apply(Environment input) const;

  // Equal bases, the same filter keys with the same actions, and the same
  // override keys with the same values or removals (spellings may differ in
  // case).
  friend bool operator==(const EnvironmentSpec& a, const EnvironmentSpec& b);
  // The same comparison, as the backend asks it: whether a prepared command
  // still carries the environment it was composed with.
  static bool eq_entry(const EnvironmentSpec& a, const EnvironmentSpec& b) { return a == b; }

 private:
  explicit EnvironmentSpec(EnvironmentBase base) : base_(base) {}
  void replace_override(const NativeString& name, std::optional<NativeString> value);

  EnvironmentBase base_;
  Filters filters_;
  Overrides overrides_;
  // The name stored in overrides_ for each key.
  std::unordered_map<EnvironmentKey, NativeString, EnvironmentKeyHash> override_names_;
};

}  // namespace quillmere::policy

template <>
struct std::hash<quillmere::policy::EnvironmentKey> : quillmere::policy::EnvironmentKeyHash {};
