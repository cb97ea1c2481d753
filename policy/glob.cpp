/*
 * Compiles a glob pattern into a matcher and runs it over whole texts. compile parses the pattern
 * into items, then picks one of two forms: a flat list of units and stars, or a nondeterministic
 * automaton with precomputed closures. matches follows that choice, keeping one saved star
 * position in the first case and a bit set of live states in the second. Pattern and text are both
 * read through next_unit with the options stored in the matcher, so their units stay comparable.
 * Matching changes nothing in the matcher.
 */
#include "policy/glob.h"

#include <array>
#include <optional>
#include <utility>

#include "base/native_string.h"

namespace quillmere::policy {
namespace {

// Reads one unit at pos and advances: a byte, or a UTF-8 code point (an
// invalid byte reads as U+FFFD, so every text has a unit sequence).
char32_t next_unit(std::string_view text, std::size_t& pos, bool bytes) {
  auto byte = static_cast<unsigned char>(text[pos]);
  if (bytes || byte < 0x80) {
    ++pos;
    return byte;
  }
  // The lead byte gives the length; 0 marks a stray continuation byte (0x80 to 0xBF), which is
  // consumed alone.
  std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
  if (length == 0 || byte > 0xF4 || pos + length > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  // The shifted mask strips the length bits: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29
  // gives 0xE9.
  char32_t code = byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    auto continuation = static_cast<unsigned char>(text[pos + i]);
    if ((continuation & 0xC0) != 0x80) {
      // Just the lead byte is consumed, so the bytes after it are read again as units of their
      // own: C3 followed by `a` gives U+FFFD and then `a`.
      ++pos;
      return 0xFFFD;
    }
    code = (code << 6) | (continuation & 0x3F);
  }
  pos += length;
  return code;
}

char32_t ascii_lower(char32_t unit) { return unit >= 'A' && unit <= 'Z' ? unit + 32 : unit; }
char32_t ascii_upper(char32_t unit) { return unit >= 'a' && unit <= 'z' ? unit - 32 : unit; }

std::string unit_text(char32_t unit, bool bytes) {
  std::string out;
  if (bytes)
    out.push_back(static_cast<char>(unit));
  else
    append_wtf8(out, unit);
  return out;
}

// The parsed pattern: a sequence of items, where an alternative group holds
// sequences of items without further groups.
struct Item {
  enum class Kind { Unit, AnyUnit, Star, Class, Group } kind;
  char32_t unit = 0;
  uint32_t class_index = 0;
  std::vector<std::vector<Item>> alternatives = {};
};

}  // namespace

std::string GlobError::reason() const {
  switch (kind) {
    case Kind::UnclosedClass:
      return "unclosed character class; missing ']'";
    case Kind::InvalidRange:
      return "invalid character range; '" + range_start + "' > '" + range_end + "'";
    case Kind::UnopenedAlternates:
      return "unopened alternate group; missing '{'";
    case Kind::UnclosedAlternates:
      return "unclosed alternate group; missing '}'";
    case Kind::NestedAlternates:
      return "nested alternate groups are not allowed";
  }
  return {};
}

std::string GlobError::display() const {
  return "error parsing glob '" + pattern + "': " + reason();
}

Result<GlobMatcher, GlobError> GlobMatcher::compile(std::string_view pattern, GlobOptions options) {
  GlobMatcher matcher;
  matcher.pattern_ = std::string(pattern);
  matcher.options_ = options;
  auto error = [&](GlobError::Kind kind) { return GlobError{kind, std::string(pattern), {}, {}}; };
  auto fold = [&](char32_t unit) {
    return options.ascii_case_insensitive ? ascii_lower(unit) : unit;
  };

  // Parse.
  std::vector<Item> top;
  // Holds the alternatives of the open group; current() picks the last of them, or top outside a
  // group. One buffer is enough because groups cannot nest.
  std::vector<std::vector<Item>> group;
  bool in_group = false;
  auto current = [&]() -> std::vector<Item>& { return in_group ? group.back() : top; };
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    char32_t unit = next_unit(pattern, pos, options.bytes);
    switch (unit) {
      case '?':
        current().push_back({Item::Kind::AnyUnit, 0, 0});
        break;
      case '*': {
        // A run of stars is one star: `**` inside a name means `*`.
        auto& items = current();
        if (items.empty() || items.back().kind != Item::Kind::Star)
          items.push_back({Item::Kind::Star, 0, 0});
        break;
      }
      case '{':
        if (in_group) return Err(error(GlobError::Kind::NestedAlternates));
        in_group = true;
        group.assign(1, {});
        break;
      case ',':
        if (in_group)
          group.emplace_back();
        else
          top.push_back({Item::Kind::Unit, fold(unit), 0});
        break;
      case '}': {
        if (!in_group) return Err(error(GlobError::Kind::UnopenedAlternates));
        in_group = false;
        Item item{Item::Kind::Group, 0, 0};
        for (auto& alternative : group)
          if (!alternative.empty()) item.alternatives.push_back(std::move(alternative));
        // A group with nothing left in it matches the empty text.
        if (!item.alternatives.empty()) top.push_back(std::move(item));
        group.clear();
        break;
      }
      case '[': {
        CharClass cls;
        // Skipping the mark here leaves `first` true for the loop, so in `[!]]` the first `]` is a
        // member and the second one closes.
        if (pos < pattern.size() && (pattern[pos] == '!' || pattern[pos] == '^')) {
          cls.negated = true;
          ++pos;
        }
        bool closed = false;
        bool first = true;
        while (pos < pattern.size()) {
          char32_t member = next_unit(pattern, pos, options.bytes);
          if (member == ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          char32_t last = member;
          // `a-z` is a range unless the `-` is the last member.
          if (pos + 1 < pattern.size() && pattern[pos] == '-' && pattern[pos + 1] != ']') {
            ++pos;
            last = next_unit(pattern, pos, options.bytes);
            if (last < member) {
              GlobError range = error(GlobError::Kind::InvalidRange);
              range.range_start = unit_text(member, options.bytes);
              range.range_end = unit_text(last, options.bytes);
              return Err(std::move(range));
            }
          }
          // The ends are stored unfolded even when case is ignored: folding `[Z-a]` would turn it
          // into z to a, an empty range. class_accepts tries both cases instead.
          cls.ranges.push_back({member, last});
        }
        if (!closed) return Err(error(GlobError::Kind::UnclosedClass));
        Item item{Item::Kind::Class, 0, 0};
        item.class_index = static_cast<uint32_t>(matcher.classes_.size());
        matcher.classes_.push_back(std::move(cls));
        current().push_back(std::move(item));
        break;
      }
      default:
        current().push_back({Item::Kind::Unit, fold(unit), 0});
        break;
    }
  }
  if (in_group) return Err(error(GlobError::Kind::UnclosedAlternates));

  // A literal separator in the pattern rules out the simple form, because simple_matches gives up
  // once a star would have to take a separator. So `a/b` needs the automaton under path_names but
  // not under domains.
  bool simple = true;
  for (const Item& item : top) {
    if (item.kind == Item::Kind::Star) {
      // kStar lies above any value next_unit can return, so it cannot be confused with a unit.
      matcher.simple_units_.push_back(kStar);
    } else if (item.kind == Item::Kind::Unit && !matcher.is_separator(item.unit)) {
      matcher.simple_units_.push_back(item.unit);
    } else {
      simple = false;
      break;
    }
  }
  if (simple) {
    matcher.simple_ = true;
    return matcher;
  }
  matcher.simple_units_.clear();

  // Build the automaton back to front, so that every state only refers to
  // states made before it (a star also to itself).
  auto& states = matcher.states_;
  // Match must be state 0: the top-level build gets 0 as its follow state, and matches tests bit
  // 0.
  states.push_back({Op::Match});
  // Adds the states for items and returns the entry state; follow is where the sequence leads at
  // its end. For `a{b,c}d`, d is 1, b is 2, c is 3, the Split is 4 with targets 2 and 3, and a is
  // 5, the start. Both b and c lead to 1.
  auto build = [&](auto& self, const std::vector<Item>& items, uint32_t follow) -> uint32_t {
    uint32_t next = follow;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      // A local copy rather than a reference into states, since a group's recursion appends to
      // that vector and may move its storage.
      State state;
      state.next = next;
      switch (it->kind) {
        case Item::Kind::Unit:
          state.op = Op::Unit;
          state.unit = it->unit;
          break;
        case Item::Kind::AnyUnit:
          state.op = Op::AnyUnit;
          break;
        case Item::Kind::Star:
          state.op = Op::Star;
          break;
        case Item::Kind::Class:
          state.op = Op::Class;
          state.index = it->class_index;
          break;
        case Item::Kind::Group: {
          std::vector<uint32_t> targets;
          for (const auto& alternative : it->alternatives)
            targets.push_back(self(self, alternative, next));
          state.op = Op::Split;
          state.index = static_cast<uint32_t>(matcher.split_targets_.size());
          state.count = static_cast<uint32_t>(targets.size());
          // The targets of one split must lie side by side from index on. `{a,b}{c,d}` stores c
          // and d at 0 and 1, then a and b at 2 and 3, as the last group is built first.
          matcher.split_targets_.insert(matcher.split_targets_.end(), targets.begin(),
                                        targets.end());
          break;
        }
      }
      states.push_back(state);
      next = static_cast<uint32_t>(states.size() - 1);
    }
    return next;
  };
  matcher.start_ = build(build, top, 0);

  std::size_t words = (states.size() + 63) / 64;
  matcher.words_ = words;
  matcher.closures_.assign(states.size() * words, 0);
  // Ascending order matters: each merge copies a closure that must already be complete, and the
  // states merged have lower numbers.
  for (uint32_t s = 0; s < states.size(); ++s) {
    uint64_t* closure = &matcher.closures_[s * words];
    auto merge = [&](uint32_t other) {
      for (std::size_t w = 0; w < words; ++w) closure[w] |= matcher.closures_[other * words + w];
    };
    const State& state = states[s];
    // A Split does not set its own bit, so it never appears in a state set.
    if (state.op == Op::Split) {
      for (uint32_t t = 0; t < state.count; ++t) merge(matcher.split_targets_[state.index + t]);
    } else {
      closure[s / 64] |= uint64_t{1} << (s % 64);
      // A star may match nothing, so whatever follows it is live along with it.
      if (state.op == Op::Star) merge(state.next);
    }
  }
  return matcher;
}

bool GlobMatcher::is_separator(char32_t unit) const {
  return options_.literal_separator && (unit == '\\' || unit == '/');
}

bool GlobMatcher::class_accepts(const CharClass& cls, char32_t unit) const {
  auto in_ranges = [&](char32_t u) {
    for (const ClassRange& range : cls.ranges)
      if (u >= range.first && u <= range.last) return true;
    return false;
  };
  bool found = in_ranges(unit);
  if (!found && options_.ascii_case_insensitive) {
    // `B` gives `b` and `b` gives `B`; a unit without case gives itself and is not tested twice.
    char32_t other = ascii_lower(unit) == unit ? ascii_upper(unit) : ascii_lower(unit);
    found = other != unit && in_ranges(other);
  }
  // Negation comes after both cases are tried, so `[!a]` also rejects `A` when case is ignored.
  // The separator rule applies to the negated form alone; `[/]` accepts the separator it names.
  if (cls.negated) return !found && !is_separator(unit);
  return found;
}

bool GlobMatcher::simple_matches(std::string_view text) const {
  auto fold = [&](char32_t unit) {
    return options_.ascii_case_insensitive ? ascii_lower(unit) : unit;
  };
  const std::u32string& pattern = simple_units_;
  std::size_t p = 0;
  std::size_t pos = 0;
  // After the last star met: where its pattern continues and where in the
  // text it ends so far. Earlier stars never need to grow instead, since the
  // last one can take whatever they could.
  std::size_t star = std::u32string::npos;
  std::size_t star_end = 0;
  while (pos < text.size()) {
    // A star first takes nothing and grows only on a mismatch. For `*ab` on `aab`, `a` matches,
    // `b` fails on the second `a`, so the star takes one `a` and `ab` is tried again from position
    // 1.
    if (p < pattern.size() && pattern[p] == kStar) {
      star = ++p;
      star_end = pos;
      continue;
    }
    std::size_t after = pos;
    if (p < pattern.size() && fold(next_unit(text, after, options_.bytes)) == pattern[p]) {
      ++p;
      pos = after;
      continue;
    }
    if (star == std::u32string::npos) return false;
    // The star takes one unit more; no unit of the pattern is a separator,
    // so a separator it cannot take cannot be matched at all.
    if (is_separator(next_unit(text, star_end, options_.bytes))) return false;
    p = star;
    pos = star_end;
  }
  while (p < pattern.size() && pattern[p] == kStar) ++p;
  return p == pattern.size();
}

bool GlobMatcher::matches(std::string_view text) const {
  auto fold = [&](char32_t unit) {
    return options_.ascii_case_insensitive ? ascii_lower(unit) : unit;
  };
  if (simple_) return simple_matches(text);
  std::size_t pos = 0;

  // Two state sets of words_ words each; small patterns stay on the stack.
  constexpr std::size_t kInline = 8;
  std::array<uint64_t, 2 * kInline> inline_sets{};
  std::vector<uint64_t> heap_sets;
  uint64_t* current = inline_sets.data();
  if (words_ > kInline) {
    heap_sets.assign(2 * words_, 0);
    current = heap_sets.data();
  }
  uint64_t* next = current + words_;
  // Starting from the closure, not from start_ alone, brings in both branches of a leading group.
  for (std::size_t w = 0; w < words_; ++w) current[w] = closures_[start_ * words_ + w];

  while (pos < text.size()) {
    char32_t unit = next_unit(text, pos, options_.bytes);
    char32_t folded = fold(unit);
    bool any = false;
    // After a swap, next still holds an older set, which must not leak into this step.
    for (std::size_t w = 0; w < words_; ++w) next[w] = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      // Clearing the lowest set bit each time visits just the live states; bit 3 of word 1 is
      // state 67.
      for (uint64_t bits = current[w]; bits != 0; bits &= bits - 1) {
        auto s = static_cast<uint32_t>(w * 64 + __builtin_ctzll(bits));
        const State& state = states_[s];
        uint32_t target;
        switch (state.op) {
          case Op::Unit:
            // Compiled units are already folded, so the folded text unit is compared;
            // class_accepts gets the raw one and handles case itself.
            if (folded != state.unit) continue;
            target = state.next;
            break;
          case Op::AnyUnit:
            if (is_separator(unit)) continue;
            target = state.next;
            break;
          case Op::Class:
            if (!class_accepts(classes_[state.index], unit)) continue;
            target = state.next;
            break;
          case Op::Star:
            if (is_separator(unit)) continue;
            // Staying on s adds the star's closure again, hence also everything reachable after
            // it.
            target = s;
            break;
          // Match has no successor, so a text that runs on past a full match loses it here.
          default:
            continue;
        }
        const uint64_t* closure = &closures_[target * words_];
        for (std::size_t v = 0; v < words_; ++v) next[v] |= closure[v];
        any = true;
      }
    }
    if (!any) return false;
    std::swap(current, next);
  }
  return (current[0] & 1) != 0;  // state 0 is Match
}

}  // namespace quillmere::policy
