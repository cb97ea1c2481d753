// How Windows reports a rule's addresses and ports back: not always in the
// spelling they were written in. The firewall store applies this when the
// machine asks for it, so that callers' comparisons meet a real difference.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::win32::standin {

// IPv4 prefixes as netmasks with the host bits cleared ("127.0.0.1/8" reads
// "127.0.0.0/255.0.0.0"), the entries in reverse order; other entries as
// written.
std::string windows_spelled_addresses(std::string_view text);
// The ranges sorted, merged where they overlap or touch, listed from the
// highest ("80,81,1-9" reads "80-81,1-9"); a text that is not a plain list
// of ports and ranges as written.
std::string windows_spelled_ports(std::string_view text);

}  // namespace quillmere::win32::standin
