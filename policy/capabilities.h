// The policy features a backend may or may not enforce safely, the set of
// them a launch requires, and the wrapper with which a sandbox lifecycle step
// reports a failure.
//
//   CapabilitySet required{BackendCapability::CommandExecution, BackendCapability::StdioPipe};
//   for (BackendCapability c : required)
//     if (!supported.contains(c)) return Err(...);  // the first missing, in order
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error_list.h"

namespace quillmere::policy {

// In six consecutive groups: command, standard streams (in the order of
// StdioMode), timeout (of TimeoutPolicy), filesystem (first the modes, in the
// order of FilesystemMode), network (first the modes, of NetworkMode) and
// environment (first the bases, of EnvironmentBase). The capability of a mode
// is the first of its block plus the mode's position.
enum class BackendCapability : uint8_t {
  CommandExecution,
  WorkingDirectory,
  StdioInherit,
  StdioNull,
  StdioPipe,
  TimeoutBackendDefault,
  TimeoutLimit,
  TimeoutDisabled,
  FilesystemRestricted,
  FilesystemUnrestricted,
  FilesystemExternal,
  FilesystemScopes,
  FilesystemAbsoluteScopes,
  FilesystemWorkspaceScopes,
  FilesystemRootScopes,
  FilesystemMinimalScopes,
  FilesystemTmpdirScopes,
  FilesystemConventionalTemporaryScopes,
  FilesystemGlobs,
  FilesystemGlobScanDepth,
  FilesystemReadOnlySubpaths,
  FilesystemMissingPathBehavior,
  FilesystemProtectedPaths,
  NetworkDisabled,
  NetworkEnabled,
  NetworkExternal,
  NetworkDomainRules,
  NetworkLocalAddressRestrictions,
  NetworkResolvedTargets,
  NetworkLocalIpcIsolation,
  NetworkLocalIpcRules,
  NetworkLocalIpcDenyRules,
  NetworkWindowsNamedPipeRules,
  EnvironmentAll,
  EnvironmentCore,
  EnvironmentNone,
  EnvironmentFilters,
  EnvironmentOverrides,
};

inline constexpr std::size_t kBackendCapabilityCount = 38;

// The variant name, e.g. "FilesystemProtectedPaths".
std::string_view name_of(BackendCapability capability);
// The display text, e.g. "filesystem protected paths such as .git".
std::string_view display_text(BackendCapability capability);

// The capability of a mode: the first of its block plus the mode's position.
template <class Mode>
constexpr BackendCapability capability_of_mode(BackendCapability first, Mode mode) {
  return static_cast<BackendCapability>(static_cast<uint8_t>(first) + static_cast<uint8_t>(mode));
}

// An ordered set of capabilities, iterated in enumeration order.
class CapabilitySet {
 public:
  class iterator {
   public:
    using value_type = BackendCapability;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    iterator() = default;
    BackendCapability operator*() const {
      return static_cast<BackendCapability>(std::countr_zero(rest_));
    }
    iterator& operator++() {
      rest_ &= rest_ - 1;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    friend class CapabilitySet;
    explicit iterator(uint64_t rest) : rest_(rest) {}
    uint64_t rest_ = 0;
  };

  constexpr CapabilitySet() = default;
  // Repeats collapse.
  constexpr CapabilitySet(std::initializer_list<BackendCapability> capabilities) {
    for (BackendCapability c : capabilities) insert(c);
  }

  // Inserting a held capability changes nothing.
  constexpr void insert(BackendCapability capability) { bits_ |= bit(capability); }
  constexpr bool contains(BackendCapability capability) const {
    return (bits_ & bit(capability)) != 0;
  }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr std::size_t size() const { return static_cast<std::size_t>(std::popcount(bits_)); }

  iterator begin() const { return iterator(bits_); }
  iterator end() const { return iterator(0); }

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;

 private:
  static constexpr uint64_t bit(BackendCapability capability) {
    return uint64_t{1} << static_cast<uint8_t>(capability);
  }
  uint64_t bits_ = 0;
};

// The steps of a sandbox's lifecycle that fail, one row each: name and the
// prefix of the failure's text.
#define QM_SANDBOX_ERROR_KINDS(X)              \
  X(Preparation, "sandbox preparation failed") \
  X(Launch, "sandbox launch failed")           \
  X(Status, "sandbox status check failed")     \
  X(Wait, "sandbox wait failed")               \
  X(Termination, "sandbox termination failed")

// The failure of one step of a sandbox's lifecycle: a fixed prefix and the
// underlying error, which may be of any type that has a display text.
class SandboxError {
 public:
  enum class Kind : uint8_t { QM_SANDBOX_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  template <class E>
    requires requires(const E& e) {
      { e.display() } -> std::convertible_to<std::string>;
    }
  SandboxError(Kind kind, E error)
      : kind_(kind), source_(std::make_shared<const Holder<E>>(std::move(error))) {}

  Kind kind() const { return kind_; }
  // E.g. "sandbox launch failed: {}" with the source's text.
  std::string display() const;
  // The source's own text.
  std::string source_display() const { return source_->display(); }
  // The source, when it is of type E.
  template <class E>
  const E* source_as() const {
    auto* holder = dynamic_cast<const Holder<E>*>(source_.get());
    return holder ? &holder->error : nullptr;
  }

 private:
  struct Source {
    virtual ~Source() = default;
    virtual std::string display() const = 0;
  };
  template <class E>
  struct Holder final : Source {
    explicit Holder(E e) : error(std::move(e)) {}
    std::string display() const override { return error.display(); }
    E error;
  };

  Kind kind_;
  // Immutable once made, so copies may share it.
  std::shared_ptr<const Source> source_;
};

}  // namespace quillmere::policy
