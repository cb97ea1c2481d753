// The owner key of an installation: SHA-256 of the owner SID text with the
// ASCII letters upper-cased, as 64 lower-case hex digits. It names the
// per-owner state directory, the setup program's registry binding and
// lifecycle mutex, and (its first characters) the account names and the
// firewall and filtering-platform identifiers, so a SID written in any
// letter case keys the same installation.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::windows {

std::string owner_sid_digest_hex(std::string_view owner_sid);

// Below HKEY_LOCAL_MACHINE, Owners\{owner key} holds the "StateDirectory"
// value that binds the owner to its installation's state directory.
inline constexpr std::u16string_view kOwnerSetupKeyParent =
    u"SOFTWARE\\Quillmere\\WindowsSandbox\\Owners";
inline constexpr std::u16string_view kOwnerBindingValue = u"StateDirectory";
// Owners\{owner key}, below HKEY_LOCAL_MACHINE.
std::u16string owner_setup_subkey(std::string_view owner_sid);

}  // namespace quillmere::windows
