/*
 * Checks how environment names are keyed, validated and matched by filters, and how an
 * EnvironmentSpec turns an input Environment into a result. Most tests are tables of cases run
 * through one loop, with the case's own text printed on failure. The spec tests write a
 * specification as SpecParts, which build() passes through the real builders; input_of() makes the
 * variables it is applied to, and overrides_of() and shown() turn the outcome back into plain
 * strings to compare. Non-ASCII text is spelled with escapes, and names that are not valid Unicode
 * come from lone_surrogate_name().
 */
#include "policy/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/native_string_testing.h"

namespace quillmere::policy {
namespace {

using namespace std::literals;
using Action = EnvironmentFilterAction;
using ErrorKind = CommandSpecError::Kind;

using quillmere::testing::N;

// "A" followed by an unpaired high surrogate.
NativeString lone_surrogate_name() {
  return NativeString::from_utf16(std::u16string{u'A', char16_t(0xD800)});
}
// Lets a case compare two names by key, the form in which names differing only in case are equal.
EnvironmentKey key(std::string_view utf8) { return EnvironmentName::key(N(utf8)); }

TEST(EnvironmentKey, FoldsEachCharacterOnItsOwn) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"PATH", "path", true},
      {"PATH", "Path", true},
      {"\u03a3", "\u03c3", true},              // capital sigma is always small sigma...
      {"\u0391\u03a3", "\u03b1\u03c3", true},  // ...even at the end of a word
      {"\u0391\u03a3", "\u03b1\u03c2", false},
      {"\u212a", "k", true},       // Kelvin sign lower-cases to k
      {"\u1e9e", "\u00df", true},  // capital sharp s to sharp s
      {"\u00df", "ss", false},     // lower case, not case folding
      {"\u0130", "\u0130", true},
      {"\u0130", "i\u0307", false},  // one mapping of two characters is not two mappings
      {"\u0130", "i", false},
      {"\u00c9T\u00c9", "\u00e9t\u00e9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key(c.a) == key(c.b), c.equal) << c.a << " vs " << c.b;
    if (c.equal) {
      // Keys that compare equal must hash equal, or a hash table would miss an entry stored under
      // another spelling. Unequal keys are not checked, since they may collide.
      EXPECT_EQ(EnvironmentKeyHash{}(key(c.a)), EnvironmentKeyHash{}(key(c.b)));
    }
  }
  // Two characters give two mappings, the first of them two code points long.
  EXPECT_EQ(key("\u0130A").mappings(), (std::vector<std::u32string>{U"i\u0307", U"a"}));
}

// A name that is not valid Unicode is keyed by its raw UTF-16 units. The wide key here starts with
// a plain 'A', yet even U+10FFFF, the highest code point, sorts before it, so the kind has to
// decide before the content does.
TEST(EnvironmentKey, WideKeysKeepUnitsAndSortAfterUnicodeKeys) {
  EnvironmentKey wide = EnvironmentName::key(lone_surrogate_name());
  EXPECT_EQ(wide.kind(), EnvironmentKey::Kind::Wide);
  EXPECT_EQ(wide.units(), (std::u16string{u'A', char16_t(0xD800)}));
  // No case folding for a name that is not valid Unicode.
  EXPECT_NE(wide,
            EnvironmentName::key(NativeString::from_utf16(std::u16string{u'a', char16_t(0xD800)})));
  EXPECT_LT(key("\U0010FFFF"), wide);
  EXPECT_LT(key("zzz"), wide);
}

TEST(EnvironmentKey, OrdersMappingByMapping) {
  // Each pair is in ascending order.
  std::pair<std::string_view, std::string_view> ordered[] = {
      {"a", "B"},      {"AB", "abc"},          // shorter first on a common prefix
      {"i", "\u0130"},                         // mapping "i" is a proper prefix of "i\u0307"
      {"\u0130", "j"}, {"i\u0307", "\u0130"},  // mapping "i" before mapping "i\u0307"
      {"Z", "\u00e9"},
  };
  for (const auto& [a, b] : ordered) EXPECT_LT(key(a), key(b)) << a << " < " << b;
}

// Where a name breaks two rules the table fixes which error is reported. "=\0" starts with '=' but
// still reports the NUL, so the whole name is searched for NUL first. The sv suffix matters: a
// plain literal would end at its NUL, and "a\0=" would shrink to the valid name "a".
TEST(EnvironmentName, ValidationOrder) {
  struct Case {
    std::string_view name;
    std::optional<ErrorKind> error;
  } cases[] = {
      {"", ErrorKind::EmptyEnvironmentName},
      {"=C:", ErrorKind::EnvironmentNameContainsEquals},
      {"a\0="sv, ErrorKind::EnvironmentNameContainsNul},  // NUL is checked before '='
      {"=\0"sv, ErrorKind::EnvironmentNameContainsNul},
      {"PATH", std::nullopt},
      {" ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = validate_environment_name(N(c.name));
    if (c.error)
      EXPECT_EQ(result.error().kind, *c.error) << c.name;
    else
      EXPECT_TRUE(result) << c.name;
  }
  // Being invalid Unicode is no validation error; such names get a wide key instead.
  EXPECT_TRUE(validate_environment_name(lone_surrogate_name()));
}

// Patterns are refused for the same three reasons as names, in the same order, but with error
// kinds of their own.
TEST(EnvironmentFilter, PatternChecksAndWildcard) {
  struct Case {
    std::string_view pattern;
    std::optional<ErrorKind> error;
  } errors[] = {
      {"", ErrorKind::EmptyEnvironmentPattern},
      {"a\0="sv, ErrorKind::EnvironmentPatternContainsNul},
      {"A=B", ErrorKind::EnvironmentPatternContainsEquals},
  };
  for (const auto& c : errors)
    EXPECT_EQ(EnvironmentFilter::make(std::string(c.pattern)).error().kind, *c.error) << c.pattern;

  // Only stars that touch are merged. In "a*?*b" the '?' stands between them and must still take
  // one character, so nothing is collapsed.
  EXPECT_EQ(collapse_wildcard_runs("A**B***"), "A*B*");
  EXPECT_EQ(collapse_wildcard_runs("**"), "*");
  EXPECT_EQ(collapse_wildcard_runs("a*?*b"), "a*?*b");
  auto filter = EnvironmentFilter::make("Py**").value();
  EXPECT_EQ(filter.pattern(), "Py**");
  EXPECT_EQ(filter.wildcard(), "Py*");
  // The key comes from the pattern as written, not from the collapsed wildcard. "Py**" and "Py*"
  // therefore have different keys although they match the same names.
  EXPECT_EQ(filter.key(), key("py**"));
  EXPECT_TRUE(filter.ignore_case());
}

// The pattern has to cover the whole name, and '?' takes one character whatever its length in
// bytes or UTF-16 units. In "*AB" against "AAB" the star first takes nothing, 'A' matches and 'B'
// fails on the second 'A'; the star then takes one 'A' and the rest fits. "A*B" fails on "AxBx"
// because an 'x' is left over after the 'B'.
TEST(EnvironmentFilter, MatchesWholeNameByCharacterIgnoringCase) {
  struct Case {
    std::string_view pattern, name;
    bool matches;
  } cases[] = {
      {"A**B***", "AB", true},
      {"A**B***", "aXbY", true},
      {"A**B***", "ab", true},
      {"A**B***", "XAB", false},
      {"?", "x", true},
      {"?", "xy", false},
      {"?", "\u00e9", true},      // one character of two bytes
      {"?", "\U0001F600", true},  // one character of two UTF-16 units
      {"?", "\u0130", true},
      {"*", "PATH", true},
      {"*", "\u4e2d\u6587", true},
      {"py*", "PYTHONPATH", true},
      {"PATH", "PATHEXT", false},
      {"\u00c9T\u00c9*", "\u00e9t\u00e9_x", true},
      {"\u03c3*", "\u03a3A", true},
      {"\u03c2", "\u03a3", false},  // final sigma is its own lower case, capital sigma's is sigma
      {"k", "\u212a", true},
      {"\u0130", "\u0130", true},
      {"\u0130", "i\u0307", false},
      {"i\u0307", "\u0130", false},
      {"*A*B", "xAyAzB", true},  // backtracking over several stars
      {"*AB", "AAB", true},
      {"A*B", "AxBx", false},
      {"a?c*", "ABCDE", true},
      {"[A]", "A", false},  // no classes: brackets are literal
      {"[A]", "[a]", true},
  };
  for (const auto& c : cases) {
    auto filter = EnvironmentFilter::make(std::string(c.pattern)).value();
    EXPECT_EQ(filter.matches(N(c.name)), c.matches) << c.pattern << " ~ " << c.name;
  }
  // Not even "*" matches a name that is not valid Unicode.
  EXPECT_FALSE(EnvironmentFilter::make("*").value().matches(lone_surrogate_name()));
}

// A specification from a base, filters and overrides (a value to set, or
// nothing to remove), applied in order.
struct SpecParts {
  // All accepts an input of any base, so a case that names no base is never refused for its input.
  EnvironmentBase base = EnvironmentBase::All;
  std::vector<std::pair<std::string_view, Action>> filters = {};
  std::vector<std::pair<std::string_view, std::optional<std::string_view>>> overrides = {};
};

// The builders hand back the changed spec, so each step moves spec in and assigns the result to it
// again. value() is taken without a check: parts must hold only names, values and patterns that
// the builders accept.
EnvironmentSpec build(const SpecParts& parts) {
  EnvironmentSpec spec = parts.base == EnvironmentBase::All    ? EnvironmentSpec::all()
                         : parts.base == EnvironmentBase::Core ? EnvironmentSpec::core()
                                                               : EnvironmentSpec::none();
  for (const auto& [pattern, action] : parts.filters)
    spec = EnvironmentSpec::add_filter(std::move(spec), pattern, action).value();
  for (const auto& [name, value] : parts.overrides)
    spec = value ? EnvironmentSpec::set(std::move(spec), N(name), N(*value)).value()
                 : EnvironmentSpec::remove(std::move(spec), N(name)).value();
  return spec;
}

// Lists the overrides in the spec's own order, which goes by key and not by the order they were
// added; nullopt stands for a removal.
std::vector<std::pair<std::string, std::optional<std::string>>> overrides_of(
    const EnvironmentSpec& spec) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& [name, value] : spec.overrides())
    out.emplace_back(name.display(), value ? std::optional(value->display()) : std::nullopt);
  return out;
}

// The second case has both an empty name and a NUL in its value, and the name's error is the one
// expected: the name is checked before the value.
TEST(EnvironmentSpec, BuildersRefuseBadNamesAndValues) {
  struct Case {
    std::string_view name, value;
    ErrorKind error;
    std::string_view text;
  } cases[] = {
      {"=C:", "x", ErrorKind::EnvironmentNameContainsEquals,
       "environment variable name must not contain '='"},
      {"", "\0"sv, ErrorKind::EmptyEnvironmentName, "environment variable name must not be empty"},
      {"a\0="sv, "x", ErrorKind::EnvironmentNameContainsNul,
       "environment variable name must not contain a NUL character"},
      {"A", "x\0"sv, ErrorKind::EnvironmentValueContainsNul,
       "environment variable value must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    auto error = EnvironmentSpec::set(EnvironmentSpec::all(), N(c.name), N(c.value)).error();
    EXPECT_EQ(error.kind, c.error) << c.name;
    EXPECT_EQ(error.display(), c.text);
  }
  // remove() and add_filter() refuse bad input too, not only set().
  EXPECT_EQ(EnvironmentSpec::remove(EnvironmentSpec::all(), N("A=")).error().kind,
            ErrorKind::EnvironmentNameContainsEquals);
  EXPECT_EQ(EnvironmentSpec::add_filter(EnvironmentSpec::all(), "", Action::Include).error().kind,
            ErrorKind::EmptyEnvironmentPattern);
}

// An entry is replaced whole, spelling included: after "Path" is set and "PATH" removed, one entry
// spelled "PATH" is left.
TEST(EnvironmentSpec, LaterOverrideOrFilterOfTheSameKeyReplacesTheEarlier) {
  auto spec = build({.overrides = {{"Path", "a"}, {"PATH", std::nullopt}}});
  // decltype only names the vector type, so that the braces can build one. The outer parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(overrides_of(spec), (decltype(overrides_of(spec)){{"PATH", std::nullopt}}));

  spec = build({.overrides = {{"path", std::nullopt}, {"PATH", "b"}}});
  EXPECT_EQ(overrides_of(spec), (decltype(overrides_of(spec)){{"PATH", "b"}}));

  // The two sigma spellings share a key, so "2" replaces "1". "B" comes first though it was added
  // last, because 'b' sorts before sigma.
  spec = build({.overrides = {{"\u03a3X", "1"}, {"\u03c3x", "2"}, {"B", "3"}}});
  EXPECT_EQ(overrides_of(spec), (decltype(overrides_of(spec)){{"B", "3"}, {"\u03c3x", "2"}}));

  // The action is no part of a filter's key, so the later Exclude replaces the Include instead of
  // standing beside it.
  spec = build({.filters = {{"PY*", Action::Include}, {"py*", Action::Exclude}}});
  ASSERT_EQ(spec.filters().size(), 1u);
  EXPECT_EQ(spec.filters().begin()->first.pattern(), "py*");
  EXPECT_EQ(spec.filters().begin()->second, Action::Exclude);
}

using Variables = std::vector<std::pair<std::string_view, std::string_view>>;

// Spellings that share a key, such as PATH and Path, have to stay separate entries here, since
// collapsing them is the work of apply().
Environment input_of(EnvironmentBase base, const Variables& variables) {
  Environment input{{}, base};
  for (const auto& [name, value] : variables) input.variables.emplace(N(name), N(value));
  return input;
}

// Keeps the container's order, so a comparison with the expected list checks order as well as
// content.
std::vector<std::pair<std::string, std::string>> shown(const Environment& environment) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : environment.variables)
    out.emplace_back(name.display(), value.display());
  return out;
}

// Exclude filters run first, then the overrides, then the include filters. With include TEMP,
// exclude T* and FOO set, the exclude pass leaves PATH, the override adds FOO, and the include
// pass drops both, so nothing is left. This order is also why a set name survives an exclude
// filter that matches it but not an include filter that does not.
TEST(EnvironmentSpec, ApplyOrder) {
  using B = EnvironmentBase;
  struct Case {
    std::string_view what;
    SpecParts spec;
    Variables input;
    // Must be listed in byte order. In the merging case the sets A, C and E join B, D and F, and
    // the removal of "d" takes D, which leaves A, B, C, E, F.
    Variables expected;
  } cases[] = {
      {"names of one key keep the last in byte order",
       {},
       {{"PATH", "1"}, {"Path", "2"}, {"TEMP", "3"}},
       {{"Path", "2"}, {"TEMP", "3"}}},
      {"non-ASCII names of one key collapse too",
       {},
       {{"\u03a3A", "1"}, {"\u03c3a", "2"}},
       {{"\u03c3a", "2"}}},
      {"the exclude pass and then the include pass",
       {.filters = {{"TEMP", Action::Include}, {"T*", Action::Exclude}}},
       {{"TEMP", "1"}, {"TMP", "2"}, {"PATH", "3"}},
       {}},
      {"include filters act on what the overrides add",
       {.filters = {{"TEMP", Action::Include}, {"T*", Action::Exclude}},
        .overrides = {{"FOO", "x"}}},
       {{"TEMP", "1"}, {"TMP", "2"}, {"PATH", "3"}},
       {}},
      {"a set survives an exclude filter matching its name",
       {.filters = {{"T*", Action::Exclude}}, .overrides = {{"TOOLS_DIR", "x"}}},
       {{"TEMP", "1"}, {"PATH", "2"}},
       {{"PATH", "2"}, {"TOOLS_DIR", "x"}}},
      {"an included set survives",
       {.filters = {{"tools_*", Action::Include}}, .overrides = {{"TOOLS_DIR", "x"}}},
       {{"TEMP", "1"}, {"tools_old", "2"}},
       {{"TOOLS_DIR", "x"}, {"tools_old", "2"}}},
      {"an override replaces a name of any case and keeps its own spelling",
       {.overrides = {{"PATH", "2"}}},
       {{"path", "1"}, {"X", "x"}},
       {{"PATH", "2"}, {"X", "x"}}},
      {"a removal takes every spelling",
       {.overrides = {{"Path", std::nullopt}}},
       {{"PATH", "1"}, {"X", "x"}},
       {{"X", "x"}}},
      {"sets merge into byte order",
       {.overrides = {{"E", "5"}, {"A", "1"}, {"C", "3"}, {"d", std::nullopt}}},
       {{"B", "2"}, {"D", "4"}, {"F", "6"}},
       {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"E", "5"}, {"F", "6"}}},
      {"a removal of an absent name changes nothing",
       {.overrides = {{"NOPE", std::nullopt}}},
       {{"X", "x"}},
       {{"X", "x"}}},
      {"an include filter with a non-ASCII pattern",
       {.filters = {{"\u00c9T\u00c9*", Action::Include}}},
       {{"\u00e9t\u00e9_x", "1"}, {"other", "2"}},
       {{"\u00e9t\u00e9_x", "1"}}},
      {"an exclude filter with sigma",
       {.filters = {{"\u03c3*", Action::Exclude}}},
       {{"\u03a3A", "1"}, {"B", "2"}},
       {{"B", "2"}}},
      {"a narrower input is accepted as it is", {.base = B::Core}, {{"X", "x"}}, {{"X", "x"}}},
  };
  for (const auto& c : cases) {
    // None is the narrowest base, so every spec in the table accepts this input whatever its own
    // base.
    auto result = build(c.spec).apply(input_of(B::None, c.input));
    ASSERT_TRUE(result) << c.what;
    std::vector<std::pair<std::string, std::string>> expected;
    // The table holds views while shown() returns strings, so the expected pairs are converted
    // before comparing.
    for (const auto& [name, value] : c.expected) expected.emplace_back(name, value);
    EXPECT_EQ(shown(*result), expected) << c.what;
    EXPECT_EQ(result->base, B::None) << c.what;
  }
}

// Covers all nine pairs. An input may hold less than the spec's base calls for, but not more: a
// Core spec given an All input would otherwise pass on variables outside the core set.
TEST(EnvironmentSpec, ApplyRefusesABroaderInputBase) {
  using B = EnvironmentBase;
  struct Case {
    B spec, input;
    bool accepted;
  } cases[] = {
      {B::All, B::All, true},   {B::All, B::Core, true},   {B::All, B::None, true},
      {B::Core, B::All, false}, {B::Core, B::Core, true},  {B::Core, B::None, true},
      {B::None, B::All, false}, {B::None, B::Core, false}, {B::None, B::None, true},
  };
  for (const auto& c : cases) {
    auto result = build({.base = c.spec}).apply(input_of(c.input, {{"A", "1"}}));
    // Asserted, because the branches below read the value or the error according to c.accepted.
    ASSERT_EQ(result.has_value(), c.accepted) << name_of(c.spec) << " " << name_of(c.input);
    if (c.accepted) {
      // The result carries the input's base, not the spec's: an All spec applied to a Core input
      // gives Core.
      EXPECT_EQ(result->base, c.input);
    } else {
      EXPECT_EQ(result.error(), CommandSpecError::base_too_permissive(c.spec, c.input));
    }
  }
  // The input has no variables at all, so the refusal rests on the base alone.
  EXPECT_EQ(build({.base = B::Core}).apply(input_of(B::All, {})).error().display(),
            "environment input base All is broader than required base Core");
}

TEST(EnvironmentSpec, AnyFilterDropsNamesThatAreNotUnicode) {
  auto input = [] {
    Environment env{{}, EnvironmentBase::All};
    env.variables.emplace(lone_surrogate_name(), N("1"));
    env.variables.emplace(N("B"), N("2"));
    return env;
  };
  // With no filter present, both names pass, including the one that is not Unicode.
  EXPECT_EQ(build({}).apply(input()).value().variables.size(), 2u);
  for (Action action : {Action::Include, Action::Exclude}) {
    auto result =
        build({.filters = {{"*", action}, {"NOPE", Action::Exclude}}}).apply(input()).value();
    EXPECT_FALSE(result.variables.contains(lone_surrogate_name())) << name_of(action);
  }
  // An override of such a name is kept when no filter is present, and
  // dropped like an inherited one as soon as there is any filter.
  auto spec = EnvironmentSpec::set(EnvironmentSpec::all(), lone_surrogate_name(), N("3")).value();
  EXPECT_EQ(spec.apply(input()).value().variables.at(lone_surrogate_name()), N("3"));
  for (Action action : {Action::Include, Action::Exclude}) {
    // "NOPE" matches neither variable. As an exclude filter it would otherwise leave everything in
    // place, so the loss of the name shows that the mere presence of a filter drops it.
    auto filtered = EnvironmentSpec::add_filter(spec, "NOPE", action).value();
    auto result = filtered.apply(input()).value();
    EXPECT_FALSE(result.variables.contains(lone_surrogate_name())) << name_of(action);
  }
}

// Names and patterns are compared by key, values and actions exactly, and the order in which
// overrides were added does not count. "A**" and "a*" stay unequal because a filter's key keeps
// the pattern's runs of stars.
TEST(EnvironmentSpec, EqualityIgnoresSpellingCase) {
  struct Case {
    SpecParts a, b;
    bool equal;
  } cases[] = {
      {{.filters = {{"PY*", Action::Include}}}, {.filters = {{"py*", Action::Include}}}, true},
      {{.filters = {{"PY*", Action::Include}}}, {.filters = {{"py*", Action::Exclude}}}, false},
      {{.filters = {{"A**", Action::Include}}}, {.filters = {{"a*", Action::Include}}}, false},
      {{.overrides = {{"Path", "x"}}}, {.overrides = {{"PATH", "x"}}}, true},
      {{.overrides = {{"\u03a3", "x"}}}, {.overrides = {{"\u03c3", "x"}}}, true},
      {{.overrides = {{"A", "1"}}}, {.overrides = {{"A", "2"}}}, false},
      {{.overrides = {{"A", "1"}}}, {.overrides = {{"A", std::nullopt}}}, false},
      {{.overrides = {{"A", std::nullopt}}}, {.overrides = {{"a", std::nullopt}}}, true},
      {{.overrides = {{"A", "1"}}}, {.overrides = {{"B", "1"}}}, false},
      {{.overrides = {{"A", "1"}, {"B", "2"}}}, {.overrides = {{"b", "2"}, {"a", "1"}}}, true},
      {{.base = EnvironmentBase::All}, {.base = EnvironmentBase::Core}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build(c.a) == build(c.b), c.equal);
    // Compared both ways round, so that equality is shown to be symmetric.
    EXPECT_EQ(build(c.b) == build(c.a), c.equal);
  }
  // A default spec is Core, unlike SpecParts, which defaults to All.
  EXPECT_EQ(EnvironmentSpec(), EnvironmentSpec::core());
}

}  // namespace
}  // namespace quillmere::policy
