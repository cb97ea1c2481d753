// The error of a name lookup, as the gateway's resolver reports it. Its kind
// says whether the name is unknown or the lookup failed; its text is the
// resolver's own wording.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::network_proxy {

struct ResolverError {
  enum class Kind : uint8_t {
    // No such name, or no address records for it.
    NotFound,
    // The servers did not answer within the resolver's own bounds.
    TimedOut,
    // The servers refused or failed the query.
    ServerFailure,
    // The settings could not be read or the resolver could not be built.
    Configuration,
    Other,
  };

  Kind kind = Kind::Other;
  std::string message;

  static ResolverError of(Kind kind, std::string message) { return {kind, std::move(message)}; }
  // A name that is never looked up, or that the servers do not know.
  static ResolverError not_found() { return {Kind::NotFound, "Domain name not found"}; }

  const std::string& display() const { return message; }
  std::string debug() const;

  friend bool operator==(const ResolverError&, const ResolverError&) = default;
};

std::string_view name_of(ResolverError::Kind kind);

}  // namespace quillmere::network_proxy
