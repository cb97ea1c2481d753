#include "windows/contract/errors.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace quillmere::windows {

SetupVerificationError verification_error_of(InstalledResourceError error) {
  using V = SetupVerificationErrorVariants;
  return std::visit(
      [](auto&& e) -> SetupVerificationError {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InstalledResourceErrorVariants::UnsafePath>) {
          return V::ProtectedPathUnsafe{std::move(e.path), std::move(e.source)};
        } else if constexpr (std::is_same_v<T, InstalledResourceErrorVariants::DescriptorRead>) {
          return V::ProtectedAclRead{std::move(e.path), e.code};
        } else {
          return V::ProtectedSecurityDescriptorMismatch{std::move(e.path), std::move(e.actual)};
        }
      },
      std::move(error.value));
}

}  // namespace quillmere::windows
