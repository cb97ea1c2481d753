// The fields of an error variant, each with its display and debug form, so
// that an error's display text and its debug form come from one list.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillmere::network_proxy {

struct ErrorField {
  std::string_view name;
  std::string display;
  std::string debug;
};

// "Name" or "Name { field: debug, ... }".
inline std::string debug_form(std::string_view name, std::span<const ErrorField> fields) {
  std::string out(name);
  if (fields.empty()) return out;
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += std::string(fields[i].name) + ": " + fields[i].debug;
  }
  return out + " }";
}

}  // namespace quillmere::network_proxy
