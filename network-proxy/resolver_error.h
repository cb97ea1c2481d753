// The error of a name lookup, as the gateway's resolver reports it. Its kind
// says whether the name is unknown or the lookup failed; its text is the
// resolver's own wording.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_list.h"

namespace quillmere::network_proxy {

// The lookup kinds, one row each (the name). NotFound: no such name, or no
// address records for it. TimedOut: the servers did not answer within the
// resolver's own bounds. ServerFailure: the servers refused or failed the
// query. Configuration: the settings could not be read or the resolver could
// not be built.
#define QM_RESOLVER_ERROR_KINDS(X) \
  X(NotFound)                      \
  X(TimedOut)                      \
  X(ServerFailure)                 \
  X(Configuration)                 \
  X(Other)

struct ResolverError {
  enum class Kind : uint8_t { QM_RESOLVER_ERROR_KINDS(QM_KIND_ENUMERATOR) };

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
