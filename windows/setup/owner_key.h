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

}  // namespace quillmere::windows
